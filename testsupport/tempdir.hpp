// Temporary folders for tests.
#pragma once

#include <string>

namespace testsupport {

// Where temporary folders go: TMPDIR when it is an absolute path, else /tmp.
std::string TempRoot();

// A new folder <TempRoot()>/<tag>-XXXXXX (mode 0700); empty when none could be made.
std::string MakeTempDir(const std::string& tag);

// A new folder under TempRoot(), removed with its content when the object goes.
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

// A temporary folder for a whole test program: TMPDIR points into it while
// the program runs, so that what the tests, the code under test and the
// programs they start leave in temporary folders goes when it ends.
class RunTempDir {
 public:
  // Makes <TempRoot()>/<tag>-XXXXXX and sets TMPDIR to it; with none made,
  // TMPDIR stays as it was.
  explicit RunTempDir(const std::string& tag);
  // Removes the folder and gives TMPDIR back.
  ~RunTempDir();
  RunTempDir(const RunTempDir&) = delete;
  RunTempDir& operator=(const RunTempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool hadTmpdir_ = false;
  std::string previous_;
};

}  // namespace testsupport
