#include <gtest/gtest.h>

#include "client/models/group_sort.hpp"

namespace talvane {
namespace {

Group G(std::string name, GroupType type, std::vector<std::string> members, std::optional<std::string> now = {},
        std::optional<std::string> testUrl = {}) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(Proxy{m, "Shadowsocks", {}});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

const std::string kDefault = "http://default/204";
const std::string kSelUrl = "http://sel/204";

// Main lists the nodes n1..n4, a selector Sel (own test URL) choosing n2 by
// the user, an URLTest Auto whose core choice is n3 whatever the user chose,
// and a selector Bare without a test URL choosing n4.
struct Fixture {
  std::vector<Group> groups{
      G("Main", GroupType::kSelector, {"n1", "Sel", "Auto", "Bare"}),
      G("Sel", GroupType::kSelector, {"n1", "n2"}, "n1", kSelUrl),
      G("Auto", GroupType::kURLTest, {"n1", "n3"}, "n3"),
      G("Bare", GroupType::kSelector, {"n4"}),
  };
  StringMap selected{{"Sel", "n2"}, {"Auto", "n1"}, {"Bare", "n4"}};
  DelayMap delays;
  Fixture() {
    OrderedMap<std::string, std::optional<int64_t>> d, s;
    d.Set("n1", 50);
    d.Set("n2", 60);
    d.Set("n3", 70);
    d.Set("n4", 80);
    s.Set("n2", 15);
    delays.Set(kDefault, d);
    delays.Set(kSelUrl, s);
  }
};

TEST(GroupSort, SelectionResolvesDownTheChain) {
  Fixture f;
  struct Case {
    std::string name;
    SelectedProxyState want;
  } cases[] = {
      {"", {"", false, std::nullopt}},
      {"n1", {"n1", true, std::nullopt}},  // no group of that name
      {"Sel", {"n2", true, kSelUrl}},      // the user's choice
      {"Auto", {"n3", true, std::nullopt}},  // the core's now beats the user's choice
      {"Main", {"Main", true, std::nullopt}},  // no choice and no now: ends at the group
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeRealSelectedProxyState(c.name, f.groups, f.selected), c.want) << c.name;
}

TEST(GroupSort, ASelectionCycleEnds) {
  std::vector<Group> groups{G("A", GroupType::kSelector, {"B"}), G("B", GroupType::kSelector, {"A"})};
  StringMap selected{{"A", "B"}, {"B", "A"}};
  auto s = ComputeRealSelectedProxyState("A", groups, selected);
  EXPECT_TRUE(s.group);
  EXPECT_EQ(s.proxyName, "A");
  auto d = ComputeProxyDelayState({}, groups, "A", selected, kDefault);
  EXPECT_EQ(d.delay, 0);
}

TEST(GroupSort, MemberDelayUsesTheChoosingGroupsTestUrl) {
  Fixture f;
  struct Case {
    std::string member;
    std::string fallback;
    DelayState want;
  } cases[] = {
      {"n1", kDefault, {50, true}},
      {"n1", "http://nowhere", {0, true}},
      {"Sel", kDefault, {15, true}},  // n2 under Sel's own URL
      {"Auto", kDefault, {70, true}},
      {"Bare", kDefault, {80, true}},  // Bare has no URL: the given one
      {"", kDefault, {0, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeProxyDelayState(f.delays, f.groups, c.member, f.selected, c.fallback), c.want) << c.member;
}

std::vector<std::string> Names(const Group& g) {
  std::vector<std::string> out;
  for (const auto& p : g.all) out.push_back(p.name);
  return out;
}

TEST(GroupSort, SortsMembersPerSortType) {
  std::vector<Group> groups{G("G", GroupType::kSelector, {"b", "c", "a", "d"}), G("H", GroupType::kSelector, {"z", "y"})};
  DelayMap delays;
  OrderedMap<std::string, std::optional<int64_t>> d;
  d.Set("a", 120);
  d.Set("b", 0);
  d.Set("c", -1);
  d.Set("d", 35);
  delays.Set(kDefault, d);
  struct Case {
    ProxiesSortType type;
    std::vector<std::string> want;
  } cases[] = {
      {ProxiesSortType::kNone, {"b", "c", "a", "d"}},
      {ProxiesSortType::kName, {"a", "b", "c", "d"}},
      {ProxiesSortType::kDelay, {"d", "a", "b", "c"}},  // 35, 120, 0, -1
  };
  for (const auto& c : cases) {
    auto sorted = ComputeSort(kDefault, delays, groups, {}, c.type);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(Names(sorted[0]), c.want) << EnumText(c.type);
    EXPECT_EQ(sorted[1].name, "H");
    EXPECT_EQ(Names(groups[0]), (std::vector<std::string>{"b", "c", "a", "d"})) << "the input stays";
  }
  // A group's own test URL decides over the default.
  groups[0].testUrl = "http://own/204";
  OrderedMap<std::string, std::optional<int64_t>> own;
  own.Set("c", 5);
  delays.Set("http://own/204", own);
  EXPECT_EQ(Names(ComputeSort(kDefault, delays, groups, {}, ProxiesSortType::kDelay)[0]).front(), "c");
}

}  // namespace
}  // namespace talvane
