// Carrying out a checkout answer: paid at once, a QR code to scan, or a
// payment address opened in the browser (or, when the browser cannot take
// it, in the in-app payment page). The confirmation dialog checks the
// order's status only when the user asks ("I have paid", with a 10 s
// countdown after the first press) and gives the order up on request.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QPromise>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtGui/QColor>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/panel/orders.hpp"
#include "client/panel/result.hpp"
#include "client/viewkit/qr.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

enum class CheckoutKind { kPaid, kQr, kLink };
// The answer's kind: data "true", "1" or "success" is paid whatever the
// type; type 0 (or "qrcode"/"qr") is a QR code; anything else an address.
CheckoutKind ClassifyCheckout(const Json& type, const std::string& data);
// An address of a payment provider's success page.
bool IsPaymentSuccessUrl(const std::string& url);

class CheckoutModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool qrMode READ qrMode NOTIFY changed)
  Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  Q_PROPERTY(bool askingCancel READ askingCancel NOTIFY changed)
  Q_PROPERTY(QString webUrl READ webUrl NOTIFY changed)

 public:
  explicit CheckoutModel(ViewServices s, QObject* parent = nullptr);
  ~CheckoutModel() override;

  bool shown() const { return shown_; }
  bool qrMode() const { return qr_; }
  QString qrText() const { return QString::fromStdString(qrText_); }
  bool checking() const { return checking_; }
  QString statusMessage() const { return status_; }
  int countdown() const { return countdown_; }
  bool askingCancel() const { return askingCancel_; }
  QString webUrl() const { return webUrl_; }

  // What the dialog reports to its owner.
  struct Callbacks {
    std::function<void()> onPaymentSuccess;
    std::function<QCoro::Task<bool>()> onCancelOrder;
    // A status, or a failure the dialog shows.
    std::function<QCoro::Task<panel::Result<int64_t>>(std::string)> onCheckStatus;
  };
  // Shows the dialog; the future finishes when it closed.
  QFuture<void> Open(std::string orderNo, bool qr, std::string qrText, Callbacks callbacks);

  // Opens an address outside (known schemes only), else in the in-app page:
  // kOpened, kPaid (the page saw success), kNotPaid, or kBadAddress.
  enum class External { kOpened, kPaid, kNotPaid, kBadAddress };
  QCoro::Task<External> OpenExternal(std::string address);

  // Carries out a checkout for a page without payment logic of its own (the
  // top-up page); true only when the order is known to be paid.
  QCoro::Task<bool> Run(std::optional<panel::Checkout> checkout, int64_t methodId, std::string orderNo);

  Q_INVOKABLE void confirm();      // "I have paid"
  Q_INVOKABLE void thinkAgain();   // "Think again"
  Q_INVOKABLE void answerCancel(bool yes);
  // The in-app payment page's answer.
  Q_INVOKABLE void webPaymentFinished(bool paid);
  Q_INVOKABLE static bool isPaymentSuccessUrl(const QString& url);
  // The QR code as a PNG data address with a 4-module quiet zone; empty
  // when it cannot be made.
  Q_INVOKABLE QString qrImage(const QColor& dark, const QColor& light) const;

  // Closes the dialog as its own answers do.
  void Close();
  QCoro::Task<void> HandleConfirmPayment();
  QCoro::Task<void> HandleCancelPressed();

  std::function<bool(const QUrl&)> openUrl;

 Q_SIGNALS:
  void changed();
  void snack(const QString& text, const QString& tone);

 private:
  void StartCountdownOnce();
  void Tick();

  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool shown_ = false, qr_ = false, checking_ = false, askingCancel_ = false;
  std::string orderNo_, qrText_;
  QString status_;
  int countdown_ = 0;
  bool countdownStarted_ = false;
  std::optional<TimerHost::Id> timer_;
  Callbacks callbacks_;
  std::shared_ptr<QPromise<void>> closed_;
  QString webUrl_;
  std::shared_ptr<QPromise<bool>> web_;
};

}  // namespace talvane::views
