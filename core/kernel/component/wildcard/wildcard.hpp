// Glob matching over bytes: "*" matches any run of bytes (also none), "?"
// exactly one byte. Case-sensitive; there is no escape.
#pragma once

#include <string_view>

namespace ostrel::wildcard {

bool Match(std::string_view pattern, std::string_view subject) noexcept;

}  // namespace ostrel::wildcard
