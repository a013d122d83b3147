/*
 * Takes an order from the panel's checkout answer to a yes or no on whether it was paid. Run
 * submits the payment if needed, classifies the answer, opens a payment address, and then shows
 * the confirmation dialog and waits for it to close. Two promises turn user actions into results:
 * `closed_` ends the wait for the dialog, `web_` the wait for the in-app page. The dialog's status
 * checks run as coroutines holding a copy of `alive_`; closing the dialog clears that flag, so a
 * late answer changes nothing.
 */
#include "client/views/checkout_model.hpp"

#include <QtCore/QBuffer>
#include <QtGui/QDesktopServices>
#include <QtGui/QImage>

#include <qcoro/qcorofuture.h>

#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/more_model.hpp"

namespace talvane::views {

CheckoutKind ClassifyCheckout(const Json& type, const std::string& data) {
  // Tested before the type, because such data is a marker and not something to open or draw: type
  // 0 with data "1" is paid, not a QR code of "1".
  if (data == "true" || data == "1" || data == "success") return CheckoutKind::kPaid;
  int64_t n = 1;
  if (type.is_number_integer()) {
    n = type.get<int64_t>();
  } else if (type.is_string() && (type == "link" || type == "url")) {
    n = 1;
  } else if (type.is_string() && (type == "qrcode" || type == "qr")) {
    n = 0;
  } else {
    // Other types, such as a number sent as text, are read as a number; when none comes out, 1
    // makes the answer a link.
    n = panel::Ni(Json(type.is_null() ? std::string() : panel::TextForm(type))).value_or(1);
  }
  return n == 0 ? CheckoutKind::kQr : CheckoutKind::kLink;
}

bool IsPaymentSuccessUrl(const std::string& url) {
  if (url.empty()) return false;
  // The markers below are in lower case, so the address is lowered first:
  // "TRADE_STATUS=TRADE_SUCCESS" matches too.
  const std::string u = utils::AsciiLower(url);
  for (const char* s : {"/pay/success", "/payment/success", "/order/success", "success=1", "status=success",
                        "trade_status=trade_success", "resultcode=success"})
    if (u.find(s) != std::string::npos) return true;
  return false;
}

QString CheckoutModel::qrImage(const QColor& dark, const QColor& light) const {
  const auto modules = QrModules(qrText_);
  if (!modules) return {};
  // Sizes are in modules until multiplied by `scale`. A code of 21 modules gives (21 + 8) * 8 =
  // 232 pixels a side, and its first module covers pixels 32 to 39 both ways.
  const int n = static_cast<int>(modules->size()), quiet = 4, scale = 8;
  QImage image((n + 2 * quiet) * scale, (n + 2 * quiet) * scale, QImage::Format_RGB32);
  image.fill(light);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if ((*modules)[y][x])
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx) image.setPixelColor((x + quiet) * scale + dx, (y + quiet) * scale + dy, dark);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

bool CheckoutModel::isPaymentSuccessUrl(const QString& url) { return IsPaymentSuccessUrl(url.toStdString()); }

CheckoutModel::CheckoutModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  openUrl = [](const QUrl& url) { return CanOpenOutside(url) && QDesktopServices::openUrl(url); };
}

CheckoutModel::~CheckoutModel() {
  *alive_ = false;
  // The timer's callback uses this object, so it must not fire after the destructor.
  if (timer_) s_.Timers().Cancel(*timer_);
  if (closed_) closed_->finish();
  if (web_) {
    web_->addResult(false);
    web_->finish();
  }
}

QFuture<void> CheckoutModel::Open(std::string orderNo, bool qr, std::string qrText, Callbacks callbacks) {
  // Finishes the earlier dialog's future before `closed_` is replaced, so its waiter is not left
  // hanging.
  if (shown_) Close();
  // A new dialog: answers of checks started in the old one change nothing.
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  orderNo_ = std::move(orderNo);
  qr_ = qr;
  qrText_ = std::move(qrText);
  callbacks_ = std::move(callbacks);
  // Resetting `countdownStarted_` gives the new dialog a countdown of its own.
  checking_ = askingCancel_ = countdownStarted_ = false;
  status_.clear();
  countdown_ = 0;
  closed_ = std::make_shared<QPromise<void>>();
  closed_->start();
  shown_ = true;
  Q_EMIT changed();
  return closed_->future();
}

void CheckoutModel::Close() {
  if (!shown_) return;
  shown_ = false;
  askingCancel_ = false;
  *alive_ = false;
  if (timer_) s_.Timers().Cancel(*timer_);
  timer_.reset();
  Q_EMIT changed();
  // The promise leaves the member before it finishes, so neither a nested Close nor the destructor
  // can finish it again.
  if (auto p = std::exchange(closed_, nullptr)) p->finish();
}

void CheckoutModel::StartCountdownOnce() {
  if (countdownStarted_) return;
  // Stays set until the next Open, so the wait follows the first press only; after it, later
  // presses go through at once.
  countdownStarted_ = true;
  countdown_ = 10;
  timer_ = s_.Timers().Start(std::chrono::seconds(1), [this] { Tick(); });
}

void CheckoutModel::Tick() {
  // This timer has fired; dropping its id keeps Close from cancelling a used one. The timer is
  // started again for each second, ten ticks in all from 10 to 0.
  timer_.reset();
  if (!shown_ || countdown_ <= 0) return;
  --countdown_;
  Q_EMIT changed();
  if (countdown_ > 0) timer_ = s_.Timers().Start(std::chrono::seconds(1), [this] { Tick(); });
}

void CheckoutModel::confirm() {
  // The first press passes because the countdown is still 0; it starts in HandleConfirmPayment.
  if (countdown_ > 0 || checking_ || !shown_) return;
  HandleConfirmPayment();
}

void CheckoutModel::thinkAgain() {
  if (!shown_) return;
  HandleCancelPressed();
}

QCoro::Task<void> CheckoutModel::HandleConfirmPayment() {
  StartCountdownOnce();
  auto alive = alive_;
  checking_ = true;
  Q_EMIT changed();
  // A copy, since a new Open may replace `callbacks_` while the check is awaited.
  auto check = callbacks_.onCheckStatus;
  if (!check) {
    checking_ = false;
    Q_EMIT changed();
    co_return;
  }
  auto r = co_await check(orderNo_);
  // Must come before any use of a member: the dialog may have been closed, or the model destroyed,
  // during the wait.
  if (!*alive) co_return;
  checking_ = false;
  Q_EMIT changed();
  if (!r.ok()) {
    Q_EMIT snack(T().checkOrderStatusFailed() + QStringLiteral(": ") + Q(r.error()), QStringLiteral("error"));
    co_return;
  }
  // Statuses 1 and 3 close the dialog as paid and 2 closes it without reporting payment. The
  // others leave it open, so the user can check again.
  switch (r.value()) {
    case 0:
      status_ = T().orderPaidWaiting();
      Q_EMIT changed();
      break;
    case 1:
    case 3: {
      // Copied before Close, whose `changed` signal could lead to an Open that replaces the
      // callbacks. Run reads its paid flag once the closed future resumes it, so no wait may come
      // between Close and paid().
      auto paid = callbacks_.onPaymentSuccess;
      Close();
      if (paid) paid();
      break;
    }
    case 2:
      Q_EMIT snack(T().orderCanceled(), QString());
      Close();
      break;
    case 4: Q_EMIT snack(T().orderDeduction(), QString()); break;
    default: Q_EMIT snack(T().orderStatusUpdated(), QString());
  }
}

QCoro::Task<void> CheckoutModel::HandleCancelPressed() {
  if (checking_) co_return;
  auto alive = alive_;
  checking_ = true;
  Q_EMIT changed();
  auto check = callbacks_.onCheckStatus;
  panel::Result<int64_t> r;
  if (check) r = co_await check(orderNo_);
  if (!*alive) co_return;
  checking_ = false;
  // A failed check becomes -2, which is neither 1 nor 3, so the user still gets the question
  // whether to cancel.
  const int64_t status = r.ok() ? r.value() : -2;
  if (status == 1 || status == 3) {
    auto paid = callbacks_.onPaymentSuccess;
    Close();
    if (paid) paid();
    co_return;
  }
  askingCancel_ = true;
  Q_EMIT changed();
}

void CheckoutModel::answerCancel(bool yes) {
  if (!askingCancel_) return;
  askingCancel_ = false;
  Q_EMIT changed();
  if (!yes) return;
  auto cancel = callbacks_.onCancelOrder;
  Close();
  // The callback is passed as a parameter because a coroutine keeps its parameters in its own
  // frame; a capture would vanish with this temporary lambda while the cancellation is still
  // running.
  if (cancel) [](std::function<QCoro::Task<bool>()> f) -> QCoro::Task<void> { (void)co_await f(); }(cancel);
}

void CheckoutModel::webPaymentFinished(bool paid) {
  webUrl_.clear();
  Q_EMIT changed();
  // Emptying the member makes the first answer count: a second call finds no promise and only
  // clears the address.
  if (auto p = std::exchange(web_, nullptr)) {
    p->addResult(paid);
    p->finish();
  }
}

QCoro::Task<CheckoutModel::External> CheckoutModel::OpenExternal(std::string address) {
  const QUrl url(Q(address), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
  const bool opened = !address.empty() && url.isValid() && openUrl && openUrl(url);
  if (opened) {
    Q_EMIT snack(T().redirectingToPayment(), QString());
    co_return External::kOpened;
  }
  // The in-app page takes web addresses only: a panel's answer must not
  // make it show local files or run scripts.
  if (address.empty() || !url.isValid() || !web) {
    Q_EMIT snack(T().openPaymentPageFailed() + QStringLiteral(" ") + Q(address), QStringLiteral("error"));
    co_return External::kBadAddress;
  }
  Q_EMIT snack(T().openInAppBrowser(), QString());
  // Answers a page that is still open with "not paid", so its waiting caller goes on before `web_`
  // is replaced.
  if (web_) webPaymentFinished(false);
  web_ = std::make_shared<QPromise<bool>>();
  web_->start();
  QFuture<bool> answer = web_->future();
  webUrl_ = Q(address);
  Q_EMIT changed();
  co_await answer;
  // result() needs a stored result, so the count is checked first; without one the payment counts
  // as not made.
  const bool paid = answer.resultCount() > 0 && answer.result();
  co_return paid ? External::kPaid : External::kNotPaid;
}

QCoro::Task<bool> CheckoutModel::Run(std::optional<panel::Checkout> checkout, int64_t methodId, std::string orderNo) {
  panel::ApiService* api = s_.api;
  if (!checkout) {
    auto r = co_await panel::SubmitPayment(*api, orderNo, methodId);
    if (!r.ok()) {
      Q_EMIT snack(T().paymentFailed() + QStringLiteral(": ") + Q(StripException(r.error())), QStringLiteral("error"));
      co_return false;
    }
    checkout = r.value();
  }
  const CheckoutKind kind = ClassifyCheckout(checkout->type, checkout->data);
  if (kind == CheckoutKind::kPaid) co_return true;
  if (kind == CheckoutKind::kLink) {
    const External e = co_await OpenExternal(checkout->data);
    // kOpened and kNotPaid go on to the dialog, since neither settles whether the order was paid.
    if (e == External::kBadAddress) co_return false;
    if (e == External::kPaid) co_return true;
  }
  // Shared, because `callbacks_` keeps its copy of the callback after this coroutine has ended.
  auto paid = std::make_shared<bool>(false);
  Callbacks callbacks;
  callbacks.onPaymentSuccess = [paid] { *paid = true; };
  callbacks.onCancelOrder = [this, api, orderNo]() -> QCoro::Task<bool> {
    // The inner lambda is the coroutine and gets its values as parameters, so they live in its
    // frame and don't depend on the callback object staying alive.
    return [](CheckoutModel* self, panel::ApiService* api, std::string no) -> QCoro::Task<bool> {
      auto r = co_await panel::CancelOrder(*api, no);
      if (!r.ok()) {
        Q_EMIT self->snack(T().cancelOrderFailed() + QStringLiteral(": ") + Q(StripException(r.error())), QStringLiteral("error"));
        co_return false;
      }
      Q_EMIT self->snack(r.value() ? T().orderCanceled() : T().orderCancelFailed(), QString());
      co_return r.value();
    }(this, api, orderNo);
  };
  callbacks.onCheckStatus = [api](std::string no) -> QCoro::Task<panel::Result<int64_t>> {
    return panel::CheckOrderStatus(*api, std::move(no));
  };
  QFuture<void> closed = Open(orderNo, kind == CheckoutKind::kQr, kind == CheckoutKind::kQr ? checkout->data : std::string(),
                              std::move(callbacks));
  co_await closed;
  // Stays false when the dialog closed for another reason, such as a cancelled order.
  co_return *paid;
}

}  // namespace talvane::views
