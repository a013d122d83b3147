// Where the test programs find the built core and helper.
#pragma once

#include <string>

namespace talvane::core::test {
std::string CoreBinary();
std::string HelperBinary();
// The helper's test build, which may be told its ports and launches only the
// stand-in core.
std::string TestHelperBinary();
std::string FakeCoreBinary();
}  // namespace talvane::core::test
