#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>

#include <gtest/gtest.h>

#include "client/app/linux/network_manager.hpp"
#include "client/app/managers.hpp"
#include "client/app/tests/support.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace talvane::providers;

const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");

// A private message bus of the test's own, with python3-dbusmock standing
// in for NetworkManager on it.
class MockNetworkManager {
 public:
  MockNetworkManager() {
    bus_.setProcessChannelMode(QProcess::SeparateChannels);
    // Without forking the daemon stays the direct child, so the destructor can end it through this
    // QProcess. The address goes to descriptor 1, and its first line is what readLine takes below.
    bus_.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!bus_.waitForStarted(5000) || !WaitUntil([&] { return bus_.canReadLine(); }, std::chrono::seconds(5))) {
      // A constructor cannot use ASSERT, so the failure is kept as text. conn_ is then still null
      // and both Bus() and StartMock() dereference it: a test has to assert that Error() is empty
      // first.
      error_ = "dbus-daemon did not start";
      return;
    }
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    conn_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("nm-test")));
  }
  ~MockNetworkManager() {
    // The handle goes first, then the name leaves Qt's list of connections. With the name still
    // listed, the next fixture's connectToBus would get this old connection back instead of one to
    // its own daemon.
    conn_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("nm-test"));
    // The mock is stopped before the bus it is connected to.
    for (QProcess* p : {&mock_, &bus_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      // SIGTERM gets 3 s, then the process is killed; the second wait collects it, so that no
      // QProcess is destroyed with its child still running.
      if (!p->waitForFinished(3000)) p->kill();
      p->waitForFinished(3000);
    }
  }
  bool StartMock() {
    auto env = QProcessEnvironment::systemEnvironment();
    // The mock is told to use the system bus, and this variable makes the private daemon that bus.
    // Without it the mock would try for the name on the machine's real system bus.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    mock_.setProcessEnvironment(env);
    // Debian's interpreter, which has the dbusmock module.
    mock_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                                     QStringLiteral("--system"), QStringLiteral("--template"),
                                                     QStringLiteral("networkmanager")});
    if (!mock_.waitForStarted(5000)) return false;
    // A started interpreter is not yet a service: calls can be answered only once the name is
    // registered on the bus.
    return WaitUntil([&] { return conn_->interface()->isServiceRegistered(kNm).value(); }, std::chrono::seconds(20));
  }
  QDBusConnection& Bus() { return *conn_; }
  const std::string& Error() const { return error_; }

  // Calls the mock's control interface and blocks for up to 5 s. An error reply fails the test but
  // does not end it, and the caller goes on with an invalid QVariant.
  QVariant Mock(const char* method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(kNm, kNmPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                    QString::fromLatin1(method));
    m.setArguments(args);
    QDBusMessage r = conn_->call(m, QDBus::Block, 5000);
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << method << " " << r.errorMessage().toStdString();
    return r.arguments().isEmpty() ? QVariant() : r.arguments().first();
  }
  // A Wi-Fi device connected to the access point named ssid.
  void ConnectWifi(const QString& ssid) {
    const QString dev = Mock("AddWiFiDevice", {QStringLiteral("wlan0dev"), QStringLiteral("wlan0"), 100u}).toString();
    // Each step needs the object path that an earlier one returned, so the order is fixed. The
    // number types matter too: D-Bus tells a uint32 (the u suffix) from a byte (uchar) and from a
    // signed int.
    const QString ap = Mock("AddAccessPoint", {dev, QStringLiteral("ap1"), ssid, QStringLiteral("00:11:22:33:44:55"),
                                               2u, 2437u, 5400u, QVariant::fromValue<uchar>(80), 0u})
                           .toString();
    const QString conn = Mock("AddWiFiConnection", {dev, QStringLiteral("c1"), ssid, QStringLiteral("wpa-psk")})
                             .toString();
    activeDev_ = dev;
    active_ = Mock("AddActiveConnection", {QStringList{dev}, conn, ap, QStringLiteral("a1"), 2u}).toString();
  }
  void Disconnect() { Mock("RemoveActiveConnection", {activeDev_, active_}); }

 private:
  QProcess bus_, mock_;
  QString address_;
  std::unique_ptr<QDBusConnection> conn_;
  std::string error_;
  QString activeDev_, active_;
};

TEST(NetworkMonitor, WithoutNetworkManagerTheWifiNameIsUnknown) {
  MockNetworkManager nm;
  ASSERT_EQ(nm.Error(), "");
  NetworkMonitor monitor(nm.Bus());
  EXPECT_FALSE(monitor.Available());
  EXPECT_EQ(Await(monitor.GetSsid()), std::optional<std::string>(kUnknownSsid));
}

TEST(ConnectivityManager, AnExcludedWifiNameSuspendsTheListenersAndLeavingItResumesThem) {
  MockNetworkManager nm;
  ASSERT_EQ(nm.Error(), "");
  ASSERT_TRUE(nm.StartMock()) << "python3-dbusmock (networkmanager template) did not come up";

  Config config;
  config.excludeSSIDs = {"Office Guest"};
  state::Container c(BuildConfigOverrides(config));
  c.NotifierOf(runTimeProvider).Set(int64_t{0});  // the proxy runs
  std::vector<std::string> calls;
  AppStateManager::Hooks hooks;
  hooks.stopListener = [&] { calls.push_back("stop"); };
  hooks.startListener = [&] { calls.push_back("start"); };
  AppStateManager appState(c, hooks);

  NetworkMonitor monitor(nm.Bus());
  EXPECT_TRUE(monitor.Available());
  std::vector<std::vector<ConnectivityKind>> changes;
  ConnectivityManager manager(c, monitor, [&](const std::vector<ConnectivityKind>& k) { changes.push_back(k); });
  Await(manager.Refresh());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::vector<ConnectivityKind>{ConnectivityKind::kNone});
  EXPECT_FALSE(c.Read(suspendProvider));

  nm.ConnectWifi(QStringLiteral("Office Guest"));
  ASSERT_TRUE(WaitUntil([&] { return c.Read(currentSSIDProvider) == std::optional<std::string>("Office Guest"); }));
  EXPECT_TRUE(c.Read(suspendProvider));
  // The suspend state is already set here, but the hook is called only after the debounce, which
  // runs on real timers in this test.
  ASSERT_TRUE(WaitUntil([&] { return !calls.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(changes.back(), std::vector<ConnectivityKind>{ConnectivityKind::kWifi});

  nm.Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return !c.Read(currentSSIDProvider).has_value(); }));
  EXPECT_FALSE(c.Read(suspendProvider));
  ASSERT_TRUE(WaitUntil([&] { return calls.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(calls.back(), "start");
}

TEST(AppStateManager, ASuspendChangeWhileStoppedDoesNothing) {
  Config config;
  config.excludeSSIDs = {"Cafe"};
  state::Container c(BuildConfigOverrides(config));
  FakeTimers timers;
  int calls = 0;
  AppStateManager::Hooks hooks;
  hooks.stopListener = [&] { ++calls; };
  hooks.startListener = [&] { ++calls; };
  AppStateManager appState(c, hooks, timers);
  c.NotifierOf(locationPermissionsProvider).Set(WifiSsidPermission::kGranted);
  c.NotifierOf(currentSSIDProvider).Set(std::string("Cafe"));
  timers.Advance(Millis(1000));
  EXPECT_EQ(calls, 0);
  // Two changes within the debounce while running: one call, for the last.
  c.NotifierOf(runTimeProvider).Set(int64_t{0});
  // Cafe has been in force since before the start. Home comes at 0 ms and Cafe again at 100 ms, so
  // 700 ms in all give one call. Both hooks raise the same counter: the test proves how many calls
  // came, not which one.
  c.NotifierOf(currentSSIDProvider).Set(std::string("Home"));
  timers.Advance(Millis(100));
  c.NotifierOf(currentSSIDProvider).Set(std::string("Cafe"));
  timers.Advance(Millis(600));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace talvane::app
