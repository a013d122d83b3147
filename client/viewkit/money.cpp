/*
 * Formats cents as text with two decimals after the current currency symbol: 1234 gives 12.34.
 */
#include "client/viewkit/money.hpp"

#include <cstdio>

#include "client/panel/panel_state.hpp"

namespace talvane::views {

std::string MoneyText(int64_t cents) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(cents) / 100.0);
  return panel::CurrentCurrencySymbol() + buf;
}

}  // namespace talvane::views
