// Where the stand-in core is built. Only the files that start it get the
// path (see CMakeLists.txt), so only they include this.
#pragma once

#include <string>

namespace talvane::helper {

inline const std::string kFakeCore = HELPER_FAKE_CORE;

}  // namespace talvane::helper
