/*
 * Checks how rule text becomes rule objects, starting with the split of one line into type,
 * payload, target and parameters. The RulesTest fixture then feeds whole lists to parseRules and
 * YAML to parseSubRules, using fake constructors and a small table of proxies and rule providers.
 * Expected error texts are compared in full, so the wording, the zero-based index and the list
 * name are part of the contract. The sub-rule tests also cover ownership of the finished map and
 * references that run in a circle. The final test covers listeners and rule providers with a
 * recording set of services.
 */
#include <gtest/gtest.h>

#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/config/tests/fake_services.hpp"

namespace ostrel::config {
namespace {

TEST(ParseRulePayload, SplitsLinesIntoTheirParts) {
  // Each row is parsed with a target expected. The type comes back in upper case and spaces around
  // a field are trimmed. MATCH has no payload, so its second field is the target. Commas inside
  // the payload of AND, SUB-RULE and DOMAIN-REGEX do not split it.
  struct Case {
    const char* line;
    const char* type;
    const char* payload;
    const char* target;
    std::vector<std::string> params;
  } cases[] = {
      {"DOMAIN-SUFFIX, google.com ,Proxy", "DOMAIN-SUFFIX", "google.com", "Proxy", {}},
      {"ip-cidr,10.0.0.0/8,DIRECT,no-resolve", "IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve"}},
      {"MATCH,DIRECT", "MATCH", "", "DIRECT", {}},
      {"MATCH", "MATCH", "", "", {}},
      {"DOMAIN,a.lan", "DOMAIN", "a.lan", "", {}},
      {"AND,((DOMAIN,a),(NETWORK,udp)),REJECT", "AND", "((DOMAIN,a),(NETWORK,udp))", "REJECT", {}},
      {"SUB-RULE,(NETWORK,udp),inner", "SUB-RULE", "(NETWORK,udp)", "inner", {}},
      {"DOMAIN-REGEX,^a{1,3}\\.lan$,DIRECT", "DOMAIN-REGEX", "^a{1,3}\\.lan$", "DIRECT", {}},
      {"AND,x", "AND", "", "x", {}},  // the last field is the target
      {"NOT,((DOMAIN,a))", "NOT", "((DOMAIN", "a))", {}},
  };
  for (const auto& c : cases) {
    RulePayload p = ParseRulePayload(c.line, true);
    EXPECT_EQ(p.Type, c.type) << c.line;
    EXPECT_EQ(p.Payload, c.payload) << c.line;
    EXPECT_EQ(p.Target, c.target) << c.line;
    EXPECT_EQ(p.Params, c.params) << c.line;
  }
  // Without a target, everything after the payload is a parameter.
  RulePayload p = ParseRulePayload("IP-CIDR,10.0.0.0/8,no-resolve", false);
  // With no target expected, "no-resolve" moves into Params, where the true form would read a
  // third field as the target.
  EXPECT_EQ(p.Payload, "10.0.0.0/8");
  EXPECT_EQ(p.Target, "");
  EXPECT_EQ(p.Params, std::vector<std::string>{"no-resolve"});
  // The same kind of nested payload now runs to the end of the line. In the NOT row above, a
  // target was demanded, so the last comma cut the payload in two.
  EXPECT_EQ(ParseRulePayload("AND,((DOMAIN,a),(NETWORK,udp))", false).Payload, "((DOMAIN,a),(NETWORK,udp))");
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names a rule may use as its target in these tests; "nosuch" is left out on purpose for
    // the error cases.
    for (const char* n : {"DIRECT", "REJECT", "Proxy"})
      proxies.emplace(n, fakes::NewProxy(n, constant::AdapterType::Direct));
    ruleProviders.emplace("ads", std::make_shared<fakes::RuleProvider>("ads", constant::provider::RuleBehavior::Domain));
  }
  // Takes YAML through the same two steps as a real configuration. An unmarshal error is returned
  // first, so a typo in a test document shows up as that error; otherwise the result lands in the
  // subRules field.
  Error SubRules(std::string_view yaml) {
    RawConfig raw;
    if (Error e = UnmarshalRawConfig(yaml, raw)) return e;
    return parseSubRules(raw, svc, proxies, ruleProviders, subRules);
  }

  Services svc = fakes::NewServices();
  ProxyMap proxies;
  RuleProviderMap ruleProviders;
  // Null until parseSubRules fills it. Tests that call parseRules with nullptr do not depend on
  // it.
  SubRuleMapPtr subRules;
};

TEST_F(RulesTest, MainListRulesAreWrapped) {
  std::vector<constant::RulePtr> rules;
  ASSERT_FALSE(parseRules({"RULE-SET,ads,REJECT", "MATCH,DIRECT"}, svc, proxies, ruleProviders, nullptr, "rules",
                          rules));
  ASSERT_EQ(rules.size(), 2u);
  // The list name "rules" decides the wrapping. The wrapper must still answer for the rule inside,
  // hence the checks on its type, target and provider names.
  auto w = std::dynamic_pointer_cast<constant::RuleWrapper>(rules[1]);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->RuleType(), constant::RuleType::MATCH);
  EXPECT_EQ(w->Adapter(), "DIRECT");
  EXPECT_EQ(rules[0]->ProviderNames(), std::vector<std::string>{"ads"});

  // The same lines in any other list stay unwrapped.
  ASSERT_FALSE(parseRules({"MATCH,DIRECT"}, svc, proxies, ruleProviders, nullptr, "sub-rules[x]", rules));
  // The vector still held two rules from the first call, so this looks at the new rule only if
  // parseRules replaces the old contents instead of appending.
  EXPECT_FALSE(std::dynamic_pointer_cast<constant::RuleWrapper>(rules[0]));
}

TEST_F(RulesTest, ErrorsNameTheListTheIndexAndTheLine) {
  std::vector<constant::RulePtr> rules;
  // Success is turned into an empty string, so a line that wrongly parses shows up as a text
  // mismatch.
  auto run = [&](std::vector<std::string> lines, std::string_view list = "rules") {
    Error e = parseRules(lines, svc, proxies, ruleProviders, nullptr, list, rules);
    return e ? e.Text() : std::string();
  };
  // The good first line counts as index 0, so the fault is at 1. DOMAIN with a payload but no
  // target is a format error.
  EXPECT_EQ(run({"MATCH,DIRECT", "DOMAIN,a.lan"}), "rules[1] [DOMAIN,a.lan] error: format invalid");
  EXPECT_EQ(run({"DOMAIN,a.lan,nosuch"}, "sub-rules[s]"), "sub-rules[s][0] [DOMAIN,a.lan,nosuch] error: proxy [nosuch] not found");
  // The sub-rule map is null here, and that must read as "not found".
  EXPECT_EQ(run({"SUB-RULE,(NETWORK,udp),inner"}),
            "rules[0] [SUB-RULE,(NETWORK,udp),inner] error: sub-rule [inner] not found");
  EXPECT_EQ(run({"RULE-SET,nosuch,DIRECT"}), "rules[0] [RULE-SET,nosuch,DIRECT] error: rule set [nosuch] not found");
  // The split gives an empty payload and the target DIRECT; a valid target does not make up for
  // the empty field.
  EXPECT_EQ(run({"DOMAIN,,DIRECT"}), "rules[0] [DOMAIN,,DIRECT] error: missing subsequent parameters: DOMAIN");
  // An empty slot must give an error instead of a call through an empty function. This stays last
  // because it breaks svc for the rest of the test.
  svc.ParseRule = nullptr;
  EXPECT_EQ(run({"MATCH,DIRECT"}), "rules[0] [MATCH,DIRECT] error: ParseRule is not available yet");
}

TEST_F(RulesTest, SubRuleListsMayNameEachOther) {
  ASSERT_FALSE(SubRules(R"(
sub-rules:
  inner: ['DOMAIN,a.lan,Proxy', 'MATCH,DIRECT']
  outer: ['SUB-RULE,(NETWORK,udp),inner', 'MATCH,REJECT']
)"));
  ASSERT_TRUE(subRules);
  ASSERT_EQ(subRules->size(), 2u);
  EXPECT_EQ(subRules->at("inner").size(), 2u);
  // A reference into the map, so it must not be used once subRules is reset below.
  const auto& outer = subRules->at("outer");
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_FALSE(std::dynamic_pointer_cast<constant::RuleWrapper>(outer[0]));
  // The SUB-RULE rule sees the finished map, and does not keep it alive.
  auto sub = std::dynamic_pointer_cast<fakes::Rule>(outer[0]);
  ASSERT_TRUE(sub);
  auto seen = sub->SubRules().lock();
  ASSERT_EQ(seen.get(), subRules.get());
  EXPECT_EQ(seen->at("inner").size(), 2u);
  // The lock took a strong reference; unless it is dropped, the map could not expire below. The
  // variable sub still holds the rule at that point, so expiry proves that the rule's link to the
  // map is weak. A strong link would form a cycle, since the map owns the rule.
  seen.reset();
  std::weak_ptr<const SubRuleMap> weak = subRules;
  subRules.reset();
  EXPECT_TRUE(weak.expired());

  // The main list may point into them too.
  ASSERT_FALSE(SubRules("sub-rules: {inner: ['MATCH,DIRECT']}"));
  std::vector<constant::RulePtr> rules;
  EXPECT_FALSE(parseRules({"SUB-RULE,(NETWORK,udp),inner"}, svc, proxies, ruleProviders, subRules, "rules", rules));
}

// The last case reaches c from a directly and again through b. Detection therefore has to follow
// the current path; treating a list seen before as a circle would reject it.
TEST_F(RulesTest, SubRuleCircles) {
  Error e = SubRules("sub-rules: {a: ['SUB-RULE,(NETWORK,udp),b'], b: ['SUB-RULE,(NETWORK,tcp),a']}");
  ASSERT_TRUE(e);
  // Either list may be the starting point of the walk, so both spellings are accepted.
  EXPECT_TRUE(e.Text() == "sub-rule error: circular references [a->b->a]" ||
              e.Text() == "sub-rule error: circular references [b->a->b]")
      << e.Text();
  EXPECT_EQ(SubRules("sub-rules: {a: ['SUB-RULE,(NETWORK,udp),a']}").Text(),
            "sub-rule error: circular references [a->a]");
  // Here a leads into the circle without being part of it. The expected text runs from the start
  // to the first repeated name: a, b, c, then b again.
  EXPECT_EQ(SubRules("sub-rules: {a: ['SUB-RULE,(NETWORK,udp),b'], b: ['SUB-RULE,(NETWORK,udp),c'], c: ['SUB-RULE,"
                     "(NETWORK,udp),b']}")
                .Text(),
            "sub-rule error: circular references [a->b->c->b]");
  // Proxy is a known outbound in the fixture, yet the target of a SUB-RULE is looked up among the
  // sub-rule lists.
  EXPECT_EQ(SubRules("sub-rules: {a: ['SUB-RULE,(NETWORK,udp),Proxy']}").Text(),
            "sub-rule[0:a] error: [Proxy] not found");
  // Two lists that share a third are no circle.
  EXPECT_FALSE(SubRules("sub-rules: {a: ['SUB-RULE,(NETWORK,udp),c', 'SUB-RULE,(NETWORK,tcp),b'],"
                        " b: ['SUB-RULE,(NETWORK,udp),c'], c: ['MATCH,DIRECT']}"));
}

TEST_F(RulesTest, ListenersAndRuleProviders) {
  RawConfig raw;
  ASSERT_FALSE(UnmarshalRawConfig(R"(
listeners:
  - {name: a, type: socks}
  - {name: b, type: http}
rule-providers:
  r1: {behavior: classical}
  r2: {behavior: ipcidr}
)",
                                  raw));
  ListenerMap listeners;
  ASSERT_FALSE(parseListeners(raw, svc, listeners));
  EXPECT_EQ(listeners.size(), 2u);
  RuleProviderMap providers;
  // Shared with the services below, so the test can read which calls the parser made.
  auto rec = std::make_shared<fakes::Record>();
  Services s = fakes::NewServices(rec);
  ASSERT_FALSE(parseRuleProviders(raw, s, providers));
  EXPECT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers.at("r2")->Behavior(), constant::provider::RuleBehavior::IPCIDR);
  // Two providers but one entry: the tunnel is set once per parse, not once per provider.
  EXPECT_EQ(rec->ruleSetTunnelSet.size(), 1u);
  // The rule-set machinery is pointed at the routing engine even with no
  // provider at all.
  RawConfig none;
  ASSERT_FALSE(parseRuleProviders(none, s, providers));
  EXPECT_EQ(rec->ruleSetTunnelSet.size(), 2u);
  // The map held r1 and r2 before this call, so parsing an empty section must also clear the
  // output.
  EXPECT_TRUE(providers.empty());
}

}  // namespace
}  // namespace ostrel::config
