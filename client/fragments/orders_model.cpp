/*
 * Loads the user's orders and turns them into rows of display text, and lets the user cancel,
 * repay or copy an order. open() and a finished cancellation load visibly through Fetch(false),
 * while HandleRefresh uses Fetch(true), which leaves loading_ alone and hides failures. orders_
 * holds the panel's data and cancelling_ the trade numbers with a request under way; orders()
 * joins the two whenever the view reads it after changed(). Coroutines keep the page's alive flag
 * and stop once it is false.
 */
#include "client/fragments/orders_model.hpp"

#include <algorithm>
#include <cctype>

#include "client/common/async.hpp"
#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/support_common.hpp"
#include "client/panel/orders.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/tickets.hpp"
#include "client/viewkit/money.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {
constexpr Millis kRefreshPause{300};

// Allows one leading sign, but a sign alone or an empty text fails. The cast matters because
// isdigit is undefined for negative char values.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}
}  // namespace

QString OrderPeriodText(const std::string& period) {
  const auto t = T();
  if (period == "deposit") return t.balanceRecharge();
  if (period == "ppanel_recharge") return t.ppanelOrderTypeRecharge();
  if (period == "ppanel_new") return t.ppanelOrderTypeNew();
  if (period == "ppanel_renew") return t.ppanelOrderTypeRenew();
  if (period == "month_price") return t.monthPrice();
  if (period == "quarter_price") return t.quarterPrice();
  if (period == "half_year_price") return t.halfYearPrice();
  if (period == "year_price") return t.yearPrice();
  if (period == "two_year_price") return t.twoYearPrice();
  if (period == "three_year_price") return t.threeYearPrice();
  if (period == "onetime_price") return t.oneTimePrice();
  if (period == "reset_price") return t.resetPrice();
  const std::string prefix = "ppanel_q_";
  // The digit test is needed because std::stoll would accept "3x" as 3. So "ppanel_q_3" gives "3"
  // followed by the month text, and "ppanel_q_" falls through to the unknown period.
  if (period.rfind(prefix, 0) == 0 && AllDigits(period.substr(prefix.size()))) {
    try {
      // A number too long for long long makes std::stoll throw; the catch lets it end as the
      // unknown period too.
      return QString::number(std::stoll(period.substr(prefix.size()))) + t.month();
    } catch (...) {
    }
  }
  return t.unknownPeriod();
}

// Accent and tint are colour role names, not colours, so the view picks the actual shade. Status 0
// also marks an order as unpaid in orders() and in the count in Fetch, so the three must agree.
OrderStatusLook OrderStatusPresentation(int64_t status) {
  const auto t = T();
  switch (status) {
    case 0:
      return {t.waitingPayment(), QStringLiteral("\u25D4"), QStringLiteral("tertiary"),
              QStringLiteral("tertiaryContainer")};
    case 1:
      return {t.openingService(), QStringLiteral("\u21BB"), QStringLiteral("primary"),
              QStringLiteral("secondaryContainer")};
    case 2:
      return {t.canceled(), QStringLiteral("\u2715"), QStringLiteral("muted"),
              QStringLiteral("surfaceContainerHighest")};
    case 3:
      return {t.completed(), QStringLiteral("\u2714"), QStringLiteral("primary"), QStringLiteral("primaryContainer")};
    case 4:
      return {t.deduction(), QStringLiteral("\u21BB"), QStringLiteral("muted"), QStringLiteral("secondaryContainer")};
    default:
      return {t.unknownStatus(), QStringLiteral("\u21BB"), QStringLiteral("error"), QStringLiteral("errorContainer")};
  }
}

// The two kinds of panel number their order types differently, so type is read only after ppanel
// is known. On a ppanel the plan name comes first and the type is the fallback; elsewhere a
// deposit is recognised before the name is looked at.
QString OrderTitle(const panel::Order& order, bool ppanel) {
  const auto t = T();
  const std::string name = panel::Trim(order.PlanName());
  if (ppanel) {
    if (!name.empty()) return Q(name);
    switch (order.type) {
      case 1:
        return t.ppanelOrderTypeNew();
      case 2:
        return t.ppanelOrderTypeRenew();
      case 3:
        return t.resetPrice();
      case 4:
        return t.ppanelOrderTypeRecharge();
      default:
        return t.unknownPlanName();
    }
  }
  if (order.period == "deposit" || order.type == 9) return t.balanceRecharge();
  // A plan name of "deposit" in any letter case is not shown as a title, as it names a kind of
  // order and not a plan.
  if (!name.empty() && QString::fromStdString(name).compare(QStringLiteral("deposit"), Qt::CaseInsensitive) != 0)
    return Q(name);
  return t.unknownPlanName();
}

PaymentParams RepayParams(const panel::Order& order) {
  PaymentParams p;
  p.tradeNo = order.tradeNo;
  p.planId = order.planId;
  p.period = order.period;
  // Adds the discount back to get the price before it: a total of 900 with a discount of 100 gives
  // 1000. A missing discount counts as 0.
  p.originalAmount = order.totalAmount + order.discountAmount.value_or(0);
  p.totalAmount = order.totalAmount;
  return p;
}

OrdersModel::OrdersModel(ViewServices s, QObject* parent) : PageModel(s, parent) {
  // Amounts are formatted when orders() is read, so a new currency symbol needs just changed() for
  // the rows to be rebuilt, without another panel call.
  currencySub_ = s_.container->Listen(panel::currencySymbolStateProvider,
                                      [this](const std::string&, const std::string&) { Q_EMIT changed(); });
}

OrdersModel::~OrdersModel() = default;

void OrdersModel::open() {
  page_.Begin();
  orders_.clear();
  cancelling_.clear();
  error_.clear();
  refreshing_ = false;
  Q_EMIT shownChanged();
  // Sets loading_ and signals changed() before its first wait, so the emptied list reaches the
  // view at once.
  Fetch(false);
}

void OrdersModel::ShowLoaded(std::vector<panel::Order> orders) {
  page_.Begin();
  orders_ = std::move(orders);
  loading_ = refreshing_ = false;
  error_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void OrdersModel::close() {
  // Done even if the page was not shown; shownChanged() follows only when End() reports a real
  // change.
  cancelling_.clear();
  if (page_.End()) Q_EMIT shownChanged();
}

QVariantList OrdersModel::orders() const {
  QVariantList out;
  const bool ppanel = s_.api && s_.api->IsPpanel();
  for (const auto& o : orders_) {
    const OrderStatusLook look = OrderStatusPresentation(o.status);
    out.push_back(
        QVariantMap{{QStringLiteral("tradeNo"), Q(o.tradeNo)},
                    {QStringLiteral("title"), OrderTitle(o, ppanel)},
                    {QStringLiteral("period"), OrderPeriodText(o.period)},
                    {QStringLiteral("amount"), Q(MoneyText(o.totalAmount))},
                    {QStringLiteral("created"), Q(PanelTimeText(o.createdAt, "yyyy-MM-dd HH:mm:ss"))},
                    {QStringLiteral("paid"), o.paidAt ? Q(PanelTimeText(*o.paidAt, "yyyy-MM-dd HH:mm:ss")) : QString()},
                    {QStringLiteral("status"), QVariant::fromValue<qint64>(o.status)},
                    {QStringLiteral("statusText"), look.text},
                    {QStringLiteral("icon"), look.icon},
                    {QStringLiteral("accent"), look.accent},
                    {QStringLiteral("tint"), look.tint},
                    {QStringLiteral("unpaid"), o.status == 0},
                    {QStringLiteral("cancelling"), cancelling_.count(o.tradeNo) > 0}});
  }
  return out;
}

QCoro::Task<void> OrdersModel::Fetch(bool silent) {
  auto alive = page_.alive();
  if (!*alive) co_return;
  if (!silent) {
    loading_ = true;
    error_.clear();
    Q_EMIT changed();
  }
  auto r = co_await panel::FetchOrders(*s_.api);
  if (!*alive) co_return;
  if (!r.ok()) {
    // The list and any earlier error stay as they were.
    if (silent) co_return;
    error_ = T().failedGetOrderInfo() + Q(StripException(r.error()));
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  // The list is replaced as a whole, so rows the panel no longer sends disappear. A silent load
  // that succeeds also clears the error of an earlier visible one.
  orders_ = std::move(r.value());
  if (!silent) loading_ = false;
  error_.clear();
  const auto unpaid =
      std::count_if(orders_.begin(), orders_.end(), [](const panel::Order& o) { return o.status == 0; });
  // Shares the number of unpaid orders with the rest of the client, refreshed on every successful
  // load, silent or not.
  s_.container->NotifierOf(panel::ticketUnreadStateProvider).SetPendingOrders(unpaid);
  Q_EMIT changed();
}

QCoro::Task<void> OrdersModel::HandleRefresh() {
  // One refresh at a time. If the page closes midway the flag stays set, and open() resets it.
  if (refreshing_) co_return;
  auto alive = page_.alive();
  refreshing_ = true;
  Q_EMIT changed();
  co_await Fetch(true);
  // The pause follows the load, so the refresh mark stays for at least 300 ms even when the panel
  // answers at once.
  co_await Sleep(kRefreshPause, s_.Timers());
  if (!*alive) co_return;
  refreshing_ = false;
  Q_EMIT changed();
}

void OrdersModel::cancelOrder(const QString& tradeNo) { Cancel(tradeNo.toStdString()); }

// The trade number is taken by value, because it is needed again after the wait, when the caller's
// string may be gone.
QCoro::Task<void> OrdersModel::Cancel(std::string tradeNo) {
  auto alive = page_.alive();
  // A second press on the same order is ignored while its request runs; other orders can be
  // cancelled meanwhile.
  if (!*alive || cancelling_.count(tradeNo)) co_return;
  cancelling_.insert(tradeNo);
  Q_EMIT changed();
  auto r = co_await panel::CancelOrder(*s_.api, tradeNo);
  if (!*alive) co_return;
  // Removed before the result is examined, so the row is released on failure as well as on
  // success.
  cancelling_.erase(tradeNo);
  Q_EMIT changed();
  if (!r.ok()) {
    Q_EMIT snack(T().orderCancelFailed() + QStringLiteral(": ") + Q(StripException(r.error())),
                 QStringLiteral("error"));
    co_return;
  }
  // The call went through but the panel did not cancel the order, so there is no error text to
  // add.
  if (!r.value()) {
    Q_EMIT snack(T().orderCancelFailed(), QStringLiteral("error"));
    co_return;
  }
  Q_EMIT snack(T().orderCancelSuccess(), QStringLiteral("success"));
  co_await Fetch(false);
}

void OrdersModel::pay(const QString& tradeNo) {
  for (const auto& o : orders_)
    if (o.tradeNo == tradeNo.toStdString() && openPayment) return openPayment(RepayParams(o));
}

void OrdersModel::copyTradeNo(const QString& tradeNo) {
  if (copy) copy(tradeNo);
  if (page_.shown()) Q_EMIT snack(T().copyTradeNo(), QString());
}

}  // namespace talvane::views
