/*
 * Turns order JSON into records and back, and checks what each reader takes, converts or refuses.
 * Order and the OrderResponse list are strict: a wrong type throws ReadError. OrderDetail is
 * lenient: a bad value becomes a default or null, and a refused body gives an empty optional
 * instead of an exception. Most checks run FromJson and then look at ToJson, so both directions
 * are covered, and written records are read again to show that nothing more changes.
 */
#include <gtest/gtest.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/order_records.hpp"
#include "client/panel/orders.hpp"

namespace talvane::panel {
namespace {

// Its odd types are deliberate: the plan reader makes true of 2, false of the text "1" and 990 of
// the text "990", even inside the strict order.
const Json kPlan = {{"id", 3}, {"name", "Pro"}, {"show", 2}, {"renew", "1"}, {"month_price", "990"}};

TEST(OrderRecords, AnOrderReadsEveryFieldAndABadValueInAnyFieldFailsTheRead) {
  // Must hold every key that ToJson writes, since the two key lists are compared whole: a field
  // added to the record needs an entry here too.
  const Json full = {{"invite_user_id", 1},    {"plan_id", 3},         {"coupon_id", 4},        {"payment_id", 5},
                     {"type", 3},              {"period", "month_price"}, {"trade_no", "T1"},   {"callback_no", "C1"},
                     {"total_amount", 1999.7}, {"handling_amount", 10},  {"discount_amount", 20}, {"surplus_amount", 30},
                     {"refund_amount", 40},    {"balance_amount", 50},   {"surplus_order_ids", {7, 8.9}},
                     {"status", 1},            {"commission_status", 2}, {"commission_balance", 60},
                     {"actual_commission_balance", 70}, {"paid_at", 80}, {"created_at", 90}, {"updated_at", 100},
                     {"plan", kPlan}};
  const Order o = Order::FromJson(full);
  const Json written = o.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  std::vector<std::string> want;
  for (const auto& [k, v] : full.items()) want.push_back(k);
  EXPECT_EQ(keys, want);
  // Fractions are cut off, not rounded: 1999.7 gives 1999, and the id 8.9 below gives 8.
  EXPECT_EQ(written["total_amount"], 1999);
  EXPECT_EQ(written["surplus_order_ids"], Json({7, 8}));
  EXPECT_EQ(written["callback_no"], "C1");
  EXPECT_EQ(written["plan"]["show"], true);
  EXPECT_EQ(written["plan"]["renew"], false);  // a text is no truth value here
  EXPECT_EQ(written["plan"]["month_price"], 990);
  // kPlan has five keys, so the other 17 are written although the input never gave them.
  EXPECT_EQ(written["plan"].size(), 22u);
  // The comparison is with o, not with the input: 1999.7 is lost for good, but a second read of
  // the written form must change nothing.
  EXPECT_EQ(Order::FromJson(written), o);
  EXPECT_EQ(o.ToString().rfind("Order(inviteUserId: 1, planId: 3, ", 0), 0u) << o.ToString();

  // Each entry spoils one key of an otherwise good order, so the throw can come from that value
  // alone. Lists and plans appear more than once because their inner values are checked too: in
  // {7, "8"} the good 7 does not save the list.
  struct Bad {
    const char* key;
    Json value;
  } bad[] = {
      {"invite_user_id", "1"}, {"plan_id", true},       {"coupon_id", Json::array()}, {"payment_id", Json::object()},
      {"type", "3"},           {"period", 1},           {"trade_no", false},          {"callback_no", 5},
      {"total_amount", "1999"}, {"handling_amount", "1"}, {"discount_amount", true},  {"surplus_amount", "x"},
      {"refund_amount", "1"},  {"balance_amount", "1"}, {"surplus_order_ids", "7"},   {"surplus_order_ids", {7, "8"}},
      {"status", "1"},         {"commission_status", "0"}, {"commission_balance", "0"},
      {"actual_commission_balance", "0"}, {"paid_at", "1"}, {"created_at", "1"}, {"updated_at", "1"},
      {"plan", 3},             {"plan", Json{{"name", 3}}}, {"plan", Json{{"name", "P"}, {"content", 1}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.key) + " = " + b.value.dump());
    Json m = full;
    m[b.key] = b.value;
    EXPECT_THROW(Order::FromJson(m), ReadError);
    // The good order stands first, to show that one bad row fails the whole list and is not
    // skipped.
    Json list = {{"data", {full, m}}};
    EXPECT_THROW(OrderResponse::FromJson(list), ReadError);
  }
  // Nothing in a key reads as its default.
  Json nulls = full;
  // The keys stay and only their values become null. A null plan still gives a plan object, with
  // "show" false, while the id list becomes an empty optional.
  for (auto& [k, v] : nulls.items()) v = nullptr;
  const Order empty = Order::FromJson(nulls);
  EXPECT_EQ(empty.totalAmount, 0);
  EXPECT_EQ(empty.tradeNo, "");
  EXPECT_EQ(empty.surplusOrderIds, std::nullopt);
  EXPECT_EQ(empty.PlanName(), S(T().unknownPlanName()));
  EXPECT_EQ(empty.plan["show"], false);
}

TEST(OrderRecords, TheOrderListIsAListOfMaps) {
  EXPECT_EQ(OrderResponse::FromJson(Json{{"data", Json::array()}}).data.size(), 0u);
  const OrderResponse two = OrderResponse::FromJson(Json{{"data", {{{"trade_no", "A"}}, {{"trade_no", "B"}}}}});
  ASSERT_EQ(two.data.size(), 2u);
  EXPECT_EQ(two.data[1].tradeNo, "B");
  EXPECT_EQ(two.ToJson()["data"][0]["trade_no"], "A");
  EXPECT_EQ(OrderResponse::FromJson(two.ToJson()), two);
  EXPECT_EQ(two.ToString().rfind("OrderResponse(data: ", 0), 0u);
  // An empty list is fine, but a missing list is not. The last body fails one level deeper,
  // through the strict order reader.
  for (const Json& m : {Json::object(), Json{{"data", "x"}}, Json{{"data", {1}}}, Json{{"data", {{{"type", "1"}}}}}}) {
    SCOPED_TRACE(m.dump());
    EXPECT_THROW(OrderResponse::FromJson(m), ReadError);
  }
}

TEST(OrderRecords, AnOrderDetailReadsLenientlyExceptItsPeriodAndOrderNumber) {
  struct Case {
    const char* name;
    Json in;
    const char* key;  // of the written detail
    Json want;
  } cases[] = {
      {"a text amount", {{"total_amount", "1999"}}, "total_amount", 1999},
      {"a real text as required", {{"total_amount", "19.99"}}, "total_amount", 0},
      {"a real text as optional", {{"handling_amount", "19.99"}}, "handling_amount", nullptr},
      {"a hexadecimal text", {{"handling_amount", " 0x1F "}}, "handling_amount", 31},
      {"a truth value", {{"discount_amount", true}}, "discount_amount", nullptr},
      {"a mixed id list", {{"surplus_order_ids", {3, "4", "word", 5.9}}}, "surplus_order_ids", Json({3, 4, 5})},
      {"a text for a list", {{"surplus_order_ids", "3"}}, "surplus_order_ids", nullptr},
      {"a number as the method name", {{"payment_method", 7}}, "payment_method", "7"},
      {"a try-out plan", {{"try_out_plan_id", "12"}}, "try_out_plan_id", 12},
      {"no plan", Json::object(), "plan", nullptr},
      {"a plan that does not read", {{"plan", {{"name", 1}}}}, "plan", nullptr},
      {"the payment address", {{"payment_url", "https://pay.example/x"}}, "payment_url", "https://pay.example/x"},
      {"the refund", {{"refund_amount", 5}}, "refund_amount", 5},
      {"the commission", {{"actual_commission_balance", "6"}}, "actual_commission_balance", 6},
  };
  // Whole numbers are read from text, trimmed and also in hexadecimal: " 0x1F " is 16 + 15 = 31.
  // "19.99" is no whole number, so a required amount falls back to 0 and an optional one to null.
  // In a list only the unreadable element goes: "word" is dropped and 5.9 becomes 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = OrderDetail::FromJson(c.in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ToJson()[c.key], c.want);
  }
  const auto withPlan = OrderDetail::FromJson(Json{{"plan", kPlan}});
  ASSERT_TRUE(withPlan && withPlan->plan);
  EXPECT_EQ((*withPlan->plan)["name"], "Pro");
  EXPECT_EQ(withPlan->ToJson().size(), 28u);
  EXPECT_EQ(OrderDetail::FromJson(withPlan->ToJson()), withPlan);
  // These two fields reject the whole detail when they are not text, unlike the payment method
  // above, where the number 7 becomes "7".
  EXPECT_FALSE(OrderDetail::FromJson(Json{{"period", 3}}));
  EXPECT_FALSE(OrderDetail::FromJson(Json{{"trade_no", Json::array()}}));
  EXPECT_EQ(OrderDetail::FromJson(Json{{"status", 5}})->StatusText(), S(T().unknownStatus()));
}

}  // namespace
}  // namespace talvane::panel
