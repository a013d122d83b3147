// Bandwidth texts: "100 Mbps", "10MBps", or a bare number of megabits.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::utils {

// Bytes per second; 0 when the text is not recognised.
std::uint64_t StringToBps(std::string_view s);

}  // namespace ostrel::utils
