/*
 * Reads a whole file into memory, passes it through DecryptConfig and overwrites the raw buffer
 * before returning.
 */
#include "core/host/secure_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/kernel/common/convert/decrypt.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace talvane::core {

ostrel::Error readFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ostrel::Errorf("stat %s: %s", path, std::strerror(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) return ostrel::Errorf("open %s: %s", path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    secureZeroConfigBytes(data);
    return ostrel::Errorf("read %s: %s", path, std::strerror(errno));
  }
  // Errors return before this assignment, so out then keeps its old value; wiping out after use is
  // left to the caller.
  out = ostrel::convert::DecryptConfig(data);
  secureZeroConfigBytes(data);
  return {};
}

void secureZeroConfigBytes(std::string& bytes) {
  // The length stays as it was, so the string then holds size() zero bytes.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace talvane::core
