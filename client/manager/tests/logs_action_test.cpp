// The log export: the whole in-memory log goes through a temporary file to
// the place chosen in the save dialog, and no temporary file outlives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/common/app_path.hpp"
#include "client/common/utils.hpp"
#include "client/core/tests/await.hpp"
#include "client/manager/logs_action.hpp"
#include "client/providers/runtime_providers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::manager {
namespace {

// Stands in for the save dialog: it records the folder and name it was offered and answers at once
// with whatever the test put in answer. An empty answer is what a cancelled dialog gives.
struct SaveDialog : FileDialogs {
  std::optional<std::string> answer;
  std::string startDir, suggested;
  int calls = 0;
  QCoro::Task<std::optional<std::string>> OpenFile(std::string) override { co_return std::nullopt; }
  QCoro::Task<std::optional<std::string>> SaveFile(std::string dir, std::string name) override {
    ++calls;
    startDir = dir;
    suggested = name;
    co_return std::optional<std::string>(answer);
  }
};

// Counts the direct entries of the private temporary folder. The tests compare the count before
// and after an export, so entries that were already there do no harm.
size_t TempFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(AppPath::PrivateTempDir())) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line ends as they were written, so the comparison sees the exact bytes.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LogsActionTest : ::testing::Test {
  testsupport::TempDir dir{"logs-action"};
  state::Container c;
  SaveDialog dialog;
  // Built from c, dialog and dir, so it must stay declared after them: members are initialised in
  // declaration order.
  LogsAction action{c, dialog, dir.Join("downloads")};
  void SetUp() override {
    action.AddLog(Log{.logLevel = LogLevel::kWarning, .payload = "first", .dateTime = "2026-01-02 03:04:05"});
    action.AddLog(Log{.logLevel = LogLevel::kError, .payload = "second", .dateTime = "2026-01-02 03:04:06"});
  }
};

TEST_F(LogsActionTest, TheChosenFileHoldsOneLinePerRecord) {
  const size_t before = TempFiles();
  dialog.answer = dir.Join("out.log");
  EXPECT_TRUE(core::test::Await(action.ExportLogs()));
  // The newline separates records and does not end the last one, so two records give exactly one
  // newline.
  EXPECT_EQ(ReadFile(*dialog.answer),
            "Log(logLevel: LogLevel.warning, payload: first, dateTime: 2026-01-02 03:04:05)\n"
            "Log(logLevel: LogLevel.error, payload: second, dateTime: 2026-01-02 03:04:06)");
  EXPECT_EQ(dialog.startDir, dir.Join("downloads"));
  EXPECT_EQ(dialog.suggested, utils::LogFile());
  EXPECT_EQ(TempFiles(), before);
}

TEST_F(LogsActionTest, ACancelledDialogGivesFalseAndLeavesNoTemporaryFile) {
  const size_t before = TempFiles();
  // The answer was left unset, so SaveFile returns nullopt; the export must then report false and
  // not throw.
  EXPECT_FALSE(core::test::Await(action.ExportLogs()));
  EXPECT_EQ(dialog.calls, 1);
  EXPECT_EQ(TempFiles(), before);
}

TEST_F(LogsActionTest, AFailingCopyReachesTheCallerAndLeavesNoTemporaryFile) {
  const size_t before = TempFiles();
  // A folder in the way: the copy cannot be made.
  std::filesystem::create_directories(dir.Join("taken"));
  dialog.answer = dir.Join("taken");
  EXPECT_ANY_THROW(core::test::Await(action.ExportLogs()));
  EXPECT_EQ(TempFiles(), before);
}

}  // namespace
}  // namespace talvane::manager
