// The kernel's home and its cache file in one temporary folder for a whole
// test program, removed at its end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/constant/path.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::testpeer {

class TempHome : public ::testing::Environment {
 public:
  explicit TempHome(const char* prefix) { Dir(prefix); }
  // The folder, made at the first call with that call's prefix.
  static const std::string& Dir(const char* prefix = "talvane-home") {
    static const std::string dir = testsupport::MakeTempDir(prefix);
    return dir;
  }
  void SetUp() override {
    constant::KernelPaths().SetHomeDir(Dir());
    cachefile::SetPathFunc(&CachePath);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(Dir(), ec);
  }

 private:
  static std::string CachePath() { return Dir() + "/cache.db"; }
};

}  // namespace ostrel::testpeer
