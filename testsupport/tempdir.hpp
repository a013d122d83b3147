// Temporary folders for tests.
#pragma once

#include <string>

namespace testsupport {

// A new folder /tmp/<tag>-XXXXXX (mode 0700); empty when none could be made.
std::string MakeTempDir(const std::string& tag);

// A new folder under /tmp, removed with its content when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "talvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes name (folders made as needed) and gives its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testsupport
