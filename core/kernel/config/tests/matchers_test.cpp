/*
 * Tests the parser functions that turn configuration text into matchers: the host table, address
 * and domain lists, rule sets, the tun section and the sniffer section. The fixture feeds them
 * fake services and three rule providers, and compares the labels of the fake matchers with the
 * expected order; a set that the parser built itself shows as "<other>" and is tested by real
 * matching. The last test stands apart, as it asks the running machine for its addresses.
 */
#include <gtest/gtest.h>

#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/config/tests/fake_services.hpp"

namespace ostrel::config {
namespace {

using constant::provider::RuleBehavior;

// The fixture is made anew for each test, so a test may replace a slot in svc without affecting
// the others. Within one test the replacement stays until it is changed again.
class MatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One provider per behavior, so that both the accepted and the refused kinds can be named. The
    // first entry spells out std::pair because the bare braces after it take their type from it.
    for (auto [n, b] : {std::pair{"ads", RuleBehavior::Domain}, {"lan", RuleBehavior::IPCIDR},
                        {"mixed", RuleBehavior::Classical}})
      ruleProviders.emplace(n, std::make_shared<fakes::RuleProvider>(n, b));
  }
  Error Hosts(std::string_view yaml) {
    RawConfig raw;
    // A text that cannot be read returns its own error before parseHosts runs, so it cannot pass
    // for a host error.
    if (Error e = UnmarshalRawConfig(yaml, raw)) return e;
    return parseHosts(raw, svc, hosts);
  }
  // Labels are collected even after a failure, which lets a test check that nothing was left in
  // the list. Without err the error is dropped.
  std::vector<std::string> IpLabels(const std::vector<std::string>& texts, Error* err = nullptr) {
    std::vector<constant::IpMatcherPtr> out;
    Error e = parseIPCIDR(texts, nullptr, "test", ruleProviders, svc, out);
    if (err) *err = e;
    std::vector<std::string> labels;
    for (const auto& m : out) labels.push_back(fakes::Label(m));
    return labels;
  }
  std::vector<std::string> DomainLabels(const std::vector<std::string>& texts, Error* err = nullptr) {
    std::vector<constant::DomainMatcherPtr> out;
    Error e = parseDomain(texts, nullptr, "test", ruleProviders, svc, out);
    if (err) *err = e;
    std::vector<std::string> labels;
    for (const auto& m : out) labels.push_back(fakes::Label(m));
    return labels;
  }

  Services svc = fakes::NewServices();
  RuleProviderMap ruleProviders;
  std::shared_ptr<HostTable> hosts;
};

TEST_F(MatchersTest, HostTable) {
  ASSERT_FALSE(Hosts(R"(
hosts:
  a.lan: [10.0.0.1, "::ffff:10.0.0.2"]
  b.lan: .a.lan.
  c.lan: b.lan
  "+.wild.lan": 10.9.9.9
)"));
  // The YAML does not name localhost, so it must be in the table by default.
  ASSERT_TRUE(hosts->Search("localhost"));
  const auto& a = hosts->Search("a.lan")->Data();
  ASSERT_EQ(a.IPs.size(), 2u);
  EXPECT_EQ(a.IPs[1].to_string(), "10.0.0.2");  // IPv4-mapped becomes IPv4
  // The alias was written ".a.lan."; the dots at both ends are removed.
  EXPECT_EQ(hosts->Search("b.lan")->Data().Domain, "a.lan");
  // "+." covers names at any depth, here two labels below wild.lan.
  EXPECT_EQ(hosts->Search("x.y.wild.lan")->Data().IPs[0].to_string(), "10.9.9.9");
  EXPECT_FALSE(hosts->Search("other.lan"));

  EXPECT_EQ(Hosts("hosts: {a.lan: b.lan, b.lan: a.lan}").Text(), "b.lan, there is a cycle in domain name mapping");
  // Same loop written in the other order with the same message, so the report does not depend on
  // the order of the keys. The alias named is the one that leads back to a.lan, as in the next two
  // loops.
  EXPECT_EQ(Hosts("hosts: {b.lan: a.lan, a.lan: b.lan}").Text(), "b.lan, there is a cycle in domain name mapping");
  EXPECT_EQ(Hosts("hosts: {a.lan: a.lan}").Text(), "a.lan, there is a cycle in domain name mapping");
  EXPECT_EQ(Hosts("hosts: {a.lan: b.lan, b.lan: c.lan, c.lan: a.lan}").Text(),
            "c.lan, there is a cycle in domain name mapping");
  // The wildcard loop is caught when the walk comes back to an alias.
  EXPECT_EQ(Hosts("hosts: {'*.a.lan': b.a.lan, c.lan: b.a.lan}").Text(),
            "c.lan, there is a cycle in domain name mapping");
  // The message quotes the refused value as it was written, an empty list included.
  EXPECT_EQ(Hosts("hosts: {x.lan: []}").Text(), "[] is not a valid value");
  EXPECT_EQ(Hosts("hosts: {x.lan: 'single'}").Text(), "single is not a valid value");
}

TEST_F(MatchersTest, HostValueLan) {
  // The fake machine: loopback, 192.168.7.2 and 2001:db8::2.
  ASSERT_FALSE(Hosts("hosts: {me.lan: lan}"));
  const auto& v = hosts->Search("me.lan")->Data();
  // Three addresses go in and two come out: the loopback is skipped and the rest keep the order of
  // the interfaces.
  ASSERT_EQ(v.IPs.size(), 2u);
  EXPECT_EQ(v.IPs[0].to_string(), "192.168.7.2");
  EXPECT_EQ(v.IPs[1].to_string(), "2001:db8::2");

  // Loopback in both families and a link-local address: none counts as a LAN address, so "lan"
  // stands for nothing and is refused.
  svc.InterfaceAddrs = []() -> errors::Result<std::vector<constant::Prefix>> {
    constant::Prefix a, b, c;
    a = constant::ParsePrefix("127.0.0.1/8").value();
    b = constant::ParsePrefix("::1/128").value();
    c = constant::ParsePrefix("169.254.3.3/16").value();
    return {{a, b, c}, {}};
  };
  EXPECT_EQ(Hosts("hosts: {me.lan: lan}").Text(), "lan is not a valid value");
  // A failure to list the addresses gives the same message; its own text, "no access", does not
  // come through.
  svc.InterfaceAddrs = []() -> errors::Result<std::vector<constant::Prefix>> { return Error::New("no access"); };
  EXPECT_EQ(Hosts("hosts: {me.lan: lan}").Text(), "lan is not a valid value");
}

TEST_F(MatchersTest, IPCIDRBuilder) {
  Error e;
  // "geoip:cn,us" splits into two matchers. The two plain prefixes share one set, which comes last
  // although one of them was written first.
  EXPECT_EQ(IpLabels({"10.0.0.0/8", "geoip:cn,us", "192.168.1.0/24"}, &e),
            (std::vector<std::string>{"geoip:cn", "geoip:us", "<other>"}));
  ASSERT_FALSE(e);
  std::vector<constant::IpMatcherPtr> out;
  // The "GEOIP:" prefix is recognized in capitals as well. The set is tested by matching here,
  // since its label says nothing about its content.
  ASSERT_FALSE(parseIPCIDR({"10.0.0.0/8", "GEOIP:CN", "192.168.1.0/24"}, nullptr, "t", ruleProviders, svc, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1]->MatchIp(boost::asio::ip::make_address("10.1.2.3")));
  EXPECT_TRUE(out[1]->MatchIp(boost::asio::ip::make_address("192.168.1.9")));
  EXPECT_FALSE(out[1]->MatchIp(boost::asio::ip::make_address("192.168.2.9")));

  // A bare address without a prefix length is an error, not a /32.
  EXPECT_TRUE(IpLabels({"192.168.1.1"}, &e).empty());
  EXPECT_TRUE(e);
  // A classical set is accepted beside an IP set, because it may hold rules of any kind; a pure
  // domain set is refused below.
  EXPECT_EQ(IpLabels({"rule-set:lan,mixed"}, &e), (std::vector<std::string>{"rule-set:lan", "rule-set:mixed"}));
  EXPECT_FALSE(e);
  IpLabels({"rule-set:ads"}, &e);
  EXPECT_EQ(e.Text(), "rule provider type error, except ipcidr,actual Domain");
  IpLabels({"rule-set:nosuch"}, &e);
  EXPECT_EQ(e.Text(), "not found rule-set: nosuch");
  // No input gives no matcher at all, not an empty set.
  EXPECT_TRUE(IpLabels({}, &e).empty());

  // A set handed in gets the prefixes and comes back last.
  auto set = std::make_shared<cidr::IpCidrSet>();
  ASSERT_FALSE(set->AddIpCidrForString("172.16.0.0/12"));
  ASSERT_FALSE(parseIPCIDR({"geoip:cn"}, set, "t", ruleProviders, svc, out));
  // out still held two matchers from the earlier call, so a size of two also shows that the
  // function starts the list afresh.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].get(), set.get());
}

TEST_F(MatchersTest, DomainBuilder) {
  Error e;
  // The plain domain was written first but comes last, because plain entries are gathered in one
  // set that is added at the end.
  EXPECT_EQ(DomainLabels({"+.lan", "rule-set:ads"}, &e), (std::vector<std::string>{"rule-set:ads", "<other>"}));
  EXPECT_EQ(DomainLabels({"+.lan", "geosite:cn"}, &e), (std::vector<std::string>{"geosite:cn", "<other>"}));
  EXPECT_EQ(DomainLabels({"geosite:cn,geosite:private"}, &e), (std::vector<std::string>{"geosite:cn", "geosite:geosite"}));
  EXPECT_TRUE(DomainLabels({}, &e).empty());
  EXPECT_FALSE(e);
  DomainLabels({"+.lan", "rule-set:lan"}, &e);
  EXPECT_EQ(e.Text(), "rule provider type error, except domain,actual IPCIDR");
  DomainLabels({"a..b"}, &e);
  EXPECT_EQ(e.Text(), "invalid domain");
  std::vector<constant::DomainMatcherPtr> out;
  ASSERT_FALSE(parseDomain({"+.lan", "*.example.com"}, nullptr, "t", ruleProviders, svc, out));
  // Both patterns end up in a single set.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->MatchDomain("lan"));
  EXPECT_TRUE(out[0]->MatchDomain("a.b.lan"));
  EXPECT_TRUE(out[0]->MatchDomain("www.example.com"));
  // "*." needs a label in front, so example.com itself does not match, whereas "+.lan" also
  // matched plain "lan".
  EXPECT_FALSE(out[0]->MatchDomain("example.com"));
}

TEST_F(MatchersTest, RuleSetMatchers) {
  constant::IpMatcherPtr ip;
  constant::DomainMatcherPtr domain;
  EXPECT_EQ(parseIPRuleSet("nosuch", "t", ruleProviders, svc, ip).Text(), "not found rule-set: nosuch");
  EXPECT_EQ(parseDomainRuleSet("nosuch", "t", ruleProviders, svc, domain).Text(), "not found rule-set: nosuch");
  ASSERT_FALSE(parseIPRuleSet("mixed", "t", ruleProviders, svc, ip));
  EXPECT_EQ(fakes::Label(ip), "rule-set:mixed");
  ASSERT_FALSE(parseDomainRuleSet("ads", "t", ruleProviders, svc, domain));
  EXPECT_EQ(fakes::Label(domain), "rule-set:ads");
}

TEST(Tun, DeviceAddressFromTheFakeIPRange) {
  RawTun raw;
  raw.Enable = true;
  raw.MTU = 9000;
  General g;
  DNS dns;
  parseTun(raw, g, dns);
  ASSERT_EQ(g.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(g.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  EXPECT_EQ(g.Tun.MTU, 9000u);
  EXPECT_TRUE(g.Tun.Enable);
  EXPECT_EQ(g.Tun.Stack, constant::TUNStack::TunGvisor);
  EXPECT_EQ(g.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  auto [range, rerr] = constant::ParsePrefix("10.8.0.1/12");
  ASSERT_FALSE(rerr);
  dns.FakeIPRange = range;
  parseTun(raw, g, dns);
  EXPECT_EQ(g.Tun.Inet4Address[0].String(), "10.8.0.1/30");
}

class SnifferTest : public MatchersTest {
 protected:
  Error Run(std::string_view yaml) {
    RawConfig raw;
    if (Error e = UnmarshalRawConfig(yaml, raw)) return e;
    // Cleared first, because tests call Run several times and sniffers from an earlier text must
    // not be counted again.
    sniffer = Sniffer{};
    return parseSniffer(raw.Sniffer, ruleProviders, svc, sniffer);
  }
  Sniffer sniffer;
};

TEST_F(SnifferTest, NewerForm) {
  ASSERT_FALSE(Run(R"(
sniffer:
  enable: true
  force-dns-mapping: false
  sniff:
    tls: {ports: [443]}
    Http: {ports: [80, 8080-8880]}
    QUIC: {ports: [443], override-destination: false}
  sniffing: [tls]
  port-whitelist: [1]
)"));
  EXPECT_TRUE(sniffer.Enable);
  EXPECT_FALSE(sniffer.ForceDnsMapping);
  // Not given in the text, so this is the default.
  EXPECT_TRUE(sniffer.ParsePureIp);
  // "tls", "Http" and "QUIC" are all found, so letter case does not matter in the names.
  ASSERT_EQ(sniffer.Sniffers.size(), 3u);
  using T = constant::sniffer::Type;
  EXPECT_EQ(sniffer.Sniffers.at(T::TLS).Ports.String(), "443");  // the older keys are ignored
  EXPECT_TRUE(sniffer.Sniffers.at(T::HTTP).OverrideDest);
  // Single ports and ranges can be mixed; the text form joins them with a slash.
  EXPECT_EQ(sniffer.Sniffers.at(T::HTTP).Ports.String(), "80/8080-8880");
  EXPECT_FALSE(sniffer.Sniffers.at(T::QUIC).OverrideDest);
  // An explicit false stays false under a section-wide true; an explicit
  // true holds under a section-wide false.
  ASSERT_FALSE(Run("sniffer: {override-destination: false, sniff: {TLS: {override-destination: true}, HTTP: {}}}"));
  EXPECT_TRUE(sniffer.Sniffers.at(T::TLS).OverrideDest);
  EXPECT_FALSE(sniffer.Sniffers.at(T::HTTP).OverrideDest);
  EXPECT_EQ(Run("sniffer: {sniff: {smtp: {}}}").Text(), "not find the sniffer[smtp]");
}

TEST_F(SnifferTest, OlderForm) {
  ASSERT_FALSE(Run("sniffer: {enable: true, sniffing: [tls, quic], port-whitelist: [443]}"));
  using T = constant::sniffer::Type;
  ASSERT_EQ(sniffer.Sniffers.size(), 2u);
  // The older form has one port list for the whole section, and each sniffer named gets it.
  EXPECT_EQ(sniffer.Sniffers.at(T::TLS).Ports.String(), "443");
  EXPECT_EQ(sniffer.Sniffers.at(T::QUIC).Ports.String(), "443");
  EXPECT_TRUE(sniffer.Sniffers.at(T::QUIC).OverrideDest);
  ASSERT_FALSE(Run("sniffer: {sniffing: [http]}"));
  // Without a port list a sniffer applies to every port, shown as "*".
  EXPECT_EQ(sniffer.Sniffers.at(T::HTTP).Ports.String(), "*");
}

TEST_F(SnifferTest, AddressAndDomainLists) {
  ASSERT_FALSE(Run(R"(
sniffer:
  force-domain: ["+.lan", "geosite:cn"]
  skip-src-address: [10.0.0.0/8]
  skip-dst-address: ["rule-set:lan"]
  skip-domain: ["Mijia Cloud", "+.apple.com"]
)"));
  ASSERT_EQ(sniffer.ForceDomain.size(), 2u);
  EXPECT_EQ(fakes::Label(sniffer.ForceDomain[0]), "geosite:cn");
  EXPECT_TRUE(sniffer.ForceDomain[1]->MatchDomain("x.lan"));
  ASSERT_EQ(sniffer.SkipSrcAddress.size(), 1u);
  // at() throws on an empty list, so a missing matcher fails the test and does not read past the
  // end.
  EXPECT_EQ(fakes::Label(sniffer.SkipDstAddress.at(0)), "rule-set:lan");
  ASSERT_EQ(sniffer.SkipDomain.size(), 1u);
  // A name with a space is a valid entry here, and shares one set with "+.apple.com".
  EXPECT_TRUE(sniffer.SkipDomain[0]->MatchDomain("Mijia Cloud"));
  Error e = Run("sniffer: {skip-dst-address: [1.2.3.4]}");
  ASSERT_TRUE(e);
  // The key is put in front of the cause, so the user can see which list holds the bad entry.
  EXPECT_TRUE(e.Text().starts_with("error in skip-dst-address, error:")) << e.Text();
}

}  // namespace
}  // namespace ostrel::config

namespace ostrel::config {
namespace {

TEST(SystemInterfaceAddrs, ListsTheLoopbackWithItsPrefix) {
  auto [addrs, err] = SystemInterfaceAddrs();
  ASSERT_FALSE(err);
  bool loopback = false;
  for (const auto& p : addrs) loopback = loopback || p.String() == "127.0.0.1/8";
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace ostrel::config
