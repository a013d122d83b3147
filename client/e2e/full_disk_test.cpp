// A full disk under the running program: the program's data folder is a
// small tmpfs (see main.cpp), filled up once the subscription runs, or too
// small for the first start's GEO files. A mode switch, a subscription
// update and the first start each name "No space left on device" on
// screen, a new --profile says that the disk is full, the state in force
// stays, and no partial file is left.
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/app/application.hpp"
#include "client/e2e/log_lines.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/providers/group_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

// Why the data folder is no small disk of the run's own, which the tests
// may fill; empty when it is one.
std::string NoSmallDisk() {
  if (!qEnvironmentVariableIsSet("TALVANE_E2E_SMALL_DISK")) return "TALVANE_E2E_SMALL_DISK is not set";
  return qEnvironmentVariable("TALVANE_E2E_SMALL_DISK_FAILED").toStdString();
}

class FullDisk : public ProgramTest {
 protected:
  void SetUp() override {
    if (const std::string why = NoSmallDisk(); !why.empty()) GTEST_SKIP() << "no small disk: " << why;
    ProgramTest::SetUp();
  }
};

std::string DataDir() { return qEnvironmentVariable("TALVANE_E2E_DIR").toStdString() + "/data"; }

// Writes a filler until the file system holds no more.
void FillDisk() {
  std::ofstream filler(DataDir() + "/filler", std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  const std::string small(512, 'x');
  while (filler.write(small.data(), static_cast<std::streamsize>(small.size()))) {
  }
}

// The files under the data folder whose name says they are a part or a
// candidate of another.
std::vector<std::string> Partials() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(DataDir())) {
    const std::string name = e.path().filename().string();
    if (name.find(".candidate-") != std::string::npos || name.find(".tmp-") != std::string::npos ||
        name.ends_with(".part"))
      out.push_back(e.path().string());
  }
  return out;
}

TEST_F(FullDisk, AModeSwitchAndAnUpdateNameTheFullDiskAndKeepWhatRuns) {
  ASSERT_NO_FATAL_FAILURE(SignIn("full-disk-01-login", "full-disk-02-login-filled"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s))
      << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 10s));
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  QTest::qWait(1000);  // the settings of the start are saved
  FillDisk();

  Click("mode_global");
  ASSERT_TRUE(WaitFor([] { return Notice().contains(QStringLiteral("No space left on device")); }, 10s))
      << Notice().toStdString();
  EXPECT_EQ(Notice(), QStringLiteral("Failed to save settings: No space left on device"));
  EXPECT_EQ(Views().Dashboard().mode(), QStringLiteral("global"));
  EXPECT_TRUE(Views().Dashboard().running());
  // Global carries Smart's node over though the choice cannot be stored:
  // the card and the exit say node a, not DIRECT (127.0.0.1).
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s))
      << Views().Dashboard().selectorLabel().toStdString();
  EXPECT_TRUE(WaitFor([&] { return Curl(MixedPort(), w.origin.Url("/whoami")) == "127.0.0.2"; }, 10s));
  Screenshot("full-disk-03-mode-switch");

  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }));
  Click("renewButton");
  ASSERT_TRUE(WaitFor([] { return SheetMessage().startsWith(QStringLiteral("Failed to update profile")); }, 30s))
      << SheetMessage().toStdString();
  EXPECT_TRUE(SheetMessage().contains(QStringLiteral("No space left on device"))) << SheetMessage().toStdString();
  // The sheet's message names the store, once: no notice over the sheet
  // repeats it.
  const QString notStored = l10n::AppLocalizations().subscriptionNotStored(QStringLiteral("No space left on device"));
  EXPECT_TRUE(SheetMessage().contains(notStored)) << SheetMessage().toStdString();
  EXPECT_NE(Notice(), notStored);
  EXPECT_EQ(ShownTextsContaining(notStored), 1);
  Screenshot("full-disk-04-renew");
  EXPECT_TRUE(Views().Dashboard().running());
  // The proxy still serves (which node Global picks is not this test's).
  EXPECT_FALSE(Curl(MixedPort(), w.origin.Url("/whoami")).empty());
  EXPECT_EQ(Partials(), std::vector<std::string>{}) << "a partial file stayed";
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  std::filesystem::remove(DataDir() + "/filler");
}

// A first start on a disk with room for some of the bundled GEO files
// only: the window names the full disk rather than an invalid
// subscription, and no partial GEO file stays.
TEST_F(FullDisk, AFirstStartWhoseGeoCopyMeetsAFullDiskSaysSo) {
  ASSERT_NO_FATAL_FAILURE(SignIn("full-disk-geo-01-login", "full-disk-geo-02-login-filled"));
  const QString reason = QStringLiteral("No space left on device");
  ASSERT_TRUE(WaitFor([&] { return Notice().contains(reason) || ShownTextsContaining(reason) > 0; }, 30s))
      << Notice().toStdString() << " / " << Views().Dashboard().selectorLabel().toStdString();
  Screenshot("full-disk-geo-03-home");
  // The node card says which file and why, whole, once the home's check has
  // seen the failed start.
  EXPECT_TRUE(WaitFor(
      [] { return Views().Dashboard().selectorLabel() == QStringLiteral("GEOIP.dat: No space left on device"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString();
  QObject* label = Find("selectorLabel");
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(label->property("truncated").toBool());
  EXPECT_EQ(ShownTextsContaining(QStringLiteral("Invalid subscription")), 0);
  EXPECT_FALSE(Views().Dashboard().running());
  EXPECT_EQ(Partials(), std::vector<std::string>{}) << "a partial file stayed";
}

// A new --profile on a full disk, in four launches of the program over one
// home, each a process of its own that the outer test starts: the first
// runs profile one; the second, on the full disk, is given a new profile,
// whose file cannot be saved; the third finds room for the file but none
// for the profile list's record after it; the fourth gives it again once
// there is room. A fifth starts a fresh home with room for the GEO files
// and not for its profile.
QString LaunchStep() { return qEnvironmentVariable("TALVANE_E2E_LAUNCH"); }

std::string StoredLocalProfile() {
  return qEnvironmentVariable("XDG_DATA_HOME").toStdString() + "/Talvane/profiles/1.yaml";
}
// Whether the client's preferences file holds text.
bool PreferencesHold(const std::string& text) {
  std::ifstream in(qEnvironmentVariable("XDG_DATA_HOME").toStdString() + "/Talvane/shared_preferences.json");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

// The file the launches give as --profile.
std::string LocalProfileFile() { return qEnvironmentVariable("TALVANE_E2E_DIR").toStdString() + "/local.yaml"; }

// Whether the group PROXY the core lists holds the node.
bool CoreListsNode(const std::string& node) {
  const Group* g = GetGroup(Container().Read(providers::groupsProvider), "PROXY");
  return g && std::any_of(g->all.begin(), g->all.end(), [&](const Proxy& p) { return p.name == node; });
}

// Ends the launch as the user's quit does, with success; only a launch
// without failures gets there.
void Quit(bool failed) {
  if (failed) return;
  World::Get().program->Shell().OnTerminateRequest();
  WaitFor([] { return false; }, 20s);
  ADD_FAILURE() << "the client did not end";
}

// The client's log from before the program starts.
class LaunchLog {
 protected:
  LogLines log;
};

class FullDiskLaunch : protected LaunchLog, public FullDisk {
 protected:
  void SetUp() override {
    if (LaunchStep().isEmpty()) GTEST_SKIP() << "started by FullDiskOuter.ANewProfile...";
    FullDisk::SetUp();
  }
};

// Waits from the start on for cond, and counts meanwhile the polls at which
// the window called the valid profile an invalid subscription.
bool WatchStart(const std::function<bool()>& cond, int& invalidSeen) {
  const QString invalid = l10n::AppLocalizations().invalidSubscription();
  return WaitFor([&] {
    if (Window()) invalidSeen += ShownTextsContaining(invalid);
    return Window() && cond();
  }, 30s);
}

bool HomeWithGroups() {
  return Route() == QStringLiteral("home") && Views().Dashboard().initialised() &&
         !Container().Read(providers::groupsProvider).empty();
}

TEST_F(FullDiskLaunch, OneLaunch) {
  const QString step = LaunchStep();
  const QString told = l10n::AppLocalizations().profileNotSavedDiskFull(QStringLiteral("local.yaml"));
  // The launches over the first home speak the language its user picked.
  if (step != QStringLiteral("first") && step != QStringLiteral("fresh")) {
    ASSERT_EQ(Views().Appearance().locale(), QStringLiteral("ja"));
    ASSERT_TRUE(told.startsWith(QStringLiteral("ディスク"))) << told.toStdString();
  }
  int invalidSeen = 0;
  if (step == QStringLiteral("first")) {
    ASSERT_TRUE(WatchStart(
        [] { return HomeWithGroups() && Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, invalidSeen))
        << Views().Dashboard().selectorLabel().toStdString();
    Screenshot("full-disk-profile-01-first");
    // The user's language for the later launches: what they say is Japanese.
    Views().Appearance().setLocale(QStringLiteral("ja"));
    ASSERT_TRUE(WaitFor([] { return PreferencesHold(R"(\"locale\":\"ja\")"); }, 10s));
  } else if (step == QStringLiteral("full") || step == QStringLiteral("record")) {
    // The notice says it, once, while the card shows the node of the
    // profile before, which stays in force.
    const bool shown = WatchStart([&] { return ShownTextsContaining(told) > 0; }, invalidSeen);
    Screenshot("full-disk-profile-02-" + step.toStdString());
    // Which store met the full disk: the file's, or the database's after it.
    const std::string which =
        "not stored: " + (step == QStringLiteral("full")
                              ? l10n::AppLocalizations().subscriptionNotStored(QStringLiteral("No space left on device"))
                              : QStringLiteral("No space left on device"))
                             .toStdString();
    EXPECT_EQ(log.Own(which), 1) << log.All();
    ASSERT_TRUE(shown) << Notice().toStdString() << " / " << Views().Dashboard().selectorLabel().toStdString();
    EXPECT_EQ(Notice(), told);
    EXPECT_EQ(ShownTextsContaining(told), 1);
    ASSERT_TRUE(WatchStart(HomeWithGroups, invalidSeen));
    EXPECT_TRUE(CoreListsNode("a"));
    EXPECT_FALSE(CoreListsNode("HK-01"));
    EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s))
        << Views().Dashboard().selectorLabel().toStdString();
    EXPECT_EQ(Partials(), std::vector<std::string>{}) << "a partial file stayed";
    Screenshot("full-disk-profile-03-" + step.toStdString() + "-home");
  } else if (step == QStringLiteral("fresh")) {
    // No profile ran before: the node card names what was not saved, in
    // place of nodes, and nothing else says it.
    ASSERT_TRUE(WatchStart([&] { return Views().Dashboard().selectorLabel() == told; }, invalidSeen))
        << Views().Dashboard().selectorLabel().toStdString();
    EXPECT_TRUE(WaitSteady([&] { return Views().Dashboard().selectorLabel() == told; }, 1s));
    Screenshot("full-disk-profile-05-fresh");
    EXPECT_EQ(ShownTextsContaining(told), 1);
    EXPECT_TRUE(Notice().isEmpty()) << Notice().toStdString();
    QObject* label = Find("selectorLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->property("truncated").toBool());
    EXPECT_FALSE(Views().Dashboard().running());
    EXPECT_FALSE(std::filesystem::exists(StoredLocalProfile()));
    EXPECT_EQ(Partials(), std::vector<std::string>{}) << "a partial file stayed";
  } else {
    ASSERT_TRUE(WatchStart([] { return HomeWithGroups() && CoreListsNode("HK-01"); }, invalidSeen))
        << Notice().toStdString();
    EXPECT_TRUE(WaitFor([] { return !Views().Dashboard().selectorLabel().isEmpty(); }, 10s));
    EXPECT_EQ(ShownTextsContaining(told), 0);
    Screenshot("full-disk-profile-04-freed");
  }
  // The card never called the valid profile an invalid subscription, not
  // even for a moment while the start ran.
  EXPECT_EQ(invalidSeen, 0);
  Quit(HasFailure());
}

// Runs one launch to its end; true when it passed.
bool RunLaunch(const QString& step, const QString& profile, const QString& dataHome = {}) {
  QProcess launch;
  launch.setProgram(QStringLiteral("/proc/self/exe"));
  launch.setArguments({QStringLiteral("--gtest_filter=FullDiskLaunch.OneLaunch")});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TALVANE_E2E_VICTIM"), QStringLiteral("1"));
  env.insert(QStringLiteral("TALVANE_E2E_LAUNCH"), step);
  env.insert(QStringLiteral("TALVANE_E2E_LOCAL_PROFILE"), profile);
  if (!dataHome.isEmpty()) env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
  launch.setProcessEnvironment(env);
  launch.setProcessChannelMode(QProcess::ForwardedChannels);
  launch.start();
  if (!launch.waitForStarted(10000)) return false;
  WaitFor([&] { return launch.state() == QProcess::NotRunning; }, 50s);
  if (launch.state() != QProcess::NotRunning) {
    launch.kill();
    launch.waitForFinished(5000);
    return false;
  }
  return launch.exitStatus() == QProcess::NormalExit && launch.exitCode() == 0;
}

TEST(FullDiskOuter, ANewProfileOnAFullDiskIsToldAndTheOneBeforeStays) {
  if (!LaunchStep().isEmpty()) GTEST_SKIP() << "the outer test";
  if (const std::string why = NoSmallDisk(); !why.empty()) GTEST_SKIP() << "no small disk: " << why;
  ASSERT_TRUE(RunLaunch(QStringLiteral("first"), QStringLiteral("1")));
  const std::string before = Sha256Of(StoredLocalProfile());
  ASSERT_FALSE(before.empty());
  FillDisk();
  EXPECT_TRUE(RunLaunch(QStringLiteral("full"), QStringLiteral("nested")));
  EXPECT_EQ(Sha256Of(StoredLocalProfile()), before) << "the stored profile changed";
  EXPECT_EQ(Partials(), std::vector<std::string>{}) << "a partial file stayed";
  // Room for the new profile's file, in whole pages, and none more.
  const std::string filler = DataDir() + "/filler";
  const auto pages = (std::filesystem::file_size(LocalProfileFile()) + 4095) / 4096;
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - pages * 4096);
  EXPECT_TRUE(RunLaunch(QStringLiteral("record"), QStringLiteral("nested")));
  EXPECT_EQ(Sha256Of(StoredLocalProfile()), before) << "the stored profile changed";
  EXPECT_EQ(Partials(), std::vector<std::string>{}) << "a partial file stayed";
  std::filesystem::remove(filler);
  EXPECT_TRUE(RunLaunch(QStringLiteral("freed"), QStringLiteral("nested")));
  EXPECT_EQ(Sha256Of(StoredLocalProfile()), Sha256Of(LocalProfileFile()));

  // A fresh home: room for the bundled GEO files and 2 MiB more.
  FillDisk();
  uintmax_t bundled = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           QFileInfo(QStringLiteral(TALVANE_CLIENT_BINARY)).absolutePath().toStdString() + "/assets/data"))
    if (e.is_regular_file()) bundled += (e.file_size() + 4095) / 4096 * 4096;
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - bundled - 2 * 1024 * 1024);
  const QString fresh = QString::fromStdString(DataDir() + "/fresh");
  EXPECT_TRUE(RunLaunch(QStringLiteral("fresh"), QStringLiteral("padded"), fresh));
  EXPECT_FALSE(std::filesystem::exists(fresh.toStdString() + "/Talvane/profiles/1.yaml"));
  std::filesystem::remove(filler);
}

}  // namespace
}  // namespace talvane::e2e
