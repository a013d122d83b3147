// The real client, started over a home, sends the core one setupConfig
// per start however many parts of its start-up ask for the profile to be
// applied (the restored run, a profile brought in, its setup state). With
// auto-run the listeners open after that apply and stay open.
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

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Started {
  std::string out;
  // What was written before the client was told to exit.
  std::string running;
  bool listening = false;
};

// Runs the client until its start-up has settled and returns what it wrote.
Started RunClient(const std::string& home, const std::string& runtime, const std::string& profile, int mixedPort,
                  bool listens) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TALVANE_HOME"), QString::fromStdString(home));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home + "/config"));
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // The traffic polling's lines are debug lines.
  env.insert(QStringLiteral("TALVANE_LOG_LEVEL"), QStringLiteral("debug"));
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  QStringList args{QStringLiteral("--core"), QStringLiteral(TALVANE_CORE_BINARY)};
  if (!profile.empty()) args << QStringLiteral("--profile") << QString::fromStdString(profile);
  p.start(QStringLiteral(TALVANE_CLIENT_BINARY), args);
  Started s;
  if (!p.waitForStarted(5000)) return s;
  auto seen = [&](const char* text) {
    s.out += p.readAll().toStdString();
    return s.out.find(text) != std::string::npos;
  };
  WaitUntil([&] { return seen("Invoke setupConfig"); }, 30s);
  // A loaded machine may open the listeners late: wait for them, then see
  // that they stay.
  if (listens) WaitUntil([&] { return seen("never printed") || testsupport::PortAccepts(mixedPort); }, 30s);
  // Whatever else start-up asks for comes within the apply's own time.
  WaitUntil([&] { return seen("never printed"); }, 4s);
  s.listening = testsupport::PortAccepts(mixedPort);
  seen("never printed");
  s.running = s.out;
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  p.waitForFinished(10000);
  s.out += p.readAll().toStdString();
  return s;
}

// One program per setting, so the two take turns with other tests.
class ClientStart : public ::testing::TestWithParam<bool> {};

TEST_P(ClientStart, OneSetupConfigPerStart) {
  const bool autoRun = GetParam();
  testsupport::TempDir home("talvane-applies");
  testsupport::TempDir runtime("talvane-applies-xdg");
  const std::string profile = home.Join("local.yaml");
  WriteLocalProfile(profile, testsupport::FreePort());
  const int mixedPort = testsupport::FreePort();
  WriteSettings(home.Path(), autoRun, mixedPort);
  // The first start brings the profile in; the next one finds it stored.
  for (const bool bringProfile : {true, false}) {
    SCOPED_TRACE(bringProfile ? "profile brought in" : "profile stored");
    const Started s = RunClient(home.Path(), runtime.Path(), bringProfile ? profile : "", mixedPort, autoRun);
    EXPECT_EQ(Count(s.out, "Invoke setupConfig"), 1u) << s.out;
    EXPECT_EQ(Count(s.out, "init status"), 1u) << s.out;
    // Checked seconds after the apply: the port is still open then.
    EXPECT_EQ(s.listening, autoRun) << s.out;
    if (!autoRun) continue;
    // The listeners open on the applied profile and the run is kept:
    // its traffic is polled and nothing closed them again.
    const size_t setup = s.running.find("Invoke setupConfig");
    const size_t listen = s.running.rfind("Invoke startListener");
    ASSERT_NE(setup, std::string::npos) << s.out;
    ASSERT_NE(listen, std::string::npos) << s.out;
    EXPECT_LT(setup, listen) << s.out;
    EXPECT_EQ(s.running.find("is not open"), std::string::npos) << s.out;
    EXPECT_EQ(s.running.find("Invoke stopListener"), std::string::npos) << s.out;
    EXPECT_NE(s.running.find("Invoke getTotalTraffic", listen), std::string::npos) << s.out;
  }
}

INSTANTIATE_TEST_SUITE_P(AutoRun, ClientStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
}  // namespace talvane::app
