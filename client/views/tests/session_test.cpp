// The start gate, the login page and the start-up subscription check
// against the fake panel.
#include <gtest/gtest.h>

#include <algorithm>

#include <QtTest/QSignalSpy>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/common_print.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/home_model.hpp"
#include "client/views/renew.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

TEST(StartGate, AKeptTokenGoesHomeAndNoneToLogin) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  state::Container c;
  FakeActions actions(c);
  {
    GateModel gate(world.Services(c, actions));
    gate.resolve();
    ASSERT_TRUE(SpinUntil([&] { return !gate.route().isEmpty(); }, 5s));
    EXPECT_EQ(gate.route(), QStringLiteral("/login"));
  }
  ASSERT_TRUE(world.SignIn());
  world.api->UpdateBaseUrl(std::nullopt);  // the gate restores what was kept
  GateModel gate(world.Services(c, actions));
  gate.resolve();
  gate.resolve();
  ASSERT_TRUE(SpinUntil([&] { return !gate.route().isEmpty(); }, 5s));
  EXPECT_EQ(gate.route(), QStringLiteral("/home"));
}

// The login page over the fake panel.
class LoginPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world.fake.ok()) << world.fake.error(); }
  // Starts the page and waits for the panel's configuration.
  static void Start(LoginModel& login) {
    login.start();
    ASSERT_TRUE(SpinUntil([&] { return login.configReady(); }, 10s));
  }
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
};

TEST_F(LoginPage, RefusedThenSignedInAndRemembered) {
  {
    LoginModel login(world.Services(c, actions));
    QSignalSpy home(&login, &LoginModel::navigateHome);
    ASSERT_NO_FATAL_FAILURE(Start(login));

    login.login();
    EXPECT_EQ(login.emailError(), T().pleaseInputEmail());
    EXPECT_FALSE(login.loginRunning());

    login.setEmail(QStringLiteral("user@example.com"));
    login.setPassword(QStringLiteral("wrong-one"));
    login.login();
    ASSERT_TRUE(SpinUntil([&] { return !login.loginRunning(); }, 10s));
    EXPECT_EQ(login.errorText(), QStringLiteral("Incorrect email or password"));
    EXPECT_EQ(home.count(), 0);

    login.setPassword(QStringLiteral("secret123"));
    login.login();
    ASSERT_TRUE(SpinUntil([&] { return home.count() == 1; }, 10s));
    EXPECT_EQ(login.errorText(), QString());
    EXPECT_EQ(c.Read(panel::panelRefreshSignalProvider).tick, 1);
    ASSERT_TRUE(c.Read(panel::subscribeInfoStateProvider).has_value());
  }
  // Neither box ticked: the next visit has the e-mail and the remember box,
  // but never the password, which is not kept.
  EXPECT_EQ(world.prefs->GetBool("hasLoggedInBefore"), true);
  EXPECT_EQ(world.prefs->GetBool("rememberAccount"), true);
  EXPECT_EQ(world.prefs->GetBool("autoLogin"), false);
  EXPECT_FALSE(world.secure->GetString("password").has_value());
  LoginModel again(world.Services(c, actions));
  again.start();
  EXPECT_EQ(again.email(), QStringLiteral("user@example.com"));
  EXPECT_TRUE(again.rememberMe());
  EXPECT_FALSE(again.autoLogin());
  EXPECT_EQ(again.password(), QString());
}

TEST_F(LoginPage, AutoLoginWithAKeptTokenGoesHomeAndARefusedOneClearsTheSession) {
  {
    LoginModel login(world.Services(c, actions));
    QSignalSpy home(&login, &LoginModel::navigateHome);
    ASSERT_NO_FATAL_FAILURE(Start(login));
    login.setEmail(QStringLiteral("user@example.com"));
    login.setPassword(QStringLiteral("secret123"));
    login.setAutoLogin(true);
    EXPECT_FALSE(login.rememberMe());
    login.login();
    ASSERT_TRUE(SpinUntil([&] { return home.count() == 1; }, 10s));
  }
  {
    LoginModel again(world.Services(c, actions));
    QSignalSpy home(&again, &LoginModel::navigateHome);
    again.start();
    ASSERT_TRUE(SpinUntil([&] { return home.count() == 1; }, 10s));
    EXPECT_TRUE(again.autoLogin());
  }
  // The panel no longer takes the token: no message, the session is gone.
  world.fake.Set("expired=1");
  LoginModel refused(world.Services(c, actions));
  QSignalSpy home(&refused, &LoginModel::navigateHome);
  refused.start();
  ASSERT_TRUE(SpinUntil([&] { return !world.api->token().has_value(); }, 10s));
  ASSERT_TRUE(SpinUntil([&] { return !refused.autoLoginRunning(); }, 10s));
  EXPECT_EQ(home.count(), 0);
  EXPECT_EQ(refused.errorText(), QString());
}

TEST(LoginPageConfiguration, RetriesCountDownAndDouble) {
  PanelWorld world(true);
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  LoginModel login(world.Services(c, actions, &timers));
  login.start();
  // The first load is silent: no banner, no countdown, only the retry button.
  ASSERT_TRUE(SpinUntil([&] { return login.configFailed() && !login.configLoading(); }, 20s));
  EXPECT_EQ(login.errorText(), QString());
  EXPECT_FALSE(login.autoRetrying());

  login.retryConfig();
  ASSERT_TRUE(SpinUntil([&] { return login.autoRetrying(); }, 20s));
  EXPECT_FALSE(login.errorText().isEmpty());
  EXPECT_EQ(login.countdown(), 2);
  EXPECT_EQ(login.retryCount(), 1);
  timers.Advance(Millis(1000));
  EXPECT_EQ(login.countdown(), 1);
  timers.Advance(Millis(1000));  // the automatic load starts and fails again
  ASSERT_TRUE(SpinUntil([&] { return login.retryCount() == 2; }, 20s));
  EXPECT_EQ(login.countdown(), 4);

  // A manual retry during a countdown counts from 1 again.
  login.retryConfig();
  ASSERT_TRUE(SpinUntil([&] { return login.autoRetrying() && !login.configLoading(); }, 20s));
  EXPECT_EQ(login.retryCount(), 1);
  EXPECT_EQ(login.countdown(), 2);
}

struct CheckFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    CommonPrint::Instance().SetConsole([this](const std::string& l) { lines.push_back(l); });
  }
  void TearDown() override { CommonPrint::Instance().SetConsole({}); }
  void RunCheck(HomeModel& home) {
    QSignalSpy done(&home, &HomeModel::checkFinished);
    home.start();
    ASSERT_TRUE(SpinUntil([&] { return done.count() >= 1; }, 20s));
  }
  bool Logged(const std::string& piece) const {
    for (const auto& l : lines)
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  std::vector<std::string> lines;
};

TEST_F(CheckFixture, WithoutTokenOnlyTheStatusChanges) {
  HomeModel home(world.Services(c, actions));
  RunCheck(home);
  EXPECT_EQ(c.Read(panel::subscriptionStatusProvider).message, T().pleaseLogin().toStdString());
  EXPECT_TRUE(actions.downloads.empty());
  EXPECT_FALSE(home.overlay());
}

TEST_F(CheckFixture, TheSubscriptionBecomesTheAppliedProfileThroughTheAddressRace) {
  ASSERT_TRUE(world.SignIn());
  const std::string original = "https://sub.example.com/s/tok-abc123";
  const std::string rewritten = world.fake.Origin() + "/s/tok-abc123";
  actions.failing = {original};
  HomeModel home(world.Services(c, actions));
  RunCheck(home);
  EXPECT_TRUE(c.Read(panel::subscriptionStatusProvider).isValid);
  std::optional<Profile> sub;
  for (const auto& p : c.Read(providers::profilesProvider))
    if (p.id == kSubscriptionProfileId) sub = p;
  ASSERT_TRUE(sub) << ::testing::PrintToString(actions.downloads) << ::testing::PrintToString(lines);
  EXPECT_EQ(sub->url, rewritten);
  EXPECT_EQ(sub->autoUpdateDuration, std::chrono::seconds(86400));
  EXPECT_EQ(c.Read(providers::currentProfileIdProvider), kSubscriptionProfileId);
  EXPECT_GE(actions.applies, 1);
  EXPECT_EQ(actions.downloads.size(), 2u);

  // Both addresses failing: the failure is logged and nothing is applied.
  actions.failing = {original, rewritten};
  const int applied = actions.applies;
  home.stop();
  HomeModel again(world.Services(c, actions));
  RunCheck(again);
  // Once: the check that falls back to the existing profile does not log
  // the race's failure a second time.
  EXPECT_TRUE(Logged("[订阅更新] 原始URL和替换URL都失败，使用现有配置: "));
  EXPECT_FALSE(Logged("[订阅更新] 更新订阅配置失败: ")) << ::testing::PrintToString(lines);
  // The existing profile is applied as it is.
  EXPECT_EQ(actions.applies, applied + 1);
}

// A logout while the subscription downloads: what arrives after it is not
// stored, so the dropped profile does not come back as the current one.
TEST_F(CheckFixture, ADownloadEndingAfterALogoutIsNotStored) {
  ASSERT_TRUE(world.SignIn());
  actions.whileDownloading = [this] { world.api->ClearLocalPanelSession(); };
  HomeModel home(world.Services(c, actions));
  RunCheck(home);
  ASSERT_FALSE(actions.downloads.empty());
  for (const auto& p : c.Read(providers::profilesProvider)) EXPECT_NE(p.id, kSubscriptionProfileId);
  EXPECT_NE(c.Read(providers::currentProfileIdProvider), std::optional<int64_t>(kSubscriptionProfileId));
}

// The node picked and the group opened while the check downloads the
// subscription are the user's latest: the download stores its own fields
// over them and leaves them.
TEST_F(CheckFixture, ChoicesMadeWhileTheSubscriptionDownloadsStay) {
  ASSERT_TRUE(world.SignIn());
  c.NotifierOf(providers::profilesProvider).Set({NewSubscriptionProfile("https://sub.example.com/s/tok-abc123")});
  actions.SetCurrentProfileId(kSubscriptionProfileId);
  actions.whileDownloading = [this] {
    Profile p = *GetProfile(c.Read(providers::profilesProvider), kSubscriptionProfileId);
    p.selectedMap.Set("GLOBAL", "b");
    p.currentGroupName = "GLOBAL";
    // The fake stores before it returns.
    [[maybe_unused]] auto stored = actions.PutProfile(p);
  };
  HomeModel home(world.Services(c, actions));
  RunCheck(home);
  ASSERT_FALSE(actions.downloads.empty());
  const Profile* sub = GetProfile(c.Read(providers::profilesProvider), kSubscriptionProfileId);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(Codec<StringMap>::Write(sub->selectedMap), (Json{{"GLOBAL", "b"}}));
  EXPECT_EQ(sub->currentGroupName, std::optional<std::string>("GLOBAL"));
  EXPECT_EQ(sub->url, world.fake.Origin() + "/s/tok-abc123");
  EXPECT_EQ(sub->label, "sub.yaml");
}

// The stored profile is in the list when the check begins, or is read
// from the database only after it began (the start-up check starts with
// the home page, before the core; the profiles are read before the core).
TEST_F(CheckFixture, AnUnreachablePanelFallsBackToTheStoredProfile) {
  ASSERT_TRUE(world.SignIn());
  world.fake.Set("fail=500");
  const Profile stored = NewSubscriptionProfile(world.fake.Origin() + "/s/kept");
  for (const bool readLate : {false, true}) {
    SCOPED_TRACE(readLate ? "read after the check began" : "read before");
    c.NotifierOf(providers::profilesProvider).Set(readLate ? std::vector<Profile>{} : std::vector<Profile>{stored});
    c.NotifierOf(panel::subscriptionStatusProvider).Set({false, std::nullopt});
    actions.downloads.clear();
    lines.clear();
    actions.initialised = !readLate;
    HomeModel home(world.Services(c, actions));
    QSignalSpy done(&home, &HomeModel::checkFinished);
    home.start();
    if (readLate) {
      EXPECT_TRUE(home.overlay()) << "nothing is kept yet";
      c.NotifierOf(providers::profilesProvider).Set({stored});
      // The checking overlay does not stand over the kept profile's nodes.
      EXPECT_FALSE(home.overlay());
      actions.initialised = true;
    }
    ASSERT_TRUE(SpinUntil([&] { return done.count() >= 1; }, 20s));
    EXPECT_TRUE(Logged("[订阅更新] fetchSubscribeInfo 第 1/3 次失败: "));
    EXPECT_TRUE(Logged("[订阅更新] API 不可达，尝试用本地订阅链更新节点")) << ::testing::PrintToString(lines);
    // The panel's reason once for each of the three tries, not again at the end.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("panel failure 500") != std::string::npos; }),
              3)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(c.Read(panel::subscriptionStatusProvider).isValid);
    ASSERT_FALSE(actions.downloads.empty());
    EXPECT_EQ(actions.downloads.back(), world.fake.Origin() + "/s/kept");
    EXPECT_FALSE(home.overlay());
  }
}

}  // namespace
}  // namespace talvane::views

namespace talvane::views {
namespace {

using namespace testing;

struct Messages {
  std::vector<std::pair<std::string, MessageKind>> seen;
  ShowMessage Sink() {
    return [this](const std::string& t, MessageKind k) { seen.emplace_back(t, k); };
  }
};

// A session at the fake panel and the messages its renewals show.
struct Renewal {
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  Messages m;
  void Renew() { core::test::Await(RenewSubscription(world.Services(c, actions), m.Sink())); }
};

TEST(RenewSubscription, ImportsThenFallsBackToTheStoredAddress) {
  Renewal r;
  ASSERT_TRUE(r.world.fake.ok()) << r.world.fake.error();
  ASSERT_TRUE(r.world.SignIn());
  auto& [world, c, actions, m] = r;
  r.Renew();
  ASSERT_FALSE(m.seen.empty());
  EXPECT_EQ(m.seen.front().second, MessageKind::kProgress);
  EXPECT_EQ(m.seen.back(), std::make_pair(T().updateNodeSubscriptionSuccess().toStdString(), MessageKind::kSuccess));
  const auto& list = c.Read(providers::profilesProvider);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kSubscriptionProfileId);
  // Downloaded from the record's address, stored under the panel host.
  EXPECT_EQ(actions.downloads, std::vector<std::string>{"https://sub.example.com/s/tok-abc123"});
  EXPECT_EQ(list[0].url, world.fake.Origin() + "/s/tok-abc123");
  EXPECT_EQ(c.Read(providers::currentProfileIdProvider), kSubscriptionProfileId);

  // The panel failing: the stored address is used and said so.
  world.fake.Set("fail=500");
  m.seen.clear();
  r.Renew();
  EXPECT_EQ(actions.downloads.back(), world.fake.Origin() + "/s/tok-abc123");
  EXPECT_EQ(m.seen.back(), std::make_pair(T().updatedFromStoredUrlPanelFailed().toStdString(), MessageKind::kSuccess));

  // Nothing works: one error message with both failures.
  actions.failing = {world.fake.Origin() + "/s/tok-abc123"};
  m.seen.clear();
  r.Renew();
  EXPECT_EQ(m.seen.back().second, MessageKind::kError);
  EXPECT_NE(m.seen.back().first.find("Local profile update also failed: "), std::string::npos) << m.seen.back().first;
}

// The notice names the first failure's cause beside the general text; a
// text the core refused is not asked for at the panel host's address too.
TEST(RenewSubscription, AFailedUpdateNamesItsCauseAndARefusedTextIsNotFetchedElsewhere) {
  Renewal r;
  ASSERT_TRUE(r.world.fake.ok()) << r.world.fake.error();
  ASSERT_TRUE(r.world.SignIn());
  auto& [world, c, actions, m] = r;
  r.Renew();
  ASSERT_EQ(c.Read(providers::profilesProvider).size(), 1u);
  const std::string given = "https://sub.example.com/s/tok-abc123";
  const std::string general = T().cannotGetConfigError().toStdString();
  struct Case {
    const char* name;
    bool refused;
    size_t downloads;
    std::string cause;
  } cases[] = {
      {"refused by the core", true, 1, "the profile is a web page (HTML), not a YAML configuration"},
      {"not downloaded", false, 2, "download failed: " + given},
  };
  for (const auto& k : cases) {
    actions.downloads.clear();
    actions.refusing.clear();
    actions.failing = {world.fake.Origin() + "/s/tok-abc123"};
    (k.refused ? actions.refusing : actions.failing).insert(given);
    m.seen.clear();
    r.Renew();
    EXPECT_EQ(actions.downloads.size(), k.downloads) << k.name << ": " << ::testing::PrintToString(actions.downloads);
    EXPECT_EQ(actions.downloads.front(), given) << k.name;
    ASSERT_FALSE(m.seen.empty());
    const QString shown = T().updateProfileFailed(QString::fromStdString(general + " (" + k.cause + ")"));
    EXPECT_EQ(m.seen.back(), std::make_pair(shown.toStdString(), MessageKind::kError)) << k.name;
  }
}

// A node picked and a group opened while a renewal downloads are the
// user's latest: the renewal stores its download over them, whether the
// address came from the panel or, with the panel down, from the profile.
TEST(RenewSubscription, ChoicesMadeWhileItDownloadsStay) {
  Renewal r;
  ASSERT_TRUE(r.world.fake.ok()) << r.world.fake.error();
  ASSERT_TRUE(r.world.SignIn());
  r.Renew();
  ASSERT_EQ(r.c.Read(providers::profilesProvider).size(), 1u);
  const struct {
    const char* name;
    const char* panel;  // the fake panel's mode
    const char* node;
  } cases[] = {{"the panel's address", "", "b"}, {"the stored address", "fail=500", "c"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    r.world.fake.Set(k.panel);
    r.actions.whileDownloading = [&r, node = std::string(k.node)] {
      Profile p = *GetProfile(r.c.Read(providers::profilesProvider), kSubscriptionProfileId);
      p.selectedMap.Set("GLOBAL", node);
      p.currentGroupName = "GLOBAL";
      // The fake stores before it returns.
      [[maybe_unused]] auto stored = r.actions.PutProfile(p);
    };
    const size_t before = r.actions.downloads.size();
    r.m.seen.clear();
    r.Renew();
    ASSERT_GT(r.actions.downloads.size(), before);
    ASSERT_FALSE(r.m.seen.empty());
    EXPECT_EQ(r.m.seen.back().second, MessageKind::kSuccess) << r.m.seen.back().first;
    const Profile* sub = GetProfile(r.c.Read(providers::profilesProvider), kSubscriptionProfileId);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(Codec<StringMap>::Write(sub->selectedMap), (Json{{"GLOBAL", k.node}}));
    EXPECT_EQ(sub->currentGroupName, std::optional<std::string>("GLOBAL"));
    EXPECT_EQ(sub->url, r.world.fake.Origin() + "/s/tok-abc123");
  }
}

TEST(RenewSubscription, AFailureThatEscapesSaysTheUpdateFailed) {
  state::Container c;
  FakeActions actions(c);
  ViewServices s;
  s.container = &c;
  s.actions = &actions;
  Messages m;
  core::test::Await(RenewSubscription(s, m.Sink()));
  ASSERT_EQ(m.seen.size(), 2u);
  EXPECT_EQ(m.seen.front().second, MessageKind::kProgress);
  EXPECT_EQ(m.seen.back(), std::make_pair(T().updateNodeSubscriptionError().toStdString(), MessageKind::kError));
}

}  // namespace
}  // namespace talvane::views
