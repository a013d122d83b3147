// The user's order list in both panel dialects (the second dialect's rows in
// the first dialect's shape, its first page of ten).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

// One entry of the list; statuses as OrderDetail's.
struct Order {
  std::string tradeNo, period;
  int64_t planId = 0, type = 0, totalAmount = 0, status = 0, createdAt = 0;
  std::optional<int64_t> discountAmount, paidAt;
  // The plan's name; an order without a plan names the unknown plan.
  std::string planName;
  bool operator==(const Order&) const = default;
  // None on a value of the wrong kind.
  static std::optional<Order> FromJson(const Json& m);
};

QCoro::Task<Result<std::vector<Order>>> FetchOrders(ApiService& api);

}  // namespace talvane::panel
