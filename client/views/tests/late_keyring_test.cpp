// A start over a kept session whose keyring answers after the limit (an
// unlock prompt) or never took the remembered password: what the gate, the
// login page and the window show, and whether the start signs in again.
#include <gtest/gtest.h>

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include "client/l10n/texts.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/panel/tests/scripted_vault.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;
using panel::SecurePreferences;

constexpr char kKeptToken[] = "tok-abc123";
constexpr char kKeptPassword[] = "secret123";
constexpr char kLoginPath[] = "/passport/auth/login";

// What an earlier run left: the panel's address, the e-mail, the remembered
// account, the token in the keyring or sealed in the file, and the password
// in the keyring, or given to it before a quit and never taken.
struct KeptSession : ::testing::Test {
  void Keep(bool tokenInKeyring, bool passwordTaken) {
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    ASSERT_TRUE(core::test::Await(world.config->CheckAvailability(false)));
    world.api->UpdateBaseUrl(std::nullopt);  // the gate restores what was kept
    Preferences& prefs = *world.prefs;
    world.secure->SetString("email", "user@example.com").waitForFinished();
    prefs.SetBool("rememberAccount", true);
    prefs.SetBool("hasLoggedInBefore", true);
    if (tokenInKeyring) {
      vault.held["auth_token"] = kKeptToken;
      prefs.SetBool(SecurePreferences::VaultFlag("auth_token"), true);
    } else {
      SecurePreferences sealed(prefs, *world.cipher);
      sealed.SetString("auth_token", kKeptToken).waitForFinished();
    }
    if (passwordTaken) {
      vault.held["password"] = kKeptPassword;
      prefs.SetBool(SecurePreferences::VaultFlag("password"), true);
    } else {
      prefs.SetBool(SecurePreferences::PendingFlag("password"), true);
    }
    world.fake.ClearLog();
  }

  panel::testing::ScriptedVault vault;
  PanelWorld world{false, &vault};
  state::Container c;
  FakeActions actions{c};
};

TEST_F(KeptSession, TheWindowTellsOfASilentKeyringThenOpensTheSessionItGivesLate) {
  ASSERT_NO_FATAL_FAILURE(Keep(true, true));
  vault.lateReads = true;
  QQmlApplicationEngine engine;
  ViewsRoot* root = Register(engine, world.Services(c, actions));
  engine.loadData(kGateWindow);
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  auto route = [&] {
    QObject* gate = FindNamed(TopItem(window), QStringLiteral("startGate"));
    return gate ? gate->property("route").toString() : QString();
  };

  // Meanwhile: the login page, saying why, and no sign-in.
  ASSERT_TRUE(SpinUntil([&] { return route() == QStringLiteral("login"); }, 10s)) << route().toStdString();
  QObject* banner = FindNamed(TopItem(window), QStringLiteral("loginErrorBanner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(SpinUntil([&] { return banner->property("visible").toBool(); }, 5s));
  EXPECT_TRUE(banner->property("message").toString().contains(QStringLiteral("did not answer in time")))
      << banner->property("message").toString().toStdString();
  EXPECT_TRUE(root->Login().password().isEmpty());
  EXPECT_EQ(world.Requests(kLoginPath), 0);

  // The keyring answers: home, and the start signs in again with the
  // password it gave.
  ASSERT_EQ(vault.late.size(), 1u);
  vault.lateReads = false;
  vault.AnswerLate(0, true);
  EXPECT_TRUE(SpinUntil([&] { return route() == QStringLiteral("home"); }, 10s)) << route().toStdString();
  EXPECT_TRUE(SpinUntil([&] { return world.Requests(kLoginPath) == 1; }, 10s)) << world.Requests(kLoginPath);
  EXPECT_EQ(world.api->token(), kKeptToken);
}

TEST_F(KeptSession, APasswordTheKeyringGivesLateStillSignsInAgainAtStart) {
  ASSERT_NO_FATAL_FAILURE(Keep(false, true));
  vault.lateReads = true;
  GateModel gate(world.Services(c, actions));
  gate.resolve();
  // The sealed token opens home; the sign-in waits for the password.
  ASSERT_TRUE(SpinUntil([&] { return !gate.route().isEmpty(); }, 10s));
  EXPECT_EQ(gate.route(), QStringLiteral("/home"));
  EXPECT_FALSE(SpinUntil([&] { return world.Requests(kLoginPath) > 0; }, 200ms));
  ASSERT_EQ(vault.late.size(), 1u);
  vault.lateReads = false;
  vault.AnswerLate(0, true);
  EXPECT_TRUE(SpinUntil([&] { return world.Requests(kLoginPath) == 1; }, 10s)) << world.Requests(kLoginPath);
  EXPECT_EQ(gate.route(), QStringLiteral("/home"));
}

TEST_F(KeptSession, ARememberedPasswordTheKeyringNeverTookIsAskedForAgain) {
  ASSERT_NO_FATAL_FAILURE(Keep(false, false));
  GateModel gate(world.Services(c, actions));
  gate.resolve();
  ASSERT_TRUE(SpinUntil([&] { return !gate.route().isEmpty(); }, 10s));
  EXPECT_EQ(gate.route(), QStringLiteral("/login"));
  LoginModel login(world.Services(c, actions));
  login.start();
  ASSERT_TRUE(SpinUntil([&] { return login.configReady(); }, 10s));
  EXPECT_EQ(login.email(), QStringLiteral("user@example.com"));
  EXPECT_TRUE(login.rememberMe());
  EXPECT_TRUE(login.password().isEmpty());
  EXPECT_EQ(login.passwordError(), T().pleaseInputPassword());
  EXPECT_TRUE(login.errorText().contains(QStringLiteral("did not keep the remembered password")))
      << login.errorText().toStdString();
  EXPECT_EQ(world.Requests(kLoginPath), 0);
}

}  // namespace
}  // namespace talvane::views
