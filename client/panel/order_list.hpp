// The user's order list in both panel dialects (the second dialect's rows in
// the first dialect's shape, its first page of ten).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/order_records.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

QCoro::Task<Result<std::vector<Order>>> FetchOrders(ApiService& api);

}  // namespace talvane::panel
