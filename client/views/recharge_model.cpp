/*
 * Carries a balance top-up from the typed amount to a paid order. open() clears the last visit and
 * starts Load(), which fills the balance and the methods; Submit() creates the order, hands it to
 * the shared CheckoutModel and closes the page once that reports success. Both coroutines take the
 * page's alive flag before their first wait and give up if it has turned false, so a late answer
 * does not touch a page that was closed.
 */
#include "client/views/recharge_model.hpp"

#include <cmath>
#include <cstdlib>
#include <regex>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/payment_model.hpp"
#include "client/views/plans_model.hpp"

namespace talvane::views {

std::optional<int64_t> ParseAmountCents(const std::string& text) {
  const std::string t = panel::Trim(text);
  if (t.empty()) return std::nullopt;
  // The pattern comes first because strtod alone would also take "1e5", "0x10" or "inf", and would
  // ignore trailing letters.
  static const std::regex number("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)$");
  if (!std::regex_match(t, number)) return std::nullopt;
  const double v = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  // Rounding matters: 19.99 * 100 is slightly below 1999 in binary, and a plain cast would give
  // 1998. A text such as "0.004" yields 0 cents, so callers still compare with the minimum.
  return static_cast<int64_t>(std::round(v * 100));
}

// Keeps the longest fitting start: "12.345" gives "12.34", "1.2.3" gives "1.2" and "a12" gives an
// empty text. Each part of the pattern may be empty, so the search finds a match for every input.
std::string AcceptAmountInput(const std::string& text) {
  static const std::regex prefix("^[0-9]*\\.?[0-9]{0,2}");
  std::smatch m;
  std::regex_search(text, m, prefix);
  return m.str();
}

int RechargeColumns(size_t methods) { return static_cast<int>(std::min<size_t>(std::max<size_t>(methods, 1), 3)); }

RechargeModel::RechargeModel(ViewServices s, CheckoutModel* checkout, QObject* parent)
    : PageModel(s, parent), checkout_(checkout) {}

RechargeModel::~RechargeModel() = default;

void RechargeModel::open() {
  // Has to precede Load(), which returns at once when the page is not alive.
  page_.Begin();
  amount_.clear();
  error_.clear();
  methods_.clear();
  selected_.reset();
  submitting_ = false;
  balance_ = 0;
  Q_EMIT shownChanged();
  Load();
}

void RechargeModel::ShowLoaded(int64_t balance, std::vector<panel::PaymentMethod> methods) {
  page_.Begin();
  balance_ = balance;
  methods_ = panel::RechargeEligiblePaymentMethods(methods);
  selected_.reset();
  if (!methods_.empty()) selected_ = methods_.front();
  loading_ = submitting_ = false;
  error_.clear();
  Q_EMIT changed();
  Q_EMIT shownChanged();
}

void RechargeModel::close() {
  if (!page_.End()) return;
  Q_EMIT shownChanged();
}

void RechargeModel::load() { Load(); }

void RechargeModel::setAmountText(const QString& text) {
  const QString kept = Q(AcceptAmountInput(text.toStdString()));
  if (kept == amount_) {
    // Dropped input still has to be taken back out of the field.
    if (kept != text) Q_EMIT changed();
    return;
  }
  amount_ = kept;
  Q_EMIT changed();
}

QString RechargeModel::symbol() const { return Q(panel::CurrentCurrencySymbol()); }
QString RechargeModel::balance() const { return Q(MoneyText(balance_)); }

QString RechargeModel::hint() const {
  const auto cents = ParseAmountCents(amount_.toStdString());
  if (!cents || *cents < kMinRechargeCents) return T().rechargeMinAmount(Q(MoneyText(kMinRechargeCents)));
  return T().rechargeNow() + QStringLiteral(": ") + Q(MoneyText(*cents));
}

bool RechargeModel::canSubmit() const {
  const auto cents = ParseAmountCents(amount_.toStdString());
  return !submitting_ && selected_ && !methods_.empty() && cents && *cents >= kMinRechargeCents;
}

QVariantList RechargeModel::methods() const {
  QVariantList out;
  for (const auto& m : methods_) out.push_back(PaymentMethodRow(m, selected_));
  return out;
}

void RechargeModel::selectMethod(int index) {
  if (index < 0 || index >= static_cast<int>(methods_.size())) return;
  // A copy, not a pointer into methods_, which Load() and ShowLoaded() replace.
  selected_ = methods_[index];
  Q_EMIT changed();
}

QCoro::Task<void> RechargeModel::Load() {
  auto alive = page_.alive();
  if (!*alive) co_return;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  std::optional<panel::UserInfo> user = s_.container->Read(panel::userInfoStateProvider);
  // The user record (unless one is held) and the methods, side by side.
  std::optional<QCoro::Task<panel::Result<panel::UserInfo>>> fetchingUser;
  // A QCoro task runs as soon as it is created, so both requests are under way before the first is
  // awaited.
  if (!user) fetchingUser.emplace(s_.api->FetchUserInfo());
  auto fetchingMethods = panel::FetchPaymentMethods(*s_.api);
  std::optional<std::string> failure;
  if (fetchingUser) {
    auto u = co_await std::move(*fetchingUser);
    if (u.ok()) user = u.value();
    else failure = u.error();
  }
  auto methods = co_await std::move(fetchingMethods);
  // Until here only locals are used after the waits. The second request is awaited even when the
  // first failed, and the user's error then takes precedence.
  if (!*alive) co_return;
  if (!failure && !methods.ok()) failure = methods.error();
  if (failure) {
    if (panel::IsSessionInvalidApiError(*failure)) {
      co_await s_.api->NavigateToLoginAfterSessionExpired();
      co_return;
    }
    error_ = Q(StripException(*failure));
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  methods_ = panel::RechargeEligiblePaymentMethods(methods.value());
  // user is set by now: it was either held or fetched, and a failed fetch has returned above.
  balance_ = user->balance;
  s_.container->NotifierOf(panel::userInfoStateProvider).UpdateUserInfo(*user);
  selected_.reset();
  if (!methods_.empty()) selected_ = methods_.front();
  loading_ = false;
  Q_EMIT changed();
}

void RechargeModel::submit() { Submit(); }

QCoro::Task<void> RechargeModel::Submit() {
  auto alive = page_.alive();
  const auto cents = ParseAmountCents(amount_.toStdString());
  if (!cents || *cents < kMinRechargeCents) {
    Q_EMIT snack(T().rechargeMinAmount(Q(MoneyText(kMinRechargeCents))), QString());
    co_return;
  }
  if (!selected_) {
    Q_EMIT snack(T().noPaymentMethod(), QString());
    co_return;
  }
  if (submitting_) co_return;
  // Set before the first wait, so a second tap during the order's creation returns at the check
  // above.
  submitting_ = true;
  Q_EMIT changed();
  // Copied because the selection can change while the order is being created; the checkout must
  // use the method the order was made with.
  const int64_t methodId = selected_->id;
  std::optional<panel::Checkout> checkout;
  std::string orderNo;
  std::optional<std::string> failure;
  // The ppanel dialect returns the checkout along with the order number; the other gives only the
  // number, and checkout goes to Run() empty.
  if (s_.api->IsPpanel()) {
    auto r = co_await panel::CreatePpanelBalanceRechargeOrder(*s_.api, *cents, methodId);
    if (r.ok()) {
      checkout = r.value().checkout;
      orderNo = r.value().orderNo;
    } else {
      failure = r.error();
    }
  } else {
    auto r = co_await panel::CreateBalanceRechargeOrder(*s_.api, *cents, methodId);
    if (r.ok()) orderNo = r.value();
    else failure = r.error();
  }
  if (!*alive) co_return;
  if (failure) {
    submitting_ = false;
    Q_EMIT changed();
    Q_EMIT snack(Q(StripException(*failure)), QStringLiteral("error"));
    co_return;
  }
  const bool done = co_await checkout_->Run(checkout, methodId, orderNo);
  if (!*alive) co_return;
  submitting_ = false;
  Q_EMIT changed();
  // An unfinished payment leaves the page open with its amount and method, ready for another
  // submit.
  if (!done) co_return;
  s_.container->NotifierOf(panel::panelRefreshSignalProvider).NotifyPaymentSuccess();
  // Not awaited, so the page closes without waiting for the new balance; the coroutine takes the
  // container instead of this model.
  [](state::Container* c) -> QCoro::Task<void> { co_await c->NotifierOf(panel::userInfoStateProvider).Fetch(); }(s_.container);
  Q_EMIT snack(T().paymentSuccess(), QStringLiteral("success"));
  close();
  Q_EMIT paid();
}

}  // namespace talvane::views
