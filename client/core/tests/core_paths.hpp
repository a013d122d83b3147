// Where the test programs find the built core and helper.
#pragma once

#include <string>

namespace talvane::core::test {
std::string CoreBinary();
std::string HelperBinary();
}  // namespace talvane::core::test
