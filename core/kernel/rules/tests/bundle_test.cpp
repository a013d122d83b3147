/*
 * Writes small 7z bundles into a temporary home directory and reads entries back through Open,
 * MakeBundleFile and OpenArchive. The fixture points the kernel's home directory at its own
 * folder, so a test has to write BundleQTB.7z there before it opens an entry. Failures are told
 * apart by the start of their error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/kernel/constant/path.hpp"
#include "core/kernel/rules/bundle/bundle.hpp"
#include "core/kernel/rules/tests/archive_util.hpp"

namespace ostrel::rules::bundle {
namespace {

namespace fs = std::filesystem;
using rules::testing::Write7z;

// Appends before looking at the error, so bytes that arrive together with the end of the file are
// kept.
std::string ReadAll(File& f) {
  std::string out;
  std::uint8_t buf[7];  // small on purpose: several reads per entry
  while (true) {
    auto [n, err] = f.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), n);
    if (err) {
      EXPECT_TRUE(err.Is(errors::EOF_())) << err.Text();
      return out;
    }
  }
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("rules-bundle-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    savedHome_ = constant::KernelPaths().HomeDir();
    constant::KernelPaths().SetHomeDir(dir_.string());
  }
  void TearDown() override {
    constant::KernelPaths().SetHomeDir(savedHome_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string savedHome_;
};

TEST_F(Bundle, OpensEntriesByPath) {
  // Read back in 7-byte steps, this takes at least 14286 reads.
  const std::string big(100000, 'x');
  Write7z(dir_ / "BundleQTB.7z", {{"geo/a.yaml", "payload:\n  - a.com\n"}, {"big.txt", big}});

  auto [f, err] = Open("geo/a.yaml");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(*f), "payload:\n  - a.com\n");
  EXPECT_FALSE(f->Finish());
  // Even an empty read must report an error once Finish has run.
  auto [n, readErr] = f->Read(std::span<std::uint8_t>());
  EXPECT_TRUE(readErr);  // closed

  Opener open = MakeBundleFile("big.txt");
  ASSERT_TRUE(open);
  auto [g, err2] = open();
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(ReadAll(*g), big);
}

TEST_F(Bundle, MissingEntry) {
  Write7z(dir_ / "BundleQTB.7z", {{"a.yaml", "x"}});
  auto [f, err] = MakeBundleFile("b.yaml")();
  EXPECT_EQ(f, nullptr);
  ASSERT_TRUE(err);
  // rfind with position 0 looks only at the start, so this is a prefix test.
  EXPECT_EQ(err.Text().rfind("open path in bundle file error: ", 0), 0u) << err.Text();
}

TEST_F(Bundle, MissingOrBrokenArchive) {
  auto [f, err] = Open("a.yaml");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err.Text().rfind("open bundle file error: ", 0), 0u) << err.Text();

  // Same path as before, now with a file that exists but can't be read as an archive.
  std::FILE* junk = std::fopen((dir_ / "BundleQTB.7z").c_str(), "w");
  ASSERT_NE(junk, nullptr);
  std::fputs("this is no archive", junk);
  std::fclose(junk);
  auto [g, err2] = Open("a.yaml");
  EXPECT_EQ(g, nullptr);
  EXPECT_TRUE(err2);
}

TEST_F(Bundle, EmptyPathGivesNoOpener) {
  EXPECT_FALSE(MakeBundleFile(""));
  auto [f, err] = OpenArchive("", "a.yaml");
  EXPECT_EQ(err.Text().rfind("open bundle file error: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::rules::bundle
