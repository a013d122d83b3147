// Amounts as the store and the commerce pages show them.
#pragma once

#include <cstdint>
#include <string>

namespace talvane::views {

// The symbol followed by the amount in cents with two decimals.
std::string MoneyText(int64_t cents);

}  // namespace talvane::views
