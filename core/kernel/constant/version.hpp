// The kernel's name and version, fixed for the process.
#pragma once

#include <string_view>

namespace ostrel::constant {

inline constexpr std::string_view KernelName = "ostrel";
inline constexpr std::string_view KernelVersion = "1.10.0";
// The default User-Agent of the kernel's downloads.
inline constexpr std::string_view DefaultUserAgent = "ostrel/1.10.0";

}  // namespace ostrel::constant

namespace ostrel {
namespace C = constant;
}  // namespace ostrel
