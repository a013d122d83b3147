/*
 * Checks the computed parts of the view state: filtering log lines, looking up groups and
 * navigation entries, and deriving the proxy guard's parameters. The filter and guard tests are
 * tables whose rows hold the input and the expected result, with the row name printed on failure.
 * The lookup test uses duplicate names and labels on purpose, because the two lookups settle them
 * differently: the group search returns the first match and the navigation search the last.
 */
#include <gtest/gtest.h>

#include "client/models/view_state.hpp"

namespace talvane {
namespace {

TEST(LogsState, ListFiltersByKeywordsAndQuery) {
  const std::vector<Log> logs = {
      {LogLevel::kError, "[DNS] resolve failed", "t"},   {LogLevel::kError, "dial tcp refused", "t"},
      {LogLevel::kWarning, "slow provider", "t"},         {LogLevel::kInfo, "DnS cache warm", "t"},
      {LogLevel::kError, "upstream DNS timeout", "t"},    {LogLevel::kDebug, "warn: not a warning line", "t"},
  };
  struct Case {
    const char* name;
    StringList keywords;
    std::string query;
    // Positions in `logs` of the lines expected to remain, in ascending order since filtering
    // keeps the order.
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {"no filter keeps all in order", {}, "", {0, 1, 2, 3, 4, 5}},
      {"keyword error and query dns in any case", {"error"}, "dns", {0, 4}},
      {"query matches the level name", {}, "warn", {2, 5}},
      {"query in upper case", {}, "DNS", {0, 3, 4}},
      {"one keyword keeps its level", {"warning"}, "", {2}},
      {"the same keyword twice still keeps it", {"error", "error"}, "", {0, 1, 4}},
      {"two different keywords keep nothing", {"error", "warning"}, "", {}},
      {"query found nowhere", {}, "quic", {}},
  };
  for (const auto& c : cases) {
    LogsState s;
    s.logs = logs;
    s.keywords = c.keywords;
    s.query = c.query;
    std::vector<Log> want;
    for (size_t i : c.kept) want.push_back(logs[i]);
    EXPECT_EQ(s.List(), want) << c.name;
  }
  LogsState fresh;
  EXPECT_TRUE(fresh.autoScrollToEnd);
  EXPECT_TRUE(fresh.List().empty());
}

TEST(GroupLookups, GetGroupAndCurrentIndex) {
  std::vector<Group> groups(3);
  groups[0].name = "Proxy";
  groups[1].name = "Auto";
  groups[2].name = "Auto";
  groups[2].icon = "second";
  // Compares addresses, so the result must point into the given vector and at the first of the two
  // groups named "Auto".
  EXPECT_EQ(GetGroup(groups, "Auto"), &groups[1]);
  EXPECT_EQ(GetGroup(groups, "proxy"), nullptr) << "names match exactly";
  EXPECT_EQ(GetGroup({}, "Proxy"), nullptr);

  std::vector<NavigationItem> items(4);
  items[0].label = PageLabel::kDashboard;
  items[1].label = PageLabel::kProxies;
  items[2].label = PageLabel::kLogs;
  items[3].label = PageLabel::kProxies;
  EXPECT_EQ(NavigationState::CurrentIndexOf(items, PageLabel::kProxies), 3) << "the last entry with the label";
  EXPECT_EQ(NavigationState::CurrentIndexOf(items, PageLabel::kLogs), 2);
  // A label that is not in the list gives 0, the same answer as a match on the first entry, so
  // callers cannot tell the two apart.
  EXPECT_EQ(NavigationState::CurrentIndexOf(items, PageLabel::kPlans), 0);
  EXPECT_EQ(NavigationState::CurrentIndexOf({}, PageLabel::kDashboard), 0);
}

}  // namespace
}  // namespace talvane

namespace talvane {
namespace {

TEST(ProxyGuardParams, OnlyWhileGuardingWithTheIntervalHeld) {
  const ProxyState running{true, true, {"localhost", "*.lan"}, 7890};
  struct Case {
    const char* name;
    bool isStart, systemProxy, guard;
    int64_t seconds;
    // Empty means that no parameters are expected at all.
    std::optional<int64_t> interval;
  };
  // The interval is held between 5 and 600 seconds: 1 and -4 become 5, 3600 becomes 600, and 30
  // passes unchanged. Turning off any one of the three switches gives no parameters.
  const Case cases[] = {
      {"guarding", true, true, true, 30, 30},
      {"too short", true, true, true, 1, 5},
      {"negative", true, true, true, -4, 5},
      {"too long", true, true, true, 3600, 600},
      {"edges stay", true, true, true, 600, 600},
      {"proxy stopped", false, true, true, 30, std::nullopt},
      {"system proxy off", true, false, true, 30, std::nullopt},
      {"guard off", true, true, false, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    ProxyState p = running;
    p.isStart = c.isStart;
    p.systemProxy = c.systemProxy;
    auto got = ProxyGuardParams::Of(p, c.guard, c.seconds);
    // ASSERT leaves the test on a mismatch, so past the next line both optionals are known to hold
    // a value and *c.interval may be read.
    ASSERT_EQ(got.has_value(), c.interval.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(*got, (ProxyGuardParams{7890, {"localhost", "*.lan"}, *c.interval})) << c.name;
  }
  const ProxyGuardParams a{7890, {"a", "b"}, 30}, b{7890, {"a", "b"}, 30}, reordered{7890, {"b", "a"}, 30};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, reordered) << "bypass lists compare in order";
  // Port and interval each count on their own: one step in either makes the parameters differ.
  EXPECT_NE(a, (ProxyGuardParams{7891, {"a", "b"}, 30}));
  EXPECT_NE(a, (ProxyGuardParams{7890, {"a", "b"}, 31}));
}

}  // namespace
}  // namespace talvane
