// The dashboard's subscription card: what it shows for a record, and its
// model against the fake panel (loading, failure, plan detail, the early
// next period), and the card loaded offscreen.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/panel_state.hpp"
#include "client/views/dashboard/widgets/subscription_card.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// One hour in milliseconds, the unit of kNow.
constexpr int64_t kHourMs = 3'600'000;
// 1024 x 1024 x 1024 bytes, so that 10 * kGb shows as "10.00 GB".
constexpr int64_t kGb = 1'073'741'824;
// A fixed "now" in milliseconds.
constexpr int64_t kNow = 1'760'000'000'000;

// Takes the expiry in milliseconds but stores seconds, as the record does; without one expiredAt
// stays unset. All the used traffic goes into d, and a planId of 0 stands for a record without a
// plan.
panel::SubscribeInfo Sub(std::optional<int64_t> expiryMs, int64_t used, int64_t total, int64_t planId = 3) {
  panel::SubscribeInfo s;
  if (expiryMs) s.expiredAt = *expiryMs / 1000;
  s.d = used;
  s.transferEnable = total;
  s.plan.id = planId;
  s.plan.name = "Pro";
  return s;
}

// Each record is viewed at the fixed kNow, so the days left do not depend on when the test runs.
TEST(SubscriptionCardView, StatesOfTheRecord) {
  struct Case {
    const char* name;
    std::optional<panel::SubscribeInfo> sub;
    bool store;
    std::string expiry;
    bool expiryWarning;
    std::string usage, percent;
    bool nextPeriod;
    std::string actionKey;  // empty: no action button
    CardButtonLook look;
  };
  // Hours from kNow, negative for the past: 240 is ten days ahead, -48 two days ago.
  auto in = [](int64_t hours) { return std::optional<int64_t>(kNow + hours * kHourMs); };
  // Works on its own copy of the record and returns it.
  auto withNewPeriod = [](panel::SubscribeInfo s) {
    s.allowNewPeriod = true;
    return s;
  };
  // The rows pin which state wins. An expired record offers the renewal and no next period even at
  // 100 % used, and with the store off there is no button whatever the usage. The expiry is a
  // warning 12 hours after the end but no longer after two days. A quota of 0 gives 0 %, not a
  // division by zero.
  const Case cases[] = {
      {"nothing fetched", std::nullopt, true, S(T().noExpired()), true, "0.00 GB/0.00 GB", "0%", false, "buyPlan",
       CardButtonLook::kFilled},
      {"no plan", Sub(in(240), 0, 10 * kGb, 0), true, "", false, "0.00 GB/10.00 GB", "0%", false, "buyPlan",
       CardButtonLook::kFilled},
      {"no quota", Sub(in(240), 5 * kGb, 0), true, "", false, "5.00 GB/0.00 GB", "0%", false, "renewPlan",
       CardButtonLook::kOutlined},
      {"12 hours past the expiry", Sub(in(-12), 0, 10 * kGb), true, S(T().expired()), true, "0.00 GB/10.00 GB", "0%",
       false, "todayExpired", CardButtonLook::kWarning},
      {"two days past", Sub(in(-48), 0, 10 * kGb), true, S(T().expired()), false, "0.00 GB/10.00 GB", "0%", false,
       "alreadyExpired", CardButtonLook::kWarning},
      {"three and a half days ahead", Sub(in(84), 0, 10 * kGb), true, "", true, "0.00 GB/10.00 GB", "0%", false,
       "remainingDaysPrefix", CardButtonLook::kWarning},
      {"30 days, 85 % used", Sub(in(720), 85 * kGb / 10, 10 * kGb), true, "", false, "8.50 GB/10.00 GB", "85%", false,
       "buyResetPackage", CardButtonLook::kFilled},
      {"30 days, 95 % used, new period allowed", withNewPeriod(Sub(in(720), 95 * kGb / 10, 10 * kGb)), true, "",
       false, "9.50 GB/10.00 GB", "95%", true, "buyResetPackage", CardButtonLook::kFilled},
      {"expired with the new period allowed", withNewPeriod(Sub(in(-48), 10 * kGb, 10 * kGb)), true,
       S(T().expired()), false, "10.00 GB/10.00 GB", "100%", false, "alreadyExpired", CardButtonLook::kWarning},
      {"no expiry, 50 % used", Sub(std::nullopt, 5 * kGb, 10 * kGb), true, S(T().noExpired()), true,
       "5.00 GB/10.00 GB", "50%", false, "", CardButtonLook::kFilled},
      {"store off", withNewPeriod(Sub(in(720), 95 * kGb / 10, 10 * kGb)), false, "", false, "9.50 GB/10.00 GB",
       "95%", false, "", CardButtonLook::kFilled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SubscriptionCardView v = MakeSubscriptionCardView(c.sub, c.store, kNow);
    // An empty expiry in the table means a date is shown. Its text depends on the local time zone,
    // so it is checked on its own after the loop.
    if (!c.expiry.empty()) {
      EXPECT_EQ(v.expiry, c.expiry);
    }
    EXPECT_EQ(v.expiryWarning, c.expiryWarning);
    EXPECT_EQ(v.usage, c.usage);
    EXPECT_EQ(v.percent, c.percent);
    EXPECT_EQ(v.nextPeriodButton, c.nextPeriod);
    EXPECT_EQ(v.actionButton, !c.actionKey.empty());
    // Without a button neither key nor look is compared; the look in those rows only fills the
    // field.
    if (!c.actionKey.empty()) {
      EXPECT_EQ(v.actionKey, c.actionKey);
      EXPECT_EQ(v.actionLook, c.look);
    }
  }
  // Remaining days are the whole days left.
  EXPECT_EQ(MakeSubscriptionCardView(Sub(in(84), 0, 1), true, kNow).actionText,
            S(T().remainingDaysPrefix(QStringLiteral("3"))));
  // The date is the local day of the expiry.
  const int64_t expiry = kNow + 240 * kHourMs;
  // The division and multiplication drop the milliseconds, as the record does by keeping whole
  // seconds.
  EXPECT_EQ(MakeSubscriptionCardView(Sub(expiry, 0, 1), true, kNow).expiry,
            S(QDateTime::fromMSecsSinceEpoch(expiry / 1000 * 1000).toString(QStringLiteral("yyyy-MM-dd"))));
}

TEST(SubscriptionCardView, BarToneAndResetLine) {
  // With a quota of 100 the used bytes are the percentage. The bar turns orange above 70 and red
  // above 90, while the reset is wanted from 80 on, 80 included.
  const auto at = [](int64_t used) { return MakeSubscriptionCardView(Sub(kNow + 720 * kHourMs, used, 100), true, kNow); };
  EXPECT_EQ(at(70).tone, UsageTone::kPrimary);
  EXPECT_EQ(at(71).tone, UsageTone::kOrange);
  EXPECT_EQ(at(91).tone, UsageTone::kError);
  EXPECT_DOUBLE_EQ(at(250).ratio, 1.0);  // over the quota: full, not beyond
  EXPECT_FALSE(at(79).resetWanted);
  EXPECT_TRUE(at(80).resetWanted);

  // The reset line needs three things: a reset day, an expiry, and an expiry that is not near.
  // Each step below changes one of them.
  panel::SubscribeInfo s = Sub(kNow + 720 * kHourMs, 0, 100);
  EXPECT_EQ(MakeSubscriptionCardView(s, true, kNow).resetLine, std::nullopt);  // the panel named no day
  s.resetDay = 12;
  EXPECT_EQ(MakeSubscriptionCardView(s, true, kNow).resetLine, S(T().trafficResetDate(QStringLiteral("12"))));
  s.expiredAt = (kNow + 84 * kHourMs) / 1000;  // expiring soon: the renewal says enough
  EXPECT_EQ(MakeSubscriptionCardView(s, true, kNow).resetLine, std::nullopt);
  // The reset day is still 12 here; the missing expiry alone removes the line.
  s.expiredAt = std::nullopt;
  EXPECT_EQ(MakeSubscriptionCardView(s, true, kNow).resetLine, std::nullopt);
}

// What reaches the user is the reason without its wrapping: the translated failure text in front,
// the "Exception:" mark and the outer spaces are cut away. Timeouts and socket errors get a
// translated text of their own instead.
TEST(SubscriptionCardView, NextPeriodFailureTexts) {
  const std::string failed = S(T().advanceNextPeriodFailed());
  EXPECT_EQ(NextPeriodFailureText("Exception: no balance"), "no balance");
  EXPECT_EQ(NextPeriodFailureText(failed + ": Exception: no balance "), "no balance");
  EXPECT_EQ(NextPeriodFailureText(failed), failed);  // nothing after it: kept
  EXPECT_EQ(NextPeriodFailureText("TimeoutException after 10s"), S(T().networkConnectionTimeout()));
  EXPECT_EQ(NextPeriodFailureText("SocketException: refused"), S(T().networkConnectionFailed()));
}

// ---------------------------------------------------------------- model

struct CardWorld {
  // The document with the store off must be in place before SignIn, which is where the client
  // first talks to the panel. The constructor cannot fail a test, so the result is kept in ok and
  // each test asserts it first.
  explicit CardWorld(bool store = true) {
    if (!store) {
      Json doc = panel::testing::Document({world.fake.Origin()}, false);
      doc["Store"] = 0;
      world.fake.SetDocument(doc.dump());
    }
    // The order matters: no sign-in is tried against a fake that did not start.
    ok = world.fake.ok() && world.SignIn();
    s = world.Services(c, actions);
  }
  int Requests(const std::string& tail) { return world.Requests(tail); }
  // The order of the members matters: actions is built from c, so c must stand before it. The
  // models in the tests are declared after their CardWorld and so are destroyed before the
  // container they listen to.
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  ViewServices s;
  bool ok = false;
};

// Follows one record from the fetch to the detail page, first with no traffic used, then with 95 %
// used, and checks that the reset flag handed to openPlanDetail changes with it.
TEST(SubscriptionCardModel, LoadsShowsAndOpensThePlanDetail) {
  CardWorld w;
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  SubscriptionCardModel m(w.s);
  std::optional<std::pair<int64_t, bool>> opened;
  // Keeps the plan's id and the reset flag instead of opening a page.
  m.openPlanDetail = [&](const panel::PlanDetail& plan, bool reset) { opened.emplace(plan.id, reset); };
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_EQ(m.errorText(), QString());
  EXPECT_EQ(m.usage(), QStringLiteral("0.00 GB/10.00 GB"));
  EXPECT_EQ(m.resetLine(), T().trafficResetDate(QStringLiteral("12")));
  EXPECT_FALSE(m.nextPeriodButton());  // traffic is far from used up
  ASSERT_TRUE(m.actionButton());
  EXPECT_EQ(m.actionLook(), QStringLiteral("outlined"));
  EXPECT_EQ(m.actionText(), T().renewPlan());
  // The status follows the record.
  EXPECT_TRUE(w.c.Read(panel::subscriptionStatusProvider).isValid);

  // The spy starts just before the tap, so it sees two signals: the dialog shown, then hidden
  // again once the plan has arrived.
  QSignalSpy dialogs(&m, &SubscriptionCardModel::loadingDialog);
  m.tapAction();
  ASSERT_TRUE(SpinUntil([&] { return opened.has_value(); }, 10s));
  EXPECT_EQ(opened->first, 3);
  EXPECT_FALSE(opened->second);
  ASSERT_EQ(dialogs.count(), 2);
  EXPECT_FALSE(dialogs[1][0].toBool());

  // A record with most traffic used asks the detail page for the reset.
  auto& state = w.c.NotifierOf(panel::subscribeInfoStateProvider);
  // A copy, so that the provider's record changes only through UpdateSubscribeInfo.
  panel::SubscribeInfo used = *w.c.Read(panel::subscribeInfoStateProvider);
  // Multiplied before dividing: 95 / 100 in whole numbers would be 0.
  used.d = used.transferEnable * 95 / 100;
  state.UpdateSubscribeInfo(used);
  // Read without spinning the loop: the model must show the new record as soon as the update
  // returns.
  EXPECT_TRUE(m.nextPeriodButton());
  EXPECT_EQ(m.actionText(), T().buyResetPackage());
  // Cleared so that the wait below cannot be met by the first tap's result.
  opened.reset();
  m.tapAction();
  ASSERT_TRUE(SpinUntil([&] { return opened.has_value(); }, 10s));
  EXPECT_TRUE(opened->second);
}

// A failure and then a success on the same model. The second run also shows that a failure leaves
// the model ready for another try.
TEST(SubscriptionCardModel, TheEarlyNextPeriodResetsTheTrafficOrSaysWhyNot) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  SubscriptionCardModel m(w.s);
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  QSignalSpy snacks(&m, &SubscriptionCardModel::snack);

  w.world.fake.Set("fail=500");
  m.advanceNextPeriod();
  // The flag is up before the loop has turned, which is what lets the second call see that one is
  // running.
  EXPECT_TRUE(m.advancing());
  m.advanceNextPeriod();  // while one runs: nothing
  ASSERT_TRUE(SpinUntil([&] { return !m.advancing(); }, 10s));
  ASSERT_EQ(snacks.count(), 1);
  // The second argument of snack marks an error: true here, false for the success below.
  EXPECT_TRUE(snacks[0][1].toBool());
  EXPECT_TRUE(snacks[0][0].toString().contains(QStringLiteral("panel failure 500"))) << S(snacks[0][0].toString());
  // Two calls, one request. The count runs on, so it is 2 after the successful try.
  EXPECT_EQ(w.Requests("newPeriod"), 1);

  w.world.fake.Set("fail=0");
  m.advanceNextPeriod();
  ASSERT_TRUE(SpinUntil([&] { return !m.advancing(); }, 10s));
  ASSERT_EQ(snacks.count(), 2);
  EXPECT_EQ(snacks[1][0].toString(), T().advanceNextPeriodSuccess());
  EXPECT_FALSE(snacks[1][1].toBool());
  EXPECT_EQ(w.Requests("newPeriod"), 2);
}

// Covers three fetches in a row: a failure with no record yet, a success, and a failure with a
// record. Only the first leaves an error text.
TEST(SubscriptionCardModel, AFailedFetchShowsTheFailureOnlyWithNothingCached) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  w.world.fake.Set("fail=500");
  SubscriptionCardModel m(w.s);
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_NE(m.errorText(), QString());

  // Retry succeeds: the content comes back.
  w.world.fake.Set("fail=0");
  // The retry must clear the error text as well as bring the content.
  m.refreshData();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_EQ(m.errorText(), QString());
  EXPECT_EQ(m.usage(), QStringLiteral("0.00 GB/10.00 GB"));

  // A payment's refresh that fails keeps the cached record on screen.
  w.world.fake.Set("fail=500");
  // Sign-in and the earlier loads may have asked for this too, so only the difference is checked.
  const int before = w.Requests("user/info");
  // The signal starts a fetch at once: loading is already true on the next line, before any
  // answer.
  w.c.NotifierOf(panel::panelRefreshSignalProvider).NotifyPaymentSuccess();
  EXPECT_TRUE(m.loading());
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_EQ(w.Requests("user/info"), before + 1);
  EXPECT_EQ(m.errorText(), QString());
  EXPECT_EQ(m.usage(), QStringLiteral("0.00 GB/10.00 GB"));
}

// The record itself loads as usual; it is the store setting alone that takes both buttons away.
TEST(SubscriptionCardModel, WithTheStoreOffThereIsNoAction) {
  CardWorld w(false);
  ASSERT_TRUE(w.ok);
  SubscriptionCardModel m(w.s);
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_FALSE(m.actionButton());
  EXPECT_FALSE(m.nextPeriodButton());
  // tapAction is called although its button is not shown. It must do nothing, and above all not
  // send the user to the plans.
  QSignalSpy toPlans(&m, &SubscriptionCardModel::toPlans);
  m.tapAction();
  EXPECT_EQ(toPlans.count(), 0);
}

TEST_F(PageScreen, TheSubscriptionCardLoadsAndShowsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(Load("UserSubscriptionCard"));
  QQuickItem* top = TopItem(window);
  QObject* usage = nullptr;
  ASSERT_TRUE(SpinUntil([&] {
    // The text item may exist before the record has arrived, so the wait also asks the model
    // whether it is still loading.
    usage = FindNamed(top, QStringLiteral("usageText"));
    return usage && !root->SubscriptionCard().loading();
  }, 10s));
  EXPECT_EQ(usage->property("text").toString(), QStringLiteral("0.00 GB/10.00 GB"));
  QObject* action = FindNamed(top, QStringLiteral("subscriptionAction"));
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(action->property("visible").toBool());
  // No traffic is used in the fake's record, so the early next period is not offered.
  EXPECT_FALSE(FindNamed(top, QStringLiteral("nextPeriodButton"))->property("visible").toBool());
}

}  // namespace
}  // namespace talvane::views
