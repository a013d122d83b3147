// The panel holders and their shared refresh against the fake panel.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/panel/panel_state.hpp"
#include "client/panel/tests/fake_panel.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

// Matches on a path segment because the dialects prefix their account routes differently:
// /api/v1/user/ and /v1/public/user/ both count.
size_t AccountRequests(const Json& log) {
  size_t n = 0;
  for (const auto& e : log)
    if (e["path"].get<std::string>().find("/user/") != std::string::npos) ++n;
  return n;
}

class PanelStateTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    // The document names the fake's own address, so the fake has to be up first, and the document
    // has to be in place before CheckAvailability below reads it. The parameter picks the dialect,
    // true being PPanel.
    fake.SetDocument(testing::Document({fake.Origin()}, GetParam()).dump());
    world = std::make_unique<testing::World>(testing::HttpSource(fake));
    Services().api = world->api.get();
    Services().prefs = world->secure.get();
    // Time comes from the fixture's field, so a test ages the caches by adding to now instead of
    // sleeping.
    Services().now = [this] { return now; };
    ASSERT_TRUE(Await(world->config->CheckAvailability()));
    ASSERT_TRUE(Await(world->api->Login("user@example.com", "secret123")).ok());
  }
  void TearDown() override {
    // Goes before world.reset(): the services hold raw pointers into world and a lambda over this
    // fixture, which must not outlive them.
    Services() = PanelServices{};
    world.reset();
  }

  testing::FakePanel fake;
  std::unique_ptr<testing::World> world;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_P(PanelStateTest, RefreshFillsHoldersCachesSealedAndThrottles) {
  state::Container c;
  PanelAction action(c);
  action.HookSessionClear(*world->api);
  PanelRefreshOptions withCurrency;
  withCurrency.includeCurrency = true;
  Await(action.RefreshPanelDataSilently(false, withCurrency));
  const auto& user = c.NotifierOf(userInfoStateProvider).Value();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "user@example.com");
  ASSERT_TRUE(c.NotifierOf(subscribeInfoStateProvider).Value());
  EXPECT_EQ(c.NotifierOf(subscribeInfoStateProvider).Value()->plan.name, "Pro");
  EXPECT_EQ(c.NotifierOf(currencySymbolStateProvider).Value(), GetParam() ? "$" : "¥");
  EXPECT_EQ(CurrentCurrencySymbol(), c.NotifierOf(currencySymbolStateProvider).Value());
  EXPECT_TRUE(c.NotifierOf(subscriptionStatusProvider).Value().isValid);

  // Within 30 s nothing is sent again; after it only the stale holders reload.
  fake.ClearLog();
  Await(action.RefreshPanelDataSilently(false));
  EXPECT_EQ(AccountRequests(fake.Log()), 0u);
  // 31 s is past the throttle, yet the holders are still fresh, so the refresh sends no account
  // request. The next step puts the clock at 331 s, when they are stale.
  now += std::chrono::seconds(31);
  Await(action.RefreshPanelDataSilently(false));
  EXPECT_EQ(AccountRequests(fake.Log()), 0u);
  now += std::chrono::seconds(300);
  Await(action.RefreshPanelDataSilently(false));
  EXPECT_GE(AccountRequests(fake.Log()), 2u);

  // The caches are sealed and restore into a fresh container.
  world->prefs->SetString("flush", "1").waitForFinished();
  std::ifstream in(world->home.Join("shared_preferences.json"));
  std::stringstream file;
  file << in.rdbuf();
  // The email stands for the whole account record: if it can be read in the file, the cache was
  // written unsealed.
  EXPECT_EQ(file.str().find("user@example.com"), std::string::npos);
  state::Container fresh;
  PanelAction(fresh).RestorePanelCache();
  EXPECT_EQ(fresh.NotifierOf(userInfoStateProvider).Value(), user);
  EXPECT_EQ(fresh.NotifierOf(subscribeInfoStateProvider).Value(), c.NotifierOf(subscribeInfoStateProvider).Value());

  // An expired session signs out and empties every holder and cache.
  fake.Set("expired=1");
  Await(c.NotifierOf(userInfoStateProvider).Fetch());
  // One holder's fetch is enough: the refused session drops the token, and the subscription
  // holder, which was not fetched, empties too.
  EXPECT_FALSE(world->api->token());
  EXPECT_FALSE(c.NotifierOf(userInfoStateProvider).Value());
  EXPECT_FALSE(c.NotifierOf(subscribeInfoStateProvider).Value());
  EXPECT_FALSE(world->secure->GetString("cached_user_info"));
  // In the PPanel run this replaces the fetched "$", so the symbol really is reset.
  EXPECT_EQ(c.NotifierOf(currencySymbolStateProvider).Value(), "¥");
}

TEST_P(PanelStateTest, SubscriptionStatusAndRefreshSignal) {
  SubscribeInfo s = SubscribeInfo::Empty();
  EXPECT_EQ(SubscriptionStatusFromInfo(s, "none", "old").message, "none");
  // 1000 lies in 1970, so it has expired in any time unit. Expiry is judged before the missing
  // plan, hence "old" and not "none"; adding a plan does not help until the expiry is removed,
  // which means no end date.
  s.expiredAt = 1000;
  EXPECT_EQ(SubscriptionStatusFromInfo(s, "none", "old").message, "old");
  s.plan.id = 3;
  EXPECT_FALSE(SubscriptionStatusFromInfo(s, "none", "old").isValid);
  s.expiredAt.reset();
  EXPECT_TRUE(SubscriptionStatusFromInfo(s, "none", "old").isValid);

  state::Container c;
  auto& signal = c.NotifierOf(panelRefreshSignalProvider);
  signal.NotifyLoginSuccess();
  signal.NotifyLoginSuccess();
  signal.NotifyPaymentSuccess();
  // Each notice raises the tick, even a repeated kind, so two logins in a row still differ as
  // values; kind keeps only the last.
  EXPECT_EQ(signal.Value().tick, 3);
  EXPECT_EQ(signal.Value().kind, PanelRefreshKind::kPayment);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PanelStateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

}  // namespace
}  // namespace talvane::panel
