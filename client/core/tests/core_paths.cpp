/*
 * The paths are fixed at compile time by macros the build must define; no function checks that its
 * file exists.
 */
#include "client/core/tests/core_paths.hpp"

namespace talvane::core::test {
std::string CoreBinary() { return TALVANE_CORE_BINARY; }
std::string HelperBinary() { return TALVANE_HELPER_BINARY; }
std::string TestHelperBinary() { return TALVANE_TEST_HELPER_BINARY; }
std::string FakeCoreBinary() { return TALVANE_FAKE_CORE_BINARY; }
}  // namespace talvane::core::test
