// The delay tests of the proxy cards and the pick of a node: which nodes are
// tested at all, one test per name, results into the delay store as they
// arrive; a pick is stored in the current profile at once and reaches the
// core after the quiet period.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/models/runtime.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// The tests of a list started in one loop turn.
inline constexpr size_t kDelayBatch = 20;
// The cards and the node card show new results at most once in this period:
// a test over thousands of nodes brings one result per loop turn, and each
// repaint reads every shown card's delay again.
inline constexpr std::chrono::milliseconds kDelayRepaintPeriod{100};

// DIRECT, REJECT, REJECT-DROP, PASS and COMPATIBLE in any case.
bool IsBuiltinUntestableProxy(const std::string& name);
// A member whose type text names a group type exactly.
bool IsGroupProxy(const Proxy& proxy);
// The names a list test measures: no groups, no built-ins, each name once.
std::vector<std::string> TestableNames(const std::vector<Proxy>& proxies);

// Tests every testable member once; the groups are read again afterwards
// so a sort by delay follows. Nothing happens for an empty selection.
QCoro::Task<void> DelayTest(ViewServices s, std::vector<Proxy> proxies, std::optional<std::string> testUrl);
// One node, group nodes included (with the group's own test address).
QCoro::Task<void> ProxyDelayTest(ViewServices s, Proxy proxy, std::optional<std::string> testUrl);

// The name stored for group (GLOBAL never keeps DIRECT or REJECT); the
// current profile is written only when the entry changes.
QCoro::Task<std::string> UpdateCurrentSelectedMap(ViewServices s, std::string group, std::string name);
// A tap on a card. Gives the notice to show (empty when the pick went on).
QCoro::Task<std::string> ChangeProxy(ViewServices s, std::string group, GroupType type, std::string name);

}  // namespace talvane::views
