// Where the built TalvaneCore is. Only the files that start it get the path
// (see CMakeLists.txt), so only they include this.
#pragma once

#include <string>

namespace host_test {

inline const std::string kCore = TALVANE_CORE_BINARY;

}  // namespace host_test
