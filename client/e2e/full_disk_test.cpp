// A full disk under the running program: the program's data folder is a
// small tmpfs (see main.cpp), filled up once the subscription runs, or too
// small for the first start's GEO files. A mode switch, a subscription
// update and the first start each name "No space left on device" on
// screen, the state in force stays, and no partial file is left.
#include <QtCore/QDir>
#include <QtTest/QTest>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

class FullDisk : public ProgramTest {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsSet("TALVANE_E2E_SMALL_DISK_FAILED"))
      GTEST_SKIP() << "no small disk: " << qEnvironmentVariable("TALVANE_E2E_SMALL_DISK_FAILED").toStdString();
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

}  // namespace
}  // namespace talvane::e2e
