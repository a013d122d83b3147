/*
 * Pins how the DNS texts of a configuration become name servers, policies, filters and fake-IP
 * pools, down to the exact wording of most errors. The NameServerText tests call parseNameServer
 * and its helpers directly. The DNSTest cases take the longer path: YAML goes through
 * UnmarshalRawConfig into a RawConfig, and parseDNS turns that into a DNS record with fake
 * services and three named rule providers. The URL test at the end covers the splitting of an
 * address into its parts.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/config/nameserver.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/config/tests/fake_services.hpp"

namespace ostrel::config {
namespace {

// Each text must give the protocol in Net and a completed address in Addr. Without a scheme Net
// stays empty and the port is 53, with brackets put around a bare IPv6 address; tls and quic
// default to 853. The https form keeps the whole URL, with port 443 written out and the query
// dropped, so "/q?x=1" ends as "/q". An http URL also reports "https" as its Net, but its address
// keeps the http scheme and gets port 80.
TEST(NameServerText, SchemesAndDefaultPorts) {
  struct Case {
    const char* text;
    const char* net;
    const char* addr;
  } cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53"},
      {"2001:4860::8888", "", "[2001:4860::8888]:53"},
      {"[2001:4860::8888]:5353", "", "[2001:4860::8888]:5353"},
      {"dns.example:5353", "", "dns.example:5353"},
      {"dns.example", "", "dns.example:53"},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53"},
      {"tls://9.9.9.9", "tls", "9.9.9.9:853"},
      {"TLS://9.9.9.9:8853", "tls", "9.9.9.9:8853"},
      {"https://9.9.9.9/dns-query", "https", "https://9.9.9.9:443/dns-query"},
      {"https://user:pw@doh.example:8443/q?x=1", "https", "https://user:pw@doh.example:8443/q"},
      {"http://10.0.0.1/dns-query", "https", "http://10.0.0.1:80/dns-query"},
      {"quic://dns.adguard.com", "quic", "dns.adguard.com:853"},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"dhcp://system", "system", ""},
      {"system", "system", ""},
      {"system://", "system", ""},
      {"rcode://refused", "rcode", "refused"},
      {"tailscale://ts-out", "tailscale", "ts-out"},
      {"ts://ts-out", "tailscale", "ts-out"},
  };
  for (const auto& c : cases) {
    std::vector<NameServer> out;
    Error e = parseNameServer({c.text}, false, false, out);
    ASSERT_FALSE(e) << c.text << ": " << e.Text();
    ASSERT_EQ(out.size(), 1u) << c.text;
    EXPECT_EQ(out[0].Net, c.net) << c.text;
    EXPECT_EQ(out[0].Addr, c.addr) << c.text;
    EXPECT_EQ(out[0].ProxyName, "") << c.text;
  }
}

TEST(NameServerText, FragmentProxyAndParameters) {
  std::vector<NameServer> out;
  ASSERT_FALSE(parseNameServer({"https://1.1.1.1/dns-query#proxyA&h3=true&ecs=1.2.3.0/24", "tls://8.8.8.8#a&b"},
                               false, true, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ProxyName, "proxyA");
  EXPECT_EQ(out[0].Params, (std::map<std::string, std::string>{{"h3", "true"}, {"ecs", "1.2.3.0/24"}}));
  EXPECT_TRUE(out[0].PreferH3);
  EXPECT_EQ(out[1].ProxyName, "b");  // the last wins
  // dhcp keeps the fragment in its address as well.
  ASSERT_FALSE(parseNameServer({"dhcp://en0#DIRECT"}, false, false, out));
  EXPECT_EQ(out[0].Addr, "en0#DIRECT");
  EXPECT_EQ(out[0].ProxyName, "DIRECT");
  // A percent-escaped fragment is decoded.
  ASSERT_FALSE(parseNameServer({"8.8.8.8#My%20Proxy"}, false, false, out));
  EXPECT_EQ(out[0].ProxyName, "My Proxy");
}

TEST(NameServerText, RespectRulesAndDuplicates) {
  std::vector<NameServer> out;
  ASSERT_FALSE(parseNameServer({"https://1.1.1.1/dns-query", "1.1.1.1#keep", "8.8.8.8", "8.8.8.8:53", "tcp://8.8.8.8"},
                               true, false, out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].ProxyName, "RULES");
  EXPECT_EQ(out[1].ProxyName, "keep");
  EXPECT_EQ(out[2].Addr, "8.8.8.8:53");
  EXPECT_EQ(out[3].Net, "tcp");
  // Entries that differ only in their parameters are both kept.
  ASSERT_FALSE(parseNameServer({"tls://1.1.1.1#h3=true", "tls://1.1.1.1#h3=false", "tls://1.1.1.1#h3=true"}, false,
                               false, out));
  // The third text repeats the first, so three give two. The count also shows that a call replaces
  // the list: the four servers of the call before are gone.
  EXPECT_EQ(out.size(), 2u);
}

TEST(NameServerText, Errors) {
  struct Case {
    std::vector<std::string> texts;
    const char* error;
  } cases[] = {
      {{"1.1.1.1", "ftp://x"}, "DNS NameServer[1] unsupport scheme: ftp"},
      {{"rcode://blocked"}, "DNS NameServer[0] format error: unsupported RCode type: blocked"},
      {{"tailscale://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"tls://1.1.1.1:853:853"}, "DNS NameServer[0] format error: address 1.1.1.1:853:853: too many colons in address"},
      {{"tls://1.1.1.1:x"}, "DNS NameServer[0] format error: parse \"tls://1.1.1.1:x\": invalid port \":x\" after host"},
      {{"udp://[::1"}, "DNS NameServer[0] format error: parse \"udp://[::1\": missing ']' in host"},
      {{"://x"}, "DNS NameServer[0] format error: parse \"://x\": missing protocol scheme"},
      {{"udp://a b"}, "DNS NameServer[0] format error: parse \"udp://a b\": invalid character \" \" in host name"},
      {{"https://1.1.1.1/%zz"}, "DNS NameServer[0] format error: parse \"https://1.1.1.1/%zz\": invalid URL escape "
                                "\"%zz\""},
      {{"udp://[::1]x"}, "DNS NameServer[0] format error: parse \"udp://[::1]x\": invalid port \"x\" after host"},
  };
  for (const auto& c : cases) {
    std::vector<NameServer> out;
    Error e = parseNameServer(c.texts, false, false, out);
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e.Text(), c.error);
  }
}

// The configuration installs its parser in the outbounds' slot; an
// outbound's own servers then query through that outbound.
TEST(NameServerText, OutboundsReadTheirOwnServersThroughTheInstalledParser) {
  // Nothing in this test fills the slot, so the parser has to be installed before the test body
  // runs.
  ASSERT_TRUE(outbound::HasNameServerParser());
  constant::ProxyAdapterPtr self = outbound::NewDirect();
  std::vector<NameServer> out;
  ASSERT_FALSE(outbound::ParseOwnNameServers({"8.8.8.8", "tcp://1.1.1.1", "https://9.9.9.9/dns-query"}, self, out));
  ASSERT_EQ(out.size(), 3u);
  const char* addrs[] = {"8.8.8.8:53", "1.1.1.1:53", "https://9.9.9.9:443/dns-query"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Addr, addrs[i]);
    // Compares pointers: each server must refer to the very outbound that was passed in, not to an
    // equal one.
    EXPECT_EQ(out[i].ProxyAdapter, self) << addrs[i];
  }
  // The failing list below begins with a valid server. A reader that wrote entries into the output
  // as it went would leave that one behind, and the comparison with this copy would show it.
  std::vector<NameServer> kept = out;
  EXPECT_EQ(outbound::ParseOwnNameServers({"1.1.1.1", "ftp://x"}, self, out).Text(),
            "DNS NameServer[1] unsupport scheme: ftp");
  EXPECT_EQ(out, kept) << "a failed read leaves the list as it was";
}

TEST(NameServerText, HelpersAndEquality) {
  EXPECT_EQ(parsePureDNSServer("system"), "system://");
  EXPECT_EQ(parsePureDNSServer("1.2.3.4"), "udp://1.2.3.4");
  EXPECT_EQ(parsePureDNSServer("::1"), "udp://[::1]");
  EXPECT_EQ(parsePureDNSServer("::ffff:1.2.3.4"), "udp://[::ffff:1.2.3.4]");
  EXPECT_EQ(parsePureDNSServer("dns.example:53"), "udp://dns.example:53");
  EXPECT_EQ(parsePureDNSServer("tls://x"), "tls://x");

  struct Case {
    const char* host;
    const char* defPort;
    const char* out;
  };
  // The default port is added only where the host has none, so 5353 outlives the default 853.
  const Case cases[] = {
      {"1.1.1.1", "53", "1.1.1.1:53"},
      {"[::1]", "853", "[::1]:853"},
      {"[::1]:5353", "853", "[::1]:5353"},
  };
  for (const auto& c : cases) {
    auto [out, e] = hostWithDefaultPort(c.host, c.defPort);
    ASSERT_FALSE(e) << c.host;
    EXPECT_EQ(out, c.out);
  }
  // Without brackets there is no telling which colon starts the port, so the text is refused.
  EXPECT_EQ(hostWithDefaultPort("a:b:c", "53").err().Text(), "address a:b:c: too many colons in address");

  NameServer a{"tls", "1.1.1.1:853", nullptr, "p", {{"h3", "true"}}, false};
  NameServer b = a;
  EXPECT_EQ(a, b);
  b.Params["x"] = "y";
  EXPECT_NE(a, b);
  // Going back to a plain copy before each change leaves one differing field per check:
  // parameters, then adapter, then PreferH3. These fields must count in equality, because entries
  // that differ only in parameters are kept as separate servers.
  b = a;
  b.ProxyAdapter = fakes::NewProxy("x", constant::AdapterType::Direct);
  EXPECT_NE(a, b);
  b = a;
  b.PreferH3 = true;
  EXPECT_NE(a, b);

  auto [list, listErr] = ParseNameServerList({"1.1.1.1"});
  ASSERT_FALSE(listErr);
  EXPECT_EQ(list[0].ProxyName, "");
}

class DNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using B = constant::provider::RuleBehavior;
    // The first entry spells out std::pair and so fixes the element type of the list; the braced
    // entries after it convert to that type. There is one provider for each behavior, so that
    // tests can tell accepted kinds from refused ones by name.
    for (auto [n, b] : {std::pair{"ads", B::Domain}, {"lan", B::IPCIDR}, {"mixed", B::Classical}})
      ruleProviders.emplace(n, std::make_shared<fakes::RuleProvider>(n, b));
  }
  // Returns the first error of either stage. The raw configuration is new and dns is cleared
  // before parseDNS, so nothing from an earlier Run in the same test can satisfy a later check. A
  // document that fails to read returns before the clearing and leaves dns as it was.
  Error Run(std::string_view yaml) {
    RawConfig raw;
    if (Error e = UnmarshalRawConfig(yaml, raw)) return e;
    dns = DNS{};
    return parseDNS(raw, ruleProviders, svc, dns);
  }
  // A slot replaced in a test stays replaced for its later Run calls; the next test gets a new
  // fixture.
  Services svc = fakes::NewServices();
  RuleProviderMap ruleProviders;
  DNS dns;
};

TEST_F(DNSTest, OnlyEnableKeepsTheDefaultServers) {
  ASSERT_FALSE(Run("dns: {enable: true}"));
  EXPECT_TRUE(dns.Enable);
  // The document names no servers, so these come from the defaults that it is read over.
  ASSERT_EQ(dns.NameServer.size(), 2u);
  EXPECT_EQ(dns.NameServer[0].Net, "https");
  EXPECT_EQ(dns.NameServer[1].Addr, "223.5.5.5:853");
  EXPECT_EQ(dns.DefaultNameserver.size(), 4u);
  EXPECT_EQ(dns.EnhancedMode, constant::DNSMode::Mapping);
  EXPECT_EQ(dns.IPv6Timeout, 100u);
  EXPECT_TRUE(dns.UseHosts);
  EXPECT_FALSE(dns.FakeIPSkipper);
  EXPECT_EQ(dns.FakeIPTTL, 0);  // set in fake-ip mode only
  EXPECT_EQ(dns.FakeIPRange.String(), "198.18.0.1/16");  // parsed in every mode
  EXPECT_FALSE(dns.FakeIPPool);
}

TEST_F(DNSTest, Policies) {
  ASSERT_FALSE(Run(R"(
dns:
  nameserver-policy:
    "geosite:cn,private": [114.114.114.114, "tls://1.1.1.1"]
    "a.lan,b.lan": 10.0.0.1
    "GEOSITE:CN": 1.1.1.1
    "geosite:cn,geosite:private": 1.1.1.1
    "rule-set:ads,mixed": [8.8.8.8]
    "+.corp": [8.8.4.4]
  proxy-server-nameserver: [1.1.1.1]
  proxy-server-nameserver-policy:
    "x.lan": 9.9.9.9
)"));
  std::vector<std::string> got;
  for (const auto& p : dns.NameServerPolicy) got.push_back(p.Matcher ? fakes::Label(p.Matcher) : "domain:" + p.Domain);
  // Entries keep the document's order, and a key is split at its commas. A geosite or rule-set
  // prefix covers the whole key, so "geosite:cn,private" gives two site matchers, while
  // "a.lan,b.lan" gives two plain domains. The prefix is matched without regard to case, but the
  // code after it keeps its spelling: "GEOSITE:CN" gives "geosite:CN".
  EXPECT_EQ(got, (std::vector<std::string>{"geosite:cn", "geosite:private", "domain:a.lan", "domain:b.lan",
                                           "geosite:CN", "geosite:cn", "geosite:geosite", "rule-set:ads",
                                           "rule-set:mixed", "domain:+.corp"}));
  // The list belongs to the whole key, so each part of a split key gets both servers.
  EXPECT_EQ(dns.NameServerPolicy[0].NameServers.size(), 2u);
  EXPECT_EQ(dns.NameServerPolicy[2].NameServers[0].Addr, "10.0.0.1:53");
  ASSERT_EQ(dns.ProxyServerPolicy.size(), 1u);
  EXPECT_EQ(dns.ProxyServerPolicy[0].Domain, "x.lan");

  // Respect-rules reaches the policies but not the proxy-server lists.
  ASSERT_FALSE(Run(R"(
dns:
  respect-rules: true
  nameserver-policy: {a.lan: 1.1.1.1}
  proxy-server-nameserver: [1.1.1.1]
)"));
  EXPECT_EQ(dns.NameServerPolicy[0].NameServers[0].ProxyName, "RULES");
  EXPECT_EQ(dns.NameServer[0].ProxyName, "RULES");
  EXPECT_EQ(dns.ProxyServerNameserver[0].ProxyName, "");
  // The default servers are left out of respect-rules as well.
  EXPECT_EQ(dns.DefaultNameserver[0].ProxyName, "");

  // "lan" is the IPCIDR provider, which a policy refuses; the domain provider "ads" and the
  // classical "mixed" were accepted above.
  EXPECT_EQ(Run("dns: {nameserver-policy: {'rule-set:lan': 1.1.1.1}}").Text(),
            "rule provider type error, except domain,actual IPCIDR");
  EXPECT_EQ(Run("dns: {nameserver-policy: {a.lan: {x: y}}}").Text(), "value format error, must be string or array");
}

TEST_F(DNSTest, DefaultNameserversMustBePureIP) {
  // What counts is the host, not the protocol: a URL or a bracketed IPv6 address passes as long as
  // its host is an IP, and "system" passes too. The same https form with a host name fails below.
  EXPECT_FALSE(Run("dns: {default-nameserver: ['https://9.9.9.9/dns-query', system, 'tls://[::1]:853', 1.1.1.1]}"));
  EXPECT_EQ(Run("dns: {default-nameserver: ['https://dns.example/dns-query']}").Text(),
            "default nameserver should be pure IP");
  EXPECT_EQ(Run("dns: {default-nameserver: ['dns.example']}").Text(), "default nameserver should be pure IP");
}

TEST_F(DNSTest, FakeIP) {
  ASSERT_FALSE(Run(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-range: 10.0.0.0/8
  fake-ip-ttl: 5
  fallback: ["tls://dns.google:853", "8.8.8.8", "https://doh.example/dns-query"]
  fallback-filter: {geoip: false}
  fake-ip-filter: ["+.lan"]
)"));
  ASSERT_TRUE(dns.FakeIPPool);
  EXPECT_EQ(dns.FakeIPPool->IPNet().String(), "10.0.0.0/8");
  // The IPv6 range has no default, so without one in the document only the IPv4 pool is made.
  EXPECT_FALSE(dns.FakeIPPool6);
  EXPECT_EQ(dns.FakeIPTTL, 5);
  ASSERT_TRUE(dns.FakeIPSkipper);
  // The filter's own pattern and the fallback servers' addresses share a single matcher.
  ASSERT_EQ(dns.FakeIPSkipper->Host.size(), 1u);
  // The fallback servers' names join the filter, whatever their form.
  EXPECT_TRUE(dns.FakeIPSkipper->Host[0]->MatchDomain("x.lan"));
  EXPECT_TRUE(dns.FakeIPSkipper->Host[0]->MatchDomain("dns.google:853"));
  // The entry is the completed address, with port 443 written out, not the text of the document.
  EXPECT_TRUE(dns.FakeIPSkipper->Host[0]->MatchDomain("https://doh.example:443/dns-query"));
  // Fallback servers are present, but GEOIP is switched off and no ipcidr is given, which leaves
  // no IP filter to build.
  EXPECT_TRUE(dns.FallbackIPFilter.empty());

  ASSERT_FALSE(Run("dns: {enhanced-mode: fake-ip, fake-ip-range: '', fake-ip-range6: 'fd00::/8'}"));
  EXPECT_FALSE(dns.FakeIPPool);
  ASSERT_TRUE(dns.FakeIPPool6);
  // With neither a filter nor fallback servers there is no host matcher.
  ASSERT_FALSE(Run("dns: {enhanced-mode: fake-ip, fake-ip-filter: []}"));
  // The skipper itself still exists in fake-ip mode; in mapping mode the pointer is null.
  EXPECT_TRUE(dns.FakeIPSkipper->Host.empty());
  // Checked in every mode.
  EXPECT_EQ(Run("dns: {enhanced-mode: normal, fake-ip-range: 'fd00::/8'}").Text(),
            "dns.fake-ip-range must be a IPv4 prefix");
  EXPECT_FALSE(Run("dns: {fake-ip-range: 'bad'}").IsNil());
  // Comes last because the failing slot would break every later fake-ip Run here. The pool's error
  // must come back with its text unchanged.
  svc.NewFakeIPPool = [](const constant::Prefix&, int, bool) -> errors::Result<FakeIPPoolPtr> {
    return Error::New("pool full");
  };
  EXPECT_EQ(Run("dns: {enhanced-mode: fake-ip}").Text(), "pool full");
}

TEST_F(DNSTest, FakeIPRuleFilter) {
  ASSERT_FALSE(Run(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-filter-mode: rule
  fake-ip-filter:
    - DOMAIN-SUFFIX,lan,Real-IP
    - RULE-SET,ads,fake-ip
    - RULE-SET,mixed,real-ip
    - GEOSITE,cn,real-ip
    - MATCH,fake-ip
)"));
  ASSERT_TRUE(dns.FakeIPSkipper);
  EXPECT_EQ(dns.FakeIPSkipper->Mode, constant::FilterMode::FilterRule);
  ASSERT_EQ(dns.FakeIPSkipper->Rules.size(), 5u);
  // The target was written "Real-IP": targets are lower-cased, so later comparisons need not care
  // about case.
  EXPECT_EQ(dns.FakeIPSkipper->Rules[0]->Adapter(), "real-ip");
  // In rule mode the filter lines become rules, one per line and in order, and no host matcher is
  // built.
  EXPECT_TRUE(dns.FakeIPSkipper->Host.empty());
  // A port rule cannot be decided from a name alone, so it is refused; the message quotes the
  // position and the whole line.
  EXPECT_EQ(Run("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DST-PORT,53,fake-ip']}")
                .Text(),
            "dns.fake-ip-filter[0] [DST-PORT,53,fake-ip] error: rule type 'DST-PORT' not supported, only domain-based "
            "rules allowed");
}

TEST_F(DNSTest, FallbackFilter) {
  ASSERT_FALSE(Run(R"(
dns:
  fallback: [8.8.8.8]
  fallback-filter:
    geoip-code: US
    ipcidr: [240.0.0.0/4, 0.0.0.0/32]
    domain: ["+.google.com", "x.lan"]
    geosite: [gfw, cn]
)"));
  // GEOIP is on by default and comes first; both ipcidr entries share the second matcher.
  ASSERT_EQ(dns.FallbackIPFilter.size(), 2u);
  // The code "US" is lower-cased, and the outer label shows that the matcher went through
  // NewDNSFallbackFilter.
  EXPECT_EQ(fakes::Label(dns.FallbackIPFilter[0]), "fallback(geoip:us)");
  EXPECT_TRUE(dns.FallbackIPFilter[1]->MatchIp(boost::asio::ip::make_address("0.0.0.0")));
  // Both domain patterns share the first matcher, while each geosite code adds one of its own: 1 +
  // 2 = 3.
  ASSERT_EQ(dns.FallbackDomainFilter.size(), 3u);
  EXPECT_TRUE(dns.FallbackDomainFilter[0]->MatchDomain("x.lan"));
  EXPECT_EQ(fakes::Label(dns.FallbackDomainFilter[1]), "geosite:gfw");
  EXPECT_EQ(fakes::Label(dns.FallbackDomainFilter[2]), "geosite:cn");
  // No fallback servers: no filter at all.
  ASSERT_FALSE(Run("dns: {fallback-filter: {geoip-code: broken, ipcidr: [bad]}}"));
  // The section is not even checked then: its malformed ipcidr raised no error.
  EXPECT_TRUE(dns.FallbackIPFilter.empty());
}

// ParseURL lower-cases the scheme, keeps user and password as one text, leaves the port in Host
// and decodes the fragment, so "%26" becomes "&".
TEST(URL, Parts) {
  auto [u, err] = ParseURL("HTTPS://u:p@h.example:8443/a/b?q=1#frag%26x");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.User, "u:p");
  EXPECT_TRUE(u.HasUser);
  EXPECT_EQ(u.Host, "h.example:8443");
  EXPECT_EQ(u.Path, "/a/b");
  EXPECT_EQ(u.RawQuery, "q=1");
  EXPECT_EQ(u.Fragment, "frag&x");
  auto [v6, v6err] = ParseURL("udp://[fe80::1]:53");
  ASSERT_FALSE(v6err);
  EXPECT_EQ(v6.Host, "[fe80::1]:53");
  auto [bare, bareErr] = ParseURL("eth0");
  ASSERT_FALSE(bareErr);
  // With no scheme the whole text is taken as a path and the host stays empty.
  EXPECT_EQ(bare.Host, "");
  EXPECT_EQ(bare.Path, "eth0");
  // For the same reason a bare "[::1]:53" fails: read as a path, its first segment contains a
  // colon. An address needs a scheme in front before it is parsed.
  EXPECT_EQ(ParseURL("[::1]:53").err().Text(), "parse \"[::1]:53\": first path segment in URL cannot contain colon");
  // The message shows the control character in escaped form, never raw.
  EXPECT_EQ(ParseURL("udp://a\x01").err().Text(), "parse \"udp://a\\x01\": net/url: invalid control character in URL");
  EXPECT_EQ(ParseURL("https://a/b#%").err().Text(), "parse \"https://a/b#%\": invalid URL escape \"%\"");
}

}  // namespace
}  // namespace ostrel::config
