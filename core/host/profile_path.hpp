// Which files getConfig may read: only those inside the home directory's
// profiles folder.
#pragma once

#include <string>

namespace talvane::core {

// True when path lies in dir or is dir itself. Both are made absolute
// against the working directory and have their symbolic links resolved
// first, so neither ".." steps nor links lead outside dir.
bool isUnderDir(const std::string& path, const std::string& dir);

// isUnderDir(path, <home directory>/profiles).
bool isAllowedProfilePath(const std::string& path);

}  // namespace talvane::core
