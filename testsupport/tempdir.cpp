/*
 * Makes uniquely named folders under TMPDIR or /tmp and removes them in destructors. RunTempDir
 * also redirects TMPDIR, so folders made later through TempRoot land inside its own.
 */
#include "testsupport/tempdir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace testsupport {

std::string TempRoot() {
  const char* given = std::getenv("TMPDIR");
  return given != nullptr && given[0] == '/' ? std::string(given) : std::string("/tmp");
}

std::string MakeTempDir(const std::string& tag) {
  // mkdtemp overwrites the six X characters in place, so it needs this writable buffer.
  std::string tmpl = TempRoot() + "/" + tag + "-XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

TempDir::TempDir(const std::string& tag) : path_(MakeTempDir(tag)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = Join(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

RunTempDir::RunTempDir(const std::string& tag) {
  const char* given = std::getenv("TMPDIR");
  hadTmpdir_ = given != nullptr;
  if (given) previous_ = given;
  // Must precede setenv: the folder is made under the old TMPDIR, which the destructor puts back.
  path_ = MakeTempDir(tag);
  if (!path_.empty()) ::setenv("TMPDIR", path_.c_str(), 1);
}

RunTempDir::~RunTempDir() {
  if (path_.empty()) return;
  if (hadTmpdir_) {
    ::setenv("TMPDIR", previous_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
