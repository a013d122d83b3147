// The desktop's proxy setting outlives a client that is killed: the outer
// test runs the real program in a second process of this test program
// (sharing its desktop, bus and network), lets it connect with the system
// proxy on, kills it with SIGKILL and reads the desktop's setting back.
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/providers/group_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"
#include "testsupport/ports.hpp"

namespace talvane::e2e {
namespace {

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";

QString ReadyFile() { return qEnvironmentVariable("TALVANE_E2E_DIR") + QStringLiteral("/victim.ready"); }

bool Victim() { return qEnvironmentVariableIsSet("TALVANE_E2E_VICTIM"); }

bool SetGsetting(const char* schema, const char* key, const char* value) {
  return QProcess::execute(QStringLiteral("gsettings"), {QStringLiteral("set"), QLatin1String(schema),
                                                         QLatin1String(key), QLatin1String(value)}) == 0;
}

using SystemProxyGuard = ProgramTest;

// The second process: connects, shows it, says so and waits to be killed.
TEST_F(SystemProxyGuard, TheClientThatIsKilled) {
  if (!Victim()) GTEST_SKIP() << "run by AKilledClientLeavesTheDesktopsProxyAsItWas";
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised() &&
                                  !Container().Read(providers::groupsProvider).empty(); }, 30s))
      << Notice().toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return Gsettings(kProxy, "mode") == "'manual'"; }, 10s)) << Gsettings(kProxy, "mode");
  ASSERT_EQ(Gsettings(kHttp, "port"), std::to_string(MixedPort()));
  Screenshot("guard-01-running-before-the-kill");
  QFile ready(ReadyFile());
  ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
  ready.write(QByteArray::number(MixedPort()));
  ready.close();
  WaitFor([] { return false; }, 60s);
}

TEST(SystemProxyGuardOuter, AKilledClientLeavesTheDesktopsProxyAsItWas) {
  if (Victim()) GTEST_SKIP() << "the outer test";
  // What the killed client leaves behind (its core, its peers) becomes ours
  // to end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The user's own setting before the client: a proxy of the user's, off.
  ASSERT_TRUE(SetGsetting(kHttp, "host", "'proxy.user.example'"));
  ASSERT_TRUE(SetGsetting(kHttp, "port", "3128"));
  ASSERT_TRUE(SetGsetting(kProxy, "mode", "'auto'"));
  QFile::remove(ReadyFile());

  QProcess victim;
  victim.setProgram(QStringLiteral("/proc/self/exe"));
  victim.setArguments({QStringLiteral("--gtest_filter=SystemProxyGuard.TheClientThatIsKilled")});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TALVANE_E2E_VICTIM"), QStringLiteral("1"));
  env.insert(QStringLiteral("TALVANE_E2E_LOCAL_PROFILE"), QStringLiteral("1"));
  victim.setProcessEnvironment(env);
  victim.setProcessChannelMode(QProcess::ForwardedChannels);
  victim.start();
  ASSERT_TRUE(victim.waitForStarted(10000));
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(ReadyFile()) || victim.state() == QProcess::NotRunning; }, 50s));
  ASSERT_TRUE(QFile::exists(ReadyFile())) << "the client did not connect";
  ASSERT_EQ(Gsettings(kProxy, "mode"), "'manual'");
  QFile ready(ReadyFile());
  ASSERT_TRUE(ready.open(QIODevice::ReadOnly));
  const int port = ready.readAll().toInt();

  ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
  ASSERT_TRUE(victim.waitForFinished(5000));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([] { return Gsettings(kProxy, "mode") == "'auto'"; }, 2s)) << Gsettings(kProxy, "mode");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LE(took.count(), 2500) << "restored after " << took.count() << " ms";
  EXPECT_EQ(Gsettings(kHttp, "host"), "'proxy.user.example'");
  EXPECT_EQ(Gsettings(kHttp, "port"), "3128");
  // Nothing serves the port any more, and no backup is left for a next start.
  EXPECT_TRUE(WaitFor([&] { return !testsupport::PortAccepts(port); }, 5s)) << port;
  EXPECT_FALSE(QFile::exists(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Talvane/system_proxy_backup.json")));
}

}  // namespace
}  // namespace talvane::e2e
