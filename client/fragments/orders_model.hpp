// The orders list: the user's orders with status, period, amount and times,
// cancelling an unpaid order, paying it again, and the unpaid-order count
// of the account page's badge.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/panel/order_list.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/payment_params.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// The period's words ("ppanel_q_3" reads "3" + the word for monthly).
QString OrderPeriodText(const std::string& period);
// The status's text key, glyph and colour roles.
struct OrderStatusLook {
  QString text, icon, accent, tint;
};
OrderStatusLook OrderStatusPresentation(int64_t status);
QString OrderTitle(const panel::Order& order, bool ppanel);
// What the payment page is opened with for an unpaid order.
PaymentParams RepayParams(const panel::Order& order);

// The base is named in full so that QML tooling finds its members.
class OrdersModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // [{tradeNo, title, period, amount, created, paid, status, statusText,
  //   icon, accent, tint, unpaid, cancelling}]
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)

 public:
  explicit OrdersModel(ViewServices s, QObject* parent = nullptr);
  ~OrdersModel() override;

  bool refreshing() const { return refreshing_; }
  QVariantList orders() const;
  const std::vector<panel::Order>& Orders() const { return orders_; }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // Pull-to-refresh and Retry: a full load.
  Q_INVOKABLE void reload() { Fetch(false); }
  // The sheet's refresh action: silent, then a short pause.
  Q_INVOKABLE void handleRefresh() { HandleRefresh(); }
  Q_INVOKABLE void cancelOrder(const QString& tradeNo);
  Q_INVOKABLE void pay(const QString& tradeNo);
  Q_INVOKABLE void copyTradeNo(const QString& tradeNo);

  void ShowLoaded(std::vector<panel::Order> orders);
  QCoro::Task<void> Fetch(bool silent);
  QCoro::Task<void> HandleRefresh();
  QCoro::Task<void> Cancel(std::string tradeNo);

  std::function<void(const PaymentParams&)> openPayment;
  std::function<void(const QString&)> copy;

 Q_SIGNALS:
  void snack(const QString& text, const QString& tone);

 private:
  bool refreshing_ = false;
  std::vector<panel::Order> orders_;
  std::set<std::string> cancelling_;
  state::Subscription currencySub_;
};

}  // namespace talvane::views
