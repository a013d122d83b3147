// The TUN switch on the real window, with the helper that the test
// installed (its token, started by root without a unit): an application
// with no proxy setting, whose user has no route out but the TUN device's,
// fetches a page from the far side through the core that the helper
// started and the Shadowsocks node there. Its own process (see
// CMakeLists.txt), made by tun_world.cpp.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>

#include <gtest/gtest.h>

#include "client/e2e/log_lines.hpp"
#include "client/e2e/tun_world.hpp"
#include "client/e2e/world.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"
#include "testsupport/netns.hpp"

namespace talvane::e2e {
namespace {

using TunSwitch = ProgramTest;

// The network devices of our namespace that are TUN devices (sysfs shows
// the namespace it was mounted in, so ask over netlink).
QStringList TunDevices() {
  QStringList out;
  for (const QString& line : QString::fromStdString(testsupport::Shell("ip -o -d link show")).split(QLatin1Char('\n')))
    if (line.contains(QStringLiteral(" tun type "))) out << line.section(QLatin1Char(':'), 1, 1).trimmed();
  return out;
}

std::string NetNamespaceOf(const QString& pid) {
  char buf[64] = {};
  const ssize_t n = ::readlink(QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit().constData(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The parent of the core program running in our network (other tests run
// theirs beside us), 0 when none runs.
int CoreParent() {
  const QString core = QFileInfo(QStringLiteral(TALVANE_CORE_BINARY)).canonicalFilePath();
  const std::string ours = NetNamespaceOf(QStringLiteral("self"));
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != core) continue;
    if (NetNamespaceOf(pid) != ours) continue;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("PPid:")) return line.mid(5).trimmed().toInt();
  }
  return 0;
}

std::string AppFetch() {
  return CurlAs(kTunAppUid, std::string("http://") + kTunFarAddress + ":" + std::to_string(kTunOriginPort) + "/whoami");
}

TEST_F(TunSwitch, AnApplicationWithoutProxySettingsFetchesThroughTheHelpersCore) {
  ASSERT_EQ(TunWorldError(), "");
  ASSERT_NO_FATAL_FAILURE(SignIn("tun-01-login", "tun-02-login-filled"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("t"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString() << " / " << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 10s));
  // The core runs under the helper: the client found it by its token.
  EXPECT_TRUE(WaitFor([] { return CoreParent() == TunHelperPid(); }, 10s)) << CoreParent() << " vs " << TunHelperPid();
  // Without the TUN device the application reaches nothing.
  EXPECT_EQ(AppFetch(), "");
  Screenshot("tun-03-home");

  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(AppFetch(), "") << "a proxy alone does not carry an application without proxy settings";

  Click("featureButton");
  Screenshot("tun-04-features");
  Click("tunSwitch");
  ASSERT_TRUE(WaitFor([] { return Container().Read(providers::realTunEnableProvider); }, 15s)) << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return !TunDevices().isEmpty(); }, 15s)) << Notice().toStdString();
  // The origin sees the node's side of the far network, not our uplink.
  EXPECT_TRUE(WaitFor([] { return AppFetch() == kTunFarAddress; }, 15s)) << AppFetch();
  EXPECT_EQ(CoreParent(), TunHelperPid());
  Screenshot("tun-05-tun-on");

  Click("tunSwitch");
  ASSERT_TRUE(WaitFor([] { return TunDevices().isEmpty(); }, 15s)) << TunDevices().join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(AppFetch(), "");
  Screenshot("tun-06-tun-off");
  CloseSheet("featureSheet");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
  Screenshot("tun-07-disconnected");
}

}  // namespace
}  // namespace talvane::e2e

namespace talvane::e2e {
namespace {

using TunRefused = ProgramTest;

// No pkexec on this machine, as on many desktops: the helper cannot be
// installed, so the switch goes back off, the core runs without the device
// and the window says why.
TEST_F(TunRefused, TheSwitchGoesBackOffAndTheReasonShows) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 30s)) << Notice().toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  Click("featureButton");
  LogLines lines;
  Click("tunSwitch");
  ASSERT_TRUE(WaitFor([] { return Notice().contains(QStringLiteral("pkexec")); }, 15s)) << Notice().toStdString();
  Screenshot("tun-refused-01-reason");
  // The refusal is one line of the client's log: the notice's.
  WaitStill();
  EXPECT_EQ(lines.Own("pkexec"), 1) << lines.All();
  QObject* tunSwitch = Find("tunSwitch");
  ASSERT_NE(tunSwitch, nullptr);
  EXPECT_TRUE(WaitFor([&] { return !tunSwitch->property("checked").toBool(); }, 5s)) << "the switch stays on";
  EXPECT_FALSE(Container().Read(providers::patchVortaConfigProvider).tun.enable);
  EXPECT_FALSE(Container().Read(providers::realTunEnableProvider));
  EXPECT_TRUE(TunDevices().isEmpty());
  EXPECT_TRUE(Views().Dashboard().running());
  Screenshot("tun-refused-02-switch-off");
  // Asked again, it says so again.
  Click("tunSwitch");
  EXPECT_TRUE(WaitFor([&] { return !tunSwitch->property("checked").toBool() &&
                                   Notice().contains(QStringLiteral("pkexec")); }, 15s));
  CloseSheet("featureSheet");
}

}  // namespace
}  // namespace talvane::e2e
