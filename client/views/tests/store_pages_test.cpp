// The plan detail, payment, checkout and top-up pages: their rules as
// tables, and their models against the fake panel in both dialects.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/locale.hpp"
#include "client/l10n/lookup.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/customer_service_chat.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/panel_state.hpp"
#include "client/views/account_model.hpp"
#include "client/views/checkout_model.hpp"
#include "client/views/more_model.hpp"
#include "client/views/payment_model.hpp"
#include "client/views/plan_detail_model.hpp"
#include "client/views/plans_model.hpp"
#include "client/views/recharge_model.hpp"
#include "client/views/support_card.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// A fixed present moment, in seconds, so that the rules on expiry give the same answer on any day
// the tests run.
constexpr int64_t kNowSec = 1'800'000'000;

// A running subscription to the given plan that ends one day (86400 s) after kNowSec. The usage
// goes into u alone, so used and total read directly as the share: StoreSub(3, 80, 100) is 80 %
// used.
panel::SubscribeInfo StoreSub(int64_t planId, int64_t used, int64_t total) {
  panel::SubscribeInfo s = panel::SubscribeInfo::Empty();
  s.plan.id = planId;
  s.expiredAt = kNowSec + 86400;
  s.u = used;
  s.transferEnable = total;
  return s;
}

// A plan with a monthly and a yearly price, in cents. It has id 3, so StoreSub(3, ...) is a
// subscription to this very plan and StoreSub(9, ...) is one to another.
panel::PlanDetail V2Plan() {
  panel::PlanDetail p;
  p.id = 3;
  p.renew = 1;
  p.monthPrice = 1000;
  p.yearPrice = 10000;
  p.unitPrice = 1000;
  p.resetPrice = 300;
  return p;
}

TEST(PlanDetailRules, OptionsBadgesAndTheResetOption) {
  // The symbol is process-wide state reached through a reference, so a test that compares money
  // texts sets it first and does not depend on which test ran before.
  panel::CurrentCurrencySymbol() = "¥";
  const auto options = PriceOptions(V2Plan(), StoreSub(9, 0, 100), {}, kNowSec);
  ASSERT_EQ(options.size(), 2u);  // not this plan's subscription: no reset
  EXPECT_EQ(options[0].period, S(T().month()));
  EXPECT_EQ(options[0].tierDiscountOffPercent, std::nullopt);
  // Twelve single months cost 12 * 1000 = 12000, against a yearly price of 10000. The 2000 saved
  // are 16.67 % of the list price, which is the badge checked next.
  EXPECT_EQ(options[1].tierListPrice, 12000);
  EXPECT_EQ(TierDiscountBadge(*options[1].tierDiscountOffPercent), "-16.67% " + S(T().sale()));
  // A whole percentage loses its decimals: 15.0 reads "-15%", not "-15.00%".
  EXPECT_EQ(TierDiscountBadge(15.0), "-15% " + S(T().sale()));

  struct Case {
    const char* name;
    std::optional<panel::SubscribeInfo> sub;
    bool reset, waiting;
  };
  // One second past its end, with the usage still at 80 %, so that expiry alone takes the reset
  // option away.
  panel::SubscribeInfo expired = StoreSub(3, 80, 100);
  expired.expiredAt = kNowSec - 1;
  panel::SubscribeInfo noRenew = StoreSub(3, 80, 100);
  // The first two rows sit on both sides of the usage limit: 79 of 100 gives no reset option, 80
  // of 100 does. While the record is unknown the option is already listed, but marked as loading.
  const Case cases[] = {
      {"79 % used", StoreSub(3, 79, 100), false, false},
      {"80 % used", StoreSub(3, 80, 100), true, false},
      {"expired", expired, false, false},
      {"record not known yet", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = PriceOptions(V2Plan(), c.sub, {}, kNowSec);
    // The reset option comes last when it is there. Without it back() is the yearly price, so the
    // next check also shows that an ordinary option does not wait for the record.
    EXPECT_EQ(o.back().type == "reset_price", c.reset);
    EXPECT_EQ(o.back().isLoading, c.waiting);
  }
  // The subscription fits the plan and is 90 % used, past the limit, so what refuses the reset
  // here is the plan's renew value of 0.
  panel::PlanDetail once = V2Plan();
  once.renew = 0;
  EXPECT_FALSE(ShouldShowResetPackage(once, StoreSub(3, 90, 100), kNowSec));
}

TEST(PlanDetailRules, AmountsAndThePaymentSummary) {
  panel::CurrentCurrencySymbol() = "¥";
  PriceOption o;
  o.period = "Monthly";
  o.price = 999;
  o.type = "month_price";
  // The last two members decide the discount: kind 2 takes its value as a percentage, here 20 %,
  // and kind 1, used below, takes it as an amount in cents, here 1500.
  const panel::Coupon pct{"C", "Twenty", 2, 20};
  const panel::Coupon cash{"M", "Big", 1, 1500};
  // 20 % of 999 is 199.8, rounded to 200 cents, which leaves 799. The summary below shows the same
  // figures as -¥2.00 and ¥7.99.
  EXPECT_EQ(AmountToPay(o, false, {}, pct), 799);
  PriceOption thousand = o;
  thousand.price = 1000;
  // The coupon is worth more than the price (1000 - 1500), and the amount stops at zero instead of
  // going negative.
  EXPECT_EQ(AmountToPay(thousand, false, {}, cash), 0);

  // Labels and values are split into two lists, so that a failure prints the whole column and a
  // row that is missing or out of order shows at once.
  const auto rows = PaymentSummary(o, false, {}, pct);
  std::vector<std::string> labels, values;
  for (const auto& r : rows) {
    labels.push_back(r.label);
    values.push_back(r.value);
  }
  const std::string c = ":";
  // The first row is a heading: it has no colon, and its value is the empty text in the list
  // below.
  EXPECT_EQ(labels, (std::vector<std::string>{S(T().paymentTotal()), S(T().packagePeriod()) + c, S(T().originalPrice()) + c,
                                              S(T().sale()) + c, S(T().discountAmount()) + c, S(T().amountToPay()) + c}));
  // 8折 is the Chinese way to write a discount: eight tenths of the price remain, which is the 20 %
  // coupon seen from the other side.
  EXPECT_EQ(values, (std::vector<std::string>{"", "Monthly", "¥9.99", "8折", "-¥2.00", "¥7.99"}));
  EXPECT_TRUE(rows[2].strike);

  // The second dialect's preview decides every figure; its fee is shown
  // and not added.
  PriceOption q3;
  // An option for three months bought together. Its ppanelQuantity is the key under which the
  // preview is looked up, so it has to match the 3 in previews.stored.
  q3.period = "3 / Monthly";
  q3.price = 2700;
  q3.type = "ppanel_q_3";
  q3.ppanelQuantity = 3;
  Previews previews;
  // The figures fit together without the fee: 3000 - 300 for the quantity is 2700, the coupon
  // takes 20 % of that, 540, and 2160 remain. The 25 of the fee would make 2185 if it were added.
  previews.stored[3] = panel::PpanelOrderPre{3000, 2160, 300, 540, 25};
  const auto pp = PaymentSummary(q3, true, previews, pct);
  std::vector<std::string> ppValues;
  for (const auto& r : pp) ppValues.push_back(r.value);
  // There is no 8折 row in this form: the quantity discount and the coupon have a row each, then
  // come the fee and the amount to pay.
  EXPECT_EQ(ppValues, (std::vector<std::string>{"", "3 / Monthly", "¥30.00", "-¥3.00", "-¥5.40", "+¥0.25", "¥21.60"}));
}

TEST(PaymentRules, FeesCheckoutKindsAndSuccessAddresses) {
  panel::CurrentCurrencySymbol() = "¥";
  // Builds a payment method from the two fee fields as the panel sends them, as texts. An absent
  // field, an empty text and "0" stay distinct, because the fee line treats an absent pair
  // differently from a zero one.
  auto method = [](std::optional<std::string> pct, std::optional<std::string> fixed) {
    panel::PaymentMethod m;
    m.handlingFeePercent = std::move(pct);
    m.handlingFeeFixed = std::move(fixed);
    return m;
  };
  struct Fee {
    std::optional<std::string> pct, fixed;
    int64_t base, total;
    std::optional<std::string> line;
  };
  const std::string fee = S(T().handlingAmount()) + ":";
  // The fee is rounded to the nearest cent: 2.5 % of 1010 is 25.25 and adds 25, while 0.5 % of 100
  // is 0.5 and adds 1. A percentage and a fixed part add up: 1000 + 25 + 100 = 1125. Text that is
  // no number adds nothing to the amount, yet the percentage is still shown as it came. With both
  // fields absent there is no line at all.
  const Fee fees[] = {
      {"1.5", std::nullopt, 1000, 1015, fee + "1.5%"},
      {"2.5", std::nullopt, 1010, 1035, fee + "2.5%"},
      {"0.5", std::nullopt, 100, 101, fee + "0.5%"},
      {"2.5", "100", 1000, 1125, fee + "2.5% + ¥1.00"},
      {"0", "0", 1000, 1000, fee + S(T().noAvailable())},
      {"", std::nullopt, 1000, 1000, fee + S(T().noAvailable())},
      {"x", "y", 1000, 1000, fee + "x%"},
      {std::nullopt, std::nullopt, 1000, 1000, std::nullopt},
  };
  for (const auto& f : fees) {
    SCOPED_TRACE(f.pct.value_or("none"));
    const auto m = method(f.pct, f.fixed);
    EXPECT_EQ(FinalPayAmount(f.base, &m), f.total);
    EXPECT_EQ(HasFeeLine(m), f.line.has_value());
    // A method without a fee line has no expected text, so the optional must not be read for it.
    if (f.line) {
      EXPECT_EQ(HandlingFeeText(m), *f.line);
    }
  }

  struct Kind {
    Json type;
    const char* data;
    CheckoutKind kind;
  };
  // The type arrives as a text, a number or null, and 0 and "0" both mean a QR code. The data can
  // overrule it: "true" under "qr" is already paid. The match is exact in case, so under a null
  // type "success" is paid while "TRUE" is taken for a link.
  for (const auto& k : {Kind{"qr", "true", CheckoutKind::kPaid}, Kind{"link", "", CheckoutKind::kLink},
                        Kind{0, "weixin://x", CheckoutKind::kQr}, Kind{"alipay", "x", CheckoutKind::kLink},
                        Kind{"0", "x", CheckoutKind::kQr}, Kind{nullptr, "success", CheckoutKind::kPaid},
                        Kind{-1, "1", CheckoutKind::kPaid}, Kind{nullptr, "TRUE", CheckoutKind::kLink}}) {
    SCOPED_TRACE(k.type.dump() + " " + k.data);
    EXPECT_EQ(ClassifyCheckout(k.type, k.data), k.kind);
  }
  // Upper and lower case do not matter here, and the sign of success may be in the path or in the
  // query.
  for (const char* yes : {"https://shop.example/Payment/Success?x=1", "https://p.example/r?TRADE_STATUS=TRADE_SUCCESS",
                          "https://p.example/back?success=1"})
    EXPECT_TRUE(IsPaymentSuccessUrl(yes)) << yes;
  // A path that merely ends in "success" is not enough: the payment page would otherwise close on
  // an address that does not report a payment.
  for (const char* no : {"", "https://p.example/pay/failed", "https://p.example/success"})
    EXPECT_FALSE(IsPaymentSuccessUrl(no)) << no;
}

TEST(RechargeRules, AmountsAndTheirInput) {
  struct Case {
    const char* text;
    std::optional<int64_t> cents;
  };
  // 0.29 is the case that catches binary fractions: 0.29 * 100 is slightly below 29 as a double,
  // and cutting it off would give 28. A zero amount counts as no amount, and "1e3" is refused
  // although a general number parser would read it as 1000.
  for (const auto& c : {Case{"1", 100}, Case{"0.99", 99}, Case{"12.3", 1230}, Case{"0.29", 29}, Case{"0", std::nullopt},
                        Case{"0.00", std::nullopt}, Case{".", std::nullopt}, Case{"", std::nullopt}, Case{"1e3", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAmountCents(c.text), c.cents);
  }
  // The input is cut, not rounded, at the first character that does not fit: the third decimal, a
  // second point, or a letter. So "a1" leaves nothing rather than "1".
  EXPECT_EQ(AcceptAmountInput("12.345"), "12.34");
  EXPECT_EQ(AcceptAmountInput("1.2."), "1.2");
  EXPECT_EQ(AcceptAmountInput("a1"), "");
  // Four amounts are laid out in three columns and two in two, so a short list leaves no empty
  // column.
  EXPECT_EQ(RechargeColumns(4), 3);
  EXPECT_EQ(RechargeColumns(2), 2);
}

// The store's models over one signed-in session at the fake panel.
struct StoreWorld : ServicesWorld {
  // Connects the three models as the shell would: buying on the plan page opens the payment page,
  // which runs its checkout through the shared CheckoutModel and ends by closing the store. The
  // callbacks also record what passed through them, for the tests to check.
  explicit StoreWorld(bool ppanel) : ServicesWorld(ppanel) {
    // A constructor cannot hold a fatal assertion, so the outcome is kept and each test asserts it
    // first. The sign-in is not tried when the fake panel did not start.
    ok = world.fake.ok() && world.SignIn();
    panel::CurrentCurrencySymbol() = "¥";
    detail = std::make_unique<PlanDetailModel>(s);
    checkout = std::make_unique<CheckoutModel>(s);
    // Stands in for the system browser: it notes the address and answers with the current value of
    // browser, so a test can make it refuse at any point.
    checkout->openUrl = [this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return browser;
    };
    // The payment page gets a bare pointer to the checkout, so the checkout is made first. The
    // members are declared in the same order, which destroys the payment page before the checkout.
    payment = std::make_unique<PaymentModel>(s, checkout.get());
    // The parameters are stored before the page opens, so a test can compare them with what the
    // payment page makes of them.
    detail->openPayment = [this](const PaymentParams& p) {
      params = p;
      payment->Open(p);
    };
    payment->toPage = [this](const std::string& page) { pages.push_back(page); };
    // Closes both pages as the shell does, and counts the calls so that a double closing is
    // noticed.
    payment->closeStore = [this] {
      ++closes;
      payment->close();
      detail->close();
    };
  }
  // Fetches the plan from the fake panel and puts it on the detail page. A failed assertion leaves
  // just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void ShowPlan(int64_t id) {
    auto r = core::test::Await(panel::FetchPlanDetail(*world.api, id));
    ASSERT_TRUE(r.ok()) << r.error();
    detail->Show(r.value(), false);
  }
  bool browser = true;
  std::vector<std::string> opened, pages;
  // Stays empty until the plan page hands a purchase on, which makes it the sign the tests wait
  // for after buyNow().
  std::optional<PaymentParams> params;
  int closes = 0;
  std::unique_ptr<PlanDetailModel> detail;
  std::unique_ptr<CheckoutModel> checkout;
  std::unique_ptr<PaymentModel> payment;
};

TEST(StorePages, AFirstDialectPlanIsOrderedPaidInTheBrowserAndConfirmed) {
  StoreWorld w(false);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  // Listens from the start to the end of the test, where it must still be empty: a purchase
  // without trouble shows no notice on the plan page.
  QSignalSpy detailSnacks(w.detail.get(), &PlanDetailModel::snack);
  ASSERT_NO_FATAL_FAILURE(w.ShowPlan(3));
  // While the record is unknown the option list can hold a waiting reset option, as in the rules
  // above, so the options are counted after it has arrived.
  ASSERT_TRUE(SpinUntil([&] { return w.c.Read(panel::subscribeInfoStateProvider).has_value(); }, 10s));
  ASSERT_EQ(w.detail->Options().size(), 2u);
  EXPECT_EQ(w.detail->selected(), 0);
  w.detail->select(1);
  EXPECT_EQ(w.detail->Selection()->type, "year_price");

  // The error is there when the call returns, which is why this check needs no wait, unlike the
  // refused code that follows.
  w.detail->checkCoupon();  // empty field: nothing is sent
  EXPECT_EQ(w.detail->couponError(), T().couponCodeInput());
  w.detail->setCouponText(QStringLiteral("NOPE"));
  w.detail->checkCoupon();
  ASSERT_TRUE(SpinUntil([&] { return !w.detail->checkingCoupon(); }, 10s));
  EXPECT_EQ(w.detail->couponError(), T().checkCouponFailed());
  // The spaces around the code are dropped: the purchase below carries "SAVE20".
  w.detail->setCouponText(QStringLiteral(" SAVE20 "));
  w.detail->checkCoupon();
  ASSERT_TRUE(SpinUntil([&] { return w.detail->AppliedCoupon().has_value(); }, 10s));
  EXPECT_EQ(w.detail->couponDescription(), T().sale() + QStringLiteral(":8折"));
  // 20 % off the yearly 15000 leaves 12000. The price is the reduced amount and the old one moves
  // to the strike field.
  EXPECT_EQ(w.detail->options()[1].toMap()[QStringLiteral("price")].toString(), QStringLiteral("¥120.00"));
  EXPECT_EQ(w.detail->options()[1].toMap()[QStringLiteral("strike")].toString(), QStringLiteral("¥150.00"));

  // In this dialect the order is made here, before the payment page opens, so the parameters
  // already carry a trade number.
  w.detail->buyNow();
  ASSERT_TRUE(SpinUntil([&] { return w.params.has_value(); }, 10s));
  EXPECT_EQ(w.params->tradeNo, "T1");
  EXPECT_EQ(w.params->period, "year_price");
  EXPECT_EQ(w.params->couponCode, "SAVE20");
  EXPECT_EQ(w.params->originalAmount, 15000);
  EXPECT_EQ(w.params->totalAmount, 12000);

  PaymentModel& pay = *w.payment;
  ASSERT_TRUE(SpinUntil([&] { return !pay.loading() && pay.Detail().has_value(); }, 10s));
  EXPECT_EQ(pay.errorText(), QString());
  ASSERT_EQ(pay.Methods().size(), 3u);
  // Paying needs a chosen method, even though the order has been loaded.
  EXPECT_FALSE(pay.payEnabled());
  pay.selectMethod(0);
  // 12000 + 100 fixed + 2.5 % of 12000.
  EXPECT_EQ(pay.FinalAmount(), 12400);
  EXPECT_EQ(pay.payLabel(), T().immediatelyPay() + QStringLiteral(" ¥124.00"));
  pay.pay();
  ASSERT_TRUE(SpinUntil([&] { return w.checkout->shown(); }, 10s));
  EXPECT_FALSE(w.checkout->qrMode());
  // One press hands over exactly one address; a second would open a second browser page for the
  // same order.
  ASSERT_EQ(w.opened.size(), 1u);
  EXPECT_EQ(w.opened[0], w.world.fake.Origin() + "/pay/T1");

  // Not paid yet: the dialog stays, counting down from 10.
  w.checkout->confirm();
  EXPECT_EQ(w.checkout->countdown(), 10);
  // The check has ended but the countdown still stands, since the fake timers move only through
  // Advance().
  ASSERT_TRUE(SpinUntil([&] { return !w.checkout->checking(); }, 10s));
  EXPECT_EQ(w.checkout->statusMessage(), T().orderPaidWaiting());
  // The order becomes paid while the countdown runs. A confirmation that got through now would
  // find it paid, so the next two lines show that the press itself is ignored.
  w.world.fake.SetOrderStatus("T1", 3);
  w.checkout->confirm();  // ignored during the countdown
  EXPECT_FALSE(w.checkout->checking());
  w.timers.Advance(10s);
  EXPECT_EQ(w.checkout->countdown(), 0);
  // Read just before the confirmation, so the later comparison counts the single refresh that the
  // payment sets off and not those before it.
  const int64_t tick = w.c.Read(panel::panelRefreshSignalProvider).tick;
  w.checkout->confirm();
  EXPECT_EQ(w.checkout->countdown(), 0) << "the countdown runs once per dialog";
  // The paid order ends everything in one go: the dialog and both pages close once, the shell goes
  // to the dashboard, and the rest of the client is told to refresh.
  ASSERT_TRUE(SpinUntil([&] { return !w.checkout->shown(); }, 10s));
  EXPECT_EQ(w.closes, 1);
  EXPECT_EQ(w.pages, std::vector<std::string>{"dashboard"});
  EXPECT_EQ(w.c.Read(panel::panelRefreshSignalProvider).tick, tick + 1);
  EXPECT_FALSE(w.payment->shown());
  EXPECT_FALSE(w.detail->shown());
  EXPECT_TRUE(detailSnacks.isEmpty());
}

TEST(StorePages, AnUnpaidOrderIsRecognisedInTheLanguageInForce) {
  // The other tests read English.
  struct BackToEnglish {
    // The locale is process-wide, and a failed assertion leaves the test early, so a destructor
    // restores English on every way out. It is declared before the StoreWorld and therefore runs
    // after that is gone.
    ~BackToEnglish() { l10n::loadLocale(*l10n::localeForSetting(std::string("en"))); }
  } backToEnglish;
  l10n::loadLocale(*l10n::localeForSetting(std::string("ja")));
  StoreWorld w(false);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  QSignalSpy snacks(w.detail.get(), &PlanDetailModel::snack);
  ASSERT_NO_FATAL_FAILURE(w.ShowPlan(3));
  // Read after the Japanese texts are loaded, so it holds the wording now in force.
  const std::string unpaid = S(T().orderUnpaid());
  // If both languages used the same word, the second case below could not tell them apart.
  ASSERT_NE(unpaid, "Unpaid");
  struct Case {
    std::string message;
    bool pending;
  } cases[] = {{"#1 " + unpaid, true}, {"#2 Unpaid", false}};
  for (const auto& k : cases) {
    // A text here becomes the panel's refusal of the order. The model recognises an unpaid order
    // by finding the current language's word in it, so under Japanese the English "Unpaid" is just
    // another error.
    w.world.fake.SetJson("unpaid", k.message);
    // The spy keeps the notices of earlier cases, so the wait counts from here.
    const int before = snacks.count();
    w.detail->buyNow();
    ASSERT_TRUE(SpinUntil([&] { return snacks.count() == before + 1; }, 10s));
    // The third argument of the notice says whether an unpaid order stands in the way.
    EXPECT_EQ(snacks.last()[2].toBool(), k.pending) << k.message;
  }
}

TEST(StorePages, AnUnpaidOrderRefusesTheNextAndGivingUpCancelsIt) {
  StoreWorld w(false);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  QSignalSpy snacks(w.detail.get(), &PlanDetailModel::snack);
  ASSERT_NO_FATAL_FAILURE(w.ShowPlan(3));
  w.world.fake.SetJson("unpaid", true);
  w.detail->buyNow();
  ASSERT_TRUE(SpinUntil([&] { return snacks.count() == 1; }, 10s));
  EXPECT_TRUE(snacks[0][2].toBool()) << S(snacks[0][0].toString());
  // After a refusal the button is free again and no payment page has opened, so the user can retry
  // once the old order is settled.
  EXPECT_FALSE(w.detail->buying());
  EXPECT_FALSE(w.params.has_value());

  w.world.fake.SetJson("unpaid", false);
  w.detail->buyNow();
  ASSERT_TRUE(SpinUntil([&] { return w.params.has_value(); }, 10s));
  PaymentModel& pay = *w.payment;
  ASSERT_TRUE(SpinUntil([&] { return !pay.loading() && pay.Detail().has_value(); }, 10s));
  // Back from an unpaid order asks; Return keeps the page.
  pay.back();
  // The question comes up at once and leaves the page open. Declining it must not use it up: the
  // second back() has to ask again for the answer that cancels.
  EXPECT_TRUE(pay.askingCancel());
  pay.answerCancel(false);
  EXPECT_TRUE(pay.shown());
  pay.back();
  pay.answerCancel(true);
  ASSERT_TRUE(SpinUntil([&] { return !pay.shown(); }, 10s));
  // Asked from the panel and not from the model, to show that the order was really cancelled
  // there: status 2 is a cancelled order.
  auto status = core::test::Await(panel::CheckOrderStatus(*w.world.api, w.params->tradeNo));
  EXPECT_EQ(status.value(), 2);

  // A refresh right after the last one is refused for the rest of 1.5 s.
  auto clock = std::chrono::steady_clock::now();
  // The panel services read this local clock by reference, so adding to it moves their time
  // without any real waiting.
  panel::Services().now = [&] { return clock; };
  w.detail->refresh();
  ASSERT_TRUE(SpinUntil([&] { return !w.detail->refreshing(); }, 10s));
  // After 300 ms, 1.2 s remain, shown as 1; after 700 ms, 0.8 s remain, shown as 0, since whole
  // seconds are cut off. The second figure also shows that a refused refresh does not start the
  // wait anew: counted from the refusal, 1.1 s would remain and the notice would say 1.
  clock += 300ms;
  w.detail->refresh();
  clock += 400ms;
  w.detail->refresh();
  panel::Services().now = [] { return std::chrono::steady_clock::now(); };
  ASSERT_GE(snacks.count(), 4);
  EXPECT_EQ(snacks[1][0].toString(), T().refreshSuccess());
  EXPECT_EQ(snacks[2][0].toString(), T().pleaseWaitSeconds(1));
  EXPECT_EQ(snacks[3][0].toString(), T().pleaseWaitSeconds(0));
}

TEST(StorePages, ASecondDialectPlanIsPricedByPreviewsAndOrderedWhenPaying) {
  StoreWorld w(true);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  ASSERT_NO_FATAL_FAILURE(w.ShowPlan(7));
  ASSERT_TRUE(w.detail->PreviewMode());
  // Three billing options, each priced by its own preview.
  ASSERT_TRUE(SpinUntil([&] {
    // The list size is tested before the entries are read, because the options may not be there on
    // the first turns.
    const auto o = w.detail->options();
    return o.size() >= 3 && !o[0].toMap()[QStringLiteral("preLoading")].toBool() && !o[2].toMap()[QStringLiteral("preLoading")].toBool();
  }, 10s));
  const QVariantList options = w.detail->options();
  // The middle option buys three months: ¥30.00 less 10 % is ¥27.00. The texts come from its
  // preview, as the plan's own rules do not decide prices in this dialect.
  EXPECT_EQ(options[1].toMap()[QStringLiteral("period")].toString(), QStringLiteral("3 / ") + T().month());
  EXPECT_EQ(options[1].toMap()[QStringLiteral("price")].toString(), QStringLiteral("¥27.00"));
  EXPECT_EQ(options[1].toMap()[QStringLiteral("strike")].toString(), QStringLiteral("¥30.00"));
  EXPECT_EQ(options[1].toMap()[QStringLiteral("badge")].toString(), QStringLiteral("-10% ") + T().sale());
  w.detail->select(1);
  w.detail->setCouponText(QStringLiteral("MINUS5"));
  w.detail->checkCoupon();
  // The coupon is accepted first and the new price comes from a further preview, so both are
  // awaited: ¥27.00 less ¥5.00 is ¥22.00.
  ASSERT_TRUE(SpinUntil([&] { return w.detail->AppliedCoupon() && w.detail->options()[1].toMap()[QStringLiteral("price")] == QStringLiteral("¥22.00"); }, 10s));

  // Emptied so that the search below sees just the requests made from buyNow() on.
  w.world.fake.ClearLog();
  w.detail->buyNow();
  ASSERT_TRUE(SpinUntil([&] { return w.params.has_value(); }, 10s));
  // Unlike in the first dialect there is no trade number yet. The quantity and the amount are
  // carried along instead, for the order that is made when paying.
  EXPECT_EQ(w.params->tradeNo, "");
  EXPECT_EQ(w.params->quantity, 3);
  EXPECT_EQ(w.params->totalAmount, 2200);
  for (const auto& e : w.world.fake.Log()) EXPECT_NE(e["path"], "/v1/public/order/purchase") << "no order before paying";

  PaymentModel& pay = *w.payment;
  ASSERT_TRUE(SpinUntil([&] { return !pay.loading(); }, 10s));
  // The page has details to show although no order exists, and it leaves out the trade number row
  // rather than showing it empty.
  ASSERT_TRUE(pay.Detail().has_value());
  EXPECT_EQ(pay.Detail()->StatusText(), S(T().waitingPayment()));
  for (const auto& row : pay.infoRows()) EXPECT_NE(row.toMap()[QStringLiteral("label")].toString(), T().tradeNo());
  pay.selectMethod(1);
  w.browser = false;  // the browser cannot take it: the in-app page opens
  pay.pay();
  ASSERT_TRUE(SpinUntil([&] { return !w.checkout->webUrl().isEmpty(); }, 10s));
  // Paying has now created the order, and its number replaces the empty one, both for later status
  // checks and in the first row of the page.
  EXPECT_EQ(pay.EffectiveOrderNo(), "P1");
  EXPECT_EQ(S(w.checkout->webUrl()), w.world.fake.Origin() + "/pay/P1");
  EXPECT_EQ(pay.infoRows()[0].toMap()[QStringLiteral("value")].toString(), QStringLiteral("P1"));
  // Plays the part of the in-app page reporting that it reached a success address. The store then
  // closes as it does after a confirmed browser payment.
  w.checkout->webPaymentFinished(true);
  ASSERT_TRUE(SpinUntil([&] { return w.closes == 1; }, 10s));
  EXPECT_FALSE(w.checkout->shown());
}

TEST(StorePages, TheTopUpPaysThroughTheRunnerAndGivingUpCancels) {
  for (bool ppanel : {false, true}) {
    SCOPED_TRACE(ppanel ? "PPanel" : "V2Board");
    // A fresh world for each dialect, so the order numbers start over and the first top-up is R1
    // or T1.
    StoreWorld w(ppanel);
    ASSERT_TRUE(w.ok) << w.world.fake.error();
    // The top-up has no checkout of its own: it uses the one the store's payment page uses, with
    // its dialog and its question about cancelling.
    RechargeModel top(w.s, w.checkout.get());
    QSignalSpy paid(&top, &RechargeModel::paid);
    top.open();
    ASSERT_TRUE(SpinUntil([&] { return !top.loading(); }, 10s));
    EXPECT_EQ(top.errorText(), QString());
    ASSERT_EQ(top.Methods().size(), 2u) << "the balance cannot fill itself";
    EXPECT_EQ(top.columns(), 2);
    EXPECT_EQ(top.balance(), QString::fromStdString(MoneyText(ppanel ? 990 : 1234)));
    // 99 cents is a valid amount but lies below the minimum of ¥1.00, so the hint names the limit
    // instead of offering the button.
    top.setAmountText(QStringLiteral("0.99"));
    EXPECT_FALSE(top.canSubmit());
    EXPECT_EQ(top.hint(), T().rechargeMinAmount(QStringLiteral("¥1.00")));
    top.setAmountText(QStringLiteral("12.345"));
    EXPECT_EQ(top.amountText(), QStringLiteral("12.34"));
    EXPECT_EQ(top.hint(), T().rechargeNow() + QStringLiteral(": ¥12.34"));
    ASSERT_TRUE(top.canSubmit());

    // Given up: the order is cancelled and the page stays.
    QSignalSpy checkoutSnacks(w.checkout.get(), &CheckoutModel::snack);
    top.submit();
    ASSERT_TRUE(SpinUntil([&] { return w.checkout->shown(); }, 10s));
    // Leaving the dialog does not cancel by itself. The question appears after a while, hence the
    // wait, and the answer decides.
    w.checkout->thinkAgain();
    ASSERT_TRUE(SpinUntil([&] { return w.checkout->askingCancel(); }, 10s));
    w.checkout->answerCancel(true);
    ASSERT_TRUE(SpinUntil([&] { return !top.submitting(); }, 10s));
    EXPECT_TRUE(top.shown());
    EXPECT_EQ(paid.count(), 0);
    // The notice is awaited as well because it may come after submitting has ended. The panel is
    // asked for the order's status once it is there.
    ASSERT_TRUE(SpinUntil([&] { return !checkoutSnacks.isEmpty() && checkoutSnacks.last()[0] == T().orderCanceled(); }, 10s));
    const std::string first = ppanel ? "R1" : "T1";
    EXPECT_EQ(core::test::Await(panel::CheckOrderStatus(*w.world.api, first)).value(), 2);

    // Paid at once: the page closes with its answer.
    w.world.fake.SetJson("checkout", Json{{"type", 1}, {"data", "true"}});
    // The data "true" counts as paid whatever the type says, so this submission ends without any
    // confirmation by the user.
    top.submit();
    ASSERT_TRUE(SpinUntil([&] { return paid.count() == 1; }, 10s));
    EXPECT_FALSE(top.shown());
    w.world.fake.SetJson("checkout", nullptr);
  }
}

TEST(StorePages, APaymentAddressOpensOutsideOnlyForKnownSchemes) {
  state::Container c;
  FakeActions actions(c);
  // No fake panel is involved: deciding what to do with an address needs local services alone.
  CheckoutModel checkout(LocalServices(c, actions));
  std::vector<std::string> handed;
  checkout.openUrl = [&](const QUrl& url) {
    handed.push_back(url.toString().toStdString());
    return false;  // no browser
  };
  QSignalSpy snacks(&checkout, &CheckoutModel::snack);
  // For these neither the browser nor the in-app page is an alternative: the call ends with
  // kBadAddress, the in-app address stays empty and the user gets a notice.
  for (const char* bad : {"file:///etc/passwd", "", "javascript:alert(1)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(core::test::Await(checkout.OpenExternal(bad)), CheckoutModel::External::kBadAddress);
    EXPECT_EQ(checkout.webUrl(), QString());
    EXPECT_TRUE(snacks.last()[0].toString().startsWith(T().openPaymentPageFailed()));
  }
  // A web address the browser cannot take goes to the in-app page.
  auto opening = checkout.OpenExternal("https://pay.example/order/1");
  // The call has stopped at the in-app page and waits for its outcome, so the address can be
  // checked before the result is awaited. Awaiting it first would never end, as the outcome is
  // given on the next line.
  EXPECT_EQ(checkout.webUrl(), QStringLiteral("https://pay.example/order/1"));
  checkout.webPaymentFinished(false);
  EXPECT_EQ(core::test::Await(std::move(opening)), CheckoutModel::External::kNotPaid);
  EXPECT_EQ(handed.back(), "https://pay.example/order/1") << "the browser was asked first";
}

TEST(StorePages, TheStoreListsASecondDialectCatalogue) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  // The document has to be in place before signing in, since that is when the client reads which
  // dialect the panel speaks.
  world.fake.SetDocument(panel::testing::Document({world.fake.Origin()}, true).dump());
  ASSERT_TRUE(world.SignIn());
  state::Container c;
  FakeActions actions(c);
  PlansModel plans(world.Services(c, actions));
  plans.start();
  ASSERT_TRUE(SpinUntil([&] { return !plans.loading(); }, 10s));
  EXPECT_EQ(plans.errorText(), QString());
  ASSERT_EQ(plans.all().size(), 2u);
  EXPECT_EQ(plans.all()[0].name, "Starter");
  EXPECT_EQ(plans.periodic().size(), 2u);
  // The first page holds the periodic plans, and the second of them shows its monthly price of
  // 1000 cents.
  const QVariantMap pro = plans.pages()[0].toList()[1].toMap();
  EXPECT_EQ(pro[QStringLiteral("period")].toString(), T().month());
  EXPECT_EQ(pro[QStringLiteral("price")].toString(), QString::fromStdString(MoneyText(1000)));
}

// A page that stops while its catalogue is on the way takes nothing from
// the late answer: the step in flight holds the flag that stop turns off.
TEST(StorePages, ACatalogueAnsweredAfterThePageStoppedChangesNothing) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  ASSERT_TRUE(world.SignIn());
  state::Container c;
  FakeActions actions(c);
  PlansModel plans(world.Services(c, actions));
  plans.start();
  // The request must still be on its way when the page stops; otherwise the rest would pass
  // without testing anything.
  ASSERT_TRUE(plans.loading());
  plans.stop();
  // Attached after stop(), so that a change stop() itself may announce is not counted.
  QSignalSpy changes(&plans, &PlansModel::changed);
  // A second page asks for the same catalogue later. Once it has its answer the first has most
  // likely come too, and the short spin after it leaves time for a straggler.
  PlansModel witness(world.Services(c, actions));
  witness.start();
  ASSERT_TRUE(SpinUntil([&] { return !witness.loading(); }, 10s));
  Spin(100ms);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_TRUE(plans.all().empty());
}

TEST(SupportCard, EntriesFollowTheConfigurationAndTheBadges) {
  // Joins the row keys with commas, so one comparison covers both which entries are there and
  // their order.
  auto keys = [](const std::vector<SupportRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.key;
    return out;
  };
  const panel::RemoteConfig bare;
  // A configuration that is known but empty hides the traffic and ticket entries, while an unknown
  // one (null, next check) shows them.
  EXPECT_EQ(keys(SupportRows(&bare, false, {}, "")), "orders,inviteCodeManagement,knowledgeCenter,changePassword");
  EXPECT_EQ(keys(SupportRows(nullptr, false, {}, "")),
            "orders,trafficDetail,myTickets,inviteCodeManagement,knowledgeCenter,changePassword");
  panel::RemoteConfig full;
  full.trafficDetails = full.onlineTicket = 1;
  full.crisp = "crisp-id";
  full.hostSource = "https://example.com";
  full.customer = "https://t.me/example";
  // The badge values are the open orders, the tickets and the dot for tickets. 150 orders are
  // shown as "99+"; zero tickets leave room for the dot, and a count of 3, checked below, replaces
  // it.
  const auto rows = SupportRows(&full, true, SupportBadges{150, 0, true}, "Commission ¥0.56");
  EXPECT_EQ(keys(rows), "orders,trafficDetail,myTickets,onlineCustomerService,officialWebsite,joinGroup,"
                        "inviteCodeManagement,knowledgeCenter,changePassword,tools");
  EXPECT_EQ(BadgeText(rows[0].badge), "99+");
  EXPECT_TRUE(rows[2].dot) << "the dot stands in while no count is shown";
  EXPECT_FALSE(SupportRows(&full, false, SupportBadges{0, 3, true}, "")[2].dot);
  EXPECT_EQ(SupportRows(&full, false, SupportBadges{0, 3, true}, "")[2].badge, 3);
  EXPECT_EQ(rows[6].trailing, "Commission ¥0.56");
  // A negative count is shown as no badge, not as a number.
  EXPECT_EQ(SupportRows(&full, false, SupportBadges{-1, -1, false}, "")[0].badge, 0);
  // The error differs by cause: no configuration at all, or a configuration that lacks this
  // particular address.
  EXPECT_EQ(SupportLinkFor(nullptr, "website").errorKey, "cannotGetConfigError");
  EXPECT_EQ(SupportLinkFor(&bare, "website").errorKey, "cannotGetOfficialWebsiteUrl");
  EXPECT_EQ(SupportLinkFor(&bare, "group").errorKey, "cannotGetGroupUrl");
  EXPECT_EQ(SupportLinkFor(&full, "group").address, "https://t.me/example");
}

TEST(SupportCard, TheChatOpensInTheClientAndLinksOutside) {
  // The customer-service link of the operator's document, and what a tap
  // on the chat entry gives: the chat's address, or the snack's text.
  struct Case {
    const char* name;
    std::string link;
    bool chat;
  };
  for (const auto& c : {Case{"salesmartly page on the panel", "salesmartly://{origin}/pay/chat", true},
                        Case{"chatwoot link without a token", "chatwoot://HOST", false}}) {
    SCOPED_TRACE(c.name);
    PanelWorld world;
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    Json doc = panel::testing::Document({world.fake.Origin()}, false);
    std::string link = c.link;
    // The fake panel's address is known only at run time, so it is filled in here; 8 is the length
    // of "{origin}".
    if (auto at = link.find("{origin}"); at != std::string::npos) link.replace(at, 8, world.fake.Origin());
    doc["crisp"] = link;
    world.fake.SetDocument(doc.dump());
    ASSERT_TRUE(world.SignIn());
    state::Container container;
    FakeActions actions(container);
    AccountModel account(world.Services(container, actions));
    std::vector<std::string> opened;
    account.openUrl = [&](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return true;
    };
    CustomerServiceChat chat(world.Services(container, actions));
    // Passes the link to the chat and hands its answer back to the account page, which turns a
    // refusal into the notice checked below.
    account.openChat = [&](const std::string& l, std::optional<panel::UserInfo> user,
                           std::optional<panel::SubscribeInfo> sub) { return chat.OpenLink(l, user, sub); };
    QSignalSpy snacks(&account, &AccountModel::snack);
    account.openSupport(QStringLiteral("onlineCustomerService"));
    if (c.chat) {
      EXPECT_EQ(S(chat.kind()), "salesmartly");
      EXPECT_TRUE(snacks.isEmpty());
      chat.close();
      EXPECT_FALSE(chat.shown());
    } else {
      ASSERT_EQ(snacks.count(), 1);
      // The link names a host but no token, so the chat stays closed and the user learns that the
      // configuration is malformed.
      EXPECT_EQ(snacks[0][0].toString(), T().chatwootConfigFormatError());
      EXPECT_FALSE(chat.shown());
    }
    account.openSupport(QStringLiteral("joinGroup"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://t.me/example"});
    account.openSupport(QStringLiteral("orders"));  // no page yet: nothing happens
    EXPECT_EQ(opened.size(), 1u);
  }
}

TEST_F(PageScreen, TheStorePagesOpenOverTheShellAndCloseAfterPaying) {
  ASSERT_NO_FATAL_FAILURE(Load("StoreOverlay"));
  std::vector<std::string> opened;
  // Replaced before anything can be paid, so that the test never starts a real browser.
  root->Checkout().openUrl = [&](const QUrl& url) {
    opened.push_back(url.toString().toStdString());
    return true;
  };
  // The catalogue has to be loaded before buy(3), which names a plan by its id.
  root->Plans().start();
  ASSERT_TRUE(SpinUntil([&] { return !root->Plans().loading(); }, 10s));
  root->Plans().buy(3);
  QQuickItem* top = TopItem(window);
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("priceCard")) == 2; }, 10s));
  EXPECT_EQ(FindNamed(top, QStringLiteral("planName"))->property("text").toString(), QStringLiteral("Pro"));
  QList<QQuickItem*> cards;
  // FindNamed stops at the first match, so the cards are collected by walking the item tree; the
  // second one is the yearly price. The lambda calls itself and therefore needs the std::function.
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* i) {
    if (i->objectName() == QStringLiteral("priceCard")) cards.push_back(i);
    for (QQuickItem* child : i->childItems()) collect(child);
  };
  collect(top);
  ASSERT_NO_FATAL_FAILURE(Click(window, cards[1]));
  EXPECT_EQ(root->PlanDetail().Model()->Selection()->type, "year_price");

  ASSERT_NO_FATAL_FAILURE(Click(window, FindNamed(top, QStringLiteral("buyNowButton"))));
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("methodCard")) == 3; }, 10s));
  QObject* pay = FindNamed(top, QStringLiteral("payButton"));
  ASSERT_NE(pay, nullptr);
  EXPECT_FALSE(pay->property("enabled").toBool());
  // Chosen through the model, so what follows checks that the button on the page picks up the
  // change.
  root->Payment().Model()->selectMethod(1);
  ASSERT_TRUE(SpinUntil([&] { return pay->property("enabled").toBool(); }, 2s));
  ASSERT_NO_FATAL_FAILURE(Click(window, pay));
  QObject* dialog = nullptr;
  ASSERT_TRUE(SpinUntil([&] {
    // Looked up on every turn, as the dialog may not exist at first; "opened" becomes true after
    // its entering transition.
    dialog = FindNamed(top, QStringLiteral("checkoutDialog"));
    return dialog && dialog->property("opened").toBool();
  }, 10s));
  ASSERT_EQ(opened.size(), 1u);

  // Status 1 also counts as paid, as 3 does in the model's test above.
  world.fake.SetOrderStatus(root->Payment().Model()->EffectiveOrderNo(), 1);
  QObject* paid = FindNamed(top, QStringLiteral("iHavePaidButton"));
  ASSERT_NE(paid, nullptr);
  // Raises the button's signal directly, so this step does not depend on where the button is
  // drawn.
  ASSERT_TRUE(QMetaObject::invokeMethod(paid, "clicked"));
  ASSERT_TRUE(SpinUntil([&] { return !root->Payment().shown() && !root->PlanDetail().shown(); }, 10s));
  // The models close at once but the dialog still has its leaving transition, so its disappearance
  // is awaited separately.
  ASSERT_TRUE(SpinUntil([&] { return !dialog->property("visible").toBool(); }, 5s));
  QObject* toast = FindNamed(top, QStringLiteral("storeToast"));
  ASSERT_NE(toast, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return toast->property("text").toString() == T().buySuccess(); }, 5s));
}

TEST_F(PageScreen, TheInAppPaymentPageEndsAtTheProvidersSuccessAddress) {
  // The engine's sandbox cannot run as root, and there is no GPU here.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Both variables are read when the web engine starts, so they are set before the page is loaded.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
  ASSERT_NO_FATAL_FAILURE(Load("StoreOverlay"));
  root->Checkout().openUrl = [](const QUrl&) { return false; };  // no browser
  // Kept without awaiting: it ends when the in-app page reports an outcome, which the rest of the
  // test brings about.
  auto paying = root->Checkout().OpenExternal(world.fake.Origin() + "/pay/T7");
  QQuickItem* top = TopItem(window);
  QObject* view = nullptr;
  // The title shows that the panel's page itself has loaded, since an idle view alone could also
  // be an empty one. The long limit covers the start of the engine.
  ASSERT_TRUE(SpinUntil([&] {
    view = FindNamed(top, QStringLiteral("paymentWebView"));
    return view && !view->property("loading").toBool() && view->property("title").toString() == QStringLiteral("Pay");
  }, 30s)) << "is the QtWebEngine QML module installed?";
  // The page's missing picture does not count as a failed page.
  QObject* page = FindNamed(top, QStringLiteral("paymentWebViewPage"));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->property("errorText").toString(), QString());
  // Presses the page's own button by script, which leads to the success address. The client must
  // recognise it and close the page, seen as an empty webUrl(), before the held call ends as paid.
  ASSERT_TRUE(QMetaObject::invokeMethod(view, "runJavaScript", Q_ARG(QString, QStringLiteral("document.getElementById('done').click()"))));
  ASSERT_TRUE(SpinUntil([&] { return root->Checkout().webUrl().isEmpty(); }, 20s));
  EXPECT_EQ(core::test::Await(std::move(paying)), CheckoutModel::External::kPaid);
}

}  // namespace
}  // namespace talvane::views
