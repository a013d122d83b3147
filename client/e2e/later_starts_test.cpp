// Other starts: a restart over the same home keeps the session, the
// profile, the chosen node and the mode, and a logout clears them; the
// panel's second dialect; a local profile without signing in connects with
// one click. Each runs in a process of its own (see CMakeLists.txt).
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "client/app/application.hpp"
#include "client/app/shell_providers.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/account_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/views.hpp"
#include "testsupport/ports.hpp"

namespace talvane::e2e {
namespace {

using LaterStart = ProgramTest;

// What the panel was asked, in order, for a failure's message (no bodies:
// they hold the password).
std::string PanelPaths() {
  std::string out;
  const auto log = World::Get().panel.Log();
  for (const auto& entry : log) out += " " + entry.value("path", std::string());
  return out;
}

// The remembered password signed in again, once.
void ExpectOneLogin() {
  size_t logins = 0;
  EXPECT_TRUE(WaitFor(
      [&] { return (logins = panel::testing::CountRequests(World::Get().panel.Log(), "/api/v1/passport/auth/login")) == 1; },
      30s))
      << logins << " login requests; the panel was asked:" << PanelPaths();
}

bool HasSubscriptionProfile() {
  const auto profiles = Container().Read(providers::profilesProvider);
  for (const auto& p : profiles)
    if (p.id == views::kSubscriptionProfileId) return true;
  return false;
}

TEST_F(LaterStart, BeforeARestartSignInPickNodeBAndGlobal) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("login") && Views().Login().configReady(); }, 20s));
  Click("rememberBox");
  ASSERT_TRUE(WaitFor([] { return Views().Login().rememberMe(); }, 5s));
  ASSERT_NO_FATAL_FAILURE(SignIn("restart-01-login", "restart-02-login-filled"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  Click("mode_global");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("global"); }, 5s));
  Click("proxySelector");
  Click("proxyCard_b");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s));
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  Screenshot("restart-03-before");
  // The user quits the client; its exit sequence ends the process, with
  // success, so only a run without failures may get there.
  if (HasFailure()) return;
  w.program->Shell().OnTerminateRequest();
  WaitFor([] { return false; }, 20s);
  ADD_FAILURE() << "the client did not end";
}

TEST_F(LaterStart, AfterARestartSessionProfileNodeAndModeAreKeptAndLogoutClearsThem) {
  // No login page: the kept session opens home, and the remembered
  // password signs in again.
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ExpectOneLogin();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 20s));
  EXPECT_TRUE(HasSubscriptionProfile());
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 20s))
      << Views().Dashboard().selectorLabel().toStdString();
  EXPECT_EQ(Views().Dashboard().mode(), QStringLiteral("global"));
  Screenshot("restart-04-after");

  ClickText(QStringLiteral("My Profile"));
  Click("logoutCard");
  Click("confirmLogout");
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
  EXPECT_TRUE(WaitFor([] { return !HasSubscriptionProfile(); }, 10s));
  // The chosen node lived in the dropped profile.
  EXPECT_NE(Container().Read(providers::currentProfileIdProvider), std::optional<int64_t>(views::kSubscriptionProfileId));
  Screenshot("restart-05-logged-out");
}

// The keyring took the remembered password only after the client had quit:
// the restart asks it, finds the password and signs in with it.
TEST_F(LaterStart, AKeyringAnswerThatOutlastedTheQuitStillServesTheRestart) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ExpectOneLogin();
  Preferences& prefs = w.program->Client().Prefs();
  EXPECT_TRUE(WaitFor([&] { return prefs.GetBool("keyring_holds_password").value_or(false); }, 10s));
  EXPECT_FALSE(prefs.GetBool("keyring_takes_password").value_or(false));
  // The kept node is in force again before the user quits; the later
  // starts look for it.
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 20s));
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 20s))
      << Views().Dashboard().selectorLabel().toStdString();
  if (HasFailure()) return;
  w.program->Shell().OnTerminateRequest();
  WaitFor([] { return false; }, 20s);
  ADD_FAILURE() << "the client did not end";
}

// The node the stored profile holds for GLOBAL.
std::string StoredGlobalChoice() {
  const std::optional<Profile> p = Container().Read(providers::currentProfileProvider);
  const std::string* chosen = p ? p->selectedMap.Find("GLOBAL") : nullptr;
  return chosen ? *chosen : std::string();
}

// A quit while the start-up apply runs, at the point TALVANE_E2E_QUIT_AT
// names, loses no chosen node: each start of the chain finds "b" stored by
// the one before, and the core's first listing of this start has it in
// force unless the quit came before it.
TEST_F(LaterStart, AQuitDuringTheStartUpApplyKeepsTheChosenNode) {
  const QString at = qEnvironmentVariable("TALVANE_E2E_QUIT_AT");
  ASSERT_TRUE(WaitFor([] { return HasSubscriptionProfile(); }, 20s));
  EXPECT_EQ(StoredGlobalChoice(), "b");
  struct Point {
    const char* name;
    std::function<bool()> reached;
  } points[] = {
      {"profiles", [] { return true; }},
      {"home", [] { return Route() == QStringLiteral("home"); }},
      {"signed-in",
       [] { return panel::testing::CountRequests(World::Get().panel.Log(), "/api/v1/passport/auth/login") == 1; }},
      {"groups", [] { return !Container().Read(providers::groupsProvider).empty(); }},
  };
  const Point* point = nullptr;
  for (const Point& p : points)
    if (at == QLatin1String(p.name)) point = &p;
  ASSERT_NE(point, nullptr) << "TALVANE_E2E_QUIT_AT names no point: " << at.toStdString();
  ASSERT_TRUE(WaitFor(point->reached, 30s)) << point->name;
  if (at == QLatin1String("groups")) {
    const Group* global = GetGroup(Container().Read(providers::groupsProvider), "GLOBAL");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->now.value_or(""), "b");
  }
  if (HasFailure()) return;
  w.program->Shell().OnTerminateRequest();
  WaitFor([] { return false; }, 20s);
  ADD_FAILURE() << "the client did not end";
}

// A restart while the panel cannot be reached: the check of the
// subscription goes on, and the rail still changes page.
TEST_F(LaterStart, WithThePanelDownAfterARestartTheRailChangesPage) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  Screenshot("restart-panel-down-01-home");
  ClickText(QStringLiteral("My Profile"));
  EXPECT_TRUE(WaitFor([] { return Find("logoutCard") && Find("logoutCard")->property("visible").toBool(); }, 10s));
  Screenshot("restart-panel-down-02-profile");
}

// The account page's notice, empty when none shows.
QString Toast() { return Shown("accountToast") ? Find("accountToast")->property("text").toString() : QString(); }

// A refresh of the account page while the panel is down keeps the page it
// showed from the cache; the bar says that it runs, and its failure is
// said; the button's tooltip goes with the pointer.
TEST_F(LaterStart, WithThePanelDownAfterARestartTheAccountPageStaysWhileItRetries) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ClickText(QStringLiteral("My Profile"));
  ASSERT_TRUE(WaitFor([] { return Shown("logoutCard"); }, 10s));
  const int refreshTexts = ShownTextsContaining(T().refresh());
  auto* button = qobject_cast<QQuickItem*>(Find("refreshButton"));
  ASSERT_NE(button, nullptr);
  QTest::mouseMove(Window(), button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  Click("refreshButton");
  bool loaded = false, blank = false;
  QString told;
  WaitFor([&] {
    loaded = loaded || Views().Account().loading();
    blank = blank || !Shown("logoutCard");
    if (told.isEmpty()) told = Toast();
    if (loaded && !Views().Account().loading()) return true;
    return false;
  }, 30s);
  EXPECT_TRUE(loaded) << "no refresh ran";
  EXPECT_FALSE(blank) << "the page blanked while it retried";
  EXPECT_TRUE(WaitFor([&] {
    if (told.isEmpty()) told = Toast();
    return !told.isEmpty();
  }, 5s)) << "the failed refresh says nothing";
  EXPECT_FALSE(told.contains(QStringLiteral("Exception"))) << told.toStdString();
  Screenshot("restart-panel-down-02b-profile-after-a-refresh");
  // The pointer leaves the button: its tooltip goes.
  QTest::mouseMove(Window(), QPoint(Window()->width() / 2, Window()->height() - 10));
  EXPECT_TRUE(WaitFor([&] { return ShownTextsContaining(T().refresh()) == refreshTexts; }, 3s))
      << "the refresh tooltip stays";
  Screenshot("restart-panel-down-02c-pointer-gone");
  ClickText(QStringLiteral("Home"));
}

// The failed tries at start-up keep the panel's address: a renewal says
// that the panel's request failed, naming each failure once (the kept
// profile's hosts are gone with the last run), and once the panel answers
// again the next one asks it (not a bare path) and succeeds.
TEST_F(LaterStart, WithThePanelDownAfterARestartARenewalSaysSoAndLaterReachesThePanel) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ClickText(QStringLiteral("Home"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 20s));
  auto renew = [] {
    // Until the kept profile is in effect the card offers a plan instead of
    // the sheet; a person waits for it to show its node.
    ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorActive(); }, 30s));
    Click("proxySelector");
    ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 30s));
    Click("renewButton");
  };
  auto settled = [] {
    const QString m = SheetMessage();
    return !m.isEmpty() && !m.startsWith(QStringLiteral("Updating"));
  };
  ASSERT_NO_FATAL_FAILURE(renew());
  ASSERT_TRUE(WaitFor(settled, 60s)) << SheetMessage().toStdString();
  // The panel's own failure, and no bare path in place of its address.
  const QString down = SheetMessage();
  EXPECT_TRUE(down.startsWith(QStringLiteral("Failed to get subscription info: ")) &&
              down.contains(QStringLiteral("Network request failed")))
      << down.toStdString();
  EXPECT_EQ(down.count(QStringLiteral("Failed to get subscription info")), 1) << down.toStdString();
  EXPECT_FALSE(down.contains(QStringLiteral("invalid address"))) << down.toStdString();
  Screenshot("restart-panel-down-03-renew-panel-down");
  ASSERT_NO_FATAL_FAILURE(CloseSheet());

  World::Get().panel.Set("require_via=0");
  World::Get().panel.ClearLog();
  ASSERT_NO_FATAL_FAILURE(renew());
  ASSERT_TRUE(WaitFor([&] { return settled() && SheetMessage() != down; }, 60s)) << SheetMessage().toStdString();
  EXPECT_EQ(SheetMessage().toStdString(), "Node subscription updated successfully");
  EXPECT_GE(panel::testing::CountRequests(World::Get().panel.Log(), "/api/v1/user/getSubscribe"), 1u)
      << World::Get().panel.Log().dump();
  Screenshot("restart-panel-down-04-renew-panel-back");
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  World::Get().panel.Set("require_via=1");
}

TEST_F(LaterStart, TheSecondPanelDialectSignsInAppliesAndConnects) {
  ASSERT_NO_FATAL_FAILURE(SignIn("ppanel-01-login", "ppanel-02-login-filled"));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString() << " / " << Notice().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised(); }, 10s));
  Screenshot("ppanel-03-home");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.2");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

// A local profile started again with the same --profile file: the node
// chosen before the quit is the one in force after the start, not the
// file's first.
TEST_F(LaterStart, BeforeALocalProfileRestartPickNodeB) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home") && Views().Dashboard().initialised() &&
                                  !Container().Read(providers::groupsProvider).empty(); }, 30s));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s));
  Click("proxySelector");
  Click("proxyCard_b");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s));
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  auto stored = [] {
    const std::optional<Profile> p = Container().Read(providers::currentProfileProvider);
    const std::string* chosen = p ? p->selectedMap.Find("PROXY") : nullptr;
    return chosen && *chosen == "b";
  };
  ASSERT_TRUE(WaitFor(stored, 10s));
  // The choice has reached the core.
  ASSERT_TRUE(WaitFor([] {
    const Group* g = GetGroup(Container().Read(providers::groupsProvider), "PROXY");
    return g && g->now.value_or("") == "b";
  }, 10s));
  Screenshot("local-restart-01-before");
  if (HasFailure()) return;
  w.program->Shell().OnTerminateRequest();
  WaitFor([] { return false; }, 20s);
  ADD_FAILURE() << "the client did not end";
}

TEST_F(LaterStart, AfterALocalProfileRestartTheChosenNodeIsInForce) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home") && Views().Dashboard().initialised() &&
                                  !Container().Read(providers::groupsProvider).empty(); }, 30s));
  auto inForce = [] {
    const Group* g = GetGroup(Container().Read(providers::groupsProvider), "PROXY");
    return g && g->now.value_or("") == "b" && Views().Dashboard().selectorLabel() == QStringLiteral("b");
  };
  EXPECT_TRUE(WaitFor(inForce, 20s)) << Views().Dashboard().selectorLabel().toStdString();
  // Nothing of the start takes it back (the file's import came after the
  // stored node's apply).
  WaitFor([] { return false; }, 2s);
  EXPECT_TRUE(inForce()) << Views().Dashboard().selectorLabel().toStdString();
  Screenshot("local-restart-02-after");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.3");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

TEST_F(LaterStart, ALocalProfileConnectsWithOneClick) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised() && !Container().Read(providers::groupsProvider).empty(); }, 30s))
      << Notice().toStdString();
  Screenshot("local-01-home");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_TRUE(testsupport::PortAccepts(MixedPort()));
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "127.0.0.2");
  Screenshot("local-02-running");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}


TEST_F(LaterStart, ALocalProfileRunLaysOutTheNodesByTheLayoutAndCardSettings) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home") && !Container().Read(providers::groupsProvider).empty(); }, 30s));
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_b") != nullptr; }, 5s));
  auto* grid = Find("proxyGrid");
  ASSERT_NE(grid, nullptr);
  auto columns = [grid] {
    return qRound((grid->property("width").toDouble() - 32) / grid->property("cellWidth").toDouble());
  };
  auto cardHeight = [] { return Find("proxyCard_b")->property("height").toDouble(); };
  const double expandHeight = cardHeight();
  struct Step {
    ProxiesLayout layout;
    ProxyCardType card;
    const char* shot;
  } steps[] = {
      {ProxiesLayout::kTight, ProxyCardType::kMin, "layout-01-tight-min"},
      {ProxiesLayout::kLoose, ProxyCardType::kShrink, "layout-02-loose-shrink"},
      {ProxiesLayout::kStandard, ProxyCardType::kExpand, "layout-03-standard-expand"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.shot);
    auto style = Container().Read(providers::proxiesStyleSettingProvider);
    style.layout = s.layout;
    style.cardType = s.card;
    Container().NotifierOf(providers::proxiesStyleSettingProvider).Set(style);
    const double width = Container().Read(providers::contentWidthProvider);
    ASSERT_GT(width, 0);
    ASSERT_TRUE(WaitFor([&] { return columns() == providers::ProxiesColumns(width, s.layout); }, 5s)) << columns();
    if (s.card == ProxyCardType::kExpand)
      EXPECT_TRUE(WaitFor([&] { return cardHeight() == expandHeight; }, 5s));
    else
      EXPECT_TRUE(WaitFor([&] { return cardHeight() < expandHeight; }, 5s));
    Screenshot(s.shot);
  }
  Click("proxyCard_a");
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
}

// The desktop portal's settings on the session bus, served by the test: it
// answers Read and announces changes of the colour scheme.
class FakePortal : public QDBusVirtualObject {
 public:
  FakePortal() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"))) {
    const bool object = bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this);
    // The name only when no real portal was started on the bus for it; the
    // client hears the announcements from any sender.
    (void)bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    ok_ = object;
    if (!object) error_ = QStringLiteral("object not registered");
  }
  ~FakePortal() override {
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
  }
  bool ok() const { return ok_; }
  QString Error() const { return error_ + (bus_.isConnected() ? QString() : QStringLiteral(" (not connected)")); }
  // 0 no preference, 1 dark, 2 light.
  void Set(uint scheme) {
    scheme_ = scheme;
    QDBusMessage s = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                QStringLiteral("org.freedesktop.portal.Settings"),
                                                QStringLiteral("SettingChanged"));
    s << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
      << QVariant::fromValue(QDBusVariant(scheme));
    bus_.send(s);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    if (m.member() != QStringLiteral("Read")) return false;
    connection.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_))))));
    return true;
  }

 private:
  QDBusConnection bus_;
  bool ok_ = false;
  QString error_;
  uint scheme_ = 0;
};

TEST_F(LaterStart, ALocalProfileRunFollowsTheDesktopsLightAndDarkWhileItRuns) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  Views().Appearance().setThemeMode(QStringLiteral("system"));
  auto* theme = qvariant_cast<QObject*>(
      w.program->Shell().Engine().rootContext()->contextProperty(QStringLiteral("themeManager")));
  ASSERT_NE(theme, nullptr);
  // The portal comes up after the client: its announcements count.
  FakePortal portal;
  ASSERT_TRUE(portal.ok()) << portal.Error().toStdString();
  struct Step {
    uint scheme;
    Brightness want;
    const char* shot;
  } steps[] = {
      {1, Brightness::kDark, "appearance-01-dark"},
      {2, Brightness::kLight, "appearance-02-light"},
      {1, Brightness::kDark, "appearance-03-dark-again"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.shot);
    portal.Set(s.scheme);
    ASSERT_TRUE(WaitFor([&] { return Container().Read(app::systemBrightnessProvider) == s.want; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return theme->property("dark").toBool() == (s.want == Brightness::kDark); }, 5s));
    EXPECT_EQ(Container().Read(app::trayStateProvider).brightness, s.want);
    Screenshot(s.shot);
  }
  // A chosen mode stays whatever the desktop prefers.
  Views().Appearance().setThemeMode(QStringLiteral("light"));
  EXPECT_TRUE(WaitFor([&] { return !theme->property("dark").toBool(); }, 5s));
  portal.Set(1);
  QTest::qWait(200);
  EXPECT_FALSE(theme->property("dark").toBool());
  Views().Appearance().setThemeMode(QStringLiteral("system"));
  EXPECT_TRUE(WaitFor([&] { return theme->property("dark").toBool(); }, 5s));
}

// A profile the core refuses is not passed off as a missing login: the
// node card and the notice its press raises give the core's own reason,
// with no offer of a plan.
TEST_F(LaterStart, ARefusedLocalProfileShowsTheCoresReason) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  const QString reason = QStringLiteral("document contains excessive aliasing");
  auto label = [] { return Views().Dashboard().selectorLabel(); };
  ASSERT_TRUE(WaitFor([&] { return Views().Dashboard().initialised() && label().contains(reason); }, 30s))
      << label().toStdString();
  EXPECT_FALSE(label().contains(QStringLiteral("Please login first")));
  Screenshot("refused-01-home");
  EXPECT_EQ(ShownTextsContaining(QStringLiteral("Please login first")), 0);
  Click("proxySelector");
  // The card's label and the notice at the window's foot.
  ASSERT_TRUE(WaitFor([&] { return ShownTextsContaining(reason) >= 2; }, 10s)) << ShownTextsContaining(reason);
  EXPECT_EQ(ShownTextsContaining(QStringLiteral("Buy a plan")), 0);
  Screenshot("refused-02-card-pressed");
  EXPECT_EQ(ShownTextsContaining(QStringLiteral("Please login first")), 0);
  EXPECT_FALSE(Views().Dashboard().running());
}

}  // namespace
}  // namespace talvane::e2e
