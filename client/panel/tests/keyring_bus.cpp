#include "client/panel/tests/keyring_bus.hpp"

#include <dlfcn.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

#include <fstream>
#include <vector>

namespace talvane::panel::testing {

using namespace Qt::StringLiterals;

namespace {

// The keyring library's bus connection (GDBus) ends the process when its bus
// goes away; the test stops its bus while the process goes on.
bool KeepProcessWhenBusCloses() {
  // GIO is loaded at run time, so the two functions are declared by hand with plain pointers. The
  // handle is not closed, since the connection goes on using the library.
  void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW);
  if (!gio) return false;
  using BusGetSync = void* (*)(int, void*, void**);
  using SetExitOnClose = void (*)(void*, int);
  auto get = reinterpret_cast<BusGetSync>(::dlsym(gio, "g_bus_get_sync"));
  auto set = reinterpret_cast<SetExitOnClose>(::dlsym(gio, "g_dbus_connection_set_exit_on_close"));
  if (!get || !set) return false;
  // G_BUS_TYPE_SESSION in GIO's GBusType.
  constexpr int kSessionBus = 2;
  void* connection = get(kSessionBus, nullptr, nullptr);
  if (!connection) return false;
  // The reference is kept: the shared connection would otherwise be made
  // anew, closing the process again.
  set(connection, 0);
  return true;
}

constexpr auto kSecrets = "org.freedesktop.secrets";

}  // namespace

// Holds every call it gets, unanswered, until it is stopped.
struct KeyringBus::Silent : QDBusVirtualObject {
  explicit Silent(QDBusConnection c) : connection(std::move(c)) {}
  QString introspect(const QString&) const override { return {}; }
  // Returning true tells Qt the call is taken care of, so it sends no error reply and the caller
  // goes on waiting. The message is kept because the late reply is built from it.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    held.push_back(message);
    return true;
  }
  QDBusConnection connection;
  std::vector<QDBusMessage> held;
};

KeyringBus::KeyringBus() {
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      skip_ = std::string(tool) + " is not installed";
      return;
    }
  // No service activation: nothing answers for the keyring until the test
  // starts something.
  const std::string config = dir_.Join("bus.conf");
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << dir_.Join("bus")
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>";
  bus_.start(u"dbus-daemon"_s, {u"--nofork"_s, u"--print-address=1"_s, u"--config-file="_s + QString::fromStdString(config)});
  // The daemon prints its address to standard output; the first output therefore means there is an
  // address to read.
  if (!bus_.waitForReadyRead(10000)) {
    skip_ = "dbus-daemon did not start";
    return;
  }
  // Whether the variable was set is kept apart from its value, because an unset variable has to be
  // removed again and not set to empty text.
  hadAddress_ = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
  previousAddress_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.readLine().trimmed());
  // Comes after the new address is set: GDBus looks it up when the shared connection is first
  // made.
  if (!KeepProcessWhenBusCloses()) skip_ = "the GIO library cannot keep a closed bus";
}

KeyringBus::~KeyringBus() {
  // Goes first, while the bus still runs, so the held calls can be answered. The keyring stops
  // before the bus it is connected to.
  StopSilentService();
  for (QProcess* p : {&keyring_, &bus_}) {
    if (p->state() == QProcess::NotRunning) continue;
    p->terminate();
    if (!p->waitForFinished(5000)) p->kill();
    p->waitForFinished(5000);
  }
  if (hadAddress_) qputenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_);
  else qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool KeyringBus::StartKeyring() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Home, data and runtime folders all lie in the temporary folder, which keeps the user's own
  // keyring out of the test.
  env.insert(u"HOME"_s, QString::fromStdString(dir_.Join("home")));
  env.insert(u"XDG_DATA_HOME"_s, QString::fromStdString(dir_.Join("data")));
  env.insert(u"XDG_RUNTIME_DIR"_s, QString::fromStdString(dir_.Join("run")));
  for (const char* d : {"home", "data", "run"}) QDir().mkpath(QString::fromStdString(dir_.Join(d)));
  QFile::setPermissions(QString::fromStdString(dir_.Join("run")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  keyring_.setProcessEnvironment(env);
  keyring_.start(u"gnome-keyring-daemon"_s, {u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
  if (!keyring_.waitForStarted(10000)) return false;
  // With --unlock the daemon reads the password from standard input up to its end, so the channel
  // has to be closed after writing.
  keyring_.write("keyring-test");
  keyring_.waitForBytesWritten(5000);
  keyring_.closeWriteChannel();
  QDBusConnection probe = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                        u"keyring-probe"_s);
  bool owned = false;
  // A started process does not own its bus name yet. The wait is at most about 100 times 100 ms,
  // some 10 seconds.
  for (int i = 0; i < 100 && !owned; ++i) {
    owned = probe.interface() && probe.interface()->isServiceRegistered(QString::fromLatin1(kSecrets)).value();
    if (!owned) QThread::msleep(100);
  }
  QDBusConnection::disconnectFromBus(u"keyring-probe"_s);
  return owned;
}

void KeyringBus::StopKeyring() {
  keyring_.terminate();
  if (!keyring_.waitForFinished(5000)) keyring_.kill();
  keyring_.waitForFinished(5000);
}

bool KeyringBus::StartSilentService() {
  QDBusConnection c = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                    u"keyring-silent"_s);
  if (!c.isConnected()) return false;
  silent_ = std::make_unique<Silent>(c);
  // The handler is registered before the name, so no call can reach the name without one. SubPath
  // sends calls for every path below the root to it too.
  return c.registerVirtualObject(u"/"_s, silent_.get(), QDBusConnection::SubPath) &&
         c.registerService(QString::fromLatin1(kSecrets));
}

void KeyringBus::StopSilentService() {
  if (!silent_) return;
  // Each held call gets an error before the connection goes; otherwise its caller would wait for
  // its own timeout.
  for (const QDBusMessage& m : silent_->held)
    silent_->connection.send(m.createErrorReply(u"org.freedesktop.DBus.Error.Failed"_s, u"test service stopped"_s));
  silent_->connection.unregisterService(QString::fromLatin1(kSecrets));
  silent_->connection.unregisterObject(u"/"_s, QDBusConnection::UnregisterTree);
  silent_.reset();
  QDBusConnection::disconnectFromBus(u"keyring-silent"_s);
}

// Measures whether the event loop stays responsive while something is pending. A free loop ticks
// every 50 ms, about 20 times in a second, while a blocking call leaves the count low. If done()
// holds at once, the result is 0; reaching the limit also just returns the count, so the caller
// must check done() itself.
int TicksWhile(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  int ticks = 0;
  QTimer timer;
  timer.setInterval(50);
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start();
  QDeadlineTimer deadline(limit);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return ticks;
}

}  // namespace talvane::panel::testing
