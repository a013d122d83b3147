/*
 * Drives whole configuration documents through Parse with fake outside services and compares the
 * resulting Config, or the error text, with exact expectations. A fixture holds the services and
 * the record that the fakes write to, and puts the process-wide kernel settings back after each
 * test. One long document covers the success path and a table of short ones covers the error
 * paths; both run again in a loop for the leak check. Further tests replace single service slots
 * to reach missing services, the settings in force during a parse and machines without IPv6. The
 * last ones pin the defaults and the exact JSON text of the general and raw records.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/config/parse_internal.hpp"
#include "core/kernel/config/tests/every_general_key.hpp"
#include "core/kernel/config/tests/fake_services.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::config {
namespace {

// The sections depend on one another, so an entry cannot be renamed alone: a tunnel and us1 name
// hk1, the rules name the set ads and the list streaming, and the DNS part names the group Proxy
// and the set ads. Some entries are there to be dropped or merged, such as "nocolon" and the
// second 8.8.8.8. Counts and positions in RealisticConfigurationParsesCompletely follow from this
// text and have to change with it.
constexpr std::string_view kFull = R"(
mixed-port: 7890
socks-port: 7891
allow-lan: true
bind-address: 192.168.1.2
mode: Global
log-level: debug
ipv6: true
external-controller: 127.0.0.1:9090
secret: s3cret
external-ui-name: dash
geodata-loader: memc
geosite-matcher: hybrid
tcp-concurrent: true
global-ua: test-agent/1
authentication:
  - "alice:pa:ss"
  - "nocolon"
  - ":anon"
  - "bob:x"
tunnels:
  - tcp/udp,127.0.0.1:6553,8.8.8.8:53,hk1
  - network: [tcp]
    address: 127.0.0.1:7777
    target: example.com:80
ntp:
  enable: true
  server: ntp.example.net
profile:
  store-fake-ip: true
tls:
  certificate: cert.pem
  private-key: key.pem
tuic-server:
  enable: true
  listen: 127.0.0.1:10443
  users: {a: b}
proxies:
  - {name: hk1, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: jp1, type: vmess, server: jp.example.com, port: 443, uuid: 7f1b, alterId: 0, cipher: auto}
  - {name: us1, type: trojan, server: us.example.com, port: 443, password: x, dialer-proxy: hk1}
proxy-providers:
  sub1: {type: http, url: "https://example.com/sub", interval: 3600, path: ./sub1.yaml}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, us1, DIRECT], use: [sub1]}
  - {name: Auto, type: url-test, proxies: [hk1, jp1], url: "https://www.gstatic.com/generate_204", interval: 300}
rule-providers:
  ads: {type: http, behavior: domain, url: "https://example.com/ads", path: ./ads.yaml}
  lan: {type: file, behavior: ipcidr, path: ./lan.yaml}
sub-rules:
  streaming:
    - DOMAIN-SUFFIX,netflix.com,Proxy
    - MATCH,DIRECT
rules:
  - RULE-SET,ads,REJECT
  - DOMAIN-SUFFIX,google.com,Proxy
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - SUB-RULE,(NETWORK,tcp),streaming
  - MATCH,Proxy
listeners:
  - {name: in-socks, type: socks, port: 10808}
hosts:
  router.lan: 192.168.1.1
  "*.dev.lan": [10.0.0.1, 10.0.0.2]
  alias.lan: router.lan
dns:
  enable: true
  ipv6: true
  listen: 127.0.0.1:1053
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-range6: fdfe:dcba:9877::1/64
  fake-ip-filter: ["+.lan", "geosite:private", "rule-set:ads"]
  default-nameserver: [223.5.5.5, "tls://1.1.1.1"]
  nameserver: ["https://1.1.1.1/dns-query#Proxy", "8.8.8.8", "8.8.8.8"]
  fallback: ["tls://dns.google:853"]
  fallback-filter: {geoip: true, geoip-code: CN, ipcidr: [240.0.0.0/4], domain: ["+.google.com"]}
  nameserver-policy:
    "geosite:cn,private": [114.114.114.114]
    "+.corp.example": "tcp://10.1.1.1"
    "rule-set:ads": [rcode://success]
  proxy-server-nameserver: [223.5.5.5]
tun:
  enable: true
  stack: system
  auto-route: true
sniffer:
  enable: true
  sniff:
    TLS: {ports: [443, 8443]}
    HTTP: {ports: [80, "8080-8880"], override-destination: false}
  force-domain: ["+.v2ex.com"]
  skip-dst-address: [192.168.0.0/16, "geoip:private"]
)";

// GoogleTest builds a new fixture object for each test, so the record and the service slots start
// fresh every time. The kernel settings do not: they live outside the fixture, which is why they
// are saved and stored back here.
class ParseTest : public ::testing::Test {
 protected:
  // Taken before the test body runs, because some tests store settings of their own. TearDown also
  // runs after a failed ASSERT has left the body early, so a failing test does not pass its
  // settings on to the next one.
  void SetUp() override { saved = CurrentKernelSettings(); }
  void TearDown() override { StoreKernelSettings(saved); }

  // Reads the fixture's svc at the time of the call, so a test that replaces a slot affects its
  // own later parses and no other test.
  Error ParseText(std::string_view yaml, Config& out) { return Parse(yaml, svc, out); }
  // Each call parses into a Config of its own, so nothing carries over between documents.
  std::string ErrorOf(std::string_view yaml) {
    // Thrown away on return; callers of ErrorOf look at the message alone.
    Config c;
    Error e = ParseText(yaml, c);
    // An Error without a failure has an empty text, as EmptySlotsFailCleanly shows. The marker
    // makes an unexpected success stand out from a failure whose message is empty.
    return e ? e.Text() : std::string("<no error>");
  }

  // Must stay declared above svc: members are initialised in declaration order, and the
  // initialiser of svc takes this pointer. The test keeps its own share so that it can read what
  // the fakes noted once the parse is over.
  std::shared_ptr<fakes::Record> rec = std::make_shared<fakes::Record>();
  // The slots are plain assignable members. Tests overwrite single ones to simulate another
  // machine or to look into a running parse.
  Services svc = fakes::NewServices(rec);
  KernelSettings saved;
};

// Walks through the result section by section. Sizes and pointers are checked with ASSERT before
// they are indexed or dereferenced, since a wrong count would otherwise crash the program instead
// of reporting a failure. Plain values use EXPECT, so one run shows all the values that differ.
TEST_F(ParseTest, RealisticConfigurationParsesCompletely) {
  Config c;
  Error e = ParseText(kFull, c);
  ASSERT_FALSE(e) << e.Text();

  // General settings.
  EXPECT_EQ(c.General.MixedPort, 7890);
  EXPECT_EQ(c.General.SocksPort, 7891);
  EXPECT_TRUE(c.General.AllowLan);
  EXPECT_EQ(c.General.BindAddress, "192.168.1.2");
  // The document writes Global with a capital letter while other tests write global; both give the
  // same mode.
  EXPECT_EQ(c.General.Mode, constant::TunnelMode::Global);
  EXPECT_EQ(c.General.LogLevel, log::LogLevel::DEBUG);
  EXPECT_EQ(c.General.GeodataLoader, "memc");  // the record keeps the text; the settings read it
  EXPECT_EQ(c.General.GlobalUA, "test-agent/1");
  // Empty although the document lists four entries: the parsed credentials are found in c.Users,
  // checked further down.
  EXPECT_TRUE(c.General.Authentication.empty());
  // Turning on the sniffer section does not set this flag; the section's own switch is
  // c.Sniffer->Enable.
  EXPECT_FALSE(c.General.Sniffing);
  EXPECT_EQ(c.Controller.ExternalController, "127.0.0.1:9090");
  EXPECT_EQ(c.Controller.Secret, "s3cret");
  EXPECT_EQ(c.Controller.ExternalUIName, "dash");
  // The document has no CORS keys, so this is the default, an allowance for all origins.
  EXPECT_EQ(c.Controller.Cors.AllowOrigins, std::vector<std::string>{"*"});
  EXPECT_TRUE(c.NTP.Enable);
  EXPECT_EQ(c.NTP.Server, "ntp.example.net");
  EXPECT_TRUE(c.Profile.StoreFakeIP);
  // Also a default, since the document has no experimental section.
  EXPECT_TRUE(c.Experimental.QUICDisableECN);
  EXPECT_EQ(c.TLS.Certificate, "cert.pem");
  EXPECT_TRUE(c.General.TuicServer.Enable);
  EXPECT_EQ(c.General.TuicServer.Listen, "127.0.0.1:10443");
  EXPECT_EQ(c.General.TuicServer.Users.at("a"), "b");
  // The tuic-server section names no ALPN, so the default list remains although other keys of the
  // same section are set.
  EXPECT_EQ(c.General.TuicServer.ALPN, std::vector<std::string>{"h3"});

  // Users: first colon splits; no colon is dropped; order kept.
  ASSERT_EQ(c.Users.size(), 3u);
  // Four entries come in and three remain. "alice:pa:ss" gives the user alice and the password
  // "pa:ss", because colons after the first belong to the password.
  EXPECT_EQ(c.Users[0].User, "alice");
  EXPECT_EQ(c.Users[0].Pass, "pa:ss");
  // ":anon" does have a colon, at its very start, so it is kept with an empty user name, unlike
  // "nocolon".
  EXPECT_EQ(c.Users[1].User, "");
  EXPECT_EQ(c.Users[1].Pass, "anon");
  EXPECT_EQ(c.Users[2].User, "bob");

  // The document uses both notations, a comma-separated line and a map, and both end up in the
  // same record type.
  ASSERT_EQ(c.Tunnels.size(), 2u);
  EXPECT_EQ(c.Tunnels[0].Proxy, "hk1");
  // The first field of the line form may join networks with a slash: "tcp/udp" becomes two list
  // entries.
  EXPECT_EQ(c.Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(c.Tunnels[1].Target, "example.com:80");

  // Outbounds: built-ins, proxies, groups and the implicit GLOBAL.
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "hk1", "jp1", "us1",
                           "Auto", "Proxy", "GLOBAL"})
    EXPECT_TRUE(c.Proxies.contains(name)) << name;
  // Six built-ins, three proxies, two groups and GLOBAL make twelve. The exact size catches an
  // extra entry that the name loop above would not notice.
  EXPECT_EQ(c.Proxies.size(), 12u);
  // A group is built after the groups it lists. Proxy comes first in the document but has Auto as
  // a member, so Auto is built first; a group built too early could not look up its member.
  EXPECT_EQ(rec->groupsBuilt, (std::vector<std::string>{"Auto", "Proxy"}));
  // This list follows the document instead: proxies, then groups as written, so Proxy stands
  // before Auto although it was built later. The other built-ins and GLOBAL are left out.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "hk1", "jp1", "us1", "Proxy", "Auto"}));
  ASSERT_TRUE(c.Providers.contains("sub1"));
  // Not in the document: the parser adds it, which is why a configured provider of that name is an
  // error in kBroken.
  ASSERT_TRUE(c.Providers.contains("default"));
  // The default provider holds every listed outbound but the pass kinds.
  auto defaults = c.Providers.at("default")->Proxies();
  // Names are gathered into a vector so that one comparison checks membership and order together.
  std::vector<std::string> names;
  for (const auto& p : defaults) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "hk1", "jp1", "us1", "Proxy", "Auto"}));
  // The map holds the general proxy type; the cast reaches the fake adapter behind it, which
  // exposes what it was constructed with. A null result means that the outbound was not made by
  // the fakes, and the ASSERT stops before it is dereferenced.
  auto global = std::dynamic_pointer_cast<fakes::Adapter>(c.Proxies.at("GLOBAL")->Adapter());
  ASSERT_TRUE(global);
  EXPECT_EQ(global->fallback->Name(), "COMPATIBLE");
  // GLOBAL gets its members through the default provider alone, so the names checked above are
  // what it offers.
  ASSERT_EQ(global->providers.size(), 1u);
  EXPECT_EQ(global->providers[0]->Name(), "default");

  // Rules: the main list wrapped, the sub-rule list not.
  ASSERT_EQ(c.Rules.size(), 5u);
  for (const auto& r : c.Rules) EXPECT_TRUE(std::dynamic_pointer_cast<constant::RuleWrapper>(r));
  EXPECT_EQ(c.Rules[0]->RuleType(), constant::RuleType::RuleSet);
  // The comma inside the parentheses does not split the line: "SUB-RULE,(NETWORK,tcp),streaming"
  // has three parts, with the whole bracketed condition as the payload.
  EXPECT_EQ(c.Rules[3]->Payload(), "(NETWORK,tcp)");
  // For this rule type the target is the name of a sub-rule list and not of an outbound, and it is
  // looked up there; kBroken has the failing lookup.
  EXPECT_EQ(c.Rules[3]->Adapter(), "streaming");
  EXPECT_EQ(c.Rules[4]->RuleType(), constant::RuleType::MATCH);
  ASSERT_TRUE(c.SubRules);
  ASSERT_EQ(c.SubRules->at("streaming").size(), 2u);
  EXPECT_FALSE(std::dynamic_pointer_cast<constant::RuleWrapper>(c.SubRules->at("streaming")[0]));
  EXPECT_EQ(c.RuleProviders.size(), 2u);
  EXPECT_EQ(rec->ruleSetTunnelSet.size(), 1u);
  ASSERT_TRUE(c.Listeners.contains("in-socks"));

  // Hosts.
  ASSERT_TRUE(c.Hosts);
  // Found although the document's hosts section does not mention it.
  ASSERT_TRUE(c.Hosts->Search("localhost"));
  EXPECT_EQ(c.Hosts->Search("localhost")->Data().IPs[0].to_string(), "127.0.0.1");
  EXPECT_EQ(c.Hosts->Search("router.lan")->Data().IPs[0].to_string(), "192.168.1.1");
  // The name matches through "*.dev.lan", and both addresses of that entry's list are kept.
  EXPECT_EQ(c.Hosts->Search("a.dev.lan")->Data().IPs.size(), 2u);
  // A value that is no address is kept as a domain. Search returns the alias entry itself and does
  // not go on to the address of router.lan.
  EXPECT_TRUE(c.Hosts->Search("alias.lan")->Data().IsDomain);
  EXPECT_EQ(c.Hosts->Search("alias.lan")->Data().Domain, "router.lan");

  // DNS.
  const DNS& d = c.DNS;
  EXPECT_TRUE(d.Enable);
  EXPECT_EQ(d.Listen, "127.0.0.1:1053");
  EXPECT_EQ(d.EnhancedMode, constant::DNSMode::FakeIP);
  ASSERT_EQ(d.NameServer.size(), 2u);  // the repeated entry is kept once
  EXPECT_EQ(d.NameServer[0].Net, "https");
  // The default port 443 is written into the address, and the part after # is cut off and becomes
  // ProxyName.
  EXPECT_EQ(d.NameServer[0].Addr, "https://1.1.1.1:443/dns-query");
  EXPECT_EQ(d.NameServer[0].ProxyName, "Proxy");
  // A plain address without a scheme gets port 53.
  EXPECT_EQ(d.NameServer[1].Addr, "8.8.8.8:53");
  ASSERT_EQ(d.Fallback.size(), 1u);
  EXPECT_EQ(d.Fallback[0].Addr, "dns.google:853");
  ASSERT_EQ(d.DefaultNameserver.size(), 2u);
  // Written without a port, a tls server gets 853, the same port that the fallback entry above
  // states outright.
  EXPECT_EQ(d.DefaultNameserver[1].Addr, "1.1.1.1:853");
  // Three keys give four entries: "geosite:cn,private" is split at the comma, the prefix applies
  // to both parts and each gets the same servers. Document order is kept, so the indexes below
  // follow it.
  ASSERT_EQ(d.NameServerPolicy.size(), 4u);
  EXPECT_EQ(fakes::Label(d.NameServerPolicy[0].Matcher), "geosite:cn");
  EXPECT_EQ(fakes::Label(d.NameServerPolicy[1].Matcher), "geosite:private");
  EXPECT_EQ(d.NameServerPolicy[1].NameServers[0].Addr, "114.114.114.114:53");
  // A plain domain pattern is carried as text in Domain, whereas the geosite and rule-set entries
  // are identified by their Matcher.
  EXPECT_EQ(d.NameServerPolicy[2].Domain, "+.corp.example");
  EXPECT_EQ(d.NameServerPolicy[2].NameServers[0].Net, "tcp");
  EXPECT_EQ(d.NameServerPolicy[2].NameServers[0].Addr, "10.1.1.1:53");
  EXPECT_EQ(fakes::Label(d.NameServerPolicy[3].Matcher), "rule-set:ads");
  // For rcode the scheme becomes Net and the rest of the URL becomes Addr as it stands, with no
  // port added.
  EXPECT_EQ(d.NameServerPolicy[3].NameServers[0].Net, "rcode");
  EXPECT_EQ(d.NameServerPolicy[3].NameServers[0].Addr, "success");
  ASSERT_EQ(d.ProxyServerNameserver.size(), 1u);
  ASSERT_TRUE(d.FakeIPSkipper);
  // The document sets no filter mode, so this is the default.
  EXPECT_EQ(d.FakeIPSkipper->Mode, constant::FilterMode::FilterBlackList);
  ASSERT_EQ(d.FakeIPSkipper->Host.size(), 3u);
  // The order differs from the document: "+.lan" is written first, yet the geosite and rule-set
  // matchers come before the domain matcher, which is last at index 2.
  EXPECT_EQ(fakes::Label(d.FakeIPSkipper->Host[0]), "geosite:private");
  EXPECT_EQ(fakes::Label(d.FakeIPSkipper->Host[1]), "rule-set:ads");
  EXPECT_TRUE(d.FakeIPSkipper->Host[2]->MatchDomain("printer.lan"));
  EXPECT_FALSE(d.FakeIPSkipper->Host[2]->MatchDomain("example.com"));
  // Left out of the document, so the default of 1 applies.
  EXPECT_EQ(d.FakeIPTTL, 1);
  ASSERT_TRUE(d.FakeIPPool);
  EXPECT_EQ(d.FakeIPPool->IPNet().String(), "198.18.0.1/16");
  // The cast reaches the fake pool, whose persist flag is expected to be on for a document that
  // sets store-fake-ip to true.
  EXPECT_TRUE(std::dynamic_pointer_cast<fakes::Pool>(d.FakeIPPool)->persist);
  ASSERT_TRUE(d.FakeIPPool6);
  EXPECT_EQ(d.FakeIPPool6->IPNet().String(), "fdfe:dcba:9877::1/64");
  // One matcher for the GEO country and one for the single ipcidr entry, in that order. The
  // country code is written CN and shows up in lower case.
  ASSERT_EQ(d.FallbackIPFilter.size(), 2u);
  EXPECT_EQ(fakes::Label(d.FallbackIPFilter[0]), "fallback(geoip:cn)");
  EXPECT_TRUE(d.FallbackIPFilter[1]->MatchIp(boost::asio::ip::make_address("240.1.2.3")));
  ASSERT_EQ(d.FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(d.FallbackDomainFilter[0]->MatchDomain("www.google.com"));

  // TUN: the device address from the fake-IP range.
  EXPECT_TRUE(c.General.Tun.Enable);
  EXPECT_EQ(c.General.Tun.Stack, constant::TUNStack::TunSystem);
  ASSERT_EQ(c.General.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(c.General.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  ASSERT_EQ(c.General.Tun.Inet6Address.size(), 1u);

  // Sniffer.
  ASSERT_TRUE(c.Sniffer);
  EXPECT_TRUE(c.Sniffer->Enable);
  ASSERT_EQ(c.Sniffer->Sniffers.size(), 2u);
  // TLS does not set override-destination and gets true; HTTP sets it to false for itself without
  // changing TLS.
  EXPECT_TRUE(c.Sniffer->Sniffers.at(constant::sniffer::Type::TLS).OverrideDest);
  // The slash separates port ranges and is no mask length. A range keeps its dash, as in
  // "80/8080-8880" for HTTP.
  EXPECT_EQ(c.Sniffer->Sniffers.at(constant::sniffer::Type::TLS).Ports.String(), "443/8443");
  EXPECT_FALSE(c.Sniffer->Sniffers.at(constant::sniffer::Type::HTTP).OverrideDest);
  EXPECT_EQ(c.Sniffer->Sniffers.at(constant::sniffer::Type::HTTP).Ports.String(), "80/8080-8880");
  ASSERT_EQ(c.Sniffer->ForceDomain.size(), 1u);
  ASSERT_EQ(c.Sniffer->SkipDstAddress.size(), 2u);
  // The geoip matcher comes first although the document lists the address range before it, so
  // index 1 is the range.
  EXPECT_EQ(fakes::Label(c.Sniffer->SkipDstAddress[0]), "geoip:private");
  EXPECT_TRUE(c.Sniffer->SkipDstAddress[1]->MatchIp(boost::asio::ip::make_address("192.168.9.9")));
}

// With no keys at all, each value below is a default. The parse still builds the built-in
// outbounds and works through the DNS and TUN parts, although neither is enabled.
TEST_F(ParseTest, EmptyDocumentParsesToTheDefaults) {
  Config c;
  Error e = ParseText("", c);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(c.General.Mode, constant::TunnelMode::Rule);
  EXPECT_TRUE(c.Rules.empty());
  EXPECT_EQ(c.Proxies.size(), 7u);  // the six built-ins and GLOBAL
  // Shorter than the map: of the seven outbounds only these two are listed by name.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(c.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_FALSE(c.DNS.FakeIPPool);  // not in fake-ip mode
  // The TUN address is derived from the default fake-IP range even when fake-ip mode is off, so it
  // is present without a pool.
  EXPECT_EQ(c.General.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  EXPECT_FALSE(c.Sniffer->Enable);
  EXPECT_TRUE(c.Sniffer->Sniffers.empty());
}

// One row of the error table: a complete document and the message that parsing it must give. Rows
// are shared by two tests, so each one has to fail.
struct BrokenCase {
  // Printed when a check fails, since the loop alone would not tell which row was at fault.
  const char* name;
  const char* yaml;
  // The full text, including the context put in front of the cause. Positions in it count from
  // zero: "proxy 1" is the second entry of the list.
  const char* error;
  // Set for messages whose ending is not pinned here. Rows that leave it out get false and must
  // match the whole text.
  bool prefixOnly = false;
};

// The group loop rows expect only the groups within the loop: C, which merely leads to A and B,
// and D, which A merely lists, are not named. In the wildcard hosts row c.lan points to b.a.lan;
// that name matches '*.a.lan', whose value is b.a.lan again, so the lookup would never end. A new
// row should contain a single mistake, because only one message comes back and a second mistake
// could hide the one meant.
const BrokenCase kBroken[] = {
    {"duplicate built-in name", "proxies: [{name: DIRECT, type: ss}]", "proxy DIRECT is the duplicate name"},
    {"duplicate proxy name", "proxies: [{name: a, type: ss}, {name: a, type: vmess}]", "proxy a is the duplicate name"},
    {"proxy parser error", "proxies: [{name: a, type: ss}, {name: b, type: bogus}]",
     "proxy 1: unsupport proxy type: bogus"},
    {"group without text name", "proxy-groups: [{name: 5, type: select}]", "proxy group 0: missing name"},
    {"group lists itself", "proxy-groups: [{name: A, type: select, proxies: [A]}]",
     "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
    {"two groups in a loop, one outside",
     "proxy-groups: [{name: C, type: select, proxies: [A]}, {name: A, type: select, proxies: [B]},"
     " {name: B, type: select, proxies: [A]}]",
     "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
    {"group behind a loop",
     "proxy-groups: [{name: A, type: select, proxies: [B, D]}, {name: B, type: select, proxies: [A]},"
     " {name: D, type: select, proxies: [DIRECT]}]",
     "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
    {"duplicate group", "proxy-groups: [{name: X, type: select}, {name: X, type: select}]",
     "ProxyGroup X: duplicate group name"},
    {"group option of the wrong kind", "proxy-groups: [{name: X, type: select, proxies: {a: b}}]",
     "ProxyGroup X: 'proxies' is not a slice"},
    {"group member missing", "proxy-groups: [{name: G, type: select, proxies: [nosuch]}]",
     "proxy group[0]: 'nosuch' not found"},
    {"group named like a proxy",
     "proxies: [{name: a, type: ss}]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]",
     "proxy group a: the duplicate name"},
    {"provider called default", "proxy-providers: {default: {type: http}}",
     "can not defined a provider called `default`"},
    {"provider parser error", "proxy-providers: {p: {type: bogus}}",
     "parse proxy provider p error: unsupported vehicle type: bogus"},
    {"dialer proxy missing", "proxies: [{name: a, type: ss, dialer-proxy: zz}]",
     "proxy [a] dialer-proxy [zz] not found"},
    {"dialer proxies in a circle",
     "proxies: [{name: a, type: ss, dialer-proxy: b}, {name: b, type: ss, dialer-proxy: a}]",
     "proxy [a] has circular dialer-proxy dependency"},
    {"dialer proxy of itself", "proxies: [{name: a, type: ss, dialer-proxy: a}]",
     "proxy [a] has circular dialer-proxy dependency"},
    {"listener parser error", "listeners: [{name: in}]", "proxy 0: missing type"},
    {"duplicate listener", "listeners: [{name: in, type: socks}, {name: in, type: http}]",
     "listener in is the duplicate name"},
    {"rule provider parser error", "rule-providers: {r: {type: file, behavior: odd}}",
     "unsupported behavior type: odd"},
    {"rule without target", "rules: ['DOMAIN,a.lan']", "rules[0] [DOMAIN,a.lan] error: format invalid"},
    {"rule target missing", "rules: ['MATCH,DIRECT', 'DOMAIN,a.lan,nosuch']",
     "rules[1] [DOMAIN,a.lan,nosuch] error: proxy [nosuch] not found"},
    {"sub-rule list missing", "rules: ['SUB-RULE,(NETWORK,udp),inner']",
     "rules[0] [SUB-RULE,(NETWORK,udp),inner] error: sub-rule [inner] not found"},
    {"rule set missing", "rules: ['RULE-SET,nosuch,DIRECT']",
     "rules[0] [RULE-SET,nosuch,DIRECT] error: rule set [nosuch] not found"},
    {"rule parser error", "rules: ['FOO,x,DIRECT']", "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
    {"sub-rule line error", "sub-rules: {x: ['DOMAIN,a']}", "sub-rules[x][0] [DOMAIN,a] error: format invalid"},
    {"sub-rule name empty", "sub-rules: {'': ['MATCH,DIRECT']}", "sub-rule name is empty"},
    {"sub-rules in a circle",
     "sub-rules: {a: ['SUB-RULE,(NETWORK,udp),b'], b: ['SUB-RULE,(NETWORK,tcp),a']}",
     "sub-rule error: circular references [a->b->a]"},
    {"sub-rule targets an outbound", "sub-rules: {a: ['MATCH,DIRECT', 'SUB-RULE,(NETWORK,udp),DIRECT']}",
     "sub-rule[1:a] error: [DIRECT] not found"},
    {"hosts alias cycle", "hosts: {a.lan: b.lan, b.lan: a.lan}", "b.lan, there is a cycle in domain name mapping"},
    {"hosts alias of itself", "hosts: {a.lan: a.lan}", "a.lan, there is a cycle in domain name mapping"},
    {"hosts alias through a wildcard", "hosts: {'*.a.lan': b.a.lan, c.lan: b.a.lan}",
     "c.lan, there is a cycle in domain name mapping"},
    {"hosts value not valid", "hosts: {x.lan: nodots}", "nodots is not a valid value"},
    {"hosts value list not valid", "hosts: {x.lan: [1.1.1.1, nope]}", "[1.1.1.1 nope] is not a valid value"},
    {"hosts value of the wrong kind", "hosts: {x.lan: {a: b}}", "value format error, must be string or array"},
    // Not-a-number and infinity have no exponent; once their text stopped the core.
    {"hosts value not a number", "hosts: {x.lan: [.nan]}", "[.nan] is not a valid value"},
    {"hosts value infinite", "hosts: {x.lan: [1.1.1.1, -.inf]}", "[1.1.1.1 -.inf] is not a valid value"},
    {"tunnel proxy missing", "tunnels: ['tcp,127.0.0.1:1,1.1.1.1:53,nosuch']", "tunnel proxy nosuch not found"},
    {"external ui name not local", "external-ui-name: ../x", "external UI name is not local: ../x"},
    {"dns on without servers", "dns: {enable: true, nameserver: []}",
     "if DNS configuration is turned on, NameServer cannot be empty"},
    {"respect rules without proxy servers", "dns: {respect-rules: true}",
     "if \xE2\x80\x9Crespect-rules\xE2\x80\x9D is turned on, \xE2\x80\x9Cproxy-server-nameserver\xE2\x80\x9D cannot "
     "be empty"},
    {"unsupported scheme", "dns: {nameserver: [1.1.1.1, 'ftp://x']}", "DNS NameServer[1] unsupport scheme: ftp"},
    {"unknown rcode", "dns: {nameserver: ['rcode://blocked']}",
     "DNS NameServer[0] format error: unsupported RCode type: blocked"},
    {"empty tailscale name", "dns: {nameserver: ['ts://']}",
     "DNS NameServer[0] format error: missing Tailscale proxy name"},
    {"bad nameserver port", "dns: {nameserver: ['tls://1.1.1.1:x']}",
     "DNS NameServer[0] format error: parse \"tls://1.1.1.1:x\": invalid port \":x\" after host"},
    {"no default nameserver", "dns: {default-nameserver: []}",
     "default nameserver should have at least one nameserver"},
    {"default nameserver by name", "dns: {default-nameserver: ['https://dns.example/dns-query']}",
     "default nameserver should be pure IP"},
    {"fake-ip range not IPv4", "dns: {fake-ip-range: 'fd00::/8'}", "dns.fake-ip-range must be a IPv4 prefix"},
    {"fake-ip range6 not IPv6", "dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
    {"fake-ip mode without ranges", "dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
     "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
    {"proxy server policy without servers", "dns: {proxy-server-nameserver-policy: {a.lan: 1.1.1.1}}",
     "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
    {"policy domain invalid", "dns: {nameserver-policy: {'a..lan': 1.1.1.1}}",
     "DNS ResoverRule invalid domain: a..lan"},
    {"policy server invalid", "dns: {nameserver-policy: {a.lan: 'ftp://x'}}", "DNS NameServer[0] unsupport scheme: ftp"},
    {"policy rule set missing", "dns: {nameserver-policy: {'rule-set:nosuch': 1.1.1.1}}",
     "not found rule-set: nosuch"},
    {"fallback geoip fails", "dns: {fallback: [1.1.1.1], fallback-filter: {geoip-code: broken}}",
     "load GeoIP dns fallback filter error, can't download MMDB"},
    {"fallback ipcidr bad", "dns: {fallback: [1.1.1.1], fallback-filter: {ipcidr: [10.0.0.1]}}",
     "DNS FallbackIP[0] format error: ", true},
    {"fallback domain bad", "dns: {fallback: [1.1.1.1], fallback-filter: {domain: ['a..b']}}",
     "DNS FallbackDomain[0] format error: invalid domain"},
    {"fallback geosite fails", "dns: {fallback: [1.1.1.1], fallback-filter: {geosite: [cn, broken]}}",
     "DNS FallbackGeosite[1] format error: can't download GeoSite.dat"},
    {"fake-ip filter rule not domain based",
     "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['IP-CIDR,10.0.0.0/8,fake-ip']}",
     "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not supported, only "
     "domain-based rules allowed"},
    {"fake-ip filter action invalid",
     "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.lan,Proxy']}",
     "dns.fake-ip-filter[0] [DOMAIN,a.lan,Proxy] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
    {"fake-ip filter rule set missing",
     "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,nosuch,fake-ip']}",
     "dns.fake-ip-filter[0] [RULE-SET,nosuch,fake-ip] error: rule-set 'nosuch' not found"},
    {"fake-ip filter rule set of addresses",
     "rule-providers: {lan: {behavior: ipcidr}}\n"
     "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,lan,real-ip']}",
     "dns.fake-ip-filter[0] [RULE-SET,lan,real-ip] error: rule-set behavior is IPCIDR, must be domain or classical"},
    {"fake-ip filter rule parser error",
     "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['BOGUS,x,fake-ip']}",
     "dns.fake-ip-filter[0] [BOGUS,x,fake-ip] error: unsupported rule type: BOGUS"},
    {"fake-ip filter domain bad", "dns: {enhanced-mode: fake-ip, fake-ip-filter: ['a..b']}", "invalid domain"},
    {"unknown sniffer", "sniffer: {sniff: {smtp: {ports: [25]}}}", "not find the sniffer[smtp]"},
    {"unknown older sniffer", "sniffer: {sniffing: [tls, smtp]}", "not find the sniffer[smtp]"},
    {"sniffer port past 16 bits", "sniffer: {sniff: {tls: {ports: [70000]}}}", "invalid range: 70000"},
    {"sniffer port text bad", "sniffer: {port-whitelist: [x]}", "invalid range: x"},
    {"skip-dst-address bad", "sniffer: {skip-dst-address: [nonsense]}", "error in skip-dst-address, error:", true},
    {"skip-src-address geoip fails", "sniffer: {skip-src-address: ['geoip:broken']}",
     "error in skip-src-address, error:can't download MMDB"},
    {"force-domain rule set of addresses", "rule-providers: {lan: {behavior: ipcidr}}\n"
                                           "sniffer: {force-domain: ['rule-set:lan']}",
     "error in force-domain, error:rule provider type error, except domain,actual IPCIDR"},
    {"skip-domain bad", "sniffer: {skip-domain: ['a..b']}", "error in skip-domain, error:invalid domain"},
};

TEST_F(ParseTest, BrokenInputsReportTheirErrors) {
  // The checks inside use EXPECT, so one wrong message does not keep the remaining rows from
  // running.
  for (const auto& c : kBroken) {
    std::string got = ErrorOf(c.yaml);
    if (c.prefixOnly) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
      // The prefix alone is not enough: some reason must follow it, or the message would end
      // without saying what was wrong.
      EXPECT_GT(got.size(), std::string_view(c.error).size()) << c.name;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// A slot that was never filled must come back as an ordinary error that names it, instead of being
// called.
TEST_F(ParseTest, EmptySlotsFailCleanly) {
  Services empty;
  Config c;
  Error e = Parse("", empty, c);
  ASSERT_TRUE(e);
  // Even an empty document needs the built-in outbounds, so the first missing slot shows up
  // without any key being set.
  EXPECT_EQ(e.Text(), "NewDirect is not available yet");

  // Starts from a full set of fakes and removes two slots, which shows that a slot is checked when
  // it is needed and not up front.
  Services partial = fakes::NewServices();
  partial.ParseProxy = nullptr;
  partial.NewGEOSITE = nullptr;
  EXPECT_EQ(Parse("", partial, c).Text(), "");  // nothing needs the missing slots
  // The missing slot is reported like a parser failure, with the position of the entry in front,
  // so the same wrapping applies to both.
  EXPECT_EQ(Parse("proxies: [{name: a, type: ss}]", partial, c).Text(), "proxy 0: ParseProxy is not available yet");
  EXPECT_EQ(Parse("sniffer: {force-domain: ['geosite:cn']}", partial, c).Text(),
            "error in force-domain, error:NewGEOSITE is not available yet");
}

// A parse puts its own settings in force while it runs, since the services it calls may read them,
// and restores the old ones at the end. The test looks at all three moments: before, during and
// after.
TEST_F(ParseTest, FailedParseLeavesTheKernelSettingsAsTheyWere) {
  KernelSettings before;
  // These four values differ from what the document below asks for, so a setting that was not
  // restored cannot go unnoticed.
  before.Mode = constant::TunnelMode::Direct;
  before.GlobalUA = "before/1";
  before.Interface = "eth9";
  before.GeodataMode = false;
  StoreKernelSettings(before);

  // While the parse runs the new settings are in force.
  KernelSettings during;
  // Replaces the slot with one that notes the settings and then calls the old one. The capture
  // copies the old slot before the assignment takes effect; calling svc.ParseProxy from inside
  // would call this lambda again without end. The reference to during is valid only within this
  // test body.
  svc.ParseProxy = [&during, inner = svc.ParseProxy](const Value& m, constant::ProxyPtr& out) {
    during = CurrentKernelSettings();
    return inner(m, out);
  };
  // The settings are all acceptable and the proxy is not, so the parse gets as far as the proxy
  // parser, where the hook sits, and then fails. Without a proxies entry the hook would not run.
  constexpr std::string_view kBad = R"(
mode: global
global-ua: during/2
interface-name: wg0
geodata-mode: true
geodata-loader: memc
geosite-matcher: mph
unified-delay: true
keep-alive-idle: 30
proxies: [{name: a, type: bogus}]
)";
  EXPECT_EQ(ErrorOf(kBad), "proxy 0: unsupport proxy type: bogus");
  EXPECT_EQ(during.Mode, constant::TunnelMode::Global);
  EXPECT_EQ(during.GlobalUA, "during/2");
  EXPECT_EQ(during.Interface, "wg0");
  EXPECT_TRUE(during.GeodataMode);
  // The document says memc; the settings in force hold the resolved name, while c.General would
  // keep the text.
  EXPECT_EQ(during.GeodataLoader, "memconservative");
  EXPECT_EQ(during.GeositeMatcher, "mph");
  EXPECT_TRUE(during.UnifiedDelay);
  // The plain number in the document counts seconds.
  EXPECT_EQ(during.KeepAliveIdle, std::chrono::seconds(30));
  // Compares the whole record and not just the fields set above, so a setting that the document
  // changed but this test did not prepare is covered too.
  EXPECT_EQ(CurrentKernelSettings(), before);
  // Checks the same restoration through the other accessor: the document had turned the mode on,
  // and before had it off.
  EXPECT_FALSE(constant::CurrentSettings()->GeodataMode);

  // A parse that succeeds restores them too; the core host applies the
  // new ones afterwards.
  Config c;
  ASSERT_FALSE(ParseText("mode: global\nglobal-ua: x/1", c));
  EXPECT_EQ(CurrentKernelSettings(), before);
}

// Pins how the text of two keys turns into the names used in force: memc becomes memconservative,
// hybrid becomes mph, and a matcher that is unknown or empty falls back to succinct.
TEST_F(ParseTest, SettingsFromGeneral) {
  General g;
  g.GeodataLoader = "memc";
  g.GeositeMatcher = "hybrid";
  EXPECT_EQ(KernelSettingsFrom(g).GeodataLoader, "memconservative");
  EXPECT_EQ(KernelSettingsFrom(g).GeositeMatcher, "mph");
  g.GeodataLoader = "standard";
  g.GeositeMatcher = "other";
  // A loader name that needs no translation passes through unchanged.
  EXPECT_EQ(KernelSettingsFrom(g).GeodataLoader, "standard");
  EXPECT_EQ(KernelSettingsFrom(g).GeositeMatcher, "succinct");
  g.GeositeMatcher = "";
  EXPECT_EQ(KernelSettingsFrom(g).GeositeMatcher, "succinct");
}

TEST_F(ParseTest, ExternalUIMustBeSafe) {
  // Only the path is looked for in the message, so the check does not depend on the directories of
  // the machine running it.
  EXPECT_TRUE(ErrorOf("external-ui: /definitely/not/safe/ui").find("/definitely/not/safe/ui") != std::string::npos);
  EXPECT_EQ(ErrorOf("external-ui-name: /abs"), "external UI name is not local: /abs");
  // Counted step by step: a goes one level down, the first .. returns to the start and the second
  // leaves it. The name below, a/../b, returns to the start only once and so stays inside.
  EXPECT_EQ(ErrorOf("external-ui-name: a/../../b"), "external UI name is not local: a/../../b");
  Config c;
  EXPECT_FALSE(ParseText("external-ui-name: a/../b", c));
  EXPECT_TRUE(IsLocalPath("ui/dash"));
  EXPECT_FALSE(IsLocalPath(".."));
  // Empty is not local for the function itself, yet a document without the key still parses, as
  // EmptyDocumentParsesToTheDefaults shows.
  EXPECT_FALSE(IsLocalPath(""));
}

// The control socket replaces the file at its path, so it is held to the
// safe directories like every other path key.
TEST_F(ParseTest, ControllerSocketMustBeSafe) {
  // Asked for at run time because the directory depends on the environment; it lets one case use
  // an absolute path that lies inside it.
  const std::string home = constant::KernelPaths().HomeDir();
  struct Case {
    std::string path;
    bool safe;
  };
  // The relative paths show that resolving comes before judging: ctl/api.sock ends up inside,
  // while ctl/../../x.sock starts in a subdirectory and still climbs out.
  const Case cases[] = {
      {"ctl/api.sock", true},       {home + "/api.sock", true}, {"/etc/passwd", false},
      {"../outside.sock", false},   {"ctl/../../x.sock", false},
  };
  for (const auto& k : cases) {
    // The single quotes make YAML take the path literally, without reading escapes in it.
    const std::string err = ErrorOf("external-controller-unix: '" + k.path + "'");
    if (k.safe) {
      EXPECT_EQ(err, "<no error>") << k.path;
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with this text. The directories after the bracket vary by machine
      // and are not compared. The path is reported as it was written, not in resolved form.
      EXPECT_EQ(err.rfind("path is not subpath of home directory or SAFE_PATHS: " + k.path + " \n allowed paths: [", 0),
                0u)
          << k.path << ": " << err;
    }
  }
}

// Three things decide whether the IPv6 parts survive: the ipv6 key, the addresses of the machine
// and the environment variable that skips the address check.
TEST_F(ParseTest, IPv6PartsClearedWhenIPv6IsOff) {
  constexpr std::string_view kDoc = "ipv6: %s\ndns: {fake-ip-range6: 'fdfe:dcba:9877::1/64'}\n";
  // Captures by reference, so each call sees the InterfaceAddrs slot that is set at that moment.
  // The check inside is an EXPECT because the ASSERT macros return without a value and cannot be
  // used in a lambda that returns a Config.
  auto parse = [&](bool ipv6) {
    Config c;
    std::string doc = Sprintf(kDoc, ipv6 ? "true" : "false");
    Error e = ParseText(doc, c);
    EXPECT_FALSE(e) << e.Text();
    return c;
  };
  // The fake machine has a global IPv6 address.
  Config on = parse(true);
  EXPECT_TRUE(on.DNS.FakeIPRange6.IsValid());
  // The document sets no TUN address for IPv6, so this one is the default; turning ipv6 off has to
  // remove it as well.
  EXPECT_EQ(on.General.Tun.Inet6Address.size(), 1u);
  Config off = parse(false);
  EXPECT_FALSE(off.DNS.FakeIPRange6.IsValid());
  EXPECT_TRUE(off.General.Tun.Inet6Address.empty());
  EXPECT_FALSE(off.General.IPv6);

  // A machine without IPv6: cleared unless the check is skipped.
  svc.InterfaceAddrs = []() -> errors::Result<std::vector<constant::Prefix>> {
    // Loopback IPv4 and a link-local address in fe80::/64: the second is IPv6 but reaches only the
    // local link, so the machine does not count as having IPv6.
    constant::Prefix a, b;
    a = constant::ParsePrefix("127.0.0.1/8").value();
    b = constant::ParsePrefix("fe80::1/64").value();
    return {{a, b}, {}};
  };
  EXPECT_FALSE(parse(true).DNS.FakeIPRange6.IsValid());
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  // Same machine and document as the line above the variable was set, so only the variable can
  // explain the different result.
  EXPECT_TRUE(parse(true).DNS.FakeIPRange6.IsValid());
  // The variable skips the machine check alone; an ipv6 key set to false still clears the range.
  // The variable belongs to the whole process and is removed right after, so that the last case is
  // decided by the failing address listing.
  EXPECT_FALSE(parse(false).DNS.FakeIPRange6.IsValid());
  ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  // When the addresses cannot be listed, IPv6 counts as there.
  svc.InterfaceAddrs = []() -> errors::Result<std::vector<constant::Prefix>> { return Error::New("no netlink"); };
  EXPECT_TRUE(parse(true).DNS.FakeIPRange6.IsValid());
}

// A tunnel may name an outbound to go through. The name is checked even when no rule or group
// refers to it.
TEST_F(ParseTest, TunnelsAreCheckedAgainstTheProxies) {
  Config c;
  // Three fields and no fourth: with no outbound named there is nothing to look up.
  ASSERT_FALSE(ParseText("tunnels: ['tcp,127.0.0.1:1,1.1.1.1:53']", c));
  EXPECT_EQ(c.Tunnels.size(), 1u);
  // Fails even though every rule is fine.
  EXPECT_EQ(ErrorOf("rules: ['MATCH,DIRECT']\ntunnels: ['udp,127.0.0.1:1,1.1.1.1:53,p']"), "tunnel proxy p not found");
}

TEST_F(ParseTest, GeneralJSONForm) {
  Config c;
  ASSERT_FALSE(ParseText("mixed-port: 7890\ngeox-url: {geoip: g1, geosite: g2}\n", c));
  auto j = MarshalGeneral(c.General);
  // The form keeps the order in which keys are written; a JSON object that sorts its keys would
  // put allow-lan first.
  EXPECT_EQ(j.begin().key(), "port");
  EXPECT_EQ(j["mixed-port"], 7890);
  EXPECT_EQ(j["mode"], "rule");
  EXPECT_EQ(j["log-level"], "info");
  EXPECT_EQ(j["find-process-mode"], "strict");
  EXPECT_EQ(j["interface-name"], "");
  // Read as geoip and geosite, written as geo-ip and geo-site. The raw form keeps the shorter
  // spelling, so the two forms cannot be exchanged.
  EXPECT_EQ(j["geox-url"]["geo-ip"], "g1");
  EXPECT_EQ(j["geox-url"]["geo-site"], "g2");
  EXPECT_EQ(j["tun"]["auto-detect-interface"], true);
  EXPECT_EQ(j["tun"]["inet4-address"][0], "198.18.0.1/30");
  // Tests for absence use contains, because indexing a non-const object with an unknown key would
  // add it with a null value. An unset mtu is left out, whereas file-descriptor is written even
  // when it is 0.
  EXPECT_FALSE(j["tun"].contains("mtu"));
  EXPECT_EQ(j["tun"]["file-descriptor"], 0);
  EXPECT_EQ(j["tuic-server"]["max-idle-time"], 15000);
  EXPECT_FALSE(j["tuic-server"].contains("mux-option"));
  // The listener ports sit at the top level of the object, next to mode and the rest, and not
  // inside a nested one.
  EXPECT_FALSE(j.contains("Inbound"));
}

// Run under the address-sanitizer build, whose leak check fails the program
// when a broken parse leaves anything behind.
TEST_F(ParseTest, RepeatedBrokenParsesLeakNothing) {
  // Taken once before all rounds: with every row failing at some other stage, a single missed
  // restoration would show in the comparison at the end.
  const KernelSettings before = CurrentKernelSettings();
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : kBroken) {
      Config out;
      // Stops at the first row that parses without an error, since such a row would not exercise
      // an error path at all.
      ASSERT_TRUE(ParseText(c.yaml, out)) << c.name;
    }
    Config out;
    // A successful parse between the rounds of failures also runs the full document's
    // cross-references and its clean-up each time.
    ASSERT_FALSE(ParseText(kFull, out));
  }
  EXPECT_EQ(CurrentKernelSettings(), before);
}


// Each general key has one default: the record's. A document without the
// keys, the general settings parsed from it and the settings an apply of them
// publishes agree on every one (etag-support on, among them).
TEST_F(ParseTest, TheGeneralKeysHaveOneDefault) {
  constant::Settings defaults;
  // The raw record takes the GEO data mode in force.
  defaults.GeodataMode = CurrentKernelSettings().GeodataMode;
  // The raw record is kept and parsed further below, so the defaults are compared at both stages
  // of the same document.
  RawConfig raw;
  ASSERT_FALSE(UnmarshalRawConfig("", raw));
  // The raw record is a constant::Settings with more keys added. The cast narrows the comparison
  // to the shared part, which the general settings are then compared on in the same way.
  EXPECT_TRUE(static_cast<const constant::Settings&>(raw) == defaults);
  EXPECT_TRUE(static_cast<const constant::GeoUrls&>(raw.GeoXUrl) == defaults.GeoXUrl);
  Config c;
  ASSERT_FALSE(ParseRawConfig(raw, svc, c));
  EXPECT_TRUE(static_cast<const constant::Settings&>(c.General) == defaults);
  EXPECT_TRUE(c.General.ETagSupport);
  const KernelSettings applied = KernelSettingsFrom(c.General);
  // Settings in force hold resolved names, so they are compared with the defaults after the same
  // step and not with the defaults themselves.
  EXPECT_TRUE(applied == constant::Applied(defaults));
  EXPECT_EQ(applied.GeositeMatcher, "succinct");
}

// The JSON forms that the control interface reports and the client stores a
// profile from keep their bytes, key order included.
TEST_F(ParseTest, GeneralAndRawJSONFormsKeepTheirBytes) {
  // The document is meant to move the general keys off their defaults, so a key that the form
  // dropped or took from the wrong member would change the text.
  RawConfig raw;
  ASSERT_FALSE(UnmarshalRawConfig(testdata::kEveryGeneralKey, raw));
  // Written out before ParseRawConfig receives the record, so the text shows it as it was read.
  // The argument 1 indents by one space per level, which the expected texts below rely on.
  const std::string rawForm = MarshalRawConfig(raw).dump(1);
  Config c;
  ASSERT_FALSE(ParseRawConfig(raw, svc, c));
  // Differs from the raw form for the same document: authentication is empty because users are
  // kept apart, and tun has no inet6-address because ipv6 is false. The values memc and hybrid
  // stay as written, since only the settings in force resolve them. A new key has to be added here
  // at the exact place where it is written.
  EXPECT_EQ(MarshalGeneral(c.General).dump(1), R"({
 "port": 7001,
 "socks-port": 7002,
 "redir-port": 7003,
 "tproxy-port": 7004,
 "mixed-port": 7005,
 "tun": {
  "enable": false,
  "device": "",
  "stack": "gVisor",
  "dns-hijack": [
   "0.0.0.0:53"
  ],
  "auto-route": true,
  "auto-detect-interface": true,
  "inet4-address": [
   "198.18.0.1/30"
  ],
  "file-descriptor": 0,
  "recvmsgx": true
 },
 "tuic-server": {
  "enable": false,
  "listen": "",
  "token": [],
  "certificate": "",
  "private-key": "",
  "max-idle-time": 15000,
  "authentication-timeout": 1000,
  "alpn": [
   "h3"
  ],
  "max-udp-relay-packet-size": 1500
 },
 "ss-config": "ss://aes-128-gcm:pw@127.0.0.1:7006",
 "vmess-config": "",
 "authentication": [],
 "skip-auth-prefixes": [
  "10.0.0.0/8"
 ],
 "lan-allowed-ips": [
  "192.168.0.0/16"
 ],
 "lan-disallowed-ips": [
  "192.168.1.0/24"
 ],
 "allow-lan": true,
 "bind-address": "127.0.0.1",
 "inbound-tfo": true,
 "inbound-mptcp": true,
 "mode": "direct",
 "unified-delay": true,
 "log-level": "warning",
 "ipv6": false,
 "interface-name": "lo",
 "routing-mark": 255,
 "geox-url": {
  "geo-ip": "http://g.test/ip.dat",
  "mmdb": "http://g.test/c.mmdb",
  "asn": "http://g.test/asn.mmdb",
  "geo-site": "http://g.test/site.dat"
 },
 "geo-auto-update": true,
 "geo-update-interval": 7,
 "geodata-mode": true,
 "geodata-loader": "memc",
 "geosite-matcher": "hybrid",
 "tcp-concurrent": true,
 "find-process-mode": "always",
 "sniffing": false,
 "global-ua": "test-agent/1",
 "etag-support": false,
 "keep-alive-idle": 30,
 "keep-alive-interval": 15,
 "disable-keep-alive": true
})");
  // The record before any processing: the credentials are still there, and so is the IPv6 address
  // of tun although ipv6 is false. Key spellings are part of the compared bytes, among them
  // AutoDetectInterface and rule, which differ from the general form and from the document's rules
  // key. The two unset policy maps are written as null, while other empty maps and lists keep
  // their brackets.
  EXPECT_EQ(rawForm, R"({
 "port": 7001,
 "socks-port": 7002,
 "redir-port": 7003,
 "tproxy-port": 7004,
 "mixed-port": 7005,
 "ss-config": "ss://aes-128-gcm:pw@127.0.0.1:7006",
 "vmess-config": "",
 "inbound-tfo": true,
 "inbound-mptcp": true,
 "authentication": [
  "alice:pw"
 ],
 "skip-auth-prefixes": [
  "10.0.0.0/8"
 ],
 "lan-allowed-ips": [
  "192.168.0.0/16"
 ],
 "lan-disallowed-ips": [
  "192.168.1.0/24"
 ],
 "allow-lan": true,
 "bind-address": "127.0.0.1",
 "mode": "direct",
 "unified-delay": true,
 "log-level": "warning",
 "ipv6": false,
 "external-controller": "",
 "external-controller-pipe": "",
 "external-controller-unix": "",
 "external-controller-tls": "",
 "external-controller-cors": {
  "allow-origins": [
   "*"
  ],
  "allow-private-network": true
 },
 "external-ui": "",
 "external-ui-url": "https://github.com/ostrel-kernel/dashboard/archive/refs/heads/gh-pages.zip",
 "external-ui-name": "",
 "external-doh-server": "",
 "secret": "",
 "interface-name": "lo",
 "routing-mark": 255,
 "tunnels": [],
 "geo-auto-update": true,
 "geo-update-interval": 7,
 "geodata-mode": true,
 "geodata-loader": "memc",
 "geosite-matcher": "hybrid",
 "tcp-concurrent": true,
 "find-process-mode": "always",
 "global-client-fingerprint": "",
 "global-ua": "test-agent/1",
 "etag-support": false,
 "keep-alive-idle": 30,
 "keep-alive-interval": 15,
 "disable-keep-alive": true,
 "proxy-providers": {},
 "rule-providers": {},
 "proxies": [],
 "proxy-groups": [],
 "rule": [],
 "sub-rules": {},
 "listeners": [],
 "hosts": {},
 "dns": {
  "enable": false,
  "prefer-h3": false,
  "ipv6": false,
  "ipv6-timeout": 100,
  "use-hosts": true,
  "use-system-hosts": true,
  "respect-rules": false,
  "nameserver": [
   "https://doh.pub/dns-query",
   "tls://223.5.5.5:853"
  ],
  "fallback": [],
  "fallback-filter": {
   "geoip": true,
   "geoip-code": "CN",
   "ipcidr": [],
   "domain": [],
   "geosite": []
  },
  "listen": "",
  "enhanced-mode": "redir-host",
  "fake-ip-range": "198.18.0.1/16",
  "fake-ip-range6": "",
  "fake-ip-filter": [
   "dns.msftncsi.com",
   "www.msftncsi.com",
   "www.msftconnecttest.com"
  ],
  "fake-ip-filter-mode": "blacklist",
  "fake-ip-ttl": 1,
  "default-nameserver": [
   "114.114.114.114",
   "223.5.5.5",
   "8.8.8.8",
   "1.0.0.1"
  ],
  "cache-algorithm": "",
  "cache-max-size": 0,
  "nameserver-policy": null,
  "proxy-server-nameserver": [],
  "proxy-server-nameserver-policy": null,
  "direct-nameserver": [],
  "direct-nameserver-follow-policy": false
 },
 "ntp": {
  "enable": false,
  "server": "time.apple.com",
  "port": 123,
  "interval": 30,
  "dialer-proxy": "",
  "write-to-system": false
 },
 "tun": {
  "enable": false,
  "device": "",
  "stack": "gVisor",
  "dns-hijack": [
   "0.0.0.0:53"
  ],
  "auto-route": true,
  "AutoDetectInterface": true,
  "inet6-address": [
   "fdfe:dcba:9876::1/126"
  ],
  "file-descriptor": 0,
  "recvmsgx": true
 },
 "tuic-server": {
  "enable": false,
  "listen": "",
  "token": [],
  "certificate": "",
  "private-key": "",
  "max-idle-time": 15000,
  "authentication-timeout": 1000,
  "alpn": [
   "h3"
  ],
  "max-udp-relay-packet-size": 1500
 },
 "iptables": {
  "enable": false,
  "inbound-interface": "lo",
  "bypass": [],
  "dns-redirect": true
 },
 "experimental": {
  "Fingerprints": [],
  "QUICDisableGSO": false,
  "QUICDisableECN": true,
  "IP4PEnable": false
 },
 "profile": {
  "store-selected": true,
  "store-fake-ip": false
 },
 "geox-url": {
  "geoip": "http://g.test/ip.dat",
  "mmdb": "http://g.test/c.mmdb",
  "asn": "http://g.test/asn.mmdb",
  "geosite": "http://g.test/site.dat"
 },
 "sniffer": {
  "enable": false,
  "override-destination": true,
  "sniffing": [],
  "force-domain": [],
  "skip-src-address": [],
  "skip-dst-address": [],
  "skip-domain": [],
  "port-whitelist": [],
  "force-dns-mapping": true,
  "parse-pure-ip": true,
  "sniff": {}
 },
 "tls": {
  "certificate": "",
  "private-key": "",
  "client-auth-type": "",
  "client-auth-cert": "",
  "ech-key": "",
  "custom-certifactes": []
 },
 "vorta-for-android": {
  "append-system-dns": false,
  "ui-subtitle-pattern": ""
 }
})");
}

}  // namespace
}  // namespace ostrel::config
