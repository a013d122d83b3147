/*
 * Works out what an order costs with a payment method's fee and takes the payment page from
 * loading to paid, cancelled or closed. Open resets the state and starts two requests, one for the
 * order and one for the methods. From pay the way leads to SubmitPayment, which creates the order
 * where needed, submits it and turns the answer into a success, a QR dialog or an external
 * address. The coroutines that make requests take the page's alive flag before they wait and test
 * it afterwards, so a late answer is dropped. loading_, submitting_ and refreshing_ decide which
 * actions are accepted.
 */
#include "client/views/payment_model.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>

#include <cmath>
#include <cstdlib>

#include <qcoro/qcorotimer.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/panel_url.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/plans_model.hpp"

namespace talvane::views {

namespace {

// The text must be a number from end to end: " 2.5 " gives 2.5 after trimming, while "2.5%" gives
// nothing because strtod stops before the sign. "inf" and "nan" parse, so isfinite is needed to
// keep them out of the amounts.
std::optional<double> PercentOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = panel::Trim(*text);
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The text is wrapped as a JSON string so that the panel's own integer reader decides what counts
// as a number. The result is used as cents, with no scaling.
std::optional<int64_t> FixedOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return panel::Ni(Json(panel::Trim(*text)));
}

// The absolute amount: signs are the rows' own.
std::string Money(int64_t cents) { return MoneyText(std::llabs(cents)); }

// The keys are the contract with the view that reads infoRows, so a renamed key has to change on
// both sides. An empty tone means no special colour.
QVariantMap Row(const QString& label, const std::string& value, const char* tone = "", bool strike = false, bool bold = false) {
  return {{QStringLiteral("label"), label},
          {QStringLiteral("value"), Q(value)},
          {QStringLiteral("tone"), QString::fromLatin1(tone)},
          {QStringLiteral("strike"), strike},
          {QStringLiteral("bold"), bold}};
}

}  // namespace

// With a base of 1000, a percentage of "2.5" and a fixed fee read as 100, the fee is round(25.0) =
// 25 and the result 1125. The percentage is taken from the base alone, not from the base plus the
// fixed fee. A fee that is missing or can't be read counts as 0, and no method at all leaves the
// base as it is.
int64_t FinalPayAmount(int64_t base, const panel::PaymentMethod* method) {
  if (!method) return base;
  const double percent = PercentOf(method->handlingFeePercent).value_or(0);
  const int64_t fee = static_cast<int64_t>(std::round(static_cast<double>(base) * percent / 100.0));
  return base + FixedOf(method->handlingFeeFixed).value_or(0) + fee;
}

// Asks whether a fee field is present, not whether it is above zero: a method with a fixed fee of
// "0" still gets a line, and HandlingFeeText then says that no fee is available.
bool HasFeeLine(const panel::PaymentMethod& m) { return m.handlingFeePercent.has_value() || m.handlingFeeFixed.has_value(); }

// The percentage is shown as the panel wrote it, without parsing, so only an empty text or exactly
// "0" hides it. The fixed part has to parse and be above zero, since it is printed as money.
std::string HandlingFeeText(const panel::PaymentMethod& m) {
  std::vector<std::string> parts;
  if (m.handlingFeePercent && !m.handlingFeePercent->empty() && *m.handlingFeePercent != "0")
    parts.push_back(*m.handlingFeePercent + "%");
  if (m.handlingFeeFixed && !m.handlingFeeFixed->empty() && *m.handlingFeeFixed != "0") {
    if (auto fixed = FixedOf(m.handlingFeeFixed); fixed && *fixed > 0) parts.push_back(Money(*fixed));
  }
  std::string text = S(T().handlingAmount()) + ":";
  if (parts.empty()) return text + S(T().noAvailable());
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? " + " : "") + parts[i];
  return text;
}

// The selection is matched by id because the selected method is a copy held apart from the list.
// An icon address that can't be resolved becomes an empty string.
QVariantMap PaymentMethodRow(const panel::PaymentMethod& m, const std::optional<panel::PaymentMethod>& selected) {
  const auto icon = ResolvePanelStaticAssetUrl(m.icon);
  return QVariantMap{{QStringLiteral("id"), QVariant::fromValue<qint64>(m.id)},
                     {QStringLiteral("name"), Q(m.name)},
                     {QStringLiteral("icon"), icon ? Q(*icon) : QString()},
                     {QStringLiteral("selected"), selected && selected->id == m.id}};
}

PaymentModel::PaymentModel(ViewServices s, CheckoutModel* checkout, QObject* parent)
    : PageModel(s, parent), checkout_(checkout) {
  // Amounts are turned into text when the view reads them, so a new currency symbol needs no
  // stored state to change, only the signal that makes the view read again.
  if (s_.container)
    currencySub_ = s_.container->Listen(panel::currencySymbolStateProvider,
                                        [this](const std::string&, const std::string&) { Q_EMIT changed(); });
}

PaymentModel::~PaymentModel() = default;

// The fields of the last order are cleared before the first signal, so the view can't read old
// methods or amounts under the new order. Loading starts last because it reads params_. Clearing
// lastRefresh_ lets the user refresh a newly opened page without waiting.
void PaymentModel::Open(const PaymentParams& params) {
  page_.Begin();
  params_ = params;
  loading_ = true;
  submitting_ = refreshing_ = askingCancel_ = askingChangePlan_ = false;
  error_.clear();
  methods_.clear();
  selected_.reset();
  detail_.reset();
  orderNo_ = params.tradeNo;
  lastRefresh_.reset();
  Q_EMIT changed();
  Q_EMIT shownChanged();
  LoadInitialData();
}

// Selects the first method itself, unlike Open, which leaves the choice to the user. With an empty
// list nothing is selected and payEnabled stays false.
void PaymentModel::ShowLoaded(const PaymentParams& params, std::optional<panel::OrderDetail> detail,
                              std::vector<panel::PaymentMethod> methods) {
  page_.Begin();
  params_ = params;
  orderNo_ = params.tradeNo;
  detail_ = std::move(detail);
  methods_ = std::move(methods);
  selected_.reset();
  if (!methods_.empty()) selected_ = methods_.front();
  loading_ = submitting_ = refreshing_ = askingCancel_ = askingChangePlan_ = false;
  error_.clear();
  Q_EMIT changed();
  Q_EMIT shownChanged();
}

// End answers whether there was a shown page to end, so a second close sends no signal.
void PaymentModel::close() {
  if (!page_.End()) return;
  Q_EMIT shownChanged();
}

// The order number known here comes first, as SubmitPayment sets it once an order has been
// created. The loaded detail and then the opening parameters fill in. An empty result means that
// no order exists yet.
std::string PaymentModel::EffectiveOrderNo() const {
  if (!orderNo_.empty()) return orderNo_;
  if (detail_ && !detail_->tradeNo.empty()) return detail_->tradeNo;
  return params_.tradeNo;
}

// The panel's total replaces the amount the page was opened with as soon as a detail is there. The
// method's fee is not part of it; FinalAmount adds that.
int64_t PaymentModel::Payable() const { return detail_ ? detail_->totalAmount : params_.totalAmount; }

int64_t PaymentModel::FinalAmount() const { return FinalPayAmount(Payable(), selected_ ? &*selected_ : nullptr); }

QCoro::Task<void> PaymentModel::LoadInitialData() {
  orderNo_ = params_.tradeNo;
  // QCoro tasks start running when they are called, so both requests are under way before the
  // first await and the page waits for the slower one, not for their sum.
  auto detail = FetchOrderDetail();
  auto methods = FetchPaymentMethods();
  co_await std::move(detail);
  co_await std::move(methods);
}

// A number passed in wins over EffectiveOrderNo. A failed request sets error_ but keeps the detail
// already shown.
QCoro::Task<void> PaymentModel::FetchOrderDetail(std::optional<std::string> orderNo) {
  auto alive = page_.alive();
  const std::string no = orderNo ? *orderNo : EffectiveOrderNo();
  if (no.empty()) {
    if (s_.api->IsPpanel()) {
      // The order is made when the user pays; until then it waits.
      panel::OrderDetail placeholder;
      placeholder.planId = params_.planId;
      placeholder.type = 1;
      placeholder.period = params_.period;
      placeholder.totalAmount = params_.totalAmount;
      placeholder.createdAt = placeholder.updatedAt = QDateTime::currentSecsSinceEpoch();
      detail_ = placeholder;
      Q_EMIT changed();
    }
    co_return;
  }
  auto r = co_await panel::FetchOrderDetail(*s_.api, no);
  if (!*alive) co_return;
  if (r.ok()) detail_ = r.value();
  else error_ = T().failedGetOrderInfo() + Q(StripException(r.error()));
  Q_EMIT changed();
}

QCoro::Task<void> PaymentModel::FetchPaymentMethods() {
  auto alive = page_.alive();
  auto r = co_await panel::FetchPaymentMethods(*s_.api);
  if (!*alive) co_return;
  // The page stops loading when the methods arrive, whatever the answer was; the order's own
  // request doesn't touch this flag. An empty list only brings a message and leaves methods_ as it
  // was.
  loading_ = false;
  if (!r.ok()) {
    error_ = T().failedGetPaymentMethod() + Q(StripException(r.error()));
  } else if (r.value().empty()) {
    Q_EMIT snack(T().noPaymentMethod(), QString());
  } else {
    methods_ = r.value();
  }
  Q_EMIT changed();
}

QVariantList PaymentModel::methods() const {
  QVariantList out;
  for (const auto& m : methods_) {
    QVariantMap row = PaymentMethodRow(m, selected_);
    row.insert(QStringLiteral("feeLine"), HasFeeLine(m) ? Q(HandlingFeeText(m)) : QString());
    out.push_back(row);
  }
  return out;
}

QVariantList PaymentModel::infoRows() const {
  const auto t = T();
  QVariantList rows;
  const std::string no = EffectiveOrderNo();
  if (!no.empty()) rows.push_back(Row(t.tradeNo(), no, "", false, true));
  if (params_.couponCode) rows.push_back(Row(t.couponCode(), *params_.couponCode, "", false, true));
  const int64_t payable = Payable();
  // An original amount of 10000 with 8000 to pay shows 10000 struck through. When nothing was
  // taken off, the payable amount itself stands here in bold.
  if (payable < params_.originalAmount) rows.push_back(Row(t.originalPrice(), Money(params_.originalAmount), "faded", true));
  else rows.push_back(Row(t.originalPrice(), Money(payable), "", false, true));
  // This discount comes from the opening parameters, so it can be shown before the order exists:
  // 10000 against 8000 gives a row of minus 2000.
  if (s_.api && s_.api->IsPpanel() && params_.totalAmount < params_.originalAmount)
    rows.push_back(Row(t.discountAmount(), "-" + Money(params_.originalAmount - params_.totalAmount), "green"));
  // Deductions and fees that are missing or zero get no row. Money drops the sign, so each row
  // writes its own in front.
  if (detail_) {
    if (detail_->surplusAmount.value_or(0) > 0)
      rows.push_back(Row(t.oldPlanDeduction() + QStringLiteral(":"), "-" + Money(*detail_->surplusAmount), "green"));
    if (detail_->discountAmount.value_or(0) > 0) rows.push_back(Row(t.couponDeduction(), "-" + Money(*detail_->discountAmount), "green"));
    if (detail_->balanceAmount.value_or(0) > 0) rows.push_back(Row(t.balanceDeduction(), "-" + Money(*detail_->balanceAmount), "green"));
    if (detail_->handlingAmount.value_or(0) > 0) rows.push_back(Row(t.handlingAmount(), "+" + Money(*detail_->handlingAmount), "error"));
  }
  // A deduction field that is present counts here even when it is zero, unlike in the rows above.
  // The amount shown includes the selected method's fee and so changes with the selection.
  const bool showFinal = params_.originalAmount != params_.totalAmount ||
                         (detail_ && (detail_->totalAmount > 0 || detail_->surplusAmount || detail_->discountAmount ||
                                      detail_->balanceAmount || detail_->handlingAmount));
  if (showFinal) rows.push_back(Row(t.amountToPay() + QStringLiteral(":"), Money(FinalAmount()), "primary", false, true));
  if (detail_) {
    // Status 0 is the one back treats as an order that can still be cancelled. A status without a
    // case here keeps the plain tone.
    const char* tone = detail_->status == 0 ? "primary" : detail_->status == 2 ? "red" : detail_->status == 3 ? "green" : "";
    rows.push_back(Row(t.status(), detail_->StatusText(), tone));
  }
  return rows;
}

// Empty while loading, so no amount is offered before the methods are known.
QString PaymentModel::payLabel() const {
  if (loading_) return {};
  if (methods_.empty()) return T().noPaymentMethod();
  return T().immediatelyPay() + QStringLiteral(" ") + Q(Money(FinalAmount()));
}

// The amounts are whole cents, so a surplus of 1 is the smallest that picks the first text; a
// missing one counts as 0.
QString PaymentModel::changePlanText() const {
  return detail_ && detail_->surplusAmount.value_or(0) >= 1 ? T().changePlanConfirm() : T().changePlanConfirmDesc();
}

// The tasks are not awaited: they run on by themselves, and the answer for the methods ends the
// loading state set here.
void PaymentModel::retry() {
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  FetchOrderDetail();
  FetchPaymentMethods();
}

// Keeps a copy of the method, so the choice survives when a refresh replaces methods_. If the
// order's detail is still missing, choosing a method also asks for it again.
void PaymentModel::selectMethod(int index) {
  if (index < 0 || index >= static_cast<int>(methods_.size())) return;
  selected_ = methods_[index];
  Q_EMIT changed();
  if (!detail_) FetchOrderDetail();
}

void PaymentModel::pay() {
  if (submitting_ || loading_) return;
  if (!selected_) {
    Q_EMIT snack(T().selectPaymentMethod(), QString());
    return;
  }
  // An order of type 3 replaces a plan, so it waits for answerChangePlan; other orders go straight
  // to SubmitPayment.
  if (detail_ && detail_->type == 3) {
    askingChangePlan_ = true;
    Q_EMIT changed();
    return;
  }
  SubmitPayment();
}

// The flag is cleared before anything is submitted, so a second answer to the same question does
// nothing.
void PaymentModel::answerChangePlan(bool yes) {
  if (!askingChangePlan_) return;
  askingChangePlan_ = false;
  Q_EMIT changed();
  if (yes) SubmitPayment();
}

// Runs in up to two stages, creating the order and submitting it, and failure carries the first
// error past the rest to one message. There is no await between the test of submitting_ and
// setting it, so two calls can't both get through.
QCoro::Task<void> PaymentModel::SubmitPayment() {
  auto alive = page_.alive();
  if (submitting_ || !selected_) co_return;
  loading_ = submitting_ = true;
  Q_EMIT changed();
  // Copied before the first await, as the user may select another method while the requests run.
  const int64_t methodId = selected_->id;
  std::string no = params_.tradeNo;
  std::optional<std::string> failure;
  if (s_.api->IsPpanel() && no.empty()) {
    auto created = co_await panel::CreatePpanelPlanOrderWithPayment(*s_.api, params_.couponCode, methodId, params_.period,
                                                                    params_.planId, params_.quantity);
    if (!*alive) co_return;
    if (!created.ok()) {
      failure = created.error();
    } else {
      no = created.value().orderNo;
      orderNo_ = no;
      // Loads the new order before it is submitted, so the page shows the panel's amounts in place
      // of the placeholder's.
      co_await FetchOrderDetail(no);
      if (!*alive) co_return;
    }
  }
  std::optional<panel::Checkout> checkout;
  if (!failure) {
    auto r = co_await panel::SubmitPayment(*s_.api, no, methodId);
    if (!*alive) co_return;
    if (r.ok()) checkout = r.value();
    else failure = r.error();
  }
  // Has to come before the answer is carried out: CheckOrderStatus answers -1 while submitting_ is
  // set, so a dialog opened earlier would learn nothing.
  loading_ = submitting_ = false;
  Q_EMIT changed();
  if (failure) {
    Q_EMIT snack(T().paymentFailed() + QStringLiteral(": ") + Q(StripException(*failure)), QStringLiteral("error"));
    co_return;
  }
  // Without a failure the checkout is always filled, so it can be read here without a test.
  const CheckoutKind kind = ClassifyCheckout(checkout->type, checkout->data);
  if (kind == CheckoutKind::kPaid) {
    co_await HandleDirectPaymentSuccess();
    co_return;
  }
  if (kind == CheckoutKind::kQr) {
    ShowDialog(true, checkout->data);
    co_return;
  }
  const auto opened = co_await checkout_->OpenExternal(checkout->data);
  if (!*alive) co_return;
  // A bad address opens no dialog, since there is no payment to wait for. Other outcomes that
  // aren't paid open the dialog without a QR text, where the order's status can be followed.
  if (opened == CheckoutModel::External::kPaid) OnPaymentSuccess();
  else if (opened != CheckoutModel::External::kBadAddress) ShowDialog(false, {});
}

void PaymentModel::ShowDialog(bool qr, const std::string& qrText) {
  CheckoutModel::Callbacks callbacks;
  // The flag is captured next to the raw pointer and tested first, so the pointer isn't used after
  // the page has ended.
  callbacks.onPaymentSuccess = [this, alive = page_.alive()] {
    if (*alive) OnPaymentSuccess();
  };
  // The dialog is app-wide and may outlive this page's model: a model that
  // went answers as if nothing were known.
  callbacks.onCancelOrder = [self = QPointer<PaymentModel>(this)]() -> QCoro::Task<bool> {
    if (!self) return []() -> QCoro::Task<bool> { co_return false; }();
    return self->OnCancelOrder();
  };
  callbacks.onCheckStatus = [self = QPointer<PaymentModel>(this)](std::string no) -> QCoro::Task<panel::Result<int64_t>> {
    // The inner lambda captures nothing, so its coroutine doesn't depend on a closure that is gone
    // after this statement. The -1 is the same "not known" value that CheckOrderStatus gives.
    if (!self) return []() -> QCoro::Task<panel::Result<int64_t>> { co_return panel::Result<int64_t>(int64_t(-1)); }();
    return self->CheckOrderStatus(std::move(no));
  };
  (void)checkout_->Open(EffectiveOrderNo(), qr, qrText, std::move(callbacks));
}

// Used when the checkout itself says the order is paid, so no dialog is involved. The page behind
// is switched first, and the store pages close a second later, unless this page ended in the
// meantime.
QCoro::Task<void> PaymentModel::HandleDirectPaymentSuccess() {
  auto alive = page_.alive();
  Q_EMIT snack(T().paymentSuccess(), QStringLiteral("success"));
  s_.container->NotifierOf(panel::panelRefreshSignalProvider).NotifyPaymentSuccess();
  if (toPage) toPage("dashboard");
  co_await QCoro::sleepFor(std::chrono::seconds(1));
  if (!*alive) co_return;
  if (closeStore) closeStore();
  ShowSuccessMessage();
}

void PaymentModel::OnPaymentSuccess() {
  s_.container->NotifierOf(panel::panelRefreshSignalProvider).NotifyPaymentSuccess();
  if (toPage) toPage("dashboard");
  if (closeStore) closeStore();
  ShowSuccessMessage();
}

QCoro::Task<void> PaymentModel::ShowSuccessMessage() {
  // Shown by the shell after the store pages and this model went away,
  // hence through the checkout, which stays.
  QPointer<CheckoutModel> checkout = checkout_;
  co_await QCoro::sleepFor(std::chrono::milliseconds(500));
  if (!checkout) co_return;
  Q_EMIT checkout->snack(T().buySuccess(), QStringLiteral("success"));
}

// Reports trouble as a value of -1 and not as a failed result, so the caller can simply ask again
// later. The number is taken by value because it is replaced when blank and has to last through
// the await.
QCoro::Task<panel::Result<int64_t>> PaymentModel::CheckOrderStatus(std::string number) {
  auto alive = page_.alive();
  using R = panel::Result<int64_t>;
  if (submitting_) co_return R(int64_t(-1));
  if (panel::Trim(number).empty()) number = EffectiveOrderNo();
  if (number.empty()) co_return R(int64_t(-1));
  auto r = co_await panel::CheckOrderStatus(*s_.api, number);
  if (!*alive) co_return R(int64_t(-1));
  if (!r.ok()) {
    Q_EMIT snack(T().checkOrderStatusFailed() + QStringLiteral(": ") + Q(StripException(r.error())), QStringLiteral("error"));
    co_return R(int64_t(-1));
  }
  co_return R(int64_t(r.value()));
}

// The dialog's way to cancel: it shows the page as loading and closes it itself after success. The
// flag is tested at the start as well, because the dialog can call after the page has ended.
QCoro::Task<bool> PaymentModel::OnCancelOrder() {
  auto alive = page_.alive();
  if (!*alive) co_return false;
  loading_ = true;
  Q_EMIT changed();
  auto r = co_await panel::CancelOrder(*s_.api, EffectiveOrderNo());
  if (!*alive) co_return false;
  loading_ = false;
  Q_EMIT changed();
  if (!r.ok()) {
    Q_EMIT snack(T().cancelOrderFailed() + QStringLiteral(": ") + Q(StripException(r.error())), QStringLiteral("error"));
    co_return false;
  }
  // A request can succeed and still answer that the order was not cancelled, so this is told apart
  // from an error.
  if (!r.value()) {
    Q_EMIT snack(T().orderCancelFailed(), QString());
    co_return false;
  }
  Q_EMIT snack(T().orderCanceled(), QString());
  co_await QCoro::sleepFor(std::chrono::milliseconds(300));
  // The user may have left during the pause, so the flag is tested again. The order is cancelled
  // either way, and the answer stays true.
  if (*alive) close();
  co_return true;
}

// Leaves loading_ alone and doesn't close the page; answerCancel does that on success. The
// messages are still shown.
QCoro::Task<bool> PaymentModel::CancelOrderSilently() {
  auto alive = page_.alive();
  auto r = co_await panel::CancelOrder(*s_.api, EffectiveOrderNo());
  if (!*alive) co_return false;
  if (!r.ok()) {
    Q_EMIT snack(T().cancelOrderFailed() + QStringLiteral(": ") + Q(StripException(r.error())), QStringLiteral("error"));
    co_return false;
  }
  Q_EMIT snack(r.value() ? T().orderCanceled() : T().orderCancelFailed(), QString());
  co_return r.value();
}

void PaymentModel::back() {
  if (!page_.shown()) return;
  // Only the content state asks; a spinner or an error page just closes.
  if (loading_ || submitting_ || !error_.isEmpty()) {
    close();
    return;
  }
  // An order not made yet has nothing to cancel.
  if (detail_ && detail_->status == 0 && !EffectiveOrderNo().empty()) {
    askingCancel_ = true;
    Q_EMIT changed();
    return;
  }
  close();
}

// Saying no only drops the question and leaves the page open. After a yes the page closes only if
// the cancellation went through.
void PaymentModel::answerCancel(bool yes) {
  if (!askingCancel_) return;
  askingCancel_ = false;
  Q_EMIT changed();
  if (!yes) return;
  // The pointer and the flag are parameters, not captures: parameters are copied into the
  // coroutine, while captures would die with this temporary lambda at the first suspension.
  [](PaymentModel* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    const bool done = co_await self->CancelOrderSilently();
    if (*alive && done) self->close();
  }(this, page_.alive());
}

void PaymentModel::refresh() { RefreshData(); }

QCoro::Task<void> PaymentModel::RefreshData() {
  auto alive = page_.alive();
  if (refreshing_ || submitting_) co_return;
  const auto now = panel::Services().now();
  // The 1500 ms count from the end of the last refresh, and a failed refresh counts as well, as
  // lastRefresh_ is set in both cases.
  if (lastRefresh_ && now - *lastRefresh_ < std::chrono::milliseconds(1500)) {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastRefresh_);
    Q_EMIT snack(T().pleaseWaitSeconds((std::chrono::milliseconds(1500) - passed).count() / 1000), QString());
    co_return;
  }
  refreshing_ = true;
  // Cleared first, so that error_ tells at the end whether either of the two requests failed.
  error_.clear();
  Q_EMIT changed();
  auto detail = FetchOrderDetail();
  auto methods = FetchPaymentMethods();
  co_await std::move(detail);
  co_await std::move(methods);
  if (!*alive) co_return;
  refreshing_ = false;
  lastRefresh_ = panel::Services().now();
  Q_EMIT changed();
  if (error_.isEmpty()) Q_EMIT snack(T().refreshSuccess(), QStringLiteral("success"));
  else Q_EMIT snack(T().refreshFailed(error_), QStringLiteral("error"));
}

}  // namespace talvane::views
