/*
 * Turns a plan into a list of price options and keeps the user's choice, coupon and payment
 * summary in step with it. Rebuild is the centre: subscription changes, order previews and coupon
 * checks alter the state and then call it, and it derives the options anew and lets AutoSelect
 * carry the selection over. Where the panel offers previews, their amounts replace the plan's own
 * prices as they arrive. HandleBuyNow gathers the result into PaymentParams, creates the order
 * first for one kind of panel, and passes it on through openPayment.
 */
#include "client/views/plan_detail_model.hpp"

#include <QtCore/QDateTime>

#include <cmath>
#include <cstdio>

#include <qcoro/qcorotimer.h>

#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/panel_url.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/orders.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/plans_model.hpp"

namespace talvane::views {

namespace {

// The price without any discount for the longer period: a unit price of 1000 gives 3000 for 3
// months. A missing, zero or negative unit price gives nothing, so no discount is worked out from
// it.
std::optional<int64_t> TierListPriceCents(const panel::PlanDetail& plan, int64_t months) {
  if (!plan.unitPrice || *plan.unitPrice <= 0) return std::nullopt;
  return months * *plan.unitPrice;
}

// Looks for a word inside the lowercased key, so variants such as a plural still match. A unit
// that fits none of them is shown as it came.
std::string UnitTimeLabel(const std::string& unit) {
  const std::string key = QString::fromStdString(panel::UnitTimeDisplayKey(unit)).toLower().toStdString();
  if (key.find("month") != std::string::npos) return S(T().month());
  if (key.find("quarter") != std::string::npos || key.find("season") != std::string::npos) return S(T().quarter());
  if (key.find("year") != std::string::npos) return S(T().year());
  return unit;
}

// Null means that the option has no quantity or that its preview hasn't arrived. The pointer leads
// into previews.stored, so it must not be kept across an await, during which the map may be
// replaced.
const panel::PpanelOrderPre* StoredPreview(const PriceOption& o, const Previews& previews) {
  const auto q = QuantityOf(o);
  if (!q) return nullptr;
  auto it = previews.stored.find(*q);
  return it == previews.stored.end() ? nullptr : &it->second;
}

// One-time and reset packages are left out, so they don't get the renewal notice. The rfind call
// with position 0 tests for a prefix.
bool IsPeriodKey(const std::string& key) {
  for (const char* k : {"month_price", "quarter_price", "half_year_price", "year_price", "two_year_price", "three_year_price"})
    if (key == k) return true;
  return key.rfind("ppanel_q_", 0) == 0;
}

int64_t NowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

}  // namespace

// Offers the reset only for the user's current plan, while it hasn't expired and once 80 % of the
// traffic is used: 85 of 100 gives 0.85 and passes, 79 of 100 does not. An expiry equal to now
// still passes. Subscriptions without an expiry date are refused.
bool ShouldShowResetPackage(const panel::PlanDetail& plan, const std::optional<panel::SubscribeInfo>& sub,
                            int64_t nowSeconds) {
  if (!sub || !plan.resetPrice || sub->plan.id != plan.id || !sub->expiredAt || plan.renew != 1) return false;
  // The test for a positive allowance must stay ahead of the division below.
  if (*sub->expiredAt < nowSeconds || sub->transferEnable <= 0) return false;
  return static_cast<double>(sub->u + sub->d) / static_cast<double>(sub->transferEnable) >= 0.8;
}

// A plan with billing options uses those alone; the fixed period prices are read only without
// them. The order of the result matters, because AutoSelect takes the first entry by default.
std::vector<PriceOption> PriceOptions(const panel::PlanDetail& plan, const std::optional<panel::SubscribeInfo>& sub,
                                      const Previews& previews, int64_t nowSeconds) {
  std::vector<PriceOption> out;
  if (plan.billingOptions) {
    for (const auto& b : *plan.billingOptions) {
      PriceOption o;
      auto it = previews.stored.find(b.quantity);
      const panel::PpanelOrderPre* pre = it == previews.stored.end() ? nullptr : &it->second;
      // A stored preview wins over the plan: its amount becomes the price and its price the list
      // price. Until it arrives the plan's own figures stand in.
      o.price = pre ? pre->amount : b.price;
      o.tierListPrice = pre ? std::optional<int64_t>(pre->price) : b.listPrice;
      // The percentage must match the two prices shown, so a preview has it worked out anew.
      // Otherwise the panel's figure is used, and only without one is it derived from the list
      // price.
      if (pre) o.tierDiscountOffPercent = panel::TierDiscountOffPercentFromPrices(pre->price, pre->amount);
      else if (b.tierDiscountOffPercent) o.tierDiscountOffPercent = b.tierDiscountOffPercent;
      else if (o.tierListPrice) o.tierDiscountOffPercent = panel::TierDiscountOffPercentFromPrices(*o.tierListPrice, o.price);
      // The quantity and its unit, such as "3 / " followed by the word for month.
      o.period = std::to_string(b.quantity) + " / " + UnitTimeLabel(b.unitTime);
      o.months = b.months;
      o.type = b.type;
      o.ppanelQuantity = b.quantity;
      o.isPreLoading = previews.inFlight.count(b.quantity) > 0;
      out.push_back(std::move(o));
    }
  } else {
    // Pointers to the plan's optional prices, so that one loop can pass over the periods the plan
    // doesn't sell. The third column becomes the option's type, by which selections are matched
    // and orders created, so it is more than a label.
    const std::tuple<const std::optional<int64_t>*, int64_t, const char*, const char*> periods[] = {
        {&plan.monthPrice, 1, "month_price", "month"},          {&plan.quarterPrice, 3, "quarter_price", "quarter"},
        {&plan.halfYearPrice, 6, "half_year_price", "halfYear"}, {&plan.yearPrice, 12, "year_price", "year"},
        {&plan.twoYearPrice, 24, "two_year_price", "twoYear"},   {&plan.threeYearPrice, 36, "three_year_price", "threeYear"}};
    for (const auto& [price, months, key, label] : periods) {
      if (!*price) continue;
      PriceOption o;
      o.period = S(PeriodLabel(label));
      o.price = **price;
      o.months = months;
      o.type = key;
      o.tierListPrice = TierListPriceCents(plan, months);
      if (o.tierListPrice) o.tierDiscountOffPercent = panel::TierDiscountOffPercentFromPrices(*o.tierListPrice, o.price);
      out.push_back(std::move(o));
    }
    if (plan.onetimePrice) {
      // Has neither months nor a list price, so it carries no discount badge.
      PriceOption o;
      o.period = S(T().oneTime());
      o.price = *plan.onetimePrice;
      o.type = "onetime_price";
      out.push_back(std::move(o));
    }
  }
  // Without a subscription record it isn't known whether a reset applies, so the option is listed
  // as loading and can't be selected by the user. When the record arrives, the next Rebuild makes
  // it a normal option or drops it.
  if (plan.resetPrice && (!sub || ShouldShowResetPackage(plan, sub, nowSeconds))) {
    PriceOption o;
    o.period = S(T().resetPrice());
    o.price = *plan.resetPrice;
    o.type = "reset_price";
    o.isLoading = !sub;
    out.push_back(std::move(o));
  }
  return out;
}

// Whole percentages lose their decimals: 20 gives "-20% " and 12.5 gives "-12.50% ", each followed
// by the word for sale.
std::string TierDiscountBadge(double percent) {
  char buf[64];
  if (percent == std::trunc(percent)) std::snprintf(buf, sizeof buf, "-%lld%% ", static_cast<long long>(percent));
  else std::snprintf(buf, sizeof buf, "-%.2f%% ", percent);
  return buf + S(T().sale());
}

// The quantity is the key of the stored previews. Options that don't carry one have it derived
// from their type, which may give nothing.
std::optional<int64_t> QuantityOf(const PriceOption& o) {
  if (o.ppanelQuantity) return o.ppanelQuantity;
  return panel::PpanelPeriodTypeToQuantity(o.type);
}

// The preview comes first because the panel has reckoned it. Without one, the coupon is taken off
// the option's price here, and the tier discount is already part of that price.
int64_t AmountToPay(const PriceOption& o, bool previewMode, const Previews& previews, const std::optional<panel::Coupon>& coupon) {
  if (previewMode) {
    if (const auto* pre = StoredPreview(o, previews)) return pre->amount;
  }
  if (coupon) return coupon->DiscountedPrice(o.price);
  return o.price;
}

// Splits the way from list price to payable amount into steps. Without a preview, a list price of
// 3000, a price of 2500 and 2000 after the coupon give a tier discount of 500 and a coupon
// discount of 500.
std::vector<SummaryRow> PaymentSummary(const PriceOption& o, bool previewMode, const Previews& previews,
                                       const std::optional<panel::Coupon>& coupon) {
  const panel::PpanelOrderPre* pre = StoredPreview(o, previews);
  const int64_t list = pre ? pre->price : o.tierListPrice.value_or(o.price);
  const int64_t tier = pre ? pre->discount : (o.price < list ? list - o.price : 0);
  const int64_t pay = AmountToPay(o, previewMode, previews, coupon);
  // The clamp keeps the row between zero and the price, so a payable amount above the price shows
  // no negative discount.
  const int64_t couponOff = pre ? pre->couponDiscount : std::clamp<int64_t>(o.price - pay, 0, o.price);
  const auto t = T();
  const std::string colon = ":";
  std::vector<SummaryRow> rows;
  SummaryRow title;
  title.label = S(t.paymentTotal());
  title.title = true;
  rows.push_back(title);
  rows.push_back(SummaryRow{S(t.packagePeriod()) + colon, o.period, "", false, true, false, false});
  // Without a tier discount there is one price row, struck through when a coupon lowers it. With
  // one, the list price and the deduction get a row each.
  if (tier < 1) {
    rows.push_back(SummaryRow{S(t.originalPrice()) + colon, MoneyText(o.price), coupon ? "faded" : "", coupon.has_value(),
                              !coupon, false, false});
  } else {
    rows.push_back(SummaryRow{S(t.originalPrice()) + colon, MoneyText(list), "", false, true, false, false});
    rows.push_back(SummaryRow{S(t.discountAmount()) + colon, "-" + MoneyText(tier), "error", false, true, false, false});
  }
  // Outside preview mode the coupon's own description is shown too. In preview mode only the
  // amount taken off is, and only when it is above zero.
  if (coupon && !previewMode) {
    rows.push_back(SummaryRow{S(t.sale()) + colon, coupon->DiscountDescription(), "error", false, true, false, false});
    if (couponOff > 0)
      rows.push_back(SummaryRow{S(t.discountAmount()) + colon, "-" + MoneyText(couponOff), "error", false, false, false, false});
  }
  if (previewMode && couponOff > 0)
    rows.push_back(SummaryRow{S(t.discountAmount()) + colon, "-" + MoneyText(couponOff), "error", false, false, false, false});
  // Shown, not added: the payment page adds the method's fee itself.
  if (pre && pre->feeAmount > 0)
    rows.push_back(SummaryRow{S(t.handlingAmount()), "+" + MoneyText(pre->feeAmount), "error", false, false, false, false});
  // The same AmountToPay that HandleBuyNow sends on, so the summary and the payment page start
  // from one figure.
  rows.push_back(SummaryRow{S(t.amountToPay()) + colon, MoneyText(pay), "primary", false, true, true, false});
  return rows;
}

// Both listeners do nothing while the page is hidden; Show rebuilds in any case, so no change is
// missed.
PlanDetailModel::PlanDetailModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  if (!s_.container) return;
  subSub_ = s_.container->Listen(panel::subscribeInfoStateProvider,
                                 [this](const std::optional<panel::SubscribeInfo>&, const std::optional<panel::SubscribeInfo>&) {
                                   if (page_.shown()) Rebuild();
                                 });
  currencySub_ = s_.container->Listen(panel::currencySymbolStateProvider, [this](const std::string&, const std::string&) {
    if (page_.shown()) Rebuild();
  });
}

PlanDetailModel::~PlanDetailModel() = default;

std::optional<panel::SubscribeInfo> PlanDetailModel::Subscription() const {
  return s_.container ? s_.container->Read(panel::subscribeInfoStateProvider) : std::nullopt;
}

// Also guarantees that billingOptions is filled, which LoadPpanelPrePrices relies on when it reads
// them.
bool PlanDetailModel::PreviewMode() const {
  return s_.api && s_.api->IsPpanel() && plan_.billingOptions.has_value();
}

// Everything left from the last plan is cleared before Rebuild, as that would otherwise carry the
// old selection over and use old previews, whose keys are mere quantities and would fit another
// plan as well.
void PlanDetailModel::Show(const panel::PlanDetail& plan, bool resetPreference) {
  page_.Begin();
  plan_ = plan;
  resetPreference_ = resetPreference;
  selection_.reset();
  initialSelection_ = false;
  previews_ = {};
  couponText_.clear();
  checking_ = buying_ = refreshing_ = false;
  coupon_.reset();
  couponError_.clear();
  lastRefresh_.reset();
  Rebuild();
  Q_EMIT shownChanged();
  // The record is fetched only for a signed-in user who has none loaded. Nothing waits for it
  // here: the answer comes through the listener set up in the constructor. The container is a
  // parameter so that it is copied into the coroutine.
  if (!Subscription() && s_.api && s_.api->token() && s_.container) {
    [](state::Container* c) -> QCoro::Task<void> {
      co_await c->NotifierOf(panel::subscribeInfoStateProvider).FetchIfNeeded(false);
    }(s_.container);
  }
  if (PreviewMode()) LoadPpanelPrePrices(std::nullopt);
}

void PlanDetailModel::close() {
  if (!page_.End()) return;
  Q_EMIT shownChanged();
}

// The options have to be renewed before AutoSelect, which looks for the selection among them, and
// the signal comes last so that the view reads both in step.
void PlanDetailModel::Rebuild() {
  options_ = PriceOptions(plan_, Subscription(), previews_, NowSeconds());
  AutoSelect();
  Q_EMIT changed();
}

// Picks a default once per shown plan and afterwards only follows the user's choice. With no
// options it returns before setting initialSelection_, so the default is still picked when some
// appear.
void PlanDetailModel::AutoSelect() {
  if (options_.empty()) return;
  if (!initialSelection_) {
    initialSelection_ = true;
    if (!selection_) {
      const PriceOption* pick = &options_.front();
      // Asks for the reset package if it is listed, even while it is loading. If it isn't listed,
      // the first option stays picked.
      if (resetPreference_) {
        for (const auto& o : options_)
          if (o.type == "reset_price") pick = &o;
      }
      selection_ = *pick;
    }
    return;
  }
  if (!selection_) return;
  // The selection follows its option as previews and records arrive, and
  // falls back to the first one when its option went away.
  for (const auto& o : options_) {
    if (o.type == selection_->type) {
      // Takes a fresh copy, not just the match, because prices and loading marks may have changed
      // since.
      selection_ = o;
      return;
    }
  }
  selection_ = options_.front();
}

// The index comes from the view and may belong to an older list, so it is checked against the
// present one.
void PlanDetailModel::select(int index) {
  if (index < 0 || index >= static_cast<int>(options_.size())) return;
  if (options_[index].isLoading) return;  // still checking eligibility
  selection_ = options_[index];
  Q_EMIT changed();
}

// The early return keeps a two-way binding from sending signals in circles. Typing doesn't touch
// an applied coupon; that changes in CheckCoupon.
void PlanDetailModel::setCouponText(const QString& t) {
  if (t == couponText_) return;
  couponText_ = t;
  Q_EMIT changed();
}

QString PlanDetailModel::name() const { return Q(plan_.name); }

// A plan without a traffic figure passes on an empty optional, along with the text for unlimited
// traffic. The kind of panel is passed too, as the formatter takes it into account.
QString PlanDetailModel::infoTraffic() const {
  std::optional<double> traffic;
  if (plan_.transferEnable) traffic = static_cast<double>(*plan_.transferEnable);
  const bool ppanel = s_.api && s_.api->IsPpanel();
  const QString trafficText = Q(utils::FormatPlanTransferEnable(traffic, ppanel, S(T().unlimited())));
  return T().traffic() + QStringLiteral(": ") + trafficText;
}

QString PlanDetailModel::infoDevices() const {
  return plan_.deviceLimit ? QString::number(*plan_.deviceLimit) : T().subjectToPackageDescription();
}

QString PlanDetailModel::infoLine() const {
  return infoTraffic() + QStringLiteral("  |  ") + T().device() + QStringLiteral(":") + infoDevices();
}

// Matched by type, because selection_ is a copy and not an entry of the list. -1 means that
// nothing is selected or that the option is gone.
int PlanDetailModel::selected() const {
  if (!selection_) return -1;
  for (size_t i = 0; i < options_.size(); ++i)
    if (options_[i].type == selection_->type) return static_cast<int>(i);
  return -1;
}

bool PlanDetailModel::hasTierBadge() const {
  for (const auto& o : options_)
    if (o.tierDiscountOffPercent && *o.tierDiscountOffPercent > 0) return true;
  return false;
}

// Read by the view after each changed signal, so prices, badges and the selection are worked out
// anew from the present state.
QVariantList PlanDetailModel::options() const {
  QVariantList out;
  const bool preview = PreviewMode();
  const int sel = selected();
  for (size_t i = 0; i < options_.size(); ++i) {
    const PriceOption& o = options_[i];
    const bool reset = o.type == "reset_price";
    QVariantMap m;
    m[QStringLiteral("period")] = Q(o.period);
    m[QStringLiteral("selected")] = static_cast<int>(i) == sel;
    m[QStringLiteral("reset")] = reset;
    m[QStringLiteral("waiting")] = o.isLoading;
    m[QStringLiteral("preLoading")] = o.isPreLoading;
    m[QStringLiteral("subtitle")] = !reset ? QString() : o.isLoading ? T().checkingEligibility() : T().resetTraffic();
    m[QStringLiteral("badge")] = !reset && o.tierDiscountOffPercent && *o.tierDiscountOffPercent > 0
                                     ? Q(TierDiscountBadge(*o.tierDiscountOffPercent))
                                     : QString();
    const int64_t pay = AmountToPay(o, preview, previews_, coupon_);
    // One struck price at most, and the coupon goes before the tier. With a list price of 3000, a
    // price of 2500 and 2000 after the coupon, it shows 2000 with 2500 struck; without the coupon
    // it shows 2500 with 3000 struck. A loading option shows no amount at all.
    QString price = Q(MoneyText(o.price)), strike, strikeTone;
    if (o.isLoading) {
      price = T().verifying();
    } else if (coupon_ && pay != o.price) {
      price = Q(MoneyText(pay));
      strike = Q(MoneyText(o.price));
      strikeTone = QStringLiteral("error");
    } else if (o.tierListPrice && o.price < *o.tierListPrice) {
      strike = Q(MoneyText(*o.tierListPrice));
      strikeTone = QStringLiteral("faded");
    }
    m[QStringLiteral("price")] = price;
    m[QStringLiteral("strike")] = strike;
    m[QStringLiteral("strikeTone")] = strikeTone;
    out.push_back(m);
  }
  return out;
}

QVariantList PlanDetailModel::summary() const {
  QVariantList out;
  if (!selection_) return out;
  for (const auto& r : PaymentSummary(*selection_, PreviewMode(), previews_, coupon_))
    out.push_back(QVariantMap{{QStringLiteral("label"), Q(r.label)},   {QStringLiteral("value"), Q(r.value)},
                              {QStringLiteral("tone"), Q(r.tone)},     {QStringLiteral("strike"), r.strike},
                              {QStringLiteral("bold"), r.bold},        {QStringLiteral("total"), r.total},
                              {QStringLiteral("title"), r.title}});
  return out;
}

// The reset package has its own notice whatever the configuration says. The renewal notice needs
// an option sold by period and the panel's setting to be 1; a missing configuration gives none.
QString PlanDetailModel::notice() const {
  if (!selection_) return {};
  if (selection_->type == "reset_price") return T().resetPackageNotice();
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  if (IsPeriodKey(selection_->type) && config && config->renewalTrafficNotice == 1) return T().renewalTrafficNotice();
  return {};
}

bool PlanDetailModel::noticeIsReset() const { return selection_ && selection_->type == "reset_price"; }

QString PlanDetailModel::couponName() const { return coupon_ ? Q(coupon_->name) : QString(); }
QString PlanDetailModel::couponDescription() const {
  return coupon_ ? T().sale() + QStringLiteral(":") + Q(coupon_->DiscountDescription()) : QString();
}

void PlanDetailModel::checkCoupon() { CheckCoupon(); }
void PlanDetailModel::buyNow() { HandleBuyNow(); }
void PlanDetailModel::refresh() { RefreshData(); }

// Asks for one preview per billing option, all at the same time. A coupon passed in goes before
// the applied one, and a code that is blank after trimming is sent as no coupon.
QCoro::Task<void> PlanDetailModel::LoadPpanelPrePrices(std::optional<std::string> coupon) {
  auto alive = page_.alive();
  if (!PreviewMode()) co_return;
  std::string code = coupon ? *coupon : coupon_ ? coupon_->code : std::string();
  code = panel::Trim(code);
  const std::optional<std::string> sent = code.empty() ? std::nullopt : std::optional<std::string>(code);
  std::vector<QCoro::Task<void>> running;
  for (const auto& b : *plan_.billingOptions) {
    // Marked before the request starts, because the task runs at once and would otherwise be able
    // to clear the mark before it is set.
    previews_.inFlight.insert(b.quantity);
    running.push_back([](PlanDetailModel* self, std::shared_ptr<bool> alive, std::optional<std::string> code, int64_t quantity,
                         int64_t planId) -> QCoro::Task<void> {
      auto r = co_await panel::PreviewPpanelOrder(*self->s_.api, code, quantity, planId);
      if (!*alive) co_return;
      // A failed request keeps the preview stored earlier, if any, but the mark is cleared either
      // way so that the option doesn't stay loading. Each answer rebuilds by itself, so prices
      // appear one by one.
      if (r.ok()) self->previews_.stored[quantity] = r.value();
      self->previews_.inFlight.erase(quantity);
      self->Rebuild();
    }(this, alive, sent, b.quantity, plan_.id));
  }
  Rebuild();
  // Waiting for all of them lets RefreshData report success only after the last answer.
  for (auto& t : running) co_await std::move(t);
}

QCoro::Task<void> PlanDetailModel::CheckCoupon() {
  auto alive = page_.alive();
  const std::string code = panel::Trim(S(couponText_));
  // An empty field sets an error but leaves a coupon applied earlier in place, since nothing has
  // been asked yet.
  if (code.empty()) {
    couponError_ = T().couponCodeInput();
    Q_EMIT changed();
    co_return;
  }
  if (checking_) co_return;
  checking_ = true;
  couponError_.clear();
  // The old coupon goes before the request, so the prices don't keep its discount while another
  // code is being checked, nor after that code is refused.
  coupon_.reset();
  Rebuild();
  auto r = co_await panel::CheckCoupon(*s_.api, code, plan_.id);
  if (!*alive) co_return;
  checking_ = false;
  // An answer that can't be read as a coupon is treated like a failed request; the user sees the
  // same message.
  std::optional<panel::Coupon> coupon = r.ok() ? panel::Coupon::FromJson(r.value()) : std::nullopt;
  if (!coupon) {
    couponError_ = T().checkCouponFailed();
    Rebuild();
    co_return;
  }
  coupon_ = coupon;
  Rebuild();
  // The stored previews were reckoned without this coupon, so they are asked for again with its
  // code.
  if (PreviewMode()) co_await LoadPpanelPrePrices(code);
}

// buying_ is set before the first await, so a second press is ignored until the order is made or
// has failed.
QCoro::Task<void> PlanDetailModel::HandleBuyNow() {
  auto alive = page_.alive();
  if (!selection_ || buying_) co_return;
  buying_ = true;
  Q_EMIT changed();
  // A copy, because a Rebuild during the request may change selection_, and the order must be the
  // one the user pressed for. The preview is likewise read before the await only.
  const PriceOption o = *selection_;
  const panel::PpanelOrderPre* pre = StoredPreview(o, previews_);
  PaymentParams params;
  params.planId = plan_.id;
  params.period = o.type;
  params.quantity = QuantityOf(o);
  if (coupon_) params.couponCode = coupon_->code;
  // The price before discounts; the payment page strikes it through when the payable amount is
  // lower.
  params.originalAmount = pre ? pre->price : o.tierListPrice.value_or(o.price);
  params.totalAmount = AmountToPay(o, PreviewMode(), previews_, coupon_);
  // The second dialect's order is made on the payment page, with its method.
  if (!s_.api->IsPpanel()) {
    auto r = co_await panel::CreateOrder(*s_.api, plan_.id, o.type, params.couponCode);
    if (!*alive) co_return;
    if (!r.ok()) {
      // Clearing the flag lets the user try again. The last argument of the message tells the view
      // whether the error speaks of an order still pending.
      buying_ = false;
      Q_EMIT changed();
      Q_EMIT snack(Q(r.error()), QStringLiteral("error"), panel::MessageIndicatesPendingOrder(r.error()));
      co_return;
    }
    params.tradeNo = r.value();
  }
  buying_ = false;
  Q_EMIT changed();
  if (openPayment) openPayment(params);
}

QCoro::Task<void> PlanDetailModel::RefreshData() {
  auto alive = page_.alive();
  // Waits for no other action: a refresh during a purchase or a coupon check is dropped, not
  // queued.
  if (refreshing_ || buying_ || checking_) co_return;
  const auto now = panel::Services().now();
  if (lastRefresh_ && now - *lastRefresh_ < std::chrono::milliseconds(1500)) {
    const auto left = std::chrono::milliseconds(1500) - std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastRefresh_);
    Q_EMIT snack(T().pleaseWaitSeconds(left.count() / 1000), QString(), false);
    co_return;
  }
  refreshing_ = true;
  Q_EMIT changed();
  co_await s_.container->NotifierOf(panel::subscribeInfoStateProvider).Fetch(true);
  if (!*alive) co_return;
  // No coupon is passed, so the previews are asked for with the applied one and its discount
  // survives the refresh.
  if (PreviewMode()) co_await LoadPpanelPrePrices(std::nullopt);
  if (!*alive) co_return;
  refreshing_ = false;
  // Set at the end, so the 1500 ms pause counts from the finished refresh, however long the
  // requests took.
  lastRefresh_ = panel::Services().now();
  Q_EMIT changed();
  Q_EMIT snack(T().refreshSuccess(), QStringLiteral("success"), false);
}

}  // namespace talvane::views
