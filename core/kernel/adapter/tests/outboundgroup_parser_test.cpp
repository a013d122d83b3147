/*
 * Feeds YAML group definitions to ParseProxyGroup and checks either the group that comes out or
 * the text of the error. The maps and name lists of the fixture carry state from one parse to the
 * next inside a test: a group that parses is put into the proxy map, and a group with proxies of
 * its own leaves a provider under its name in the provider map. The order of the parses in a test
 * therefore matters. Tests seed these containers first, then look at the returned group or at the
 * provider it left behind. gtest builds a new fixture for each test, so no state crosses from one
 * to another.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/adapter/outboundgroup/fallback.hpp"
#include "core/kernel/adapter/outboundgroup/loadbalance.hpp"
#include "core/kernel/adapter/outboundgroup/parser.hpp"
#include "core/kernel/adapter/outboundgroup/selector.hpp"
#include "core/kernel/adapter/outboundgroup/urltest.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/adapter/tests/group_fakes.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"

namespace ostrel::outboundgroup {
namespace {

using testing::Fake;
using testing::Names;
using testing::Yaml;

struct ParseFixture : ::testing::Test {
  void SetUp() override {
    // These two go into the map but not into allProxies, so include-all groups do not pick them up
    // as members. COMPATIBLE contains a P and would otherwise match the filter of the
    // include-all-proxies test.
    proxies["COMPATIBLE"] = Fake("COMPATIBLE", true, 0, AdapterType::Compatible);
    proxies["DIRECT"] = Fake("DIRECT", true, 0, AdapterType::Direct);
    for (const char* n : {"P1", "P2", "HK-1"}) {
      proxies[n] = Fake(n);
      allProxies.push_back(n);
    }
    // Gives HK-1, P1, P2. The member order expected from include-all-proxies rests on this
    // sorting.
    std::sort(allProxies.begin(), allProxies.end());
  }
  // On success the group is wrapped and stored under its name, so a later definition in the same
  // test can refer to it. On failure the fixture adds nothing to the map.
  errors::Result<constant::ProxyAdapterPtr> Parse(const std::string& yaml) {
    auto r = ParseProxyGroup(Yaml(yaml), proxies, providers, allProxies, allProviders);
    if (!r.err()) proxies[r.value()->Name()] = adapter::NewProxy(r.value());
    return r;
  }
  // Expects the parse to fail, but goes on with an empty check if it does not; the YAML is printed
  // to tell which definition was wrongly accepted.
  std::string ErrorOf(const std::string& yaml) {
    auto [g, err] = Parse(yaml);
    EXPECT_TRUE(err) << yaml;
    return err.Text();
  }
  ProxyMap proxies;
  ProviderMap providers;
  // The names that the include-all keys draw from; the two maps above turn names into objects. A
  // test that wants an entry included has to fill both.
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;
};

// The messages for a missing name or type, and for a bad type or strategy, carry no group prefix;
// the others start with the group's name and a colon.
TEST_F(ParseFixture, Errors) {
  EXPECT_EQ(ErrorOf("name: G\nproxies: [P1]\n"), "format error");
  EXPECT_EQ(ErrorOf("type: select\nproxies: [P1]\n"), "format error");
  EXPECT_EQ(ErrorOf("name: G\ntype: relay\nproxies: [P1]\n"),
            "unsupported type: The group [G] with relay type was removed, please using dialer-proxy instead");
  EXPECT_EQ(ErrorOf("name: G2\ntype: select\nproxies: [P9]\n"), "G2: 'P9' not found");
  EXPECT_EQ(ErrorOf("name: G3\ntype: select\n"), "G3: `use` or `proxies` missing");
  EXPECT_EQ(ErrorOf("name: G4\ntype: magic\nproxies: [P1]\n"), "unsupported type: magic");
  // rfind with position 0 can match only at the start, so 0 means that the text begins with the
  // prefix. The rest of the message is left open here and for the bad filter below.
  EXPECT_EQ(ErrorOf("name: G5\ntype: select\nproxies: [P1]\nexpected-status: abc\n").rfind("G5: ", 0), 0u);
  EXPECT_EQ(ErrorOf("name: G6\ntype: select\nproxies: [P1]\nfilter: \"(\"\n").rfind("G6: ", 0), 0u);
  EXPECT_EQ(ErrorOf("name: G7\ntype: load-balance\nproxies: [P1]\nstrategy: random\n"),
            "unsupported strategy: random");
}

TEST_F(ParseFixture, UseOfAnotherGroupsProviderIsRefused) {
  ASSERT_FALSE(Parse("name: X\ntype: select\nproxies: [P1]\n").err());
  // X now has an entry in the provider map, so the refusal below must come from X being a group,
  // not from a failed lookup. The name nope has no entry and gets the plain message.
  ASSERT_TRUE(providers.contains("X"));
  EXPECT_EQ(ErrorOf("name: G\ntype: select\nuse: [X]\n"), "G: proxy group X can't contains in `use`");
  EXPECT_EQ(ErrorOf("name: G\ntype: select\nuse: [nope]\n"), "G: 'nope' not found");
}

TEST_F(ParseFixture, EmptyFallbackMustBeAPlainProxy) {
  ASSERT_FALSE(Parse("name: X\ntype: select\nproxies: [P1]\n").err());
  // X is present in the proxy map, but as a group; NONE is not there at all. Both give the same
  // message.
  EXPECT_EQ(ErrorOf("name: G\ntype: select\nproxies: [P1]\nempty-fallback: X\n"),
            "G: empty fallback proxy 'X' not found");
  EXPECT_EQ(ErrorOf("name: G\ntype: select\nproxies: [P1]\nempty-fallback: NONE\n"),
            "G: empty fallback proxy 'NONE' not found");
  auto [g, err] = Parse("name: G\ntype: select\nproxies: [P1]\nempty-fallback: DIRECT\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::static_pointer_cast<GroupBase>(g)->EmptyFallbackProxy()->Name(), "DIRECT");
}

TEST_F(ParseFixture, DuplicateOwnProvider) {
  // Takes the name that the group's own provider would need.
  providers["G"] = testing::Provider("G", {Fake("Z")});
  EXPECT_EQ(ErrorOf("name: G\ntype: select\nproxies: [P1]\n"), "G: duplicate provider name");
}

TEST_F(ParseFixture, IncludeAllWithNothingConfiguredListsTheEmptyFallback) {
  // The map still holds P1, P2 and HK-1: membership follows the name list, not the map.
  allProxies.clear();
  auto [g, err] = Parse("name: G\ntype: select\ninclude-all: true\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(std::static_pointer_cast<GroupBase>(g)->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));
}

TEST_F(ParseFixture, IncludeAllProxiesWithFilterListsOncePerMatch) {
  auto [g, err] = Parse("name: G\ntype: select\ninclude-all-proxies: true\nfilter: \"P`1\"\n");
  ASSERT_FALSE(err) << err.Text();
  // The repeated entry is looked for in the provider the parser made for the group, not in the
  // group's member list.
  auto own = providers.at("G");
  // Sorted names HK-1, P1, P2: HK-1 matches "1"; P1 matches both; P2 "P".
  EXPECT_EQ(Names(own->Proxies()), (std::vector<std::string>{"HK-1", "P1", "P1", "P2"}));
}

TEST_F(ParseFixture, IncludeAllProvidersReplacesUse) {
  auto set = testing::Provider("sub", {Fake("S1")});
  providers["sub"] = set;
  allProviders = {"sub"};
  // No provider is called other, so a lookup of the use list would fail the parse; success shows
  // that the list was replaced.
  auto [g, err] = Parse("name: G\ntype: select\nuse: [other]\ninclude-all-providers: true\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(std::static_pointer_cast<GroupBase>(g)->Proxies()), (std::vector<std::string>{"S1"}));
}

TEST_F(ParseFixture, ExpectedStatusText) {
  auto [g, err] = Parse("name: G\ntype: fallback\nproxies: [P1]\nexpected-status: 200/204\n");
  ASSERT_FALSE(err);
  auto [text, textErr] = g->AsJSON();
  ASSERT_FALSE(textErr);
  EXPECT_NE(text.find("\"expectedStatus\":\"200/204\""), std::string::npos) << text;
  // An empty expected-status is accepted and shown as a star.
  auto [g2, err2] = Parse("name: G2\ntype: fallback\nproxies: [P1]\nexpected-status: \"\"\n");
  ASSERT_FALSE(err2);
  {
    auto again = g2->AsJSON();
    ASSERT_FALSE(again.err());
    text = again.value();
  }
  EXPECT_NE(text.find("\"expectedStatus\":\"*\""), std::string::npos) << text;
}

TEST_F(ParseFixture, Tolerance) {
  auto [g, err] = Parse("name: G\ntype: url-test\nproxies: [P1]\ntolerance: 50\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(std::static_pointer_cast<URLTestGroup>(g)->Tolerance(), 50);
  // A quoted number is a string in YAML. It does not fail the parse; the tolerance just stays at
  // 0.
  auto [g2, err2] = Parse("name: G2\ntype: url-test\nproxies: [P1]\ntolerance: \"50\"\n");
  ASSERT_FALSE(err2);
  EXPECT_EQ(std::static_pointer_cast<URLTestGroup>(g2)->Tolerance(), 0);
}

TEST_F(ParseFixture, OwnProviderIntervals) {
  // Without an interval a fallback checks its own provider each 300 s and a select group gets
  // zero. An interval that is written down holds for a select group too.
  ASSERT_FALSE(Parse("name: F\ntype: fallback\nproxies: [P1]\n").err());
  ASSERT_FALSE(Parse("name: S\ntype: select\nproxies: [P1]\n").err());
  ASSERT_FALSE(Parse("name: S2\ntype: select\nproxies: [P1]\ninterval: 60\n").err());
  auto hc = [&](const std::string& n) {
    // at() throws if the group left no provider under its name, which fails the test instead of
    // reading a null pointer.
    return std::static_pointer_cast<provider::BaseProxyProvider>(providers.at(n))->healthCheck();
  };
  EXPECT_EQ(hc("F")->interval(), std::chrono::seconds(300));
  EXPECT_EQ(hc("S")->interval(), Duration::zero());
  EXPECT_EQ(hc("S2")->interval(), std::chrono::seconds(60));
  EXPECT_EQ(hc("F")->url(), DefaultTestURL());
  EXPECT_TRUE(hc("F")->lazy());
}

TEST_F(ParseFixture, UseProvidersGetTheGroupsURL) {
  // One fake provider serves both groups and records registrations, so the first group must leave
  // the record empty for the count of one below to belong to G2.
  auto sub = testing::Provider("sub", {Fake("S1")});
  sub->url = "https://provider.example/";
  providers["sub"] = sub;
  // Without url: the provider's URL, nothing registered.
  auto [g, err] = Parse("name: G\ntype: url-test\nuse: [sub]\n");
  ASSERT_FALSE(err);
  auto [text, textErr] = g->AsJSON();
  ASSERT_FALSE(textErr);
  EXPECT_NE(text.find("\"testUrl\":\"https://provider.example/\""), std::string::npos);
  EXPECT_TRUE(sub->registered.empty());
  // With url: registered with the configured interval and the filter.
  ASSERT_FALSE(Parse("name: G2\ntype: url-test\nuse: [sub]\nurl: https://g.example/\nfilter: S\n").err());
  ASSERT_EQ(sub->registered.size(), 1u);
  EXPECT_EQ(sub->registered[0].url, "https://g.example/");
  EXPECT_EQ(sub->registered[0].filter, "S");
  // G2 sets no interval, and 0 is passed on; the 300 s seen for a fallback's own provider is not
  // filled in here.
  EXPECT_EQ(sub->registered[0].interval, 0u);
}

TEST_F(ParseFixture, OwnProviderComesFirst) {
  auto sub = testing::Provider("sub", {Fake("S1")});
  providers["sub"] = sub;
  // The own provider leads although use is written first, and its members keep the written order
  // P2, P1 instead of being sorted.
  auto [g, err] = Parse("name: G\ntype: select\nuse: [sub]\nproxies: [P2, P1]\n");
  ASSERT_FALSE(err);
  auto base = std::static_pointer_cast<GroupBase>(g);
  EXPECT_EQ(Names(base->Proxies()), (std::vector<std::string>{"P2", "P1", "S1"}));
  EXPECT_EQ(base->Providers().front()->Name(), "G");
}

TEST_F(ParseFixture, KindsAndStrategies) {
  // Each definition below needs a new name, since a parsed group leaves a provider behind and a
  // repeated name would be refused as a duplicate.
  auto kind = [&](const std::string& yaml) {
    auto [g, err] = Parse(yaml);
    EXPECT_FALSE(err) << err.Text();
    // After a failed parse g may be null; Direct is no group type, so the comparison fails
    // cleanly.
    return g ? g->Type() : AdapterType(AdapterType::Direct);
  };
  EXPECT_EQ(kind("name: a\ntype: select\nproxies: [P1]\n"), AdapterType::Selector);
  EXPECT_EQ(kind("name: b\ntype: url-test\nproxies: [P1]\n"), AdapterType::URLTest);
  EXPECT_EQ(kind("name: c\ntype: fallback\nproxies: [P1]\n"), AdapterType::Fallback);
  // A strategy that is a number passes, while the unknown word random is refused in the Errors
  // test.
  EXPECT_EQ(kind("name: d\ntype: load-balance\nproxies: [P1]\nstrategy: 5\n"), AdapterType::LoadBalance);
  EXPECT_EQ(kind("name: e\ntype: load-balance\nproxies: [P1]\nstrategy: round-robin\n"), AdapterType::LoadBalance);
  // Removed keys only warn.
  EXPECT_EQ(kind("name: f\ntype: select\nproxies: [P1]\ndialer-proxy: P2\nrouting-mark: 5\n"), AdapterType::Selector);
}

}  // namespace
}  // namespace ostrel::outboundgroup
