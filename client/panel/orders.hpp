// Orders in both panel dialects: the payment methods, creating a plan order
// or a balance top-up, the checkout that says how to pay, and one order's
// detail, status and cancellation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/order_records.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

struct PaymentMethod {
  int64_t id = 0;
  std::string name, payment;
  std::optional<std::string> icon, handlingFeeFixed, handlingFeePercent;
  bool operator==(const PaymentMethod&) const = default;
  // None when "name" or "payment" holds something other than a text.
  static std::optional<PaymentMethod> FromJson(const Json& m);
  // The account balance itself.
  bool IsBalance() const;
};
std::vector<PaymentMethod> RechargeEligiblePaymentMethods(const std::vector<PaymentMethod>& methods);
// A second-dialect method row in the shape of the first.
Json NormalizePpanelPaymentMethodRow(Json row);

// A second-dialect order row in the shape of the first.
Json OrderRowToLegacyOrderJson(const Json& row);

// How to pay: type 0 shows data as a QR code, any other opens it as an
// address; data "true", "1" or "success" means paid already.
struct Checkout {
  Json type = 1;
  std::string data;
};
struct CreatedOrder {
  std::optional<Checkout> checkout;
  std::string orderNo;
};

// The second dialect's checkout answer; a failure envelope with a text fails.
Result<std::optional<Checkout>> CheckoutResultFromEnvelope(const Json& body);
int CheckoutTypeToInt(const Json& rawType, const std::string& text);
// Where the second dialect's payment provider sends the user back.
std::optional<std::string> CheckoutReturnUrl(const std::string& address, const std::string& orderNo);
// Origin and Referer naming the panel site as the checkout's page.
std::vector<std::pair<std::string, std::string>> CheckoutContextHeaders(const std::string& base);

QCoro::Task<Result<std::vector<PaymentMethod>>> FetchPaymentMethods(ApiService& api);
// The order number.
QCoro::Task<Result<std::string>> CreateOrder(ApiService& api, int64_t planId, std::string period,
                                             std::optional<std::string> coupon);
QCoro::Task<Result<CreatedOrder>> CreatePpanelPlanOrderWithPayment(ApiService& api, std::optional<std::string> coupon,
                                                                   int64_t methodId, std::string period, int64_t planId,
                                                                   std::optional<int64_t> quantity);
QCoro::Task<Result<Checkout>> SubmitPayment(ApiService& api, std::string orderNo, int64_t methodId);
QCoro::Task<Result<std::string>> CreateBalanceRechargeOrder(ApiService& api, int64_t amount, int64_t methodId);
QCoro::Task<Result<CreatedOrder>> CreatePpanelBalanceRechargeOrder(ApiService& api, int64_t amount, int64_t methodId);
QCoro::Task<Result<OrderDetail>> FetchOrderDetail(ApiService& api, std::string orderNo);
QCoro::Task<Result<int64_t>> CheckOrderStatus(ApiService& api, std::string orderNo);
// True when the panel accepted the cancellation.
QCoro::Task<Result<bool>> CancelOrder(ApiService& api, std::string orderNo);

}  // namespace talvane::panel
