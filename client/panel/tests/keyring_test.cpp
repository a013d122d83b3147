// The session token and the remembered password in the desktop's keyring: a
// private session bus first without a Secret Service (the fallback), then with
// gnome-keyring on an unlocked test keyring.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <fstream>
#include <vector>

#include "client/panel/keychain_vault.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::panel {
namespace {

using testing::Await;
using testing::Document;
using testing::FakePanel;
using testing::HttpSource;
using testing::World;
using namespace Qt::StringLiterals;

// The keyring library's bus connection (GDBus) ends the process when its bus
// goes away; the test stops its bus while the process goes on.
bool KeepProcessWhenBusCloses() {
  void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW);
  if (!gio) return false;
  using BusGetSync = void* (*)(int, void*, void**);
  using SetExitOnClose = void (*)(void*, int);
  auto get = reinterpret_cast<BusGetSync>(::dlsym(gio, "g_bus_get_sync"));
  auto set = reinterpret_cast<SetExitOnClose>(::dlsym(gio, "g_dbus_connection_set_exit_on_close"));
  if (!get || !set) return false;
  constexpr int kSessionBus = 2;
  void* connection = get(kSessionBus, nullptr, nullptr);
  if (!connection) return false;
  // The reference is kept: the shared connection would otherwise be made
  // anew, closing the process again.
  set(connection, 0);
  return true;
}

// A session bus of its own, without service activation, so nothing answers
// for the keyring until the test starts one.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = dir_.Join("bus.conf");
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << dir_.Join("bus")
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    bus_.start(u"dbus-daemon"_s, {u"--nofork"_s, u"--print-address=1"_s, u"--config-file="_s + QString::fromStdString(config)});
    if (!bus_.waitForReadyRead(10000)) return;
    address_ = bus_.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_);
    if (!KeepProcessWhenBusCloses()) address_.clear();
  }
  ~PrivateBus() {
    for (QProcess* p : {&keyring_, &bus_}) {
      p->terminate();
      if (!p->waitForFinished(5000)) p->kill();
      p->waitForFinished(5000);
    }
  }
  bool ok() const { return !address_.isEmpty(); }

  // gnome-keyring on a fresh keyring, unlocked with a test password.
  bool StartKeyring() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, QString::fromStdString(dir_.Join("home")));
    env.insert(u"XDG_DATA_HOME"_s, QString::fromStdString(dir_.Join("data")));
    env.insert(u"XDG_RUNTIME_DIR"_s, QString::fromStdString(dir_.Join("run")));
    for (const char* d : {"home", "data", "run"}) QDir().mkpath(QString::fromStdString(dir_.Join(d)));
    QFile::setPermissions(QString::fromStdString(dir_.Join("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                       QFileDevice::ExeOwner);
    keyring_.setProcessEnvironment(env);
    keyring_.start(u"gnome-keyring-daemon"_s, {u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
    if (!keyring_.waitForStarted(10000)) return false;
    keyring_.write("keyring-test");
    keyring_.waitForBytesWritten(5000);
    keyring_.closeWriteChannel();
    for (int i = 0; i < 100; ++i) {
      QProcess ask;
      ask.start(u"dbus-send"_s, {u"--session"_s, u"--print-reply"_s, u"--dest=org.freedesktop.DBus"_s,
                                u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus.NameHasOwner"_s,
                                u"string:org.freedesktop.secrets"_s});
      ask.waitForFinished(5000);
      if (ask.readAll().contains("boolean true")) return true;
      QThread::msleep(100);
    }
    return false;
  }

 private:
  testsupport::TempDir dir_{"talvane-bus"};
  QProcess bus_;
  QProcess keyring_;
  QByteArray address_;
};

std::vector<std::string>& LoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::string PrefsFile(World& w) {
  w.prefs->SetString("flush", "1").waitForFinished();
  return ReadFile(w.home.Join("shared_preferences.json"));
}

void SignIn(World& w) {
  ASSERT_TRUE(Await(w.config->CheckAvailability()));
  auto r = Await(w.api->Login("user@example.com", "secret123"));
  ASSERT_TRUE(r.ok()) << r.error();
  w.secure->SetString("email", "user@example.com").waitForFinished();
}

// The start-up steps that bring a kept session back.
void Reopen(World& w) {
  w.Restart();
  w.api->LoadSavedApiBaseUrl();
  w.api->LoadSavedToken();
  ASSERT_TRUE(w.config->LoadCachedRemoteConfig());
}

TEST(Keyring, FallsBackToTheSealedFileThenKeepsSecretsInTheKeyringAndReLogsIn) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  LoggedLines().clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& msg) { LoggedLines().push_back(msg.toStdString()); });
  FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.SetDocument(Document({fake.Origin()}, false).dump());

  // No Secret Service: the token is sealed in the file, the password is not kept.
  KeychainVault none(QStringLiteral("TalvaneTest"), std::chrono::seconds(5));
  World before(HttpSource(fake));
  before.vault = &none;
  before.Restart();
  SignIn(before);
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(before.secure->SetString("password", "secret123").result());
  std::string file = PrefsFile(before);
  EXPECT_EQ(before.prefs->GetString("auth_token").value_or("").rfind("enc1:", 0), 0u);
  EXPECT_EQ(file.find("tok-abc123"), std::string::npos);
  EXPECT_EQ(file.find("secret123"), std::string::npos);
  Reopen(before);
  EXPECT_EQ(before.api->token(), "tok-abc123");
  EXPECT_FALSE(Await(before.api->RefreshTokenOnAppStartup()));

  ASSERT_TRUE(bus.StartKeyring());
  KeychainVault keyring(QStringLiteral("TalvaneTest"));
  World w(HttpSource(fake));
  w.vault = &keyring;
  w.Restart();
  SignIn(w);
  EXPECT_TRUE(w.secure->SetString("password", "secret123").result());
  file = PrefsFile(w);
  EXPECT_FALSE(w.prefs->GetString("auth_token"));
  EXPECT_FALSE(w.prefs->GetString("password"));
  EXPECT_EQ(file.find("tok-abc123"), std::string::npos);
  EXPECT_EQ(file.find("secret123"), std::string::npos);
  EXPECT_EQ(KeychainVault(QStringLiteral("TalvaneTest")).Read("auth_token"), "tok-abc123");

  // A restart brings the session back and signs in again with the kept password.
  Reopen(w);
  EXPECT_EQ(w.api->token(), "tok-abc123");
  fake.ClearLog();
  EXPECT_TRUE(Await(w.api->RefreshTokenOnAppStartup()));
  EXPECT_EQ(testing::CountRequests(fake.Log(), "/api/v1/passport/auth/login"), 1u);

  // Signing out empties the keyring.
  w.api->ClearSavedToken();
  EXPECT_FALSE(keyring.Read("auth_token"));
  EXPECT_FALSE(keyring.Read("password"));
  EXPECT_TRUE(keyring.available());

  // A token sealed in the file while no keyring answered moves into it.
  before.vault = &keyring;
  Reopen(before);
  EXPECT_EQ(before.api->token(), "tok-abc123");
  EXPECT_FALSE(before.prefs->GetString("auth_token"));
  EXPECT_EQ(keyring.Read("auth_token"), "tok-abc123");

  qInstallMessageHandler(previous);
  EXPECT_FALSE(LoggedLines().empty());  // the fallback was told
  for (const auto& line : LoggedLines()) {
    EXPECT_EQ(line.find("tok-abc123"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret123"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace talvane::panel
