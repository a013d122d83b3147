/*
 * Exercises the proxy part of configuration parsing at three levels: ordering groups so that their
 * dependencies come first, checking dialer-proxy references, and building everything with
 * parseProxies. The first two levels call the function under test directly, on short YAML lists or
 * hand-made proxy maps. The fixture at the end turns YAML into a RawConfig, passes it to
 * parseProxies with fake services, and reads the outcome from its own maps and from the record the
 * fakes write to. The proxy name list outlives a single run, so each test that reads it parses a
 * document first.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/config/tests/fake_services.hpp"

namespace ostrel::config {
namespace {

std::vector<Value> Groups(std::string_view yaml) {
  auto [v, e] = structure::ParseYAML(yaml);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which only a void function can
  // do.
  EXPECT_FALSE(e) << e.Text();
  return v.AsSeq();
}

std::vector<std::string> Names(const std::vector<Value>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(fakes::Text(g, "name"));
  return out;
}

// An absent name gives names.size(), one past the last index, so it compares as later than every
// name present.
std::size_t Pos(const std::vector<std::string>& names, std::string_view n) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), n) - names.begin());
}

TEST(ProxyGroupsDagSort, EveryGroupComesAfterTheGroupsItLists) {
  // A lists B and p1, B lists p1: B first, whatever the file order.
  for (std::string_view doc : {"[{name: A, type: select, proxies: [B, p1]}, {name: B, type: select, proxies: [p1]}]",
                               "[{name: B, type: select, proxies: [p1]}, {name: A, type: select, proxies: [B, p1]}]"}) {
    auto groups = Groups(doc);
    ASSERT_FALSE(proxyGroupsDagSort(groups));
    EXPECT_EQ(Names(groups), (std::vector<std::string>{"B", "A"}));
  }

  // A diamond with repeated members and provider references (which form no
  // edges).
  auto groups = Groups(R"([
    {name: Top, type: select, proxies: [L, R, L]},
    {name: L, type: select, proxies: [Base, p1], use: [Top]},
    {name: R, type: select, proxies: [Base]},
    {name: Base, type: select, proxies: [DIRECT]},
    {name: Lone, type: select}])");
  // L names Top under "use" while Top lists L. If "use" made an edge, the two would form a loop
  // and this sort would fail.
  ASSERT_FALSE(proxyGroupsDagSort(groups));
  auto names = Names(groups);
  ASSERT_EQ(names.size(), 5u);
  // Only pairs are compared because several orders are right: L and R do not depend on each other,
  // and Lone can stand anywhere.
  EXPECT_LT(Pos(names, "Base"), Pos(names, "L"));
  EXPECT_LT(Pos(names, "Base"), Pos(names, "R"));
  EXPECT_LT(Pos(names, "L"), Pos(names, "Top"));
  EXPECT_LT(Pos(names, "R"), Pos(names, "Top"));
}

// The message holds only the groups on the loop itself. In the third case C leads into the loop
// but no group lists C; in the fourth D does the same, so both stay out of the brackets.
TEST(ProxyGroupsDagSort, LoopsNameTheGroupsInThem) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"[{name: A, type: select, proxies: [A]}]", "[A]"},
      {"[{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]", "[A B]"},
      {"[{name: C, type: select, proxies: [A]}, {name: A, type: select, proxies: [B]},"
       " {name: B, type: select, proxies: [A]}]",
       "[A B]"},
      {"[{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [C]},"
       " {name: C, type: select, proxies: [A, p1]}, {name: D, type: select, proxies: [C]}]",
       "[A B C]"},
  };
  for (const auto& c : cases) {
    auto groups = Groups(c.doc);
    // The sort works in place, so the comparison below needs a copy taken beforehand.
    const auto before = groups;
    Error e = proxyGroupsDagSort(groups);
    ASSERT_TRUE(e) << c.doc;
    EXPECT_EQ(e.Text(), std::string("loop is detected in ProxyGroup, please check following ProxyGroups: ") + c.error);
    EXPECT_EQ(groups, before) << "a failed sort leaves the list as it was";
  }
}

TEST(ProxyGroupsDagSort, DecodeErrorsAndDuplicates) {
  auto dup = Groups("[{name: X, type: select}, {name: Y, type: select, proxies: [X]}, {name: X, type: select}]");
  EXPECT_EQ(proxyGroupsDagSort(dup).Text(), "ProxyGroup X: duplicate group name");
  // A group first seen as a member takes its data later.
  auto member = Groups("[{name: Y, type: select, proxies: [X]}, {name: X, type: select}]");
  ASSERT_FALSE(proxyGroupsDagSort(member));
  EXPECT_EQ(Names(member), (std::vector<std::string>{"X", "Y"}));
  // Weak typing turns a number into the name text.
  auto weak = Groups("[{name: 5, type: select}]");
  EXPECT_FALSE(proxyGroupsDagSort(weak));
  auto noType = Groups("[{name: X}]");
  Error e = proxyGroupsDagSort(noType);
  ASSERT_TRUE(e);
  // Only the prefix is checked: the name was readable even though the type is absent, so the error
  // can say which group it concerns.
  EXPECT_TRUE(e.Text().starts_with("ProxyGroup X: ")) << e.Text();
}

TEST(ValidateDialerProxies, MissingAndCircularReferences) {
  using fakes::NewProxy;
  auto map = [](std::vector<constant::ProxyPtr> ps) {
    ProxyMap m;
    for (auto& p : ps) m.emplace(p->Name(), p);
    return m;
  };
  constexpr auto ss = constant::AdapterType::Shadowsocks;
  // The third argument of NewProxy is the dialer-proxy name. The chain a, b, c ends at c, which
  // has none, so it is valid.
  EXPECT_FALSE(validateDialerProxies(map({NewProxy("a", ss, "b"), NewProxy("b", ss, "c"), NewProxy("c", ss)})));
  EXPECT_EQ(validateDialerProxies(map({NewProxy("a", ss, "x")})).Text(), "proxy [a] dialer-proxy [x] not found");
  EXPECT_EQ(validateDialerProxies(map({NewProxy("a", ss, "a")})).Text(),
            "proxy [a] has circular dialer-proxy dependency");
  // Both outbounds lie on the loop, so a report naming either one is accepted.
  Error e = validateDialerProxies(map({NewProxy("b", ss, "a"), NewProxy("a", ss, "b")}));
  EXPECT_TRUE(e.Text() == "proxy [a] has circular dialer-proxy dependency" ||
              e.Text() == "proxy [b] has circular dialer-proxy dependency")
      << e.Text();
  // A chain into a loop: the outbound outside the loop is reported too.
  e = validateDialerProxies(map({NewProxy("0", ss, "a"), NewProxy("a", ss, "b"), NewProxy("b", ss, "a")}));
  // Following the references from 0 gives a, b, a, and never 0 again. Comparing with the starting
  // name alone would not find this loop.
  EXPECT_EQ(e.Text(), "proxy [0] has circular dialer-proxy dependency");
}

class ParseProxiesTest : public ::testing::Test {
 protected:
  Error Run(std::string_view yaml) {
    // Only raw is reset here. A second Run in one test hands parseProxies the maps that the first
    // one filled.
    raw = RawConfig{};
    if (Error e = UnmarshalRawConfig(yaml, raw)) return e;
    return parseProxies(raw, svc, proxies, providers);
  }
  // Must stay above svc: members are initialised in declaration order, and the initialiser of svc
  // uses rec.
  std::shared_ptr<fakes::Record> rec = std::make_shared<fakes::Record>();
  Services svc = fakes::NewServices(rec);
  RawConfig raw;
  ProxyMap proxies;
  ProxyProviderMap providers;
};

TEST_F(ParseProxiesTest, NameListKeepsConfigurationOrder) {
  ASSERT_FALSE(Run(R"(
proxies: [{name: p1, type: ss}, {name: p2, type: vmess}]
proxy-groups:
  - {name: g1, type: select, proxies: [g2]}
  - {name: g2, type: select, proxies: [p1, p2]}
)"));
  // Groups are listed in file order, g1 then g2, although the next line shows g2 being built first
  // because g1 needs it. GLOBAL is in the map but not in this list.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "p1", "p2", "g1", "g2"}));
  EXPECT_EQ(rec->groupsBuilt, (std::vector<std::string>{"g2", "g1"}));
  EXPECT_TRUE(proxies.contains("GLOBAL"));
  EXPECT_EQ(providers.size(), 1u);
  EXPECT_EQ(rec->healthChecks, 1);
}

TEST_F(ParseProxiesTest, ConfiguredGlobalIsNotReplaced) {
  ASSERT_FALSE(Run("proxy-groups: [{name: GLOBAL, type: select, proxies: [DIRECT]}]"));
  auto g = std::dynamic_pointer_cast<fakes::Adapter>(proxies.at("GLOBAL")->Adapter());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Members(), std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(rec->groupsBuilt, std::vector<std::string>{"GLOBAL"});
}

// The index starts at zero and follows the sorted list, B then A, so the bad member of A is
// reported at 1. The sort itself accepts "nosuch"; the name is refused when the group is built.
TEST_F(ParseProxiesTest, GroupErrorIndexCountsTheSortedOrder) {
  // A stands first in the file but is built second.
  EXPECT_EQ(Run("proxy-groups: [{name: A, type: select, proxies: [B, nosuch]}, {name: B, type: select, proxies: "
                "[DIRECT]}]")
                .Text(),
            "proxy group[1]: 'nosuch' not found");
}

TEST_F(ParseProxiesTest, GroupsSeeProvidersAndTheirOwnMembers) {
  ASSERT_FALSE(Run(R"(
proxy-providers: {sub: {type: http}}
proxy-groups:
  - {name: G, type: select, use: [sub], proxies: [H]}
  - {name: H, type: select, proxies: [DIRECT]}
)"));
  EXPECT_TRUE(providers.contains("sub"));
  EXPECT_TRUE(providers.contains("default"));
  // An unknown provider gives the same message form as an unknown member.
  EXPECT_EQ(Run("proxy-groups: [{name: G, type: select, use: [nosuch]}]").Text(), "proxy group[0]: 'nosuch' not found");
}

TEST_F(ParseProxiesTest, NameListIsReplacedBeforeLaterSectionsFail) {
  Services s = svc;
  Config c;
  // The rule fails on its unknown target, yet the list already holds z9. A caller must not take a
  // failed Parse as one that changed nothing.
  EXPECT_TRUE(Parse("proxies: [{name: z9, type: ss}]\nrules: ['DOMAIN,a,nosuch']", s, c));
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "z9"}));
}

}  // namespace
}  // namespace ostrel::config
