/*
 * Checks how the client enums map to and from their texts and numeric codes, then how a script is
 * stored on disk and read back. The enum tests need no set-up. The script test works in a
 * temporary directory and follows one script through creation, saving, reading and deletion.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "client/models/enums_client.hpp"
#include "client/models/script_ext.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane {
namespace {

TEST(EnumsClient, LookupsAndWireTexts) {
  // GetGroupType takes the exact wire spelling only; ParseGroupType below also accepts "url-test".
  EXPECT_EQ(GetGroupType("URLTest"), GroupType::kURLTest);
  EXPECT_EQ(GetGroupType("urltest"), std::nullopt);
  EXPECT_EQ(GetGroupType("url-test"), std::nullopt);
  EXPECT_EQ(ParseGroupType("url-test"), GroupType::kURLTest);
  EXPECT_EQ(GroupTypeValueList(), (std::vector<std::string_view>{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
  EXPECT_TRUE(IsComputedSelected(GroupType::kFallback));
  EXPECT_FALSE(IsComputedSelected(GroupType::kSelector));

  auto added = AddedRuleActions();
  ASSERT_EQ(added.size(), 30u);
  EXPECT_EQ(added.front(), RuleAction::kDomain);
  EXPECT_EQ(added.back(), RuleAction::kNot);

  struct Case {
    double width;
    ViewMode want;
  } widths[] = {{0, ViewMode::kMobile}, {600, ViewMode::kMobile}, {601, ViewMode::kLaptop},
                {840, ViewMode::kLaptop}, {841, ViewMode::kDesktop}};
  // The limits belong to the narrower mode: 600 is still mobile and 840 still laptop, while 601
  // and 841 move on to the next one.
  for (const auto& c : widths) EXPECT_EQ(ViewModeForWidth(c.width), c.want) << c.width;

  // A null code counts as success. The text "0" is not converted to a number and gives none.
  EXPECT_EQ(ResultTypeFromCode(Json()), ResultType::kSuccess);
  EXPECT_EQ(ResultTypeFromCode(Json(-1)), ResultType::kError);
  EXPECT_EQ(ResultTypeFromCode(Json(2)), std::nullopt);
  EXPECT_EQ(ResultTypeFromCode(Json("0")), std::nullopt);
  EXPECT_EQ(ResultCode(ResultType::kError), -1);

  EXPECT_EQ(EnumToString(LogLevel::kInfo), "LogLevel.info");
  EXPECT_EQ(EnumToString(GroupType::kURLTest), "GroupType.URLTest");
  EXPECT_EQ(EnumText(ActionMethod::kGetCurrentProfileName), "getCurrentProfileName");
  EXPECT_TRUE(SentToCore(ActionMethod::kDeleteFile));
  EXPECT_FALSE(SentToCore(ActionMethod::kSetState));
  // A new enumerator without an entry, or an entry added or dropped, shows up against these
  // counts.
  EXPECT_EQ(std::size(EnumInfo<ActionMethod>::kEntries), 39u);
  EXPECT_EQ(std::size(EnumInfo<FunctionTag>::kEntries), 14u);
}

TEST(ScriptFiles, SaveReadAndMissing) {
  testsupport::TempDir dir("talvane-scripts");
  AppPath paths(dir.Path() + "/home");
  Script s = CreateScript("mine");
  EXPECT_NE(s.id, 0);
  // CreateScript only assigns an id; there is no content to read until SaveScript has written it.
  EXPECT_EQ(ScriptContent(s, paths), std::nullopt);
  Script saved = SaveScript(s, "function main(c) { return c }\n", paths);
  EXPECT_EQ(saved.id, s.id);
  // Not strictly greater, because both stamps can fall in the same microsecond.
  EXPECT_GE(saved.lastUpdateTime.micros, s.lastUpdateTime.micros);
  EXPECT_EQ(ScriptContent(saved, paths), "function main(c) { return c }\n");
  EXPECT_EQ(ScriptPath(s, paths), dir.Path() + "/home/scripts/" + std::to_string(s.id) + ".js");
  std::filesystem::remove(ScriptPath(s, paths));
  EXPECT_EQ(ScriptContent(saved, paths), std::nullopt) << "a deleted file is none, not an empty text";

  const int64_t now = 1'700'000'000'000;
  FileInfo f{2048, Instant::FromMillis(now - 1000)};
  // The current time is passed in, so the age is one second whenever the test runs. 2048 bytes are
  // shown as 2KB, and the callback returns the age's key as its text.
  EXPECT_EQ(FileInfoDesc(f, [](const utils::RelativeAge& a) { return a.key; }, now), "2KB  \u00B7  justNow");
}

}  // namespace
}  // namespace talvane
