// Reading a configuration file for the client and wiping its bytes after
// use: a profile holds the user's server passwords.
#pragma once

#include <string>

#include "core/kernel/common/errors/errors.hpp"

namespace talvane::core {

// The file's content, unwrapped when it is a wrapped configuration.
ostrel::Error readFile(const std::string& path, std::string& out);

// Sets every byte of bytes to 0 in a way the compiler keeps.
void secureZeroConfigBytes(std::string& bytes);

}  // namespace talvane::core
