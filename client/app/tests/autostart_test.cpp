/*
 * Checks how the autostart entry is written, judged and taken back, and how the setting reaches
 * it. The first two tests drive AutoLaunch directly on a file in a temporary directory. The last
 * one takes the whole path: SystemAction flips the setting, WindowManager waits out its debounce
 * on fake timers, and the entry changes.
 */
#include <gtest/gtest.h>

#include "client/app/linux/autostart.hpp"
#include "client/app/managers.hpp"
#include "client/app/system_action.hpp"
#include "client/app/tests/support.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {
namespace {

using namespace test;

TEST(AutoLaunch, TheEntryFollowsTheSettingAndUserChoices) {
  testsupport::TempDir dir("talvane-autostart");
  const std::string entry = dir.Join("autostart/talvane.desktop");
  AutoLaunch a("/opt/talvane/Talvane", entry);
  EXPECT_FALSE(a.IsEnable());
  a.UpdateStatus(true);
  EXPECT_TRUE(a.IsEnable());
  EXPECT_EQ(ReadAll(entry), AutoLaunch::EntryText("/opt/talvane/Talvane"));
  // The line breaks on both sides make this match the whole line, not a part of a longer one.
  EXPECT_NE(ReadAll(entry).find("\nExec=/opt/talvane/Talvane\n"), std::string::npos);

  struct Case {
    const char* name;
    std::string text;
  };
  // In each case an entry file exists and still must not count as enabled, so the check has to
  // read its content.
  const std::vector<Case> notEnabled = {
      {"switched off by the user", AutoLaunch::EntryText("/opt/talvane/Talvane") + "Hidden=true\n"},
      {"switched off in GNOME", "[Desktop Entry]\nType=Application\nExec=/opt/talvane/Talvane\n"
                                "X-GNOME-Autostart-enabled=false\n"},
      {"the program moved", AutoLaunch::EntryText("/old/place/Talvane")},
  };
  for (const auto& c : notEnabled) {
    SCOPED_TRACE(c.name);
    dir.Write("autostart/talvane.desktop", c.text);
    EXPECT_FALSE(a.IsEnable());
    // Switching on must replace the text found there, including the user's own switch-off.
    a.UpdateStatus(true);
    EXPECT_TRUE(a.IsEnable());
  }
  a.UpdateStatus(false);
  EXPECT_FALSE(a.IsEnable());
  EXPECT_EQ(ReadAll(entry), "");
}

// Two layers of escaping add up inside the quotes. A dollar sign first becomes \$ for the quoted
// argument, then \\$ because the value is a desktop entry string; one backslash ends up as four.
TEST(AutoLaunch, PathsWithReservedCharactersAreQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/Talvane", "Exec=/opt/Talvane\n"},
      {"/home/a b/Talvane", "Exec=\"/home/a b/Talvane\"\n"},
      {"/home/a$b/Talvane", "Exec=\"/home/a\\\\$b/Talvane\"\n"},
      {"/home/a\\b/Talvane", "Exec=\"/home/a\\\\\\\\b/Talvane\"\n"},
  };
  for (const auto& [program, line] : cases) EXPECT_NE(AutoLaunch::EntryText(program).find(line), std::string::npos) << program;
}

TEST(WindowManager, TogglingTwiceWithinTheDebounceChangesTheEntryOnceToTheLastValue) {
  testsupport::TempDir dir("talvane-autostart");
  const std::string entry = dir.Join("autostart/talvane.desktop");
  AutoLaunch a("/opt/talvane/Talvane", entry);
  FakeTimers timers;
  state::Container c(providers::BuildConfigOverrides(Config{}));
  // Empty dependencies are enough, since UpdateAutoLaunch uses only the container.
  SystemAction system(c, {}, timers);
  WindowManager manager(c, system, &a, timers);
  // The flips count from a default Config with autoLaunch off; were that default on, the last
  // check would fail.
  system.UpdateAutoLaunch();  // on
  timers.Advance(Millis(300));
  EXPECT_FALSE(a.IsEnable());
  system.UpdateAutoLaunch();  // off again
  timers.Advance(Millis(300));
  EXPECT_FALSE(a.IsEnable());
  system.UpdateAutoLaunch();  // on
  timers.Advance(Millis(600));
  EXPECT_TRUE(a.IsEnable());
}

}  // namespace
}  // namespace talvane::app
