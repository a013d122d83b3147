/*
 * Runs Picker against a fake dialog and real files in a temporary folder. Each test sets the
 * dialog's answer, runs the coroutine with RunToEnd and then looks at the result, the recorded
 * calls and the disk. Results are optionals inside an optional: the outer one is empty if the task
 * threw or did not finish, the inner one if the user cancelled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/common/picker.hpp"
#include "client/common/tests/task_support.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;

// Answers every dialog with the next queued answer and records the calls.
class FakeDialogs : public FileDialogs {
 public:
  // Stays in force for every dialog until the test changes it. Empty means the user cancelled.
  std::optional<std::string> answer;
  // One line for each dialog, with its start folder and, for saving, the proposed name.
  std::vector<std::string> calls;
  // A copy: QCoro's co_return moves even from a member.
  std::optional<std::string> Answer() const { return answer; }
  QCoro::Task<std::optional<std::string>> OpenFile(std::string startDir) override {
    calls.push_back("open " + startDir);
    co_return Answer();
  }
  QCoro::Task<std::optional<std::string>> SaveFile(std::string startDir, std::string name) override {
    calls.push_back("save " + startDir + " " + name);
    co_return Answer();
  }
};

struct PickerTest : ::testing::Test {
  // Members are built in this order, and picker needs both dir and dialogs, so it has to come
  // last.
  testsupport::TempDir dir{"talvane-picker"};
  FakeDialogs dialogs;
  Picker picker{dialogs, dir.Join("Downloads")};
};

TEST_F(PickerTest, PickedFileIsLoadedAndCancelGivesNone) {
  // The length is given because the text holds a zero byte, at which a plain C string would end: 7
  // + 1 + 8 = 16 bytes.
  std::string bytes("rules:\n\0- MATCH\n", 16);
  std::string path = dir.Write("in/config.yaml", bytes);
  dialogs.answer = path;
  auto picked = RunToEnd(picker.PickerFile());
  // The picked file carries its bare name, without the folder.
  EXPECT_EQ(picked.value, std::optional<PickedFile>(PickedFile{"config.yaml", bytes}));
  EXPECT_EQ(dialogs.calls, std::vector<std::string>{"open " + dir.Join("Downloads")});

  dialogs.answer.reset();
  auto cancelled = RunToEnd(picker.PickerFile());
  // The outer value must be there, since a cancelled dialog is an ordinary result and no error.
  ASSERT_TRUE(cancelled.value);
  EXPECT_EQ(*cancelled.value, std::nullopt);

  // The dialog names a file that does not exist, so reading it fails and the task ends with an
  // error.
  dialogs.answer = dir.Join("missing.yaml");
  EXPECT_TRUE(RunToEnd(picker.PickerFile()).error);
}

TEST_F(PickerTest, SaveWritesWhereChosenMakingFolders) {
  // Neither out nor out/deep exists yet, so SaveFile has to create both.
  dialogs.answer = dir.Join("out/deep/qr.png");
  auto saved = RunToEnd(picker.SaveFile("qr.png", "PNG..."));
  EXPECT_EQ(saved.value, std::optional<std::optional<std::string>>(dir.Join("out/deep/qr.png")));
  EXPECT_EQ(ReadFile(dir.Join("out/deep/qr.png")), "PNG...");
  EXPECT_EQ(dialogs.calls.back(), "save " + dir.Join("Downloads") + " qr.png");

  dialogs.answer.reset();
  auto cancelled = RunToEnd(picker.SaveFile("other.png", "x"));
  ASSERT_TRUE(cancelled.value);
  EXPECT_EQ(*cancelled.value, std::nullopt);
  EXPECT_FALSE(fs::exists(dir.Join("Downloads/other.png")));
}

TEST_F(PickerTest, SaveWithPathCopiesAndAlwaysDeletesTheSource) {
  struct Case {
    const char* name;
    bool sourceExists;
    bool cancel;
    bool targetExists;
  };
  // The source must be gone after each of these, also when it never existed or the user cancelled.
  const Case cases[] = {
      {"copied", true, false, false},
      {"copied over an older file", true, false, true},
      {"missing source saved empty", false, false, false},
      {"cancelled", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = dir.Join("tmp/export.log");
    if (c.sourceExists) dir.Write("tmp/export.log", "line 1\nline 2\n");
    // A dialog only offers folders that exist.
    fs::create_directories(dir.Join("saved"));
    std::string target = dir.Join("saved/Talvane.log");
    // The rounds share one folder, so the target of the round before has to go first.
    fs::remove(target);
    if (c.targetExists) dir.Write("saved/Talvane.log", "old");
    dialogs.answer = c.cancel ? std::nullopt : std::optional<std::string>(target);
    auto r = RunToEnd(picker.SaveFileWithPath("Talvane.log", source));
    ASSERT_TRUE(r.value) << r.error.value_or("");
    // The chosen path is returned, or nothing after a cancel, just as the dialog answered.
    EXPECT_EQ(*r.value, dialogs.answer);
    EXPECT_FALSE(fs::exists(source));
    if (c.cancel) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      // A missing source still produces the target, as an empty file.
      EXPECT_EQ(ReadFile(target), c.sourceExists ? "line 1\nline 2\n" : "");
    }
  }
}

TEST_F(PickerTest, SaveWithPathDeletesTheSourceWhenTheCopyFails) {
  std::string source = dir.Write("tmp/export.log", "x");
  // Unlike SaveFile, this call does not create the folders, so the copy fails, and the source is
  // deleted all the same.
  dialogs.answer = dir.Join("no/such/folder/out.log");
  auto r = RunToEnd(picker.SaveFileWithPath("out.log", source));
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(fs::exists(source));
}

}  // namespace
}  // namespace talvane
