// The payment page of one order: its amounts, the panel's payment methods
// with their fees, the checkout (creating the second dialect's order first),
// carrying out the checkout answer, and cancelling an unpaid order when the
// user gives up.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/panel/orders.hpp"
#include "client/views/checkout_model.hpp"
#include "client/views/plan_detail_model.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// Base plus the method's fixed fee and percentage (halves away from zero).
int64_t FinalPayAmount(int64_t base, const panel::PaymentMethod* method);
// "Handling fee:2.5% + ¥1.00", or the fee label and "Not available".
std::string HandlingFeeText(const panel::PaymentMethod& method);
bool HasFeeLine(const panel::PaymentMethod& method);
// {id, name, icon, selected} of a method in the lists of the payment and
// the top-up pages.
QVariantMap PaymentMethodRow(const panel::PaymentMethod& method, const std::optional<panel::PaymentMethod>& selected);

// The base is named in full so that QML tooling finds its members.
class PaymentModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // [{id, name, icon, feeLine, selected}]
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  // [{label, value, tone, strike, bold}]
  Q_PROPERTY(QVariantList infoRows READ infoRows NOTIFY changed)
  Q_PROPERTY(QString payLabel READ payLabel NOTIFY changed)
  Q_PROPERTY(bool payEnabled READ payEnabled NOTIFY changed)
  Q_PROPERTY(bool askingCancel READ askingCancel NOTIFY changed)
  Q_PROPERTY(bool askingChangePlan READ askingChangePlan NOTIFY changed)
  Q_PROPERTY(QString changePlanText READ changePlanText NOTIFY changed)

 public:
  PaymentModel(ViewServices s, CheckoutModel* checkout, QObject* parent = nullptr);
  ~PaymentModel() override;

  bool submitting() const { return submitting_; }
  bool refreshing() const { return refreshing_; }
  QVariantList methods() const;
  QVariantList infoRows() const;
  QString payLabel() const;
  bool payEnabled() const { return selected_.has_value() && !methods_.empty(); }
  bool askingCancel() const { return askingCancel_; }
  bool askingChangePlan() const { return askingChangePlan_; }
  QString changePlanText() const;

  const std::optional<panel::OrderDetail>& Detail() const { return detail_; }
  const std::vector<panel::PaymentMethod>& Methods() const { return methods_; }
  std::string EffectiveOrderNo() const;
  int64_t FinalAmount() const;

  void Open(const PaymentParams& params);
  // Shows loaded data at once (no panel calls).
  void ShowLoaded(const PaymentParams& params, std::optional<panel::OrderDetail> detail,
                  std::vector<panel::PaymentMethod> methods);
  Q_INVOKABLE void close();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void selectMethod(int index);
  Q_INVOKABLE void pay();
  Q_INVOKABLE void back();
  Q_INVOKABLE void answerCancel(bool yes);
  Q_INVOKABLE void answerChangePlan(bool yes);
  Q_INVOKABLE void refresh();

  QCoro::Task<void> LoadInitialData();
  QCoro::Task<void> FetchOrderDetail(std::optional<std::string> orderNo = std::nullopt);
  QCoro::Task<void> FetchPaymentMethods();
  QCoro::Task<void> SubmitPayment();
  QCoro::Task<void> RefreshData();
  QCoro::Task<panel::Result<int64_t>> CheckOrderStatus(std::string number);
  QCoro::Task<bool> OnCancelOrder();
  QCoro::Task<bool> CancelOrderSilently();

  // The shell: a page of the navigation, and closing every store page.
  std::function<void(const std::string&)> toPage;
  std::function<void()> closeStore;

 Q_SIGNALS:
  void snack(const QString& text, const QString& tone);

 private:
  int64_t Payable() const;
  void OnPaymentSuccess();
  void ShowDialog(bool qr, const std::string& qrText);
  QCoro::Task<void> HandleDirectPaymentSuccess();
  QCoro::Task<void> ShowSuccessMessage();

  CheckoutModel* checkout_;
  PaymentParams params_;
  bool submitting_ = false, refreshing_ = false;
  std::vector<panel::PaymentMethod> methods_;
  std::optional<panel::PaymentMethod> selected_;
  std::optional<panel::OrderDetail> detail_;
  std::string orderNo_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  bool askingCancel_ = false, askingChangePlan_ = false;
  state::Subscription currencySub_;
};

}  // namespace talvane::views
