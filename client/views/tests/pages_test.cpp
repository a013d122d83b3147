// The plan store, account and More pages and the dashboard's entry pop-ups:
// their rules as tables, and their models against canned panel answers (the
// fake panel's process where a page runs the security check's script).
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/commerce.hpp"
#include "client/viewkit/chat_entry.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/viewkit/turnstile.hpp"
#include "client/views/account_model.hpp"
#include "client/views/home_model.hpp"
#include "client/views/more_model.hpp"
#include "client/views/plans_model.hpp"
#include "client/views/popups_model.hpp"
#include "client/views/regroup.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;
using panel::Plan;

// The web engine shares the scene's GL contexts; this must hold before the
// test program's application exists.
[[maybe_unused]] const bool kSharedContexts = [] {
  // An initialiser at namespace scope runs before main, and Qt reads this attribute when the
  // application object is created, so setting it inside a test body would come too late. The bool
  // exists to give the lambda a reason to run.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return true;
}();

// Prices are whole hundredths of the currency, so 1500 stands for 15.00. A price given as nullopt
// means the plan is not sold for that period, which is what the category and price rules look at.
Plan PlanWith(std::optional<int64_t> month, std::optional<int64_t> onetime, std::optional<int64_t> reset) {
  Plan p;
  p.id = 1;
  p.monthPrice = month;
  p.onetimePrice = onetime;
  p.resetPrice = reset;
  return p;
}

// A plan with a periodic price counts as periodic even if it has a one-time price too, and its
// card shows the periodic price although the other is lower: 1500 for a month wins over 999 once.
// A plan sold for a reset price alone goes with the one-time plans.
TEST(PlanStore, CategoriesAndPriceFollowTheFirstPriceSold) {
  struct Case {
    const char* name;
    Plan plan;
    bool periodic, onetime;
    std::optional<PlanPrice> price;
  };
  const Case cases[] = {
      {"one-time only", PlanWith(std::nullopt, 999, std::nullopt), false, true, PlanPrice{999, "oneTime"}},
      {"reset only", PlanWith(std::nullopt, std::nullopt, 500), false, true, PlanPrice{500, "resetPrice"}},
      {"month and one-time", PlanWith(1500, 999, std::nullopt), true, false, PlanPrice{1500, "month"}},
      {"no price", PlanWith(std::nullopt, std::nullopt, std::nullopt), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.plan.HasPeriodicPrice(), c.periodic);
    EXPECT_EQ(c.plan.HasOnetimeOnly(), c.onetime);
    EXPECT_EQ(PriceOf(c.plan), c.price);
  }
  EXPECT_EQ(PeriodLabel("resetPrice"), QStringLiteral("Reset-traffic"));
  // The function returns a reference to state shared by the whole program, so the symbol set here
  // stays for whatever runs later. It has to be set before MoneyText, which puts it before the
  // amount: 1250 hundredths become 12.50.
  panel::CurrentCurrencySymbol() = "¥";
  EXPECT_EQ(MoneyText(1250), "¥12.50");
}

// A description is either a JSON list of features, a JSON object with a description and features,
// or text shown as it came. The tables fix which of these wins when the input is only partly one
// of them.
TEST(PlanStore, DescriptionsParseIntoFeaturesOrHtml) {
  const std::string list =
      R"([{"feature":"A","support":true},{"label":"B","support":false},{"feature":"  ","label":"C"},"bare"])";
  ParsedContent features = ParsePlanContent(list);
  EXPECT_TRUE(features.features);
  // The name comes from "feature", or from "label" where "feature" is absent or blank, as for C.
  // An entry without "support" keeps no answer (nullopt) instead of counting as unsupported, and
  // the bare string, which is no object, is dropped.
  EXPECT_EQ(features.lines, (std::vector<PlanFeature>{{"A", true}, {"B", false}, {"C", std::nullopt}}));

  struct Case {
    const char* name;
    std::string in;
    bool features;
    std::string html;
  };
  // With a blank description and features that are no list, nothing in the object can be shown as
  // such, so the whole JSON text is expected back unchanged as the html.
  const std::string featuresObject = R"({"description":"  ","features":{"a":1}})";
  const Case cases[] = {
      {"description and empty features", R"({"description":"Fast","features":[]})", false, "Fast"},
      {"blank description, features not a list", featuresObject, false, featuresObject},
      {"not JSON", " <b>bold</b> ", false, " <b>bold</b> "},
      {"blank", "   ", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedContent p = ParsePlanContent(c.in);
    EXPECT_EQ(p.features, c.features);
    EXPECT_EQ(p.html, c.html);
  }
  // With both a description and a non-empty feature list the result is still a feature list, and
  // the description travels beside it, trimmed from " Fast " to "Fast".
  ParsedContent described = ParsePlanContent(R"({"description":" Fast ","features":[{"feature":"x"}]})");
  EXPECT_TRUE(described.features);
  EXPECT_EQ(described.description, std::optional<std::string>("Fast"));
}

TEST(PlanStore, CardsFillTheWidth) {
  struct Case {
    double width;
    int columns;
    double card;
  };
  // With several columns the cards share the width less 24 and less 10 for each gap between them:
  // 700 gives (700 - 24 - 10) / 2 = 333. A single column takes the full width, so 600 stays 600.
  for (const Case& c : {Case{1000, 3, (1000.0 - 24 - 20) / 3}, Case{700, 2, 333}, Case{600, 1, 600}}) {
    SCOPED_TRACE(c.width);
    const PlanGrid g = PlanGridFor(c.width);
    EXPECT_EQ(g.columns, c.columns);
    EXPECT_NEAR(g.cardWidth, c.card, 0.01);
  }
}

// Follows one model through the list, a plan detail that opens, a detail the panel refuses, and a
// list that fails to load. Results come asynchronously, so each step waits for the signal or for
// loading to end before it looks.
TEST(PlanStore, LoadsSortsAndOpensADetail) {
  CannedPanelWorld world;
  // The answer for plan 42 is put in place before anything is asked. Its message is the panel's
  // own text for a plan that does not exist, and the snack further down must show it in the app's
  // language, not as sent.
  world.http.Set("GET", "/api/v1/user/plan/fetch?id=42", {400, R"({"message":"订阅计划不存在"})"});
  ASSERT_TRUE(world.SignIn());
  state::Container c;
  FakeActions actions(c);
  PlansModel plans(world.Services(c, actions));
  QSignalSpy detail(&plans, &PlansModel::planDetailReady);
  QSignalSpy snack(&plans, &PlansModel::snack);
  plans.start();
  ASSERT_TRUE(SpinUntil([&] { return !plans.loading(); }, 10s));
  EXPECT_EQ(plans.errorText(), QString());
  ASSERT_EQ(plans.all().size(), 2u);
  // Both plans are in the full list, but each falls into just one of the two categories, so the
  // sizes are 2, 1 and 1.
  ASSERT_EQ(plans.periodic().size(), 1u);
  EXPECT_EQ(plans.periodic()[0].name, "Pro");
  ASSERT_EQ(plans.onetime().size(), 1u);
  EXPECT_EQ(plans.onetime()[0].name, "Once");
  const QVariantMap pro = plans.pages()[0].toList()[0].toMap();
  EXPECT_EQ(pro[QStringLiteral("price")].toString(), QStringLiteral("¥15.00"));
  EXPECT_EQ(pro[QStringLiteral("period")].toString(), QStringLiteral("Monthly"));
  EXPECT_EQ(pro[QStringLiteral("traffic")].toString(), QStringLiteral("100 GB"));
  const QVariantMap once = plans.pages()[0].toList()[1].toMap();
  EXPECT_EQ(once[QStringLiteral("traffic")].toString(), T().unlimited());

  // Choosing the same filter twice must leave it chosen; a switch that toggled would be back at
  // another page here.
  plans.switchFilter(2);
  plans.switchFilter(2);
  EXPECT_EQ(plans.filter(), 2);

  // The loading mark is set within the call itself, before any answer, which is what lets the
  // second call for the same plan be recognised and dropped.
  plans.buy(3);
  EXPECT_TRUE(plans.DetailLoading(3));
  plans.buy(3);  // ignored while it loads
  ASSERT_TRUE(SpinUntil([&] { return detail.count() == 1; }, 10s));
  EXPECT_FALSE(plans.DetailLoading(3));
  EXPECT_EQ(detail[0][0].toMap()[QStringLiteral("name")].toString(), QStringLiteral("Pro"));
  EXPECT_EQ(detail[0][0].toMap()[QStringLiteral("prices")].toList().size(), 2);

  plans.buy(42);
  ASSERT_TRUE(SpinUntil([&] { return snack.count() == 1; }, 10s));
  EXPECT_EQ(snack[0][0].toString(), T().gettingPlanInfoFailed() + QStringLiteral(": ") + T().subscriptionPlanNotExist());
  // The refused plan ends in a snack and not in a detail, so the count is still the one from plan
  // 3.
  EXPECT_EQ(detail.count(), 1);
  // The count takes in the list and the details alike: one request for the list, one for plan 3
  // and one for plan 42. Had the repeated buy(3) gone out, there would be 4.
  EXPECT_EQ(world.http.Count("/api/v1/user/plan/fetch"), 3) << "a detail loading is asked once";

  // From here requests under /api/ fail with 500. A failed list sets the error text alone, without
  // the panel's message added to it as in the snack above.
  world.http.FailUnder("/api/", 500);
  plans.fetchPlans();
  ASSERT_TRUE(SpinUntil([&] { return !plans.loading(); }, 20s));
  EXPECT_EQ(plans.errorText(), T().gettingPlanInfoFailed());
}

TEST(AccountPage, MaskingTrafficAndErrorTexts) {
  struct Mask {
    const char* in;
    const char* want;
  };
  // The first character of the name stays, then four stars, then the domain from the last
  // character before its first dot: "mail.example.org" leaves "l.example.org". A domain without a
  // dot is dropped whole, an address without a name starts with the stars, and text with two @
  // signs comes back as it was.
  for (const Mask& m : {Mask{"alice@example.com", "a****e.com"}, Mask{"alice@mail.example.org", "a****l.example.org"},
                        Mask{"bob@localhost", "b****"}, Mask{"@example.com", "****e.com"},
                        Mask{"a@b@c.d", "a@b@c.d"}, Mask{"", ""}}) {
    SCOPED_TRACE(m.in);
    EXPECT_EQ(MaskEmail(m.in), m.want);
  }
  // Gigabytes are binary here: 1610612736 / 1073741824 = 1.5, written with two decimals.
  EXPECT_EQ(TrafficGb(1610612736), "1.50 GB");
  // Known network failures are recognised by the exception's name inside the text, even behind an
  // "Exception: " prefix. Other errors show their own text with that prefix taken off.
  EXPECT_EQ(AccountErrorText("Exception: TimeoutException after 30s"), S(T().networkConnectionTimeout()));
  EXPECT_EQ(AccountErrorText("SocketException: refused"), S(T().networkConnectionFailed()));
  EXPECT_EQ(AccountErrorText("Exception: boom"), "boom");
}

// MakeAccountView takes the time as an argument, so the table works from a fixed moment and its
// day limits can be tested to the hour without the real clock.
TEST(AccountPage, CardFollowsExpiryUsageAndStore) {
  const int64_t now = 1'800'000'000'000;
  const int64_t hour = 3'600'000;
  const int64_t gb = 1'073'741'824;
  // Builds a subscription on plan 3 with everything set that the card reads; the upload stays as
  // Empty() has it, and the usage is given as download alone.
  auto sub = [&](std::optional<int64_t> expiryMs, int64_t used, int64_t total) {
    panel::SubscribeInfo s = panel::SubscribeInfo::Empty();
    s.plan = panel::SubscriptionPlan{3, "Pro", std::nullopt};
    s.expiredAt = expiryMs;
    s.d = used;
    s.transferEnable = total;
    s.resetDay = 12;
    return s;
  };
  struct Case {
    const char* name;
    panel::SubscribeInfo sub;
    bool store;
    std::string expiry;
    bool warning;
    bool button;
    std::string key;
    PlanAction action;
    bool resetLine;
  };
  // The plan alone is taken away, while the expiry stays 240 hours ahead, so the changed button
  // comes from the missing plan and not from the date.
  panel::SubscribeInfo noPlan = sub(now + 240 * hour, 0, 10 * gb);
  noPlan.plan = panel::SubscriptionPlan::Empty();
  // Days are whole days of 24 hours. 143 hours are 5 days and still warn, 144 hours are 6 days and
  // do not. An expiry 20 hours ago is still "today", one 30 hours ago is not. With the store off
  // the warning and the text key stay as they were, but there is no button and no action.
  const Case cases[] = {
      {"expired 20 hours ago", sub(now - 20 * hour, 0, 10 * gb), true, S(T().expired()), true, true, "todayExpired",
       PlanAction::kPlanDetail, false},
      {"expired 30 hours ago", sub(now - 30 * hour, 0, 10 * gb), true, S(T().expired()), true, true, "alreadyExpired",
       PlanAction::kPlanDetail, false},
      {"5 days 23 hours left", sub(now + 143 * hour, 0, 10 * gb), true, "", true, true, "remainingDaysPrefix",
       PlanAction::kPlanDetail, false},
      {"6 days left", sub(now + 144 * hour, 0, 10 * gb), true, "", false, true, "renewPlan", PlanAction::kPlanDetail,
       true},
      {"no expiry", sub(std::nullopt, 0, 10 * gb), true, S(T().noExpired()), false, false, "renewPlan",
       PlanAction::kNone, false},
      {"80 % used, 10 days left", sub(now + 240 * hour, 8 * gb, 10 * gb), true, "", false, true, "buyResetPackage",
       PlanAction::kPlanDetail, true},
      {"no plan", noPlan, true, "", false, true, "buyPlan", PlanAction::kToPlans, true},
      {"store off", sub(now - 30 * hour, 0, 10 * gb), false, S(T().expired()), true, false, "alreadyExpired",
       PlanAction::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountView v = MakeAccountView(c.sub, c.store, now);
    // An empty expiry in the table means the text is a date or a countdown that the row does not
    // check, not that the card shows nothing.
    if (!c.expiry.empty()) {
      EXPECT_EQ(v.expiry, c.expiry);
    }
    EXPECT_EQ(v.warning, c.warning);
    EXPECT_EQ(v.planButton, c.button);
    EXPECT_EQ(v.planButtonKey, c.key);
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(v.resetLine.has_value(), c.resetLine);
  }
  // Days are cut towards zero: -30 / 24 gives -1, where rounding down would give -2.
  EXPECT_EQ(MakeAccountView(sub(now - 30 * hour, 0, 0), true, now).daysLeft, std::optional<int64_t>(-1));

  // 95 * gb / 10 is 9.5 GB out of 10, written so that the arithmetic stays in whole numbers. At 95
  // % the bar has its error tone and carries the percentage itself.
  const AccountView full = MakeAccountView(sub(now + 240 * hour, 95 * gb / 10, 10 * gb), true, now);
  EXPECT_EQ(full.tone, UsageTone::kError);
  EXPECT_TRUE(full.percentOnBar);
  EXPECT_EQ(full.percent, "95%");
  // A total of zero must give a ratio of 0 and not a division by zero, and a subscription without
  // traffic gets no offer to reset it.
  const AccountView empty = MakeAccountView(sub(now + 240 * hour, 0, 0), true, now);
  EXPECT_EQ(empty.ratio, 0);
  EXPECT_EQ(empty.total, "0.00 GB");
  EXPECT_FALSE(empty.resetOffer);
  EXPECT_FALSE(empty.devicesRow);

  // A device limit of 0 means no limit and still shows the row; the subscription above, where no
  // limit was set, has no such row.
  panel::SubscribeInfo devices = sub(now + 240 * hour, 0, 10 * gb);
  devices.deviceLimit = 0;
  EXPECT_EQ(MakeAccountView(devices, true, now).devices, "0 / " + S(T().unlimited()));
}

// Goes through one session from loading to logout and on to the page's next showing. The later
// parts build on the state the earlier ones leave, so their order matters.
TEST(AccountPage, ShowsThePanelRecordsAndLogsOut) {
  CannedPanelWorld world;
  ASSERT_TRUE(world.SignIn());
  state::Container c;
  FakeActions actions(c);
  // The logout has to remove the subscription's profile, so one must exist first; the list of
  // deleted ids below is compared with it.
  core::test::Await(actions.PutProfile(NewSubscriptionProfile("https://sub.example.com/s")));
  panel::PanelAction panelAction(c);
  // The hook goes onto the API before anything can end the session, since it is the clearing of
  // the session that it is attached to.
  panelAction.HookSessionClear(*world.api);
  AccountModel account(world.Services(c, actions));
  QSignalSpy routes(&account, &AccountModel::navigateRequested);
  account.start();
  ASSERT_TRUE(SpinUntil([&] { return !account.loading(); }, 10s));
  ASSERT_TRUE(account.hasData()) << account.errorText().toStdString();
  EXPECT_EQ(account.email(), QStringLiteral("user@example.com"));
  account.setEmailVisible(false);
  EXPECT_EQ(account.email(), QStringLiteral("u****e.com"));
  EXPECT_EQ(account.avatar(), QStringLiteral("U"));
  EXPECT_EQ(account.planName(), QStringLiteral("Pro"));
  EXPECT_EQ(account.balance(), QStringLiteral("¥12.34"));
  EXPECT_EQ(account.devices(), QStringLiteral("1 / 3"));
  EXPECT_TRUE(c.Read(panel::subscriptionStatusProvider).isValid);

  // A later failed refresh keeps what is shown.
  world.http.FailUnder("/api/", 500);
  account.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !account.loading(); }, 20s));
  EXPECT_TRUE(account.hasData());
  EXPECT_EQ(account.errorText(), QString());
  world.http.FailUnder("", 0);

  core::test::Await(account.Logout());
  EXPECT_FALSE(world.api->token().has_value());
  EXPECT_EQ(actions.deleted, std::vector<int64_t>{kSubscriptionProfileId});
  EXPECT_EQ(world.prefs->GetBool("hasLoggedInBefore"), false);
  ASSERT_EQ(routes.count(), 1);
  EXPECT_EQ(routes[0][0].toString(), QStringLiteral("/login"));

  // The next page shows nothing of the signed-out user and asks nothing:
  // without a session (a local profile too) nobody is sent to the login.
  std::vector<std::string> navigations;
  // Replaces the API's way to a route, so that a call that would send the user to the login is
  // recorded and can be ruled out below.
  world.api->navigate = [&](const std::string& route) { navigations.push_back(route); };
  // The log is emptied so that the zero requests expected below count from the logout on and not
  // from the start of the test.
  world.http.ClearLog();
  account.stop();
  account.start();
  ASSERT_TRUE(SpinUntil([&] { return !account.loading(); }, 10s));
  account.refresh();
  Spin(100ms);  // work it queued, if any, has run
  EXPECT_FALSE(account.loading()) << "a refresh without a session starts nothing";
  EXPECT_FALSE(account.hasData());
  EXPECT_EQ(account.email(), QString());
  EXPECT_TRUE(navigations.empty());
  EXPECT_EQ(world.http.Log().size(), 0u);
  PlansModel plans(world.Services(c, actions));
  plans.start();
  ASSERT_TRUE(SpinUntil([&] { return !plans.loading(); }, 5s));
  // The plans page has nothing to show without a session either. It ends its loading with the
  // error text instead of staying in loading or sending the user to the login.
  EXPECT_EQ(plans.errorText(), T().gettingPlanInfoFailed());
  EXPECT_TRUE(navigations.empty());
}

TEST(MorePage, ColumnsAndTheLinkDocument) {
  struct Case {
    double width;
    int columns;
  };
  // The pair 381 and 380 marks the edge between 4 and 3 columns: the width must be above 380 for
  // the fourth.
  for (const Case& c : {Case{1300, 8}, Case{1000, 7}, Case{700, 5}, Case{381, 4}, Case{380, 3}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(MoreColumns(c.width), c.columns);
  }
  const Json ok = Json::parse(
      R"({"groups":[{"name":"g","list":[{"text":"a","icon":"","link":"https://a","needConnected":true},
                                        {"text":"b","icon":"","link":"https://b"}]}]})");
  // The second link leaves out needConnected, which then reads as false; it is the one field of a
  // link these documents may lack.
  auto config = panel::MoreLinkConfig::FromJson(ok);
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->groups[0].list.size(), 2u);
  EXPECT_TRUE(config->groups[0].list[0].needConnected);
  EXPECT_FALSE(config->groups[0].list[1].needConnected);
  // One bad part rejects the whole document rather than just its entry: a group without a name, a
  // link without an icon, groups that are no list, and a document that is no object.
  for (const char* bad : {R"({"groups":[{"list":[]}]})", R"({"groups":[{"name":"g","list":[{"text":"a","link":"x"}]}]})",
                          R"({"groups":{}})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(panel::MoreLinkConfig::FromJson(Json::parse(bad)).has_value());
  }
  // The scheme decides what may be handed to the system: a web address may, a path to a local file
  // may not.
  EXPECT_TRUE(CanOpenOutside(QUrl(QStringLiteral("https://example.com"))));
  EXPECT_FALSE(CanOpenOutside(QUrl(QStringLiteral("file:///etc/passwd"))));
}

// A document with one group and one link. The flag goes into needConnected, which decides whether
// the More page lists the link.
Json Links(bool shown) {
  return Json{{"groups", Json::array({Json{{"name", "Apps"},
                                           {"list", Json::array({Json{{"text", "Site"},
                                                                      {"icon", ""},
                                                                      {"link", "https://example.com"},
                                                                      {"needConnected", shown}}})}}})}};
}

// Members are built in this order and go in reverse: the actions refer to the container and so
// come after it. The models are locals of the tests and are gone before the services they use.
struct MoreFixture : ::testing::Test {
  // The document with its More source.
  void Source(const std::string& more) {
    // The panel's configuration document names where the links come from, so a new source means
    // serving a changed document and fetching it again; a model that is already running sees it at
    // its next load. A failed ASSERT in here leaves this function only, and the test goes on.
    Json doc = panel::testing::Document({CannedPanelWorld::kOrigin}, false);
    doc["More"] = more;
    world.http.Get("/config.json", doc.dump());
    ASSERT_TRUE(core::test::Await(world.config->FetchConfig(true)).ok());
  }
  static std::string MoreUrl() { return std::string(CannedPanelWorld::kOrigin) + "/more.json"; }
  CannedPanelWorld world;
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
};

// The source can be a web address, read directly, or a bare host name, whose TXT records hold the
// document. One model goes from the first to the second without being made anew.
TEST_F(MoreFixture, LinksFromAnAddressAndFromTxtRecords) {
  world.http.Get("/more.json", Links(true).dump());
  Source(MoreUrl());
  MoreModel more(world.Services(c, actions, &timers));
  std::vector<QUrl> opened;
  // Takes the place of the system's browser. Returning true reports the address as opened, so a
  // snack can only come from an address the model refused itself.
  more.openUrl = [&](const QUrl& u) {
    opened.push_back(u);
    return true;
  };
  QSignalSpy snack(&more, &MoreModel::snack);
  more.start();
  ASSERT_TRUE(SpinUntil([&] { return !more.loading(); }, 10s));
  EXPECT_EQ(more.view(), QStringLiteral("content"));
  ASSERT_EQ(more.groups().size(), 1);
  EXPECT_EQ(more.groups()[0].toMap()[QStringLiteral("count")].toInt(), 1);
  EXPECT_EQ(more.carousel().size(), 1);

  more.openLink(QStringLiteral("https://example.com"));
  // The refused address never reaches openUrl: one address opened, and one snack in its place.
  more.openLink(QStringLiteral("file:///etc/passwd"));
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(snack.count(), 1);
  EXPECT_EQ(snack[0][0].toString(), T().unableToOpenLink());

  // Links without needConnected take no room: only the carousel is left.
  world.http.Get("/more.json", Links(false).dump());
  // The first load does not count against the guard on refreshes, so this one goes through. It
  // starts the guard that the next refresh runs into.
  more.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !more.loading(); }, 10s));
  EXPECT_EQ(more.groups().size(), 0);
  EXPECT_EQ(more.view(), QStringLiteral("content"));
  more.refresh();  // within the second
  EXPECT_EQ(snack.count(), 2);
  EXPECT_EQ(snack[1][0].toString(), T().refreshTooFrequent());
  // The guard runs on the fake timers, so it holds until this line however long the loads above
  // took in real time.
  timers.Advance(kMoreRefreshGuard);
  // The TXT records carry the JSON document as base64 text; the model must decode it before it can
  // read the links.
  const std::string encoded = QByteArray::fromStdString(Links(true).dump()).toBase64().toStdString();
  world.Txt("links.example.org", encoded);
  Source("links.example.org");
  more.refresh();
  // Still 2 right after the call: this refresh was not turned away as too frequent.
  EXPECT_EQ(snack.count(), 2);
  ASSERT_TRUE(SpinUntil([&] { return !more.loading(); }, 10s));
  EXPECT_EQ(more.groups().size(), 1);
  // The lookup goes out over HTTP, by either of two resolver paths, so the sum is checked and not
  // one of them.
  EXPECT_GE(world.http.Count("/resolve") + world.http.Count("/dns-query"), 1) << "the links came by TXT records";
}

TEST_F(MoreFixture, AFailedDocumentShowsTheErrorOverTheCarouselAndNoSourceIsNoError) {
  Source(MoreUrl());  // answers 404
  MoreModel more(world.Services(c, actions, &timers));
  more.start();
  ASSERT_TRUE(SpinUntil([&] { return !more.loading(); }, 10s));
  EXPECT_EQ(more.view(), QStringLiteral("error"));
  EXPECT_EQ(more.errorText(), T().cannotGetConfigError());

  Source("");
  // The same model goes on after its error, so this load also has to clear what the failed one
  // left: the view must go from "error" back to "content".
  more.pullRefresh();
  ASSERT_TRUE(SpinUntil([&] { return !more.loading(); }, 10s));
  EXPECT_EQ(more.view(), QStringLiteral("content"));
  EXPECT_TRUE(more.noLinksHint());
}

// A notice is shown if its show flag is on, as 1 or as true, and a tag names this client by either
// of its two names. The rest come newest first, so created_at 20 stands before 10, while the
// hidden one at 30 and the foreign one at 40 are left out.
TEST(EntryPopups, NoticeFilterKeysAndReadMark) {
  const std::vector<Json> notices = {
      Json{{"title", "old"}, {"show", 1}, {"tags", {"Pellick"}}, {"created_at", 10}},
      Json{{"title", "hidden"}, {"show", false}, {"tags", {"OpenVorta"}}, {"created_at", 30}},
      Json{{"title", "other client"}, {"show", true}, {"tags", {"Else"}}, {"created_at", 40}},
      Json{{"title", "new"}, {"show", true}, {"tags", {"OpenVorta"}}, {"created_at", 20}},
  };
  const auto shown = panel::ClientNotices(notices);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["title"], "new");
  EXPECT_EQ(shown[1]["title"], "old");
  // The day of the last showing is kept per account, with the spaces around the address cut off,
  // so that two accounts on one device do not hide each other's pop-ups.
  EXPECT_EQ(panel::NoticePopupLastReadPrefsKey(" a@b.c "), "notice_popup_last_read_date_a@b.c");
  EXPECT_EQ(panel::NoticePopupLastReadPrefsKey(""), "notice_popup_last_read_date");
  EXPECT_EQ(panel::CheckinPrefsKey("a@b.c"), "checkin_last_shown_date_a@b.c");
}

// The notice comes as soon as the data is there, while the check-in is decided at the same time
// but shown after a pause on the timers. Two program-wide flags keep both to once per session, and
// dates in the preferences keep them to once per day.
TEST(EntryPopups, NoticeOnceAndCheckinAfterItsPause) {
  CannedPanelWorld world;
  Json doc = panel::testing::Document({CannedPanelWorld::kOrigin}, false);
  doc["checkIn"] = 1;
  world.http.Get("/config.json", doc.dump());
  world.Api("GET", "/user/notice/fetch", Json::array({Json{{"title", "Hello"}, {"content", "**hi**"}, {"show", 1},
                                                           {"tags", {"OpenVorta"}}, {"created_at", 5}}}));
  world.http.Get("/api/v1/user/checkin", Json{{"message", "Got 1 GB"}}.dump());
  ASSERT_TRUE(world.SignIn());
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  ViewServices s = world.Services(c, actions, &timers);
  panel::SubscribeInfo sub = panel::SubscribeInfo::Empty();
  sub.expiredAt = QDateTime::currentSecsSinceEpoch() + 86400;
  sub.plan.id = 3;
  // The records are put in by hand: the pop-ups need to know the account, and the check-in needs a
  // subscription that has not expired.
  c.NotifierOf(panel::subscribeInfoStateProvider).UpdateSubscribeInfo(sub);
  c.NotifierOf(panel::userInfoStateProvider).UpdateUserInfo(panel::UserInfo{"user@example.com", 0, 0});
  // Both flags belong to the program and not to the model, so an earlier test may have left them
  // set; then neither pop-up would come.
  CheckinPromptHandled() = false;
  NoticePopupHandled() = false;

  PopupsModel popups(s);
  QSignalSpy notice(&popups, &PopupsModel::showNotice);
  QSignalSpy checkin(&popups, &PopupsModel::showCheckin);
  QSignalSpy done(&popups, &PopupsModel::checkinDone);
  popups.start();
  // The handled flag turns true when the check-in is decided, before its prompt is shown. That is
  // why the count is still 0 below and becomes 1 only once the timers have moved by the delay.
  ASSERT_TRUE(SpinUntil([&] { return notice.count() == 1 && CheckinPromptHandled(); }, 10s));
  EXPECT_EQ(notice[0][0].toString(), QStringLiteral("Hello"));
  EXPECT_EQ(checkin.count(), 0);
  timers.Advance(kCheckinDelay);
  EXPECT_EQ(checkin.count(), 1);

  // It is closing the notice that writes the read mark, under the address of the signed-in
  // account; another account's mark stays unset.
  popups.noticeClosed();
  EXPECT_TRUE(panel::HasReadNoticePopupToday(*world.prefs, "user@example.com"));
  EXPECT_FALSE(panel::HasReadNoticePopupToday(*world.prefs, "other@example.com"));
  popups.checkIn();
  ASSERT_TRUE(SpinUntil([&] { return done.count() == 1; }, 10s));
  EXPECT_EQ(world.http.Count("/api/v1/user/checkin"), 1);
  EXPECT_EQ(done[0][0].toString(), QStringLiteral("Got 1 GB"));
  EXPECT_TRUE(done[0][1].toBool());
  // A check-in that worked stores today's date under the account's key, and this is what holds the
  // prompt back in the new session below.
  EXPECT_EQ(world.prefs->GetString("checkin_last_shown_date_user@example.com"), panel::TodayText());

  // Once per session however often the dashboard comes back; a new session
  // that already checked in and read the notice today sees neither.
  popups.start();
  Spin(300ms);
  timers.Advance(kCheckinDelay);
  EXPECT_EQ(notice.count(), 1);
  EXPECT_EQ(checkin.count(), 1);
  // A new session on the same preferences. With both flags set back by hand, only the stored dates
  // are left to keep the pop-ups away.
  world.api->ClearLocalPanelSession();
  ASSERT_TRUE(world.SignIn());
  CheckinPromptHandled() = false;
  NoticePopupHandled() = false;
  // Given again so that the new session has all it needs to show both; otherwise missing records
  // could be what keeps them away.
  c.NotifierOf(panel::subscribeInfoStateProvider).UpdateSubscribeInfo(sub);
  c.NotifierOf(panel::userInfoStateProvider).UpdateUserInfo(panel::UserInfo{"user@example.com", 0, 0});
  popups.start();
  ASSERT_TRUE(SpinUntil([&] { return NoticePopupHandled() && CheckinPromptHandled(); }, 10s));
  timers.Advance(kCheckinDelay);
  EXPECT_EQ(notice.count(), 1);
  EXPECT_EQ(checkin.count(), 1);
}

TEST(EntryPopups, WithoutASessionNothingIsAskedOrDecided) {
  CannedPanelWorld world;
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  CheckinPromptHandled() = false;
  NoticePopupHandled() = false;
  PopupsModel popups(world.Services(c, actions, &timers));
  popups.start();
  // There is no event to wait for when nothing should happen, so the test gives queued work a
  // fixed time to run. Both flags must stay false: a decision made now would use up the session's
  // one chance before anyone signed in.
  Spin(200ms);
  EXPECT_FALSE(CheckinPromptHandled());
  EXPECT_FALSE(NoticePopupHandled());
  EXPECT_EQ(world.http.Log().size(), 0u);  // not even the configuration
}

TEST(EntryPopups, AnExpiredSubscriptionNeverChecksIn) {
  CannedPanelWorld world;
  Json doc = panel::testing::Document({CannedPanelWorld::kOrigin}, false);
  doc["checkIn"] = 1;
  world.http.Get("/config.json", doc.dump());
  ASSERT_TRUE(world.SignIn());
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  panel::SubscribeInfo sub = panel::SubscribeInfo::Empty();
  sub.expiredAt = QDateTime::currentSecsSinceEpoch() - 60;
  c.NotifierOf(panel::subscribeInfoStateProvider).UpdateSubscribeInfo(sub);
  CheckinPromptHandled() = false;
  NoticePopupHandled() = false;
  PopupsModel popups(world.Services(c, actions, &timers));
  QSignalSpy checkin(&popups, &PopupsModel::showCheckin);
  popups.start();
  // Waits until both decisions are made. Without this the zeros below would also hold if the model
  // had simply not got that far yet.
  ASSERT_TRUE(SpinUntil([&] { return CheckinPromptHandled() && NoticePopupHandled(); }, 10s));
  timers.Advance(kCheckinDelay);
  EXPECT_EQ(checkin.count(), 0);
  EXPECT_EQ(timers.Pending(), 0u);
  EXPECT_EQ(world.http.Count("/api/v1/user/checkin"), 0);
}

// The link's scheme picks the service, and a link with no known scheme is taken as a Crisp id.
// Whole targets are compared, so the fields a helper does not set must be left at their defaults
// as well.
TEST(ChatEntry, TheLinkNamesTheService) {
  auto crisp = [](std::string id) {
    ChatTarget t;
    t.service = ChatService::kCrisp;
    t.crispId = std::move(id);
    return t;
  };
  auto chatwoot = [](std::string base, std::string token) {
    ChatTarget t;
    t.service = ChatService::kChatwoot;
    t.baseUrl = std::move(base);
    t.websiteToken = std::move(token);
    return t;
  };
  auto failed = [](std::string key) {
    ChatTarget t;
    t.errorKey = std::move(key);
    return t;
  };
  ChatTarget sales;
  sales.service = ChatService::kSalesmartly;
  sales.pageUrl = "/x";
  struct Case {
    const char* link;
    ChatTarget want;
  };
  const Case cases[] = {
      {"", failed("noFoundSubscription")},
      {"CHATWOOT://Chat.Example.com/AbC/d", chatwoot("https://Chat.Example.com", "AbC/d")},
      {"chatwoot://host", failed("chatwootConfigFormatError")},
      {"chatwoot://host/", chatwoot("https://host", "")},
      {"chatwoot://http://host:3000/tok", chatwoot("http://host:3000", "tok")},
      {"salesmartly://", failed("salesmartlyConfigFormatError")},
      {"salesmartly:///x", sales},
      {"https://example.com/chat", crisp("https://example.com/chat")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(ResolveCustomerServiceLink(c.link), c.want);
  }
}

TEST(SecurityCheck, ThePageKeepsTheSiteKeyInsideItsAttribute) {
  // The key has spaces around it, a quote and markup inside. The spaces must go, and the rest must
  // be escaped so that the quote does not end the attribute and the tags stay text.
  const std::string html = PpanelTurnstileHtml(R"( k"><script>x</script> )", "https://script.example/api.js");
  EXPECT_NE(html.find(R"(data-sitekey="k&quot;&gt;&lt;script&gt;x&lt;/script&gt;" data-callback="onTsOk")"),
            std::string::npos);
  EXPECT_EQ(html.find("<script>x"), std::string::npos);
  EXPECT_NE(html.find(R"(<script src="https://script.example/api.js" async defer>)"), std::string::npos);

  SecurityCheck check;
  QSignalSpy tokens(&check, &SecurityCheck::token);
  check.setOpen(true);
  // A missing, null or empty token and a handler of another name are passed over without closing
  // the check: the good token below is still taken.
  check.callHandler(QStringLiteral("cfToken"), {});
  check.callHandler(QStringLiteral("cfToken"), {QVariant()});
  check.callHandler(QStringLiteral("cfToken"), {QString()});
  check.callHandler(QStringLiteral("other"), {QStringLiteral("t")});
  EXPECT_EQ(tokens.count(), 0);
  check.callHandler(QStringLiteral("cfToken"), {QStringLiteral("t1")});
  // The first token closes the check, so a second one has no open check to go to and emits
  // nothing.
  check.callHandler(QStringLiteral("cfToken"), {QStringLiteral("t2")});  // the check is gone
  ASSERT_EQ(tokens.count(), 1);
  EXPECT_EQ(tokens[0][0].toString(), QStringLiteral("t1"));
  EXPECT_FALSE(check.open());
}

// When the panel asks for the check, login() stops before its request and waits. Cancelling ends
// that attempt with an error, and a token lets the next attempt send its request with the token in
// the body.
TEST(SecurityCheck, TheLoginWaitsForTheTokenAndCancelRefusesIt) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  // The document and the panel's setting must be in place before the model starts, since it reads
  // at its start whether a check is needed and with which site key.
  world.fake.SetDocument(panel::testing::Document({world.fake.Origin()}, true).dump());
  world.fake.Set("login_verify=1");
  state::Container c;
  FakeActions actions(c);
  LoginModel login(world.Services(c, actions));
  auto* check = qobject_cast<SecurityCheck*>(login.securityCheck());
  ASSERT_NE(check, nullptr);
  QSignalSpy home(&login, &LoginModel::navigateHome);
  login.start();
  ASSERT_TRUE(SpinUntil([&] { return login.configReady(); }, 10s));
  login.setEmail(QStringLiteral("user@example.com"));
  login.setPassword(QStringLiteral("secret123"));
  // Requests made while the page started are dropped, so what sentLogin finds belongs to the two
  // attempts below.
  world.fake.ClearLog();

  login.login();
  ASSERT_TRUE(SpinUntil([&] { return check->open(); }, 10s));
  EXPECT_EQ(check->siteKey(), QStringLiteral("k"));
  login.cancelSecurityCheck();
  ASSERT_TRUE(SpinUntil([&] { return !login.loginRunning(); }, 5s));
  EXPECT_EQ(login.errorText(), T().securityVerificationRequired());
  // Looks for a login request whose body holds the given text, so one helper answers both whether
  // a login was sent and whether it carried the token.
  auto sentLogin = [&](const std::string& needle) {
    for (const auto& r : world.fake.Log())
      if (r["path"] == "/v1/auth/login" && r["body"].get<std::string>().find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_FALSE(sentLogin(""));

  // The cancelled attempt leaves nothing behind that blocks a new one: the check opens again and
  // this time gets its token.
  login.login();
  ASSERT_TRUE(SpinUntil([&] { return check->open(); }, 10s));
  check->callHandler(QStringLiteral("cfToken"), {QStringLiteral("tok-1")});
  ASSERT_TRUE(SpinUntil([&] { return home.count() == 1; }, 10s));
  EXPECT_TRUE(sentLogin("tok-1"));
}

// Runs the real page in the web engine: the script calls back with a token, the page hands it to
// the host, and the dialog closes. The check is declared before the QML engine and so outlives the
// dialog that points to it.
TEST(SecurityCheck, ThePageInTheWebViewHandsItsTokenToTheHost) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  // The engine's sandbox cannot run as root, and there is no GPU here.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // The web engine reads both variables when it starts, so they must be set before the first web
  // view is made.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
  SecurityCheck check;
  // The page loads the fake panel's script in place of the public one, so the test needs no
  // network. That script answers with the key it was given, and the token expected below shows
  // that " site-1 " reached it without its spaces.
  check.scriptUrl = QString::fromStdString(world.fake.Origin() + "/turnstile/v0/api.js");
  check.setSiteKey(QStringLiteral(" site-1 "));
  check.setOpen(true);
  QSignalSpy tokens(&check, &SecurityCheck::token);
  QQmlApplicationEngine engine;
  engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
                                    "ThemedWindow { visible: true; width: 500; height: 400\n"
                                    "  TurnstileDialog { objectName: \"dialog\" } }\n"));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  QObject* dialog = window->findChild<QObject*>(QStringLiteral("dialog"));
  ASSERT_NE(dialog, nullptr);
  dialog->setProperty("check", QVariant::fromValue<QObject*>(&check));
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "open"));
  ASSERT_TRUE(SpinUntil([&] { return tokens.count() > 0; }, 30s))
      << "no token: is the QtWebEngine QML module (qml6-module-qtwebengine) installed?";
  EXPECT_EQ(tokens[0][0].toString(), QStringLiteral("fake-token-site-1"));
  ASSERT_TRUE(SpinUntil([&] { return !dialog->property("visible").toBool(); }, 2s));
  EXPECT_FALSE(check.open());
}

// Regroup listens to the sort counter and to the proxies' style, and debounces what it hears:
// changes that follow each other closely give one update, once the delay has passed since the last
// of them.
TEST(Regroup, TheSortCounterAndTheSortTypeAskForTheGroupsOnceABurst) {
  state::Container c;
  FakeTimers timers;
  int updates = 0;
  Regroup regroup(c, [&] { ++updates; }, timers);
  auto& sortNum = c.NotifierOf(providers::sortNumProvider);
  // Add returns the value before the addition, hence 0 and then 1. Both calls fall into one delay
  // and must bring a single update, not two.
  EXPECT_EQ(sortNum.Add(), 0);
  EXPECT_EQ(sortNum.Add(), 1);
  // One millisecond short of the delay nothing may have run yet; the next millisecond brings the
  // update. This fixes the length of the pause and not just that there is one.
  timers.Advance(Debouncer::kDefault - 1ms);
  EXPECT_EQ(updates, 0);
  timers.Advance(1ms);
  EXPECT_EQ(updates, 1);

  auto style = c.Read(providers::proxiesStyleSettingProvider);
  // Picks whichever type is not the current one, so that the setting really changes whatever its
  // default is; setting the same value would prove nothing. The sort type below is switched in the
  // same way.
  style.cardType = style.cardType == ProxyCardType::kShrink ? ProxyCardType::kExpand : ProxyCardType::kShrink;
  c.NotifierOf(providers::proxiesStyleSettingProvider).Set(style);  // not the sort type
  timers.Advance(Debouncer::kDefault);
  EXPECT_EQ(updates, 1);
  style.sortType = style.sortType == ProxiesSortType::kDelay ? ProxiesSortType::kName : ProxiesSortType::kDelay;
  c.NotifierOf(providers::proxiesStyleSettingProvider).Set(style);
  timers.Advance(Debouncer::kDefault);
  EXPECT_EQ(updates, 2);
}

TEST(HomeShell, TheMorePageComesWithADocumentThatHasItsLinks) {
  CannedPanelWorld world;
  state::Container c;
  FakeActions actions(c);
  HomeModel home(world.Services(c, actions));
  QSignalSpy pages(&home, &HomeModel::pagesChanged);
  EXPECT_EQ(home.pages(), QStringLiteral("dashboard,plans,profile").split(QLatin1Char(',')));
  Json doc = panel::testing::Document({CannedPanelWorld::kOrigin}, false);
  // Turning the store off takes the plans page out of the list, while the More page comes in at
  // its place, so both effects of the document show in one comparison.
  doc["Store"] = 0;  // the carousel alone brings the More page
  world.http.Get("/config.json", doc.dump());
  ASSERT_TRUE(core::test::Await(world.config->FetchConfig(true)).ok());
  EXPECT_GE(pages.count(), 1);
  EXPECT_EQ(home.pages(), QStringLiteral("dashboard,more,profile").split(QLatin1Char(',')));
}

TEST_F(PageScreen, TheFilterBarAndThePlanPagesFollowEachOther) {
  ASSERT_NO_FATAL_FAILURE(Load("PlansPage"));
  ASSERT_TRUE(SpinUntil([&] { return !root->Plans().loading(); }, 10s));
  // Every category page has its cards: 2 under All, 1 each under the others.
  EXPECT_TRUE(SpinUntil([&] { return CountNamed(window->contentItem(), QStringLiteral("buyButton")) >= 4; }, 5s));
  EXPECT_EQ(CountNamed(window->contentItem(), QStringLiteral("buyButton")), 4);
  QObject* pager = FindNamed(window->contentItem(), QStringLiteral("planPager"));
  ASSERT_NE(pager, nullptr);
  // Checks both directions, model to pager and then pager to model. They use different indexes, 2
  // and then 1, so that the second cannot pass on what the first left behind.
  root->Plans().switchFilter(2);
  ASSERT_TRUE(SpinUntil([&] { return pager->property("currentIndex").toInt() == 2; }, 2s));
  pager->setProperty("currentIndex", 1);  // a swipe
  ASSERT_TRUE(SpinUntil([&] { return root->Plans().filter() == 1; }, 2s));
}

TEST_F(PageScreen, TheLogoutCardAsksAndYesSignsOut) {
  ASSERT_NO_FATAL_FAILURE(Load("AccountPage"));
  QSignalSpy routes(root, &ViewsRoot::navigateRequested);
  ASSERT_TRUE(SpinUntil([&] { return root->Account().hasData(); }, 10s));
  QQuickItem* card = nullptr;
  ASSERT_TRUE(SpinUntil(
      [&] {
        // The card is looked up anew on each try, since it may not exist or have its size yet when
        // the data arrives. A card without height has no centre to click.
        card = qobject_cast<QQuickItem*>(FindNamed(window->contentItem(), QStringLiteral("logoutCard")));
        return card && card->isVisible() && card->height() > 0;
      },
      5s));
  // The click goes to a point in the window, so the card must first be scrolled to where that
  // point lies inside it.
  ScrollIntoView(card);
  const QPointF centre = card->mapToScene(QPointF(card->width() / 2, card->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  QObject* dialog = FindNamed(window->contentItem(), QStringLiteral("logoutDialog"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return dialog->property("opened").toBool(); }, 2s));
  // The token is still there while the dialog is open: the click on the card asks, and does not
  // sign out by itself.
  EXPECT_TRUE(world.api->token().has_value());  // nothing happens before Yes
  // A popup's content is shown in the window's overlay and not beneath the item that declares it,
  // so the search for the button starts from the topmost item.
  QQuickItem* overlay = window->contentItem();
  while (overlay->parentItem()) overlay = overlay->parentItem();
  QObject* yes = FindNamed(overlay, QStringLiteral("confirmLogout"));
  ASSERT_NE(yes, nullptr);
  // Emits the button's signal directly, so this step does not depend on where the dialog lies or
  // whether its opening has finished moving.
  ASSERT_TRUE(QMetaObject::invokeMethod(yes, "clicked"));
  ASSERT_TRUE(SpinUntil([&] { return routes.count() == 1; }, 5s));
  EXPECT_EQ(routes[0][0].toString(), QStringLiteral("/login"));
  EXPECT_FALSE(world.api->token().has_value());
}

}  // namespace
}  // namespace talvane::views
