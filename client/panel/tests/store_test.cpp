// The store's records and readers as tables, and its calls (plans, coupons,
// previews, orders, checkout, top-up) against the fake panel in both
// dialects.
#include <gtest/gtest.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/catalog.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/orders.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/subscribe.hpp"
#include "client/panel/tests/fake_panel.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

// Gives a visible plan at 1000 a unit; keys in extra replace the defaults, so a case states only
// what it changes, and a null overrides as well.
Json Row(Json extra) {
  Json row{{"id", 1}, {"name", "P"}, {"unit_price", 1000}, {"show", true}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

TEST(PlanCatalogue, RowsBecomePlansWithPeriodPricesAndBillingOptions) {
  // Unit Month, tiers 3 at 90 and 1 at 95: the quantity-1 tier is dropped
  // from the options but prices the month.
  const Json worked = SubscribeRowToLegacyPlanJson(Row(
      {{"unit_time", "Month"}, {"discount", Json::array({{{"quantity", 3}, {"discount", 90}}, {{"quantity", 1}, {"discount", 95}}})}}));
  // The month takes the quantity-1 tier: 1000 × 95% = 950. The quarter takes the tier for 3: 3 ×
  // 1000 × 90% = 2700. No tier has quantity 6 or 36, so those stay at full price, 6000 and 36000;
  // a smaller tier does not carry over.
  EXPECT_EQ(worked["month_price"], 950);
  EXPECT_EQ(worked["quarter_price"], 2700);
  EXPECT_EQ(worked["half_year_price"], 6000);
  EXPECT_EQ(worked["three_year_price"], 36000);
  ASSERT_EQ(worked["billing_options"].size(), 2u);
  // Comparing the dumped text pins the key order and number form as well as the values. The single
  // unit costs the plain 1000 here, although month_price above is 950.
  EXPECT_EQ(worked["billing_options"][0].dump(),
            R"({"quantity":1,"unit_time":"Month","price":1000,"months":1,"type":"ppanel_q_1"})");
  EXPECT_EQ(worked["billing_options"][1].dump(),
            R"({"quantity":3,"unit_time":"Month","price":2700,"list_price":3000,"discount_percent":90.0,)"
            R"("tier_discount_off_percent":10.0,"months":3,"type":"ppanel_q_3"})");
  // worked is const, so operator[] cannot add a key: onetime_price has to be present and hold
  // null.
  EXPECT_TRUE(worked["onetime_price"].is_null());
  EXPECT_TRUE(worked.contains("reset_traffic_method"));

  struct Case {
    const char* name;
    Json row;
    std::vector<std::pair<int64_t, int64_t>> options;  // quantity, price
    std::vector<int64_t> months;
  };
  // The year row passes its tier as a bare object, which counts as a list of one: 2 × 10000 × 90%
  // = 18000 for 24 months. Weeks are not converted, so 4 weeks give months 4. A discount of "90"
  // in text is read as a number, while "90%" is not and leaves the full price. Without tiers a
  // minute unit offers nothing, nor does a row without a price.
  const Case cases[] = {
      {"year unit", Row({{"unit_price", 10000}, {"unit_time", "Year"}, {"discount", {{"quantity", 2}, {"discount", 90}}}}),
       {{1, 10000}, {2, 18000}}, {12, 24}},
      {"minute unit without tiers", Row({{"unit_time", "Minute"}}), {}, {}},
      {"week unit", Row({{"unit_time", "Week"}, {"discount", Json::array({{{"quantity", 4}, {"discount", "90"}}})}}),
       {{1, 1000}, {4, 3600}}, {1, 4}},
      {"text with a percent sign is full price", Row({{"discount", Json::array({{{"quantity", 2}, {"discount", "90%"}}})}}),
       {{1, 1000}, {2, 2000}}, {1, 2}},
      {"tiers sorted by quantity", Row({{"discount", Json::array({{{"quantity", 6}, {"discount", 80}}, {{"quantity", 2}, {"discount", 95}}})}}),
       {{1, 1000}, {2, 1900}, {6, 4800}}, {1, 2, 6}},
      {"no unit price", Row({{"unit_price", 0}}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json options = SubscribeBillingOptionsFromRow(c.row);
    // Has to stop the test on a mismatch, since the loop indexes c.options and c.months by the
    // size of options; a case must therefore list as many months as options.
    ASSERT_EQ(options.size(), c.options.size());
    for (size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(options[i]["quantity"], c.options[i].first);
      EXPECT_EQ(options[i]["price"], c.options[i].second);
      EXPECT_EQ(options[i]["months"], c.months[i]);
    }
  }
  // A pay percent above 100 costs more and shows no list price.
  const Json dear = SubscribeBillingOptionsFromRow(Row({{"discount", {{"quantity", 2}, {"discount", 110}}}}));
  // 2 × 1000 × 110% = 2200, above the undiscounted 2000, so there is no saving to show.
  EXPECT_EQ(dear[1]["price"], 2200);
  EXPECT_FALSE(dear[1].contains("list_price"));
  EXPECT_FALSE(dear[1].contains("tier_discount_off_percent"));

  // A zero means something different in each field: a zero unit price drops the price and its
  // options but leaves month_price at 0, a zero replacement means no reset price, and a zero
  // inventory stays a limit of 0. Only the negative inventory below becomes null, meaning no
  // limit.
  const Json zero = SubscribeRowToLegacyPlanJson(Row({{"unit_price", 0}, {"replacement", 0}, {"inventory", 0}}));
  EXPECT_FALSE(zero.contains("unit_price"));
  EXPECT_FALSE(zero.contains("billing_options"));
  EXPECT_EQ(zero["month_price"], 0);
  EXPECT_TRUE(zero["reset_price"].is_null());
  EXPECT_EQ(zero["capacity_limit"], 0);
  EXPECT_TRUE(SubscribeRowToLegacyPlanJson(Row({{"inventory", -1}}))["capacity_limit"].is_null());

  // The bare 5 is skipped as no row, and ids 2 and 6 are hidden because "no" and null do not count
  // as shown. Id 3 leads with sort 1; ids 1 and 4 share sort 2 and keep their input order, so the
  // sort must be stable.
  const Json rows = Json::array({Row({{"id", 1}, {"sort", 2}}), 5, Row({{"id", 2}, {"show", "no"}}), Row({{"id", 3}, {"sort", 1}}),
                                 Row({{"id", 4}, {"sort", 2}}), Row({{"id", 6}, {"show", nullptr}})});
  const Json plans = SubscribeCatalogToLegacyPlans(rows);
  std::vector<int64_t> ids;
  for (const auto& p : plans) ids.push_back(p["id"].get<int64_t>());
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 1, 4}));
  ASSERT_TRUE(FindSubscribeRowById(rows, 2));  // hidden rows are found
  EXPECT_FALSE(FindSubscribeRowById(rows, 99));
}

TEST(PlanCatalogue, PeriodKeysCouponsAndPreviews) {
  // Only the ppanel_q_ prefix followed by a positive number is read; zero and the older period
  // names give nothing.
  EXPECT_EQ(PpanelPeriodTypeToQuantity("ppanel_q_12"), 12);
  EXPECT_EQ(PpanelPeriodTypeToQuantity("ppanel_q_0"), std::nullopt);
  EXPECT_EQ(PpanelPeriodTypeToQuantity("month_price"), std::nullopt);
  // A one-time price covers no number of months, and the names are case-sensitive, so "Year_price"
  // is unknown.
  EXPECT_EQ(PeriodTypeToQuantity("onetime_price"), std::nullopt);
  EXPECT_EQ(PeriodTypeToQuantity("Year_price"), std::nullopt);
  EXPECT_EQ(PeriodTypeToQuantity("year_price"), 12);
  // An explicit quantity wins, as the 5 does below; 0 means none was given, and the period's own
  // 12 months are used.
  EXPECT_EQ(ResolvePurchaseQuantity("year_price", 0), 12);
  EXPECT_EQ(ResolvePurchaseQuantity("year_price", 5), 5);
  // Type 1 builds its key from the quantity, type 2 can do without one, and type 3 ignores it. An
  // unknown type gives an empty text instead of failing.
  EXPECT_EQ(OrderTypeToPeriod(2, std::nullopt), "ppanel_renew");
  EXPECT_EQ(OrderTypeToPeriod(1, 6), "ppanel_q_6");
  EXPECT_EQ(OrderTypeToPeriod(3, 6), "reset_price");
  EXPECT_EQ(OrderTypeToPeriod(7, 0), "");
  EXPECT_EQ(UnitTimeDisplayKey("  "), "Month");
  // (3000 − 2500) / 3000 is 16.666… percent, rounded to two decimals; the exact comparison relies
  // on that rounding. Equal prices give no value, not 0.
  EXPECT_EQ(TierDiscountOffPercentFromPrices(3000, 2500), 16.67);
  EXPECT_EQ(TierDiscountOffPercentFromPrices(3000, 3000), std::nullopt);

  // An empty object still makes a usable option: one month, with a type key that matches its
  // quantity.
  const PlanBillingOption empty = PlanBillingOption::FromJson(Json::object());
  EXPECT_EQ(empty.quantity, 1);
  EXPECT_EQ(empty.unitTime, "Month");
  EXPECT_EQ(empty.months, 1);
  EXPECT_EQ(empty.type, "ppanel_q_1");
  EXPECT_FALSE(empty.listPrice || empty.tierDiscountOffPercent);
  // The row carries no percentage, so it is worked out from the prices: (1000 − 800) / 1000 = 20%.
  EXPECT_EQ(PlanBillingOption::FromJson(Json{{"list_price", 1000}, {"price", 800}}).tierDiscountOffPercent, 20.0);
  // An option priced 0 is dropped, and when none remain the list is absent rather than empty, so
  // callers need only test for its presence.
  EXPECT_FALSE(PlanDetail::FromJson(Json{{"billing_options", Json::array({{{"price", 0}}})}}).billingOptions);
  EXPECT_EQ(PlanDetail::FromJson(Json{{"renew", "1"}}).renew, 1);

  // The symbol is shared by the whole process and goes into the coupon texts below, so it is set
  // here and not left to whichever test ran before.
  CurrentCurrencySymbol() = "¥";
  struct Case {
    int64_t type, value, price, pays;
    const char* description;
  };
  // A fixed 500 off 300 stops at 0. A percentage rounds to the nearest unit: 999 × 85% = 849.15
  // pays 849, and 1 × 85% = 0.85 pays 1, where cutting off would give 0. The text states the share
  // still paid in tenths, so 15 off reads 8.5折 and 20 off reads 8折. Type 3 is unknown: it changes
  // no price and has no text.
  for (const Case& c : {Case{1, 500, 300, 0, "-¥5.00"}, Case{2, 15, 999, 849, "8.5折"}, Case{2, 15, 1, 1, "8.5折"},
                        Case{2, 20, 999, 799, "8折"}, Case{2, 0, 100, 100, "10折"}, Case{3, 50, 700, 700, ""}}) {
    SCOPED_TRACE(c.description);
    const Coupon coupon = *Coupon::FromJson(Json{{"code", "C"}, {"type", c.type}, {"value", c.value}});
    EXPECT_EQ(coupon.DiscountedPrice(c.price), c.pays);
    EXPECT_EQ(coupon.DiscountDescription(), c.description);
  }
  // A field of the wrong kind refuses the whole coupon rather than being skipped: the plan limit
  // must be a list, and a limit silently lost would let the coupon apply to any plan.
  EXPECT_FALSE(Coupon::FromJson(Json{{"limit_plan_ids", "1,2"}}));

  // The amount is accepted as text, and a missing price reads as 0. A code of 400 below gives
  // nothing, even though its data could be read.
  const auto pre = PpanelOrderPre::FromEnvelope(Json{{"code", 200}, {"data", {{"amount", "1500"}}}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->amount, 1500);
  EXPECT_EQ(pre->price, 0);
  EXPECT_FALSE(PpanelOrderPre::FromEnvelope(Json{{"code", 400}, {"data", {{"amount", 1}}}}));
}

TEST(Checkout, AnswersHeadersAndOrderRows) {
  // There are three outcomes: an error with a text, a checkout, or a success that holds no
  // checkout. The last needs its own check, as fails is false for it.
  struct Case {
    const char* name;
    Json body;
    bool fails;
    std::optional<std::pair<int, std::string>> checkout;
  };
  // In the expected pairs 1 is an address to open and 0 is a code to scan. An empty checkout_url
  // does not hide the stripe address after it, and a plain true becomes the text "true" with type
  // 1. A 500 counts as an error only when it brings a text; without one the result is merely
  // empty. The last body has no code at all and is still accepted.
  const Case cases[] = {
      {"stripe address behind an empty checkout_url",
       Json{{"code", 200}, {"data", {{"checkout_url", ""}, {"stripe", {{"url", "https://pay.example/s"}}}}}}, false,
       std::pair<int, std::string>{1, "https://pay.example/s"}},
      {"paid at once", Json{{"code", 200}, {"data", true}}, false, std::pair<int, std::string>{1, "true"}},
      {"the text null", Json{{"code", 200}, {"data", "null"}}, false, std::nullopt},
      {"failure with a text", Json{{"code", 500}, {"msg", "no such order"}}, true, std::nullopt},
      {"failure without a text", Json{{"code", 500}}, false, std::nullopt},
      {"type inside data", Json{{"data", {{"type", "qr"}, {"qrcode", "weixin://x"}}}}, false,
       std::pair<int, std::string>{0, "weixin://x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckoutResultFromEnvelope(c.body);
    ASSERT_EQ(!r.ok(), c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error(), "no such order");
      continue;
    }
    ASSERT_EQ(r.value().has_value(), c.checkout.has_value());
    if (c.checkout) {
      EXPECT_EQ(r.value()->type, c.checkout->first);
      EXPECT_EQ(r.value()->data, c.checkout->second);
    }
  }
  // A type in text is matched after trimming and ignoring case; the number 2 maps to 1 while 0
  // stays 0. With no type the data decides: a web address is opened, unless its path has a qr
  // segment, and another scheme such as weixin is shown as a code.
  EXPECT_EQ(CheckoutTypeToInt("QRCODE ", "x"), 0);
  EXPECT_EQ(CheckoutTypeToInt(2, "x"), 1);
  EXPECT_EQ(CheckoutTypeToInt(0, "x"), 0);
  EXPECT_EQ(CheckoutTypeToInt(nullptr, "https://pay.example/qr/1"), 0);
  EXPECT_EQ(CheckoutTypeToInt(nullptr, "https://pay.example/1"), 1);
  EXPECT_EQ(CheckoutTypeToInt(nullptr, "weixin://x"), 0);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The origin drops the path but keeps port 8443; 443 is the https default and is left out below,
  // as a browser does. Without a scheme no origin can be formed, so no header is sent.
  EXPECT_EQ(CheckoutContextHeaders("https://panel.example:8443/api/v1"),
            (Headers{{"Origin", "https://panel.example:8443"}, {"Referer", "https://panel.example:8443/"}}));
  EXPECT_EQ(CheckoutContextHeaders("https://panel.example:443/api/v1"),
            (Headers{{"Origin", "https://panel.example"}, {"Referer", "https://panel.example/"}}));
  EXPECT_EQ(CheckoutContextHeaders("panel.example/api/v1"), Headers{});
  // The path /v1/ is dropped, and the order number is trimmed and wrapped in encoded quotes: " P1
  // " becomes %22P1%22. A blank number gives no address at all.
  EXPECT_EQ(CheckoutReturnUrl("https://panel.example/v1/", " P1 "), "https://panel.example/#/payment?order_no=%22P1%22");
  EXPECT_EQ(CheckoutReturnUrl("https://panel.example/v1/", "  "), std::nullopt);

  // order_no stands in for the absent trade_no after trimming, but is not taken for a callback
  // number. The payment object has no id, so the outer payment_id is used. An amount of 0 is a
  // real value and wins over total_amount 500. Status 4 becomes 2, the status CheckOrderStatus
  // gives for a cancelled order in the flow below.
  const Json a = OrderRowToLegacyOrderJson(Json{{"order_no", " A1 "}, {"status", 4}, {"payment", {{"platform", "X"}}},
                                                {"payment_id", 7}, {"amount", 0}, {"total_amount", 500}, {"subscribe_id", 12}});
  EXPECT_EQ(a["trade_no"], "A1");
  EXPECT_TRUE(a["callback_no"].is_null());
  EXPECT_EQ(a["status"], 2);
  EXPECT_EQ(a["payment_id"], 7);
  EXPECT_EQ(a["payment_method"], "X");
  EXPECT_EQ(a["total_amount"], 0);
  EXPECT_EQ(a["plan"]["id"], 12);
  EXPECT_EQ(a["plan"]["renew"], 1);
  // When both numbers are there, trade_no wins and is the callback number too; a missing status
  // reads as 0.
  const Json b = OrderRowToLegacyOrderJson(Json{{"order_no", "A1"}, {"trade_no", "T9"}});
  EXPECT_EQ(b["trade_no"], "T9");
  EXPECT_EQ(b["callback_no"], "T9");
  EXPECT_EQ(b["status"], 0);

  // A whole number in text is read, but "19.99" is no integer and is dropped, not rounded. Status
  // 4 keeps its own meaning here, because the change to 2 belongs to the row conversion above.
  const auto detail = OrderDetail::FromJson(Json{{"total_amount", "1999"}, {"handling_amount", "19.99"}, {"status", 4}});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->totalAmount, 1999);
  EXPECT_EQ(detail->handlingAmount, std::nullopt);
  EXPECT_EQ(detail->StatusText(), S(T().deduction()));
  EXPECT_EQ(OrderDetail::FromJson(Json{{"status", -1}})->StatusText(), S(T().unknownStatus()));
  // A period given as a number refuses the whole record; only numeric fields are lenient about
  // their kind.
  EXPECT_FALSE(OrderDetail::FromJson(Json{{"period", 3}}));

  // Drops the balance method, whatever its letter case, since a balance cannot top itself up, and
  // the one with id -1. The order is kept and the text id "5" is read, so it comes second.
  const auto methods = RechargeEligiblePaymentMethods(
      {*PaymentMethod::FromJson(Json{{"id", 1}, {"payment", "alipay"}}), *PaymentMethod::FromJson(Json{{"id", 2}, {"payment", "BALANCE"}}),
       *PaymentMethod::FromJson(Json{{"id", -1}}), *PaymentMethod::FromJson(Json{{"id", "5"}})});
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[1].id, 5);
  // The conversion turns platform into payment and the number 2.5 into text, and treats a blank
  // icon as none.
  const auto card = PaymentMethod::FromJson(NormalizePpanelPaymentMethodRow(
      Json{{"id", 3}, {"name", "Card"}, {"platform", "stripe"}, {"fee_percent", 2.5}, {"icon", "  "}}));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->payment, "stripe");
  EXPECT_EQ(card->icon, std::nullopt);
  EXPECT_EQ(card->handlingFeePercent, "2.5");
  EXPECT_FALSE(PaymentMethod::FromJson(Json{{"name", 5}}));
}

using StoreFlow = testing::DialectFlow;

TEST_P(StoreFlow, PlansCouponsAndPreviews) {
  auto plans = Await(FetchPlans(*w.api));
  ASSERT_TRUE(plans.ok()) << plans.error();
  const int64_t planId = ppanel() ? 7 : 3;
  if (ppanel()) {
    // Visible rows only, by sort; the month priced by the tier that covers it.
    ASSERT_EQ(plans.value().size(), 2u);
    EXPECT_EQ(plans.value()[0].name, "Starter");
    EXPECT_EQ(plans.value()[1].monthPrice, 1000);
    EXPECT_EQ(plans.value()[1].quarterPrice, 2700);
    EXPECT_EQ(plans.value()[1].resetPrice, 300);
    // The first fetch has filled the catalogue; clearing the log here means the counts below see
    // only requests made after it.
    fake.ClearLog();
    ASSERT_TRUE(Await(FetchPlans(*w.api)).ok());
    auto detail = Await(FetchPlanDetail(*w.api, planId));
    ASSERT_TRUE(detail.ok()) << detail.error();
    EXPECT_EQ(testing::CountRequests(fake.Log(), "/v1/public/subscribe/list"), 0u) << "the catalogue is kept";
    ASSERT_TRUE(detail.value().billingOptions);
    ASSERT_EQ(detail.value().billingOptions->size(), 3u);
    EXPECT_EQ((*detail.value().billingOptions)[2].quantity, 12);
    EXPECT_EQ((*detail.value().billingOptions)[2].listPrice, 12000);
    EXPECT_EQ(detail.value().deviceLimit, 3);
    EXPECT_EQ(detail.value().renew, 1);
    // A hidden plan is fetched and found by id.
    auto hidden = Await(FetchPlanDetail(*w.api, 8));
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    EXPECT_EQ(hidden.value().name, "Hidden");
    // Id 8 is not among the visible plans, so this lookup costs the one list request; the count
    // comes before id 99 is asked for.
    EXPECT_EQ(testing::CountRequests(fake.Log(), "/v1/public/subscribe/list"), 1u);
    EXPECT_EQ(Await(FetchPlanDetail(*w.api, 99)).error(), S(T().subscriptionPlanNotExist()));

    // The blank coupon goes out as an empty text, and the payment is "1" although the call names
    // none. Three months list at 3000, and the 90% tier leaves 2700.
    auto pre = Await(PreviewPpanelOrder(*w.api, std::string("  "), 3, planId));
    ASSERT_TRUE(pre.ok()) << pre.error();
    EXPECT_EQ(pre.value().price, 3000);
    EXPECT_EQ(pre.value().amount, 2700);
    const Json sent = Json::parse(testing::LastRequest(fake.Log(), "/v1/public/order/pre")["body"].get<std::string>());
    EXPECT_EQ(sent.dump(), R"({"subscribe_id":"7","quantity":3,"payment":"1","coupon":""})");
    // The panel's own words come through, unlike the lookup of plan 99 above, which has a
    // translated text.
    EXPECT_EQ(Await(PreviewPpanelOrder(*w.api, std::nullopt, 1, 42)).error(), "no such plan");
  } else {
    EXPECT_EQ(Await(PreviewPpanelOrder(*w.api, std::nullopt, 1, 3)).error(), "previewPpanelOrder is only for PPanel");
  }
  auto coupon = Await(CheckCoupon(*w.api, "SAVE20", planId));
  ASSERT_TRUE(coupon.ok()) << coupon.error();
  EXPECT_EQ(Coupon::FromJson(coupon.value())->value, 20);
  EXPECT_EQ(Await(CheckCoupon(*w.api, "NOPE", planId)).error(), "Invalid coupon");
  // Both checks used this route, so the last request is the refused one. PPanel gets JSON, V2Board
  // a form.
  const Json sent = testing::LastRequest(fake.Log(), Route("user/coupon/check", "public/user/coupon/check"));
  EXPECT_EQ(sent["body"], ppanel() ? R"({"code":"NOPE","plan_id":)" + std::to_string(planId) + "}"
                                   : "code=NOPE&plan_id=" + std::to_string(planId));
}

TEST_P(StoreFlow, AnOrderIsCreatedPaidOutsideCheckedAndCancelled) {
  auto methods = Await(FetchPaymentMethods(*w.api));
  ASSERT_TRUE(methods.ok()) << methods.error();
  ASSERT_EQ(methods.value().size(), 3u);
  EXPECT_EQ(methods.value()[0].handlingFeePercent, "2.5");
  EXPECT_EQ(methods.value()[2].IsBalance(), true);

  std::string no;
  if (ppanel()) {
    // A one-time price maps to no quantity, and a PPanel order cannot be placed without one.
    EXPECT_EQ(Await(CreateOrder(*w.api, 7, "onetime_price", std::nullopt)).error(), S(T().createOrderFailed()));
    // The quantity 3 in the body checked below comes from the key ppanel_q_3. The purchase yields
    // only an order number here; the checkout is a separate step, taken by SubmitPayment.
    auto created = Await(CreatePpanelPlanOrderWithPayment(*w.api, std::nullopt, 1, "ppanel_q_3", 7, std::nullopt));
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_FALSE(created.value().checkout);
    no = created.value().orderNo;
    EXPECT_EQ(testing::LastRequest(fake.Log(), "/v1/public/order/purchase")["body"],
              R"({"subscribe_id":"7","quantity":3,"payment":"1","coupon":""})");
  } else {
    auto created = Await(CreateOrder(*w.api, 3, "year_price", std::string("SAVE20")));
    ASSERT_TRUE(created.ok()) << created.error();
    no = created.value();
    EXPECT_EQ(testing::LastRequest(fake.Log(), "/api/v1/user/order/save")["body"], "period=year_price&plan_id=3&coupon_code=SAVE20");
  }
  auto detail = Await(FetchOrderDetail(*w.api, no));
  ASSERT_TRUE(detail.ok()) << detail.error();
  EXPECT_EQ(detail.value().tradeNo, no);
  EXPECT_EQ(detail.value().status, 0);
  // The totals differ because the branches ordered different things: three months on PPanel, a
  // year on V2Board.
  EXPECT_EQ(detail.value().totalAmount, ppanel() ? 3000 : 12000);

  auto checkout = Await(SubmitPayment(*w.api, no, 1));
  ASSERT_TRUE(checkout.ok()) << checkout.error();
  EXPECT_EQ(checkout.value().type, 1);
  EXPECT_EQ(checkout.value().data, fake.Origin() + "/pay/" + no);
  // The dialects tell the payment page where to return in different ways: PPanel by returnUrl in
  // the body, V2Board by the Origin and Referer headers.
  const Json sent = testing::LastRequest(fake.Log(), Route("user/order/checkout", "public/portal/order/checkout"));
  if (ppanel()) {
    EXPECT_EQ(Json::parse(sent["body"].get<std::string>())["returnUrl"],
              fake.Origin() + "/#/payment?order_no=%22" + no + "%22");
  } else {
    EXPECT_EQ(sent["origin"], fake.Origin());
    EXPECT_EQ(sent["referer"], fake.Origin() + "/");
  }

  auto status = Await(CheckOrderStatus(*w.api, no));
  ASSERT_TRUE(status.ok()) << status.error();
  // Opening a checkout pays nothing, so the order is still at 0 and can be cancelled, which moves
  // it to 2.
  EXPECT_EQ(status.value(), 0);
  auto cancelled = Await(CancelOrder(*w.api, no));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_TRUE(cancelled.value());
  EXPECT_EQ(Await(CheckOrderStatus(*w.api, no)).value(), 2);
  // A second cancellation is refused with the panel's text.
  EXPECT_FALSE(Await(CancelOrder(*w.api, no)).ok());

  fake.SetJson("unpaid", true);
  const auto refused = ppanel() ? Await(CreatePpanelPlanOrderWithPayment(*w.api, std::nullopt, 1, "month_price", 7, 0)).error()
                                : Await(CreateOrder(*w.api, 3, "month_price", std::nullopt)).error();
  // Looks for the panel's word for "unpaid" inside the error, so the reason has to survive any
  // wording put around it.
  EXPECT_NE(refused.find("未付款"), std::string::npos) << refused;
}

TEST_P(StoreFlow, TopUpOrdersAndTheirCheckout) {
  std::string no;
  if (ppanel()) {
    auto created = Await(CreatePpanelBalanceRechargeOrder(*w.api, 1230, 2));
    ASSERT_TRUE(created.ok()) << created.error();
    no = created.value().orderNo;
    EXPECT_EQ(testing::LastRequest(fake.Log(), "/v1/public/order/recharge")["body"], R"({"amount":1230,"payment":"2"})");
  } else {
    auto created = Await(CreateBalanceRechargeOrder(*w.api, 1000, 2));
    ASSERT_TRUE(created.ok()) << created.error();
    no = created.value();
    // V2Board has no top-up route in this call: it saves an order with the period deposit and plan
    // 0. The method 2 is not in the body; it is named again at the checkout.
    EXPECT_EQ(testing::LastRequest(fake.Log(), "/api/v1/user/order/save")["body"], "period=deposit&deposit_amount=1000&plan_id=0");
  }
  // Must be set before SubmitPayment, since it scripts the answer to that call.
  fake.SetJson("checkout", Json{{"type", "qr"}, {"data", "weixin://pay/1"}});
  auto checkout = Await(SubmitPayment(*w.api, no, 2));
  ASSERT_TRUE(checkout.ok()) << checkout.error();
  EXPECT_EQ(checkout.value().data, "weixin://pay/1");
  fake.Set("expired=1");
  // Callers get only a text, so an expired session has to be recognisable from the error itself.
  EXPECT_TRUE(IsSessionInvalidApiError(Await(FetchPaymentMethods(*w.api)).error()));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

using StoreFlowPpanel = testing::PpanelFlow;

TEST_F(StoreFlowPpanel, PaymentMethodsFallBackToTheSecondPath) {
  // Makes the first path answer 404; the same three methods must then arrive by the second path,
  // asked exactly once.
  fake.SetJson("pp_methods_path", 404);
  auto methods = Await(FetchPaymentMethods(*w.api));
  ASSERT_TRUE(methods.ok()) << methods.error();
  EXPECT_EQ(methods.value().size(), 3u);
  EXPECT_EQ(testing::CountRequests(fake.Log(), "/v1/public/user/order/getPaymentMethod"), 1u);
}

}  // namespace
}  // namespace talvane::panel
