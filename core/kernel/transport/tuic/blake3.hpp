// BLAKE3 in its plain hashing mode with the standard 32-byte output.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ostrel::tuic {

std::array<std::uint8_t, 32> Blake3(std::span<const std::uint8_t> data);

}  // namespace ostrel::tuic
