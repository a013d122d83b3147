// The orders list: its texts as tables, and its model against the fake panel
// in both dialects (the unpaid count, cancelling, paying again, failures).
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtTest/QSignalSpy>

#include "client/fragments/orders_model.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/tests/support_world.hpp"
#include "client/panel/order_list.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/tickets.hpp"
#include "client/views/account_model.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// The plan is read through the panel's own parser from a name alone, so a title test sees the name
// as a real answer would give it. The remaining fields keep their defaults.
panel::Order MakeOrder(std::string period, int64_t type, std::string plan) {
  panel::Order o;
  o.period = std::move(period);
  o.type = type;
  o.plan = *panel::SafeParsePlan(Json{{"name", std::move(plan)}});
  return o;
}

TEST(OrderRules, PeriodsTitlesStatusesAndRepaying) {
  struct Period {
    const char* key;
    QString text;
  };
  // Keys match in exact case, so "Month_price" is unknown. A "ppanel_q_" key needs a number after
  // the prefix: 12 reads "12" and the word for month, while "x" or nothing gives the unknown
  // period.
  const Period periods[] = {{"deposit", T().balanceRecharge()},   {"ppanel_recharge", T().ppanelOrderTypeRecharge()},
                            {"month_price", T().monthPrice()},    {"three_year_price", T().threeYearPrice()},
                            {"reset_price", T().resetPrice()},    {"ppanel_q_12", QStringLiteral("12") + T().month()},
                            {"ppanel_q_x", T().unknownPeriod()},  {"ppanel_q_", T().unknownPeriod()},
                            {"Month_price", T().unknownPeriod()}, {"", T().unknownPeriod()}};
  for (const auto& p : periods) EXPECT_EQ(OrderPeriodText(p.key), p.text) << p.key;

  struct Title {
    panel::Order order;
    bool ppanel;
    QString text;
  };
  // In the first dialect type 9 or the period "deposit" makes a recharge even when a plan is
  // named; otherwise the trimmed plan name counts, unless it is empty or spells "deposit" in any
  // case. In the second dialect a plan name wins over the type ("Top" with type 4), and without
  // one the type gives the text: 1 is a new order, 3 a reset, and 7 has none and falls back to the
  // unknown plan.
  const Title titles[] = {{MakeOrder("month_price", 9, "Pro"), false, T().balanceRecharge()},
                          {MakeOrder("deposit", 1, "Pro"), false, T().balanceRecharge()},
                          {MakeOrder("month_price", 1, " Pro "), false, QStringLiteral("Pro")},
                          {MakeOrder("month_price", 1, "DePoSit"), false, T().unknownPlanName()},
                          {MakeOrder("month_price", 1, ""), false, T().unknownPlanName()},
                          {MakeOrder("reset_price", 3, ""), true, T().resetPrice()},
                          {MakeOrder("ppanel_new", 1, " "), true, T().ppanelOrderTypeNew()},
                          {MakeOrder("ppanel_q_1", 7, ""), true, T().unknownPlanName()},
                          {MakeOrder("ppanel_q_1", 4, "Top"), true, QStringLiteral("Top")}};
  for (const auto& t : titles) EXPECT_EQ(OrderTitle(t.order, t.ppanel), t.text) << t.order.PlanName();

  EXPECT_EQ(OrderStatusPresentation(0).text, T().waitingPayment());
  EXPECT_EQ(OrderStatusPresentation(3).accent, QStringLiteral("primary"));
  EXPECT_EQ(OrderStatusPresentation(2).tint, QStringLiteral("surfaceContainerHighest"));
  // A status outside the known ones still gets a text and the error colour, so a new panel value
  // shows as a card and not as a blank.
  EXPECT_EQ(OrderStatusPresentation(9).text, T().unknownStatus());
  EXPECT_EQ(OrderStatusPresentation(9).accent, QStringLiteral("error"));

  panel::Order o = MakeOrder("month_price", 1, "Pro");
  o.tradeNo = "T9";
  o.planId = 3;
  o.totalAmount = 800;
  o.discountAmount = 200;
  PaymentParams p = RepayParams(o);
  EXPECT_EQ(p.tradeNo, "T9");
  EXPECT_EQ(p.planId, 3);
  // The total is already reduced, so the original price is put together again: 800 + 200 = 1000.
  // Without a discount it equals the total, as checked below.
  EXPECT_EQ(p.originalAmount, 1000);
  EXPECT_EQ(p.totalAmount, 800);
  // Quantity and coupon stay unset, since the order already exists and its figures are settled.
  EXPECT_FALSE(p.quantity);
  EXPECT_FALSE(p.couponCode);
  o.discountAmount.reset();
  EXPECT_EQ(RepayParams(o).originalAmount, 800);

  // Wrong kinds do not read; a missing plan names the unknown plan.
  EXPECT_THROW(panel::Order::FromJson(Json{{"total_amount", "8"}}), ReadError);
  EXPECT_THROW(panel::Order::FromJson(Json{{"plan", 3}}), ReadError);
  const auto bare = panel::Order::FromJson(Json{{"trade_no", "X"}, {"total_amount", 12.7}});
  // A fractional amount is cut, not rounded: 12.7 becomes 12.
  EXPECT_EQ(bare.totalAmount, 12);
  EXPECT_EQ(bare.PlanName(), T().unknownPlanName().toStdString());
}

// One order as the panel sends it, with amounts in cents. An absent discount leaves its key out
// instead of sending null, and a paid time, 100 seconds after creation, exists for status 3 alone.
Json SeedOrder(const char* no, int status, int64_t total, std::optional<int64_t> discount = {}) {
  Json o{{"id", 1},
         {"user_id", 1},
         {"plan_id", 3},
         {"type", 1},
         {"period", "month_price"},
         {"trade_no", no},
         {"total_amount", total},
         {"status", status},
         {"created_at", 1700000000},
         {"updated_at", 1700000000}};
  if (discount) o["discount_amount"] = *discount;
  if (status == 3) o["paid_at"] = 1700000100;
  return o;
}

TEST(OrderPages, TheListCountsCancelsAndPaysInBothDialects) {
  for (bool ppanel : {false, true}) {
    SCOPED_TRACE(ppanel ? "PPanel" : "V2Board");
    SupportWorld w(ppanel);
    ASSERT_TRUE(w.ok) << w.world.fake.error();
    panel::CurrentCurrencySymbol() = "¥";
    // One completed order and two unpaid ones. A3 is seeded last and is expected as the first
    // card, A1 as the last.
    w.world.fake.SetJson(
        "orders", Json::array({SeedOrder("A1", 3, 1500), SeedOrder("A2", 0, 800, 200), SeedOrder("A3", 0, 990)}));
    // Declared after the world, so the model is destroyed before the services and the container it
    // reads from.
    OrdersModel orders(w.s);
    std::optional<PaymentParams> paying;
    orders.openPayment = [&](const PaymentParams& p) { paying = p; };
    QSignalSpy snacks(&orders, &OrdersModel::snack);
    orders.open();
    ASSERT_TRUE(SpinUntil([&] { return !orders.loading(); }, 10s));
    EXPECT_EQ(orders.errorText(), QString());
    ASSERT_EQ(orders.Orders().size(), 3u);
    // Loading the list also writes the unpaid count into the shared state behind the account
    // page's badge; A2 and A3 make 2.
    EXPECT_EQ(w.c.Read(panel::ticketUnreadStateProvider).pendingOrders, 2);
    const QVariantList cards = orders.orders();
    const QVariantMap newest = cards[0].toMap();
    EXPECT_EQ(newest[QStringLiteral("tradeNo")].toString(), QStringLiteral("A3"));
    EXPECT_TRUE(newest[QStringLiteral("unpaid")].toBool());
    EXPECT_EQ(newest[QStringLiteral("amount")].toString(), QStringLiteral("¥9.90"));
    const QVariantMap done = cards[2].toMap();
    EXPECT_FALSE(done[QStringLiteral("unpaid")].toBool());
    EXPECT_EQ(done[QStringLiteral("statusText")].toString(), T().completed());
    EXPECT_EQ(done[QStringLiteral("paid")].toString(),
              QDateTime::fromSecsSinceEpoch(1700000100).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_EQ(done[QStringLiteral("created")].toString(),
              QDateTime::fromSecsSinceEpoch(1700000000).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // The seed has no plan name. The first dialect shows "Pro" all the same, while the second
    // falls back to the text for type 1.
    EXPECT_EQ(done[QStringLiteral("title")].toString(), ppanel ? T().ppanelOrderTypeNew() : QStringLiteral("Pro"));
    if (ppanel) {
      EXPECT_EQ(w.Requests("/v1/public/order/list").back()["query"], "page=1&size=10");
    }

    // Paying again opens the payment page with the order's figures.
    orders.pay(QStringLiteral("A2"));
    // pay() calls the handler before it returns, so no wait is needed; the assertion guards the
    // dereferences below.
    ASSERT_TRUE(paying);
    EXPECT_EQ(paying->tradeNo, "A2");
    EXPECT_EQ(paying->originalAmount, 1000);
    EXPECT_EQ(paying->totalAmount, 800);

    // Cancelling: a second press while the first runs does nothing.
    orders.cancelOrder(QStringLiteral("A2"));
    orders.cancelOrder(QStringLiteral("A2"));
    ASSERT_TRUE(SpinUntil([&] { return !snacks.isEmpty(); }, 10s));
    EXPECT_EQ(snacks.last()[0].toString(), T().orderCancelSuccess());
    // The success snack comes before the list has been loaded again, so this waits until the load
    // is over and the shared count has dropped from 2 to 1.
    ASSERT_TRUE(SpinUntil(
        [&] { return !orders.loading() && w.c.Read(panel::ticketUnreadStateProvider).pendingOrders == 1; }, 10s));
    const size_t cancels = w.Requests(ppanel ? "/v1/public/order/close" : "/api/v1/user/order/cancel").size();
    // The request count proves that the second press was dropped in the model and not merely
    // refused by the panel.
    EXPECT_EQ(cancels, 1u);
    // The panel refuses an order that is no longer unpaid.
    orders.cancelOrder(QStringLiteral("A2"));
    // The count is awaited instead of the text, because the success snack is still in the list and
    // would satisfy a looser check at once.
    ASSERT_TRUE(SpinUntil([&] { return snacks.count() == 2; }, 10s));
    EXPECT_TRUE(snacks.last()[0].toString().startsWith(T().orderCancelFailed() + QStringLiteral(": ")));

    // The sheet's refresh keeps the list and waits a moment.
    orders.handleRefresh();
    // Both flags are read before the event loop turns: a silent refresh raises refreshing() at the
    // call and leaves loading() alone, so the cards are not replaced by a loading view.
    EXPECT_TRUE(orders.refreshing());
    EXPECT_FALSE(orders.loading());
    // A pending timer marks that the fetch is over and the pause has begun. Advancing the fake
    // clock earlier would move it before the timer exists, and the refresh would never end.
    ASSERT_TRUE(SpinUntil([&] { return w.timers.Pending() > 0; }, 10s));
    w.timers.Advance(Millis(300));
    ASSERT_TRUE(SpinUntil([&] { return !orders.refreshing(); }, 10s));
    EXPECT_EQ(orders.Orders().size(), 3u);

    // A failed silent refresh keeps the list; a failed load shows why.
    w.world.fake.Set("fail=500");
    orders.handleRefresh();
    ASSERT_TRUE(SpinUntil([&] { return w.timers.Pending() > 0; }, 10s));
    w.timers.Advance(Millis(300));
    ASSERT_TRUE(SpinUntil([&] { return !orders.refreshing(); }, 10s));
    EXPECT_EQ(orders.Orders().size(), 3u);
    // The failed silent refresh leaves no error text, because the list still on screen remains
    // usable; reload() below reports the same failure with the panel's text after the prefix.
    EXPECT_EQ(orders.errorText(), QString());
    orders.reload();
    ASSERT_TRUE(SpinUntil([&] { return !orders.loading(); }, 10s));
    EXPECT_EQ(orders.errorText(), T().failedGetOrderInfo() + QStringLiteral("panel failure 500"));
    w.world.fake.Set("fail=0");
  }
}

TEST(OrderPages, TheAccountEntriesOpenThePagesAndShowTheBadges) {
  SupportWorld w(false);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  AccountModel account(w.s);
  std::vector<std::string> opened;
  account.openOrders = [&] { opened.push_back("orders"); };
  account.openTickets = [&] { opened.push_back("tickets"); };
  account.openKnowledge = [&] { opened.push_back("knowledge"); };
  // The document changes after the world has signed in, so the forced CheckAvailability below has
  // to fetch it before the model can see the ticket switch.
  w.world.fake.SetDocument([&] {
    Json d = panel::testing::Document({w.world.fake.Origin()}, false);
    d["OnlineTicket"] = 1;
    return d.dump();
  }());
  ASSERT_TRUE(core::test::Await(w.world.config->CheckAvailability(true)));
  w.c.NotifierOf(panel::ticketUnreadStateProvider).UpdateFromStat({150, 0, 0});
  // Clears the ticket side and must leave the order count as it was: the badge still reads "99+"
  // for the 150 set above, while the tickets show none.
  w.c.NotifierOf(panel::ticketUnreadStateProvider).Update({});
  QVariantMap orders, tickets;
  // The rows are found by key and not by position, so a new or moved entry does not break the
  // test.
  for (const auto& r : account.supportRows()) {
    const QVariantMap m = r.toMap();
    if (m[QStringLiteral("key")] == QStringLiteral("orders")) orders = m;
    if (m[QStringLiteral("key")] == QStringLiteral("myTickets")) tickets = m;
  }
  EXPECT_EQ(orders[QStringLiteral("badge")].toString(), QStringLiteral("99+"));
  EXPECT_TRUE(orders[QStringLiteral("enabled")].toBool());
  EXPECT_EQ(tickets[QStringLiteral("badge")].toString(), QString());
  for (const char* key : {"orders", "myTickets", "knowledgeCenter"}) account.openSupport(QString::fromLatin1(key));
  // The exact list shows that each key ran its own handler once, in the order of the calls.
  EXPECT_EQ(opened, (std::vector<std::string>{"orders", "tickets", "knowledge"}));
}

}  // namespace
}  // namespace talvane::views
