// The desktop keyring through the client as the program builds it, on a
// private session bus: a remembered sign-in survives a restart and signs in
// again at start, and a keyring that never answers holds neither the window
// nor the start, and the login page says what failed.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include "client/l10n/texts.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/tests/keyring_bus.hpp"
#include "client/tests/test_helpers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;
using panel::SecurePreferences;

constexpr char kPassword[] = "secret123";

// One run of the client over the home, the keyring asked for its answers
// for at most the given time.
struct ClientRun {
  ClientRun(panel::testing::FakePanel& panel, const std::string& home, std::chrono::milliseconds wait) {
    app::ClientOptions o = OptionsOver(panel, home);
    o.keyringService = "TalvaneTest";
    o.keyringWait = wait;
    app = std::make_unique<app::ClientRoot>(o);
    engine = std::make_unique<QQmlApplicationEngine>();
    root = Register(*engine, app->Services());
    // Counts the event loop's turns while the gate has not decided.
    QObject::connect(&ticker, &QTimer::timeout, [this] {
      if (Route().isEmpty() || Route() == QStringLiteral("splash")) ++ticksBeforeRoute;
    });
    ticker.start(50);
    engine->loadData(kGateWindow);
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
    started = core::test::Await(app->Start());
  }
  ~ClientRun() {
    ticker.stop();
    engine.reset();
    core::test::Await(app->Shutdown());
  }
  QString Route() {
    QObject* gate = window ? FindNamed(TopItem(window), QStringLiteral("startGate")) : nullptr;
    return gate ? gate->property("route").toString() : QString();
  }
  Preferences& prefs() { return app->Services().secure->plain(); }
  bool KeyringHolds(const std::string& key) {
    return prefs().GetBool(SecurePreferences::VaultFlag(key)).value_or(false);
  }

  std::unique_ptr<app::ClientRoot> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
  QTimer ticker;
  int ticksBeforeRoute = 0;
  bool started = false;
};

TEST(KeyringApp, ARememberedSignInSurvivesARestartAndASilentKeyringShowsTheInitBanner) {
  panel::testing::KeyringBus bus;
  if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
  ASSERT_TRUE(bus.StartKeyring());
  panel::testing::FakePanel panel;
  ASSERT_TRUE(panel.ok()) << panel.error();
  panel.SetDocument(panel::testing::Document({panel.Origin()}, false).dump());
  testsupport::TempDir home{"views-keyring"};
  const std::string prefsFile = home.Join("shared_preferences.json");

  {
    ClientRun first(panel, home.Path(), 5s);
    ASSERT_TRUE(first.started);
    ASSERT_TRUE(SpinUntil([&] { return first.Route() == QStringLiteral("login"); }, 10s));
    ASSERT_TRUE(SpinUntil([&] { return first.root->Login().configReady(); }, 10s));
    first.root->Login().setEmail(QStringLiteral("user@example.com"));
    first.root->Login().setPassword(QString::fromLatin1(kPassword));
    first.root->Login().setRememberMe(true);
    ASSERT_TRUE(QMetaObject::invokeMethod(FindNamed(TopItem(first.window), QStringLiteral("loginButton")), "clicked"));
    ASSERT_TRUE(SpinUntil([&] { return first.Route() == QStringLiteral("home"); }, 15s))
        << first.root->Login().errorText().toStdString();
    ASSERT_TRUE(SpinUntil([&] { return first.KeyringHolds("auth_token") && first.KeyringHolds("password"); }, 10s));
    const auto token = first.app->Services().secure->GetString("auth_token");
    ASSERT_TRUE(token);
    first.prefs().SetString("flush", "1").waitForFinished();
    const std::string file = ReadFile(prefsFile);
    EXPECT_EQ(file.find(*token), std::string::npos);
    EXPECT_EQ(file.find(kPassword), std::string::npos);
  }

  // The restart opens home and signs in again with the kept password.
  panel.ClearLog();
  {
    ClientRun second(panel, home.Path(), 5s);
    ASSERT_TRUE(second.started);
    ASSERT_TRUE(SpinUntil([&] { return second.Route() == QStringLiteral("home"); }, 10s)) << second.Route().toStdString();
    EXPECT_TRUE(SpinUntil(
        [&] { return panel::testing::CountRequests(panel.Log(), "/api/v1/passport/auth/login") == 1; }, 10s));
    EXPECT_TRUE(SpinUntil([&] { return second.prefs().GetInt("last_token_refresh_at").has_value(); }, 10s));
  }

  // The keyring takes the read and never answers: the gate waits on the
  // event loop, then the login page tells of the failure.
  bus.StopKeyring();
  ASSERT_TRUE(bus.StartSilentService());
  {
    ClientRun third(panel, home.Path(), 1s);
    ASSERT_TRUE(SpinUntil([&] { return third.Route() == QStringLiteral("login"); }, 10s)) << third.Route().toStdString();
    EXPECT_GE(third.ticksBeforeRoute, 10);
    const QString banner = T().initFailedWithError(QString());
    ASSERT_TRUE(SpinUntil([&] { return third.root->Login().errorText().startsWith(banner); }, 5s))
        << third.root->Login().errorText().toStdString();
    QObject* shown = FindNamed(TopItem(third.window), QStringLiteral("loginErrorBanner"));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(SpinUntil([&] { return shown->property("visible").toBool(); }, 5s));
    EXPECT_TRUE(shown->property("message").toString().contains(QStringLiteral("did not answer in time")));
  }
  bus.StopSilentService();
}

}  // namespace
}  // namespace talvane::views
