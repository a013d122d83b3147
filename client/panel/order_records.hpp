// The order records the store pages read, in the first dialect's shape (a
// second-dialect row is converted first): one entry of the order list, the
// list, and one order with all its figures. Amounts are cents; statuses 0
// waiting, 1 opening service, 2 cancelled, 3 completed, 4 deduction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/common/record.hpp"

namespace talvane::panel {

// The lenient readers the payment records share.
std::optional<int64_t> SafeParseInt(const Json& v);
int64_t SafeParseIntRequired(const Json& v);
std::optional<std::string> SafeParseString(const Json& v);
std::optional<std::vector<int64_t>> SafeParseIntList(const Json& v);
// A plan map in its own JSON form (its 22 keys, "show" and "renew" as truth
// values); none when it is no map or its "name" or "content" does not read.
std::optional<Json> SafeParsePlan(const Json& v);

struct Order {
  std::optional<int64_t> inviteUserId;
  int64_t planId = 0;
  std::optional<int64_t> couponId, paymentId;
  int64_t type = 0;
  std::string period, tradeNo;
  std::optional<std::string> callbackNo;
  int64_t totalAmount = 0;
  std::optional<int64_t> handlingAmount, discountAmount, surplusAmount, refundAmount, balanceAmount;
  std::optional<std::vector<int64_t>> surplusOrderIds;
  int64_t status = 0, commissionStatus = 0, commissionBalance = 0;
  std::optional<int64_t> actualCommissionBalance, paidAt;
  int64_t createdAt = 0, updatedAt = 0;
  // In the plan's JSON form; an order without a plan holds the unknown plan.
  Json plan;

  // The plan's name, for the list.
  std::string PlanName() const;
  // Fails with ReadError on a value of the wrong kind in any field.
  static Order FromJson(const Json& m);
  Json ToJson() const;

  static constexpr std::string_view kName = "Order";
  static constexpr auto Fields() {
    using M = Order;
    return std::make_tuple(
        Field("inviteUserId", "invite_user_id", &M::inviteUserId), Field("planId", "plan_id", &M::planId), Field("couponId", "coupon_id", &M::couponId),
        Field("paymentId", "payment_id", &M::paymentId), Field("type", "type", &M::type), Field("period", "period", &M::period),
        Field("tradeNo", "trade_no", &M::tradeNo), Field("callbackNo", "callback_no", &M::callbackNo), Field("totalAmount", "total_amount", &M::totalAmount),
        Field("handlingAmount", "handling_amount", &M::handlingAmount), Field("discountAmount", "discount_amount", &M::discountAmount),
        Field("surplusAmount", "surplus_amount", &M::surplusAmount), Field("refundAmount", "refund_amount", &M::refundAmount),
        Field("balanceAmount", "balance_amount", &M::balanceAmount), Field("surplusOrderIds", "surplus_order_ids", &M::surplusOrderIds),
        Field("status", "status", &M::status), Field("commissionStatus", "commission_status", &M::commissionStatus),
        Field("commissionBalance", "commission_balance", &M::commissionBalance),
        Field("actualCommissionBalance", "actual_commission_balance", &M::actualCommissionBalance), Field("paidAt", "paid_at", &M::paidAt),
        Field("createdAt", "created_at", &M::createdAt), Field("updatedAt", "updated_at", &M::updatedAt), Field("plan", "plan", &M::plan));
  }
  TALVANE_RECORD(Order)
};

struct OrderResponse {
  std::vector<Order> data;
  // Fails with ReadError when "data" is no list of maps or an order fails.
  static OrderResponse FromJson(const Json& m);
  Json ToJson() const;

  static constexpr std::string_view kName = "OrderResponse";
  static constexpr auto Fields() { return std::make_tuple(Field("data", "data", &OrderResponse::data)); }
  TALVANE_RECORD(OrderResponse)
};

struct OrderDetail {
  int64_t id = 0;
  std::optional<int64_t> inviteUserId;
  int64_t userId = 0, planId = 0;
  std::optional<int64_t> couponId, paymentId;
  int64_t type = 0;
  std::string period, tradeNo;
  std::optional<std::string> callbackNo;
  int64_t totalAmount = 0;
  std::optional<int64_t> handlingAmount, discountAmount, surplusAmount, refundAmount, balanceAmount;
  std::optional<std::vector<int64_t>> surplusOrderIds;
  int64_t status = 0, commissionStatus = 0, commissionBalance = 0;
  std::optional<int64_t> actualCommissionBalance, paidAt;
  int64_t createdAt = 0, updatedAt = 0;
  std::optional<Json> plan;
  int64_t tryOutPlanId = 0;
  std::optional<std::string> paymentMethod, paymentUrl;

  // None when "period" or "trade_no" holds something other than a text;
  // every other bad value reads as nothing or 0.
  static std::optional<OrderDetail> FromJson(const Json& m);
  Json ToJson() const;
  std::string StatusText() const;

  static constexpr std::string_view kName = "OrderDetail";
  static constexpr auto Fields() {
    using M = OrderDetail;
    return std::make_tuple(
        Field("id", "id", &M::id), Field("inviteUserId", "invite_user_id", &M::inviteUserId), Field("userId", "user_id", &M::userId),
        Field("planId", "plan_id", &M::planId), Field("couponId", "coupon_id", &M::couponId), Field("paymentId", "payment_id", &M::paymentId),
        Field("type", "type", &M::type), Field("period", "period", &M::period), Field("tradeNo", "trade_no", &M::tradeNo),
        Field("callbackNo", "callback_no", &M::callbackNo), Field("totalAmount", "total_amount", &M::totalAmount),
        Field("handlingAmount", "handling_amount", &M::handlingAmount), Field("discountAmount", "discount_amount", &M::discountAmount),
        Field("surplusAmount", "surplus_amount", &M::surplusAmount), Field("refundAmount", "refund_amount", &M::refundAmount),
        Field("balanceAmount", "balance_amount", &M::balanceAmount), Field("surplusOrderIds", "surplus_order_ids", &M::surplusOrderIds),
        Field("status", "status", &M::status), Field("commissionStatus", "commission_status", &M::commissionStatus),
        Field("commissionBalance", "commission_balance", &M::commissionBalance),
        Field("actualCommissionBalance", "actual_commission_balance", &M::actualCommissionBalance), Field("paidAt", "paid_at", &M::paidAt),
        Field("createdAt", "created_at", &M::createdAt), Field("updatedAt", "updated_at", &M::updatedAt), Field("plan", "plan", &M::plan),
        Field("tryOutPlanId", "try_out_plan_id", &M::tryOutPlanId), Field("paymentMethod", "payment_method", &M::paymentMethod),
        Field("paymentUrl", "payment_url", &M::paymentUrl));
  }
  TALVANE_RECORD(OrderDetail)
};

}  // namespace talvane::panel
