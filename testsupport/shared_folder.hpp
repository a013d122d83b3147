// Test files that take long to make (RSA keys), made once and shared by the
// test processes of one build folder: ctest runs each test case in a process
// of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// The folder <name> beside the running program. The first process to get its
// lock makes it with make(folder), into a fresh folder that is renamed only
// when whole; later ones reuse it while it is younger than maxAge and was made
// with the same recipe (the text that says how make makes it). Empty when it
// could not be made: the caller then makes its own.
std::string SharedFolder(const std::string& name, const std::string& recipe, std::chrono::seconds maxAge,
                         const std::function<bool(const std::string& folder)>& make);

}  // namespace testsupport
