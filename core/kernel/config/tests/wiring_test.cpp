// The parser over the kernel's real outbound, group and rule constructors,
// with fakes only in the slots that need more than the configuration
// (providers that fetch, listeners, GEO data).
#include <gtest/gtest.h>

#include "core/kernel/config/config.hpp"
#include "core/kernel/config/tests/fake_services.hpp"

namespace ostrel::config {
namespace {

// Names are used across sections: h1 dials through s1, G selects among both, and the SUB-RULE line
// points into the list sub. One parse thus exercises the links between proxies, groups, sub-rules
// and rules.
constexpr std::string_view kDoc = R"(
proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: h1, type: http, server: 127.0.0.1, port: 3128, dialer-proxy: s1}
  - {name: d1, type: direct}
proxy-groups:
  - {name: G, type: select, proxies: [s1, h1]}
sub-rules:
  sub: ['DST-PORT,443,s1', 'MATCH,DIRECT']
rules:
  - DOMAIN-SUFFIX,example.com,s1
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - AND,((DOMAIN,a.lan),(NETWORK,udp)),REJECT
  - SUB-RULE,(NETWORK,tcp),sub
  - MATCH,G
)";

TEST(Wiring, SlotsWithRealConstructorsAreFilled) {
  // A null tunnel is enough because the test only asks whether the slots are filled and calls none
  // of them.
  Services w = WiredServices(nullptr);
  EXPECT_TRUE(w.ParseProxy && w.NewDirect && w.NewProxy && w.ParseRule && w.NewRuleWrapper && w.ParseProxyGroup &&
              w.NewSelector && w.ParseRuleProvider && w.NewGEOIP);
  // The listener and fake-IP constructors live above the configuration.
  EXPECT_FALSE(w.ParseListener);
}

TEST(Wiring, ParsesWithRealOutboundsAndRules) {
  Services s = fakes::WiredOverFakes();
  Config c;
  Error e = Parse(kDoc, s, c);
  ASSERT_FALSE(e) << e.Text();
  // DIRECT, REJECT-DROP and PASS-RULE do not appear under proxies in the document; the parser adds
  // them itself.
  EXPECT_EQ(c.Proxies.at("DIRECT")->Type(), constant::AdapterType::Direct);
  EXPECT_EQ(c.Proxies.at("REJECT-DROP")->Type(), constant::AdapterType::RejectDrop);
  EXPECT_EQ(c.Proxies.at("PASS-RULE")->Name(), "PASS-RULE");
  EXPECT_EQ(c.Proxies.at("s1")->Type(), constant::AdapterType::Socks5);
  EXPECT_EQ(c.Proxies.at("h1")->ProxyInfo().DialerProxy, "s1");
  // The list is read through a function without arguments, so it is state that Parse leaves
  // outside c. The order is DIRECT and REJECT, then the proxies as written, then the group.
  // REJECT-DROP and PASS-RULE are in the map but not in this list.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "s1", "h1", "d1", "G"}));
  ASSERT_EQ(c.Rules.size(), 5u);
  EXPECT_EQ(c.Rules[0]->RuleType(), constant::RuleType::DomainSuffix);
  EXPECT_EQ(c.Rules[2]->RuleType(), constant::RuleType::AND);
  EXPECT_EQ(c.Rules[3]->RuleType(), constant::RuleType::SubRules);
  // The type checks above already went through these wrappers, so wrapping must not hide the inner
  // rule's type.
  for (const auto& r : c.Rules) EXPECT_TRUE(std::dynamic_pointer_cast<constant::RuleWrapper>(r));
  ASSERT_TRUE(c.SubRules);
  EXPECT_EQ(c.SubRules->at("sub")[0]->RuleType(), constant::RuleType::DstPort);
}

TEST(Wiring, RealConstructorErrorsKeepTheirContext) {
  Services s = fakes::WiredOverFakes();
  Config c;
  // The prefix "proxy 0" is the parser's own, followed by the real constructor's text.
  EXPECT_EQ(Parse("proxies: [{name: x, type: bogus}]", s, c).Text(), "proxy 0: unsupport proxy type: bogus");
  // The proxy itself is well formed; the fault is a dialer-proxy name that matches no outbound.
  EXPECT_EQ(Parse("proxies: [{name: x, type: http, server: a, port: 1, dialer-proxy: zz}]", s, c).Text(),
            "proxy [x] dialer-proxy [zz] not found");
  EXPECT_EQ(Parse("rules: ['FOO,x,DIRECT']", s, c).Text(), "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO");
  EXPECT_EQ(Parse("rules: ['MATCH,DIRECT', 'DOMAIN,a.lan']", s, c).Text(),
            "rules[1] [DOMAIN,a.lan] error: format invalid");
}

// Real outbounds and rules hold each other only one way: repeated parses,
// good and broken, leave nothing behind (checked by the leak sanitizer).
constexpr std::string_view kBrokenLate = R"(
proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: h1, type: http, server: 127.0.0.1, port: 3128, dialer-proxy: s1}
sub-rules:
  sub: ['DST-PORT,443,s1', 'MATCH,DIRECT']
rules:
  - SUB-RULE,(NETWORK,tcp),sub
  - AND,((DOMAIN,a.lan),(NETWORK,udp)),REJECT
tunnels: ['tcp,127.0.0.1:1,1.1.1.1:53,nosuch']
)";

TEST(Wiring, RepeatedParsesLeakNothing) {
  Services s = fakes::WiredOverFakes();
  // The services are reused while both configs die at the end of each round, so anything a parse
  // leaves behind adds up over 20 rounds.
  for (int i = 0; i < 20; ++i) {
    Config good;
    ASSERT_FALSE(Parse(kDoc, s, good));
    Config bad;
    // Proxies, sub-rules and rules in this document are valid; the fault is a tunnel naming an
    // undefined proxy. What was built before the error must be released as well.
    ASSERT_EQ(Parse(kBrokenLate, s, bad).Text(), "tunnel proxy nosuch not found");
  }
}

}  // namespace
}  // namespace ostrel::config
