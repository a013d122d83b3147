// What the payment page is opened with, by the plan detail page and by the
// orders page's repayment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvane::views {

struct PaymentParams {
  std::string tradeNo;  // empty: the second dialect's order is made when paying
  int64_t planId = 0;
  std::string period;
  std::optional<int64_t> quantity;
  std::optional<std::string> couponCode;
  int64_t originalAmount = 0, totalAmount = 0;
};

}  // namespace talvane::views
