// A per-process keyed hash of texts and the 8-byte identifier built on it.
// Values differ between runs; never store or send them as fixed numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel::utils {

std::uint64_t MapHash(std::string_view s);
// MapHash of the material, least significant byte first.
std::array<std::uint8_t, 8> GlobalID(std::string_view material);

}  // namespace ostrel::utils
