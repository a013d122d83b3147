// The real client started over a home whose settings say auto-run: once
// the core is ready the proxy runs, with no one pressing connect; without
// auto-run only the profile is applied and the mixed port stays closed.
#include <QtCore/QProcess>

#include <signal.h>

#include <gtest/gtest.h>

#include "client/app/tests/launch_settings.hpp"
#include "client/app/tests/support.hpp"
#include "testsupport/ports.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The client's program over the home, with the core and the profile given
// on its command line, as a desktop start would run it.
void StartClient(QProcess& p, const testsupport::TempDir& home, const testsupport::TempDir& runtime,
                 const std::string& profile) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TALVANE_HOME"), QString::fromStdString(home.Path()));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.Path()));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home.Join("config")));
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral(TALVANE_CLIENT_BINARY),
          {QStringLiteral("--core"), QStringLiteral(TALVANE_CORE_BINARY), QStringLiteral("--profile"),
           QString::fromStdString(profile)});
}

TEST(Client, ThePreviousRunComesBackAtStartUp) {
  struct Case {
    const char* name;
    bool autoRun;
    bool listening;
  };
  const std::vector<Case> cases = {{"auto-run", true, true}, {"no auto-run", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home("talvane-restore");
    testsupport::TempDir runtime("talvane-restore-xdg");
    const int mixedPort = testsupport::FreePort();
    WriteSettings(home.Path(), c.autoRun, mixedPort);
    const std::string profile = home.Join("local.yaml");
    WriteLocalProfile(profile, testsupport::FreePort());
    QProcess p;
    StartClient(p, home, runtime, profile);
    ASSERT_TRUE(p.waitForStarted(5000));
    std::string out;
    auto seen = [&](const char* text) {
      out += p.readAll().toStdString();
      return out.find(text) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return seen("init status"); }, 30s)) << out;
    if (c.listening) {
      EXPECT_TRUE(WaitUntil([&] { return testsupport::PortAccepts(mixedPort); }, 20s)) << out;
    } else {
      // The profile is applied, but nothing listens until connect.
      ASSERT_TRUE(WaitUntil([&] { return seen("setup ===>") || seen("init result"); }, 20s)) << out;
      WaitUntil([] { return false; }, 2s);
      EXPECT_FALSE(testsupport::PortAccepts(mixedPort));
    }
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    EXPECT_TRUE(p.waitForFinished(10000));
  }
}

// Developer mode, the log page and the control interface last one run: a
// start over settings that hold them on runs with them off, and the stored
// settings say so from then on.
TEST(Client, ASwitchForOneRunIsOffInTheStoredSettingsAfterAStart) {
  testsupport::TempDir home("talvane-one-run");
  testsupport::TempDir runtime("talvane-one-run-xdg");
  const int mixedPort = testsupport::FreePort();
  WriteSettings(home.Path(), false, mixedPort);
  Preferences prefs(home.Join("shared_preferences.json"));
  Json config = *prefs.GetConfigMap();
  config["appSettingProps"]["developerMode"] = true;
  config["appSettingProps"]["openLogs"] = true;
  config["patchVortaConfig"]["external-controller"] = "127.0.0.1:9090";
  prefs.SaveConfigText(config.dump()).waitForFinished();
  const std::string profile = home.Join("local.yaml");
  WriteLocalProfile(profile, testsupport::FreePort());
  QProcess p;
  StartClient(p, home, runtime, profile);
  ASSERT_TRUE(p.waitForStarted(5000));
  std::string out;
  ASSERT_TRUE(WaitUntil([&] {
    out += p.readAll().toStdString();
    return out.find("init status") != std::string::npos;
  }, 30s)) << out;
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  EXPECT_TRUE(p.waitForFinished(10000));
  const Json stored = *Preferences(home.Join("shared_preferences.json")).GetConfigMap();
  EXPECT_EQ(stored["appSettingProps"].value("developerMode", true), false) << stored.dump();
  EXPECT_EQ(stored["appSettingProps"].value("openLogs", true), false) << stored.dump();
  EXPECT_EQ(stored["patchVortaConfig"].value("external-controller", std::string("?")), "") << stored.dump();
}

}  // namespace
}  // namespace talvane::app
