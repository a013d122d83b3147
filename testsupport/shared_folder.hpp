// Test files that take long to make (RSA keys), made once and shared by the
// test processes of one build folder: ctest runs each test case in a process
// of its own.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// The folder <name> beside the running program. The first process to get its
// lock makes it with make(folder), into a fresh folder that is renamed only
// when whole; later ones reuse it if it was made with the same recipe (the
// text that says how make makes it), else make it again. A folder in use is
// never changed while its recipe stays, so callers whose files expire put
// the period in the name. Empty when it could not be made: the caller then
// makes its own.
std::string SharedFolder(const std::string& name, const std::string& recipe,
                         const std::function<bool(const std::string& folder)>& make);

// "<prefix>-<days since 1970, UTC>": a name for files that expire, one per day.
std::string DailyName(const std::string& prefix);

}  // namespace testsupport
