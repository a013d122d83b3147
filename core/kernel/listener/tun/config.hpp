// The TUN settings record's helpers: list normalisation and comparison,
// the default device name and the range lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/tun/device.hpp"
#include "core/kernel/config/general.hpp"

namespace ostrel::listener::tun {

// The default device name and the adapter type name.
inline constexpr std::string_view TunBaseName = "Talvane";

// Orders the record's sortable lists in place.
void Sort(config::Tun& t);
// Every setting but the four port lists, lists in order.
bool Equal(const config::Tun& a, const config::Tun& b);
// A non-empty base as it is; else the first free "tunN".
std::string CalculateInterfaceName(std::string_view base);
// Appends one range per "start:end" text; port lists keep the low 16 bits
// of each bound.
errors::Result<std::vector<ostrel::tun::Range>> parseRange(std::vector<ostrel::tun::Range> ranges,
                                                           const std::vector<std::string>& texts, bool port);

// Checks a hardware address: 6, 8 or 20 bytes as two-digit hex groups
// between ':' or '-', or as four-digit groups between '.'.
Error ParseHardwareAddr(std::string_view text);

}  // namespace ostrel::listener::tun
