// Settings changes reach the preference store once per burst, holding the
// record in force when the burst ends.
#include <sys/mount.h>

#include <QtCore/QCoreApplication>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/manager/config_saver.hpp"
#include "client/providers/settings_providers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::manager {
namespace {

using namespace std::chrono_literals;

// The saver is declared last because it is built from the container, the preferences and the
// timers; members are destroyed in reverse order, so it also goes first.
struct SaverTest : ::testing::Test {
  testsupport::TempDir dir{"config-saver"};
  Preferences prefs{dir.Join("prefs.json")};
  FakeTimers timers;
  state::Container c;
  ConfigSaver saver{c, prefs, timers};

  void SetDns(bool v) { c.NotifierOf(providers::overrideDnsProvider).Set(v); }
  // Empty when no config map is stored, which lets a test tell "nothing saved yet" from "saved as
  // false".
  std::optional<bool> StoredDns() {
    auto m = prefs.GetConfigMap();
    if (!m) return std::nullopt;
    return Codec<Config>::Read(*m).overrideDns;
  }
};

// The changes fall at 0, 100 and 200 ms. Nothing is stored at 799 ms and the record is there at
// 800 ms, so the 600 ms count from the last change, not the first.
TEST_F(SaverTest, OneSaveAfterTheLastOfABurst) {
  SetDns(true);
  timers.Advance(100ms);
  SetDns(false);
  timers.Advance(100ms);
  SetDns(true);
  timers.Advance(599ms);
  EXPECT_EQ(StoredDns(), std::nullopt);
  timers.Advance(1ms);
  EXPECT_EQ(StoredDns(), true);
  EXPECT_FALSE(saver.Pending());
}

// Going back to false does not cancel the save: a record is still written, and it holds the last
// value set.
TEST_F(SaverTest, AChangeUndoneWithinTheQuietPeriodSavesTheFirstValue) {
  SetDns(true);
  SetDns(false);
  timers.Advance(600ms);
  EXPECT_EQ(StoredDns(), false);
}

TEST_F(SaverTest, AnEqualRecordSavesNothingAndSaveNowStoresAtOnce) {
  // A default-constructed record equals the one already in force, so no save is scheduled.
  c.NotifierOf(providers::networkSettingProvider).Set(NetworkProps{});
  EXPECT_FALSE(saver.Pending());
  SetDns(true);
  saver.SaveNow();
  EXPECT_EQ(StoredDns(), true);
  EXPECT_FALSE(saver.Pending());
}

// Fills the file system of dir up to the last byte.
void FillDisk(const std::string& dir) {
  // The loop ends only when a write fails, so dir must be on a small file system of its own. The
  // file stays behind and keeps the space taken.
  std::ofstream filler(dir + "/filler", std::ios::binary);
  const std::string block(4096, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

bool SpinSaverUntil(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < until) {
    // Results posted to this thread's event loop arrive only while it is pumped, so a plain sleep
    // would wait in vain.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(1ms);
  }
  // Asked once more, so a condition met right at the 5 s limit still counts.
  return cond();
}

// On a file system with no room left the save fails with the system's
// reason told once, leaves no temporary file, and the stored file and the
// settings in force stay as they were; with room again a save succeeds.
TEST(SaverOnAFullDisk, TellsTheSystemsReasonAndLeavesNoPartialFile) {
  testsupport::TempDir root("config-saver-full");
  const std::string home = root.Join("home");
  std::filesystem::create_directories(home);
  if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "needs to mount a tmpfs (root): " << std::strerror(errno);
  // Unmounts on every way out, a failed ASSERT included. It is declared after root, so it runs
  // before the temporary folder is removed; MNT_DETACH lets it work even while a file there is
  // still open.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home};
  {
    Preferences prefs(home + "/prefs.json");
    FakeTimers timers;
    state::Container c;
    // Declared before the saver, whose callback holds a reference to it.
    std::vector<std::string> told;
    ConfigSaver saver(c, prefs, timers, [&](const std::string& text) { told.push_back(text); });
    c.NotifierOf(providers::overrideDnsProvider).Set(false);
    saver.SaveNow();
    ASSERT_TRUE(SpinSaverUntil([&] { return std::filesystem::exists(home + "/prefs.json"); }));
    const auto storedSize = std::filesystem::file_size(home + "/prefs.json");
    // Gives a late failure message the chance to arrive before the list is checked.
    QCoreApplication::processEvents();
    ASSERT_TRUE(told.empty());

    FillDisk(home);
    c.NotifierOf(providers::overrideDnsProvider).Set(true);
    saver.SaveNow();
    ASSERT_TRUE(SpinSaverUntil([&] { return !told.empty(); })) << "the failure was not told";
    EXPECT_EQ(told, std::vector<std::string>{"Failed to save settings: No space left on device"});
    EXPECT_TRUE(c.Read(providers::overrideDnsProvider));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(home)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"filler", "prefs.json"})) << "a partial file stayed";
    EXPECT_EQ(std::filesystem::file_size(home + "/prefs.json"), storedSize);

    std::filesystem::remove(home + "/filler");
    // No setting changed since the failed save, so this stores the record still in force. The
    // count of one message below shows that the success added none.
    saver.SaveNow();
    ASSERT_TRUE(SpinSaverUntil([&] { return prefs.LastWriteError().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(told.size(), 1u);
  }
}

}  // namespace
}  // namespace talvane::manager
