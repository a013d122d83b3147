/*
 * Pins down how YAML text becomes a RawConfig and how a RawConfig is written as JSON. Reading
 * starts from the defaults and lays the document over them: an absent key or a null section keeps
 * its default, while a list that is present replaces the default list. Most tests go through Read,
 * which reports an error as a test failure; those that expect an error call UnmarshalRawConfig
 * directly. One large subscription fixture serves both the reading test and the JSON test. The
 * geodata setting is shared by the whole process, so the test that changes it ends by switching it
 * off.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::config {
namespace {

std::string Fixture() {
  // The directory comes from a macro that the build must define as a string.
  std::ifstream in(std::string(OSTREL_CONFIG_TESTDATA) + "/subscription.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened leaves the buffer empty, so a wrong path shows up here and not as
  // a row of odd field mismatches later.
  EXPECT_FALSE(ss.str().empty());
  return ss.str();
}

RawConfig Read(std::string_view text) {
  RawConfig c;
  Error e = UnmarshalRawConfig(text, c);
  // Not fatal, because the function has to return a value. After a failure the test goes on with
  // whatever was read so far.
  EXPECT_FALSE(e) << e.Text();
  return c;
}

TEST(RawConfig, EmptyDocumentYieldsEveryDefault) {
  // Three ways of having no content: no bytes, a comment alone, and a document marker with nothing
  // after it. All must give the defaults and no error.
  for (std::string_view doc : {"", "\n# only a comment\n", "---\n"}) {
    RawConfig c = Read(doc);
    EXPECT_EQ(c.Port, 0);
    EXPECT_EQ(c.MixedPort, 0);
    EXPECT_EQ(c.Mode, constant::TunnelMode::Rule);
    EXPECT_EQ(c.LogLevel, log::LogLevel::INFO);
    EXPECT_TRUE(c.IPv6);
    EXPECT_EQ(c.BindAddress, "*");
    // Sizes are asserted fatally wherever elements are indexed next, since going on with a shorter
    // vector would read past its end.
    ASSERT_EQ(c.LanAllowedIPs.size(), 2u);
    EXPECT_EQ(c.LanAllowedIPs[0].String(), "0.0.0.0/0");
    EXPECT_EQ(c.LanAllowedIPs[1].String(), "::/0");
    EXPECT_EQ(c.GlobalUA, "ostrel/1.10.0");
    EXPECT_TRUE(c.ETagSupport);
    EXPECT_TRUE(c.Profile.StoreSelected);
    EXPECT_FALSE(c.Profile.StoreFakeIP);
    EXPECT_TRUE(c.Experimental.QUICDisableECN);
    EXPECT_FALSE(c.Experimental.QUICDisableGSO);
    EXPECT_EQ(c.FindProcessMode, constant::FindProcessMode::FindProcessStrict);
    EXPECT_EQ(c.GeodataLoader, "memconservative");
    EXPECT_EQ(c.GeoUpdateInterval, 24);
    EXPECT_EQ(c.ExternalControllerCors.AllowOrigins, std::vector<std::string>{"*"});
    EXPECT_TRUE(c.ExternalControllerCors.AllowPrivateNetwork);
    EXPECT_FALSE(c.ExternalUIURL.empty());
    EXPECT_EQ(c.NTP.Port, 123);
    EXPECT_EQ(c.NTP.Interval, 30);
    EXPECT_FALSE(c.NTP.Server.empty());
    EXPECT_EQ(c.IPTables.InboundInterface, "lo");
    EXPECT_TRUE(c.IPTables.DnsRedirect);
    EXPECT_TRUE(c.Proxy.empty());
    EXPECT_TRUE(c.Rule.empty());
    EXPECT_TRUE(c.Hosts.empty());
    // geox-url: the file names are fixed.
    EXPECT_TRUE(c.GeoXUrl.GeoIp.ends_with("/geoip.dat"));
    EXPECT_TRUE(c.GeoXUrl.Mmdb.ends_with("/geoip.ostreldb"));
    EXPECT_TRUE(c.GeoXUrl.ASN.ends_with("/GeoLite2-ASN.mmdb"));
    EXPECT_TRUE(c.GeoXUrl.GeoSite.ends_with("/geosite.dat"));
    // dns
    EXPECT_FALSE(c.DNS.Enable);
    EXPECT_EQ(c.DNS.IPv6Timeout, 100u);
    EXPECT_TRUE(c.DNS.UseHosts);
    EXPECT_TRUE(c.DNS.UseSystemHosts);
    ASSERT_EQ(c.DNS.NameServer.size(), 2u);
    // Scheme and path are pinned, the host is not, so the resolver can be changed without touching
    // this test.
    EXPECT_TRUE(c.DNS.NameServer[0].starts_with("https://") && c.DNS.NameServer[0].ends_with("/dns-query"));
    EXPECT_EQ(c.DNS.NameServer[1], "tls://223.5.5.5:853");
    // JsonForm shows this same default written as "redir-host", so the enumerator and its text
    // differ.
    EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::Mapping);
    EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
    EXPECT_EQ(c.DNS.FakeIPFilter.size(), 3u);
    EXPECT_EQ(c.DNS.FakeIPFilterMode, constant::FilterMode::FilterBlackList);
    EXPECT_EQ(c.DNS.FakeIPTTL, 1);
    EXPECT_EQ(c.DNS.DefaultNameserver,
              (std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"}));
    EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
    EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "CN");
    // Not initialised is more than empty: JsonForm expects this default to be written as null, not
    // as an empty object.
    EXPECT_FALSE(c.DNS.NameServerPolicy.Initialized());
    // tun
    EXPECT_FALSE(c.Tun.Enable);
    EXPECT_EQ(c.Tun.Stack, constant::TUNStack::TunGvisor);
    EXPECT_EQ(c.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(c.Tun.AutoRoute);
    EXPECT_TRUE(c.Tun.AutoDetectInterface);
    ASSERT_EQ(c.Tun.Inet6Address.size(), 1u);
    EXPECT_EQ(c.Tun.Inet6Address[0].String(), "fdfe:dcba:9876::1/126");
    EXPECT_TRUE(c.Tun.RecvMsgX);
    EXPECT_FALSE(c.Tun.SendMsgX);
    // tuic-server
    EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
    EXPECT_EQ(c.TuicServer.AuthenticationTimeout, 1000);
    EXPECT_EQ(c.TuicServer.ALPN, std::vector<std::string>{"h3"});
    EXPECT_EQ(c.TuicServer.MaxUdpRelayPacketSize, 1500);
    // sniffer
    EXPECT_FALSE(c.Sniffer.Enable);
    EXPECT_TRUE(c.Sniffer.OverrideDest);
    EXPECT_TRUE(c.Sniffer.ForceDnsMapping);
    EXPECT_TRUE(c.Sniffer.ParsePureIP);
  }
}

TEST(RawConfig, DefaultsAreFreshAndFollowGeodataMode) {
  RawConfig a = DefaultRawConfig();
  // Emptying the list in one copy must not reach the next call, so the defaults cannot share
  // storage between results.
  a.DNS.NameServer.clear();
  EXPECT_EQ(DefaultRawConfig().DNS.NameServer.size(), 2u);
  // The setting is read when DefaultRawConfig is called, so a change takes effect on the next
  // call.
  constant::EditSettings(&constant::Settings::GeodataMode, true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  // Checks the other direction and also leaves the shared setting off for tests that run later in
  // the same process.
  constant::EditSettings(&constant::Settings::GeodataMode, false);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

TEST(RawConfig, SubscriptionReadsWithoutLoss) {
  RawConfig c = Read(Fixture());
  EXPECT_EQ(c.MixedPort, 7890);
  EXPECT_TRUE(c.AllowLan);
  EXPECT_EQ(c.Mode, constant::TunnelMode::Rule);
  EXPECT_EQ(c.LogLevel, log::LogLevel::WARNING);
  EXPECT_FALSE(c.IPv6);
  EXPECT_EQ(c.Secret, "0123") << "a quoted number stays text";
  EXPECT_EQ(c.FindProcessMode, constant::FindProcessMode::FindProcessOff);
  EXPECT_EQ(c.GlobalClientFingerprint, "chrome");
  EXPECT_EQ(c.KeepAliveInterval, 15);
  // Credentials stay one string at this stage. The password part may itself contain a colon, so
  // splitting at every colon would break this entry.
  EXPECT_EQ(c.Authentication, std::vector<std::string>{"user:pa:ss"});
  ASSERT_EQ(c.SkipAuthPrefixes.size(), 2u);
  EXPECT_EQ(c.SkipAuthPrefixes[1].String(), "::1/128");
  ASSERT_EQ(c.LanAllowedIPs.size(), 1u) << "a present list replaces both defaults";
  EXPECT_EQ(c.LanAllowedIPs[0].String(), "192.168.0.0/16");
  ASSERT_EQ(c.Tunnels.size(), 2u);
  EXPECT_EQ(c.Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(c.Tunnels[0].Target, "114.114.114.114:53");
  EXPECT_EQ(c.Tunnels[0].Proxy, "proxy-a");
  EXPECT_EQ(c.Tunnels[1].Address, "127.0.0.1:7777");
  EXPECT_FALSE(c.Profile.StoreSelected);
  EXPECT_TRUE(c.Profile.StoreFakeIP);
  EXPECT_FALSE(c.Experimental.QUICDisableECN);
  EXPECT_EQ(c.GeoXUrl.Mmdb, "https://mirror.example/geoip.metadb");
  EXPECT_TRUE(c.GeoXUrl.GeoIp.ends_with("/geoip.dat")) << "other addresses keep their defaults";

  ASSERT_EQ(c.Hosts.size(), 3u);
  EXPECT_EQ(c.Hosts["router.lan"].AsString(), "192.168.1.1");
  // Host values are kept undecoded, since one host may have a single address as text and another a
  // list.
  EXPECT_EQ(c.Hosts["*.dev.lan"].Size(), 2u);

  // dns
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_EQ(c.DNS.FakeIPFilterMode, constant::FilterMode::FilterWhiteList);
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_EQ(c.DNS.DefaultNameserver, std::vector<std::string>{"223.5.5.5"});
  EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "US");
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP) << "absent keys of a section keep their defaults";
  ASSERT_EQ(c.DNS.NameServerPolicy.Len(), 3u);
  std::vector<std::string> keys;
  // Walks the entries from oldest to newest. The expected order is that of the file; sorting by
  // key would put "+.internal.example" first, because '+' sorts before letters.
  for (auto* p = c.DNS.NameServerPolicy.Oldest(); p; p = p->Next()) keys.push_back(p->Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"geosite:cn", "+.internal.example", "www.example.com"}));
  EXPECT_EQ(c.DNS.NameServerPolicy.Get("+.internal.example")->AsString(), "10.0.0.53");

  // tun
  EXPECT_TRUE(c.Tun.Enable);
  EXPECT_EQ(c.Tun.Stack, constant::TUNStack::TunSystem);
  EXPECT_EQ(c.Tun.MTU, 9000u);
  EXPECT_EQ(c.Tun.DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(c.Tun.RouteExcludeAddress.size(), 2u);
  EXPECT_EQ(c.Tun.IncludeUID, (std::vector<std::uint32_t>{1000, 1001}));
  EXPECT_EQ(c.Tun.ExcludeSrcPort, std::vector<std::uint16_t>{22});
  ASSERT_EQ(c.Tun.LoopbackAddress.size(), 1u);
  EXPECT_EQ(c.Tun.LoopbackAddress[0].to_string(), "10.7.0.1");
  EXPECT_TRUE(c.Tun.AutoDetectInterface);

  // sniffer
  EXPECT_TRUE(c.Sniffer.Enable);
  ASSERT_EQ(c.Sniffer.Sniff.size(), 3u);
  // Ports stay text because an entry may be a range, as "8080-8880" is.
  EXPECT_EQ(c.Sniffer.Sniff["HTTP"].Ports, (std::vector<std::string>{"80", "8080-8880"}));
  // An entry's own override wins, and an entry without one falls back to the section. The section
  // default is true, so the false expected for TLS on the next line can only come from the
  // section's value in the fixture.
  EXPECT_TRUE(c.Sniffer.OverrideFor(c.Sniffer.Sniff["HTTP"]));
  EXPECT_FALSE(c.Sniffer.OverrideFor(c.Sniffer.Sniff["TLS"])) << "absent: the section's value";
  EXPECT_EQ(c.Sniffer.SkipDomain, std::vector<std::string>{"Mijia Cloud"});

  EXPECT_TRUE(c.TuicServer.Enable);
  EXPECT_EQ(c.TuicServer.Users.at("00000000-0000-0000-0000-000000000001"), "pw");

  // proxies, with anchors and merge keys expanded and every key kept
  ASSERT_EQ(c.Proxy.size(), 4u);
  // Proxies stay generic values at this stage, so keys are looked up by name and nothing is
  // checked against a proxy type yet.
  const Value& ss = c.Proxy[0];
  EXPECT_EQ(ss.Find("name")->AsString(), "ss-1");
  EXPECT_TRUE(ss.Find("udp")->AsBool());
  EXPECT_FALSE(ss.Find("skip-cert-verify")->AsBool());
  const Value& vm = c.Proxy[1];
  EXPECT_TRUE(vm.Find("tls")->AsBool());
  EXPECT_EQ(vm.Find("servername")->AsString(), "sni.example");
  EXPECT_TRUE(vm.Find("udp")->AsBool());
  EXPECT_EQ(vm.Find("ws-opts")->Find("headers")->Find("Host")->AsString(), "vm.example");
  // Counts the keys after merging, so a lost or an extra key shows even if no line above looks for
  // it. Adding a key to this proxy in the fixture means changing the number.
  EXPECT_EQ(vm.Size(), 13u);
  // SourceText gives the characters as written. Taken as numbers, 1.10 would become 1.1 and 0123
  // would lose its leading zero, and either would be a different password.
  EXPECT_EQ(c.Proxy[2].Find("password")->SourceText(), "1.10");
  EXPECT_EQ(c.Proxy[3].Find("password")->SourceText(), "0123");
  EXPECT_EQ(c.Proxy[3].Find("ports")->AsString(), "20000-30000");

  ASSERT_EQ(c.ProxyGroup.size(), 2u);
  EXPECT_EQ(c.ProxyGroup[1].Find("use")->AsSeq()[0].AsString(), "provider-a");
  ASSERT_EQ(c.ProxyProvider.count("provider-a"), 1u);
  EXPECT_EQ(c.ProxyProvider["provider-a"].Find("health-check")->Find("interval")->AsInt(), 600);
  EXPECT_EQ(c.RuleProvider["ads"].Find("behavior")->AsString(), "domain");
  EXPECT_EQ(c.SubRules["inner"].size(), 2u);
  ASSERT_EQ(c.Listeners.size(), 1u);
  EXPECT_EQ(c.Listeners[0].Find("rule")->AsString(), "inner");
  EXPECT_EQ(c.Rule.size(), 4u);
  // The last rule is checked by position because the order of the rules has to survive reading.
  EXPECT_EQ(c.Rule.back(), "MATCH,Select");
}

TEST(RawConfig, JsonForm) {
  RawConfig c = Read("rules:\n  - MATCH,DIRECT\n");
  auto j = MarshalRawConfig(c);
  // The JSON key is "rule" while the YAML key is "rules", so the output cannot simply be read back
  // as a configuration.
  EXPECT_EQ(j["rule"].dump(), R"(["MATCH,DIRECT"])");
  // Absence is tested with contains because operator[] on a non-const JSON object inserts a
  // missing key as null, which would also upset the size check below.
  EXPECT_FALSE(j.contains("rules"));
  EXPECT_EQ(j["mode"], "rule");
  EXPECT_EQ(j["log-level"], "info");
  EXPECT_EQ(j["find-process-mode"], "strict");
  EXPECT_EQ(j["lan-allowed-ips"].dump(), R"(["0.0.0.0/0","::/0"])");
  // The number of top-level keys. A field added to or removed from the JSON form has to be matched
  // here.
  EXPECT_EQ(j.size(), 64u);
  // Sections with YAML keys only write their field names.
  EXPECT_TRUE(j["experimental"].contains("QUICDisableECN"));
  EXPECT_TRUE(j["experimental"].contains("IP4PEnable"));
  // tun: mtu left out when zero, file-descriptor always written.
  EXPECT_FALSE(j["tun"].contains("mtu"));
  EXPECT_EQ(j["tun"]["file-descriptor"], 0);
  EXPECT_EQ(j["tun"]["stack"], "gVisor");
  EXPECT_TRUE(j["tun"]["AutoDetectInterface"].get<bool>());
  EXPECT_TRUE(j["tun"]["recvmsgx"].get<bool>());
  // A false sendmsgx is left out, while the true recvmsgx above is written. Readers of the JSON
  // must take absence as false.
  EXPECT_FALSE(j["tun"].contains("sendmsgx"));
  EXPECT_EQ(j["dns"]["enhanced-mode"], "redir-host");
  EXPECT_TRUE(j["dns"]["nameserver-policy"].is_null());
  EXPECT_FALSE(j["tuic-server"].contains("cwnd"));
  EXPECT_EQ(j["tuic-server"]["max-idle-time"], 15000);
  EXPECT_TRUE(j["tls"].contains("custom-certifactes"));

  RawConfig f = Read(Fixture());
  auto jf = MarshalRawConfig(f);
  // The JSON object has to keep insertion order. With nlohmann's default sorted object,
  // "+.internal.example" would come first.
  EXPECT_EQ(jf["dns"]["nameserver-policy"].begin().key(), "geosite:cn") << "policies keep file order";
  // Tunnel entries are written under their field names, hence the capital letters, although the
  // YAML map form uses "network".
  EXPECT_EQ(jf["tunnels"][0]["Network"].dump(), R"(["tcp","udp"])");
  EXPECT_EQ(jf["tunnels"][0]["Proxy"], "proxy-a");
  EXPECT_EQ(jf["proxies"][1]["ws-opts"]["path"], "/ray");
  EXPECT_EQ(jf["tun"]["mtu"], 9000);
  // An override that was not set is written as an explicit null, which keeps it distinct from
  // false.
  EXPECT_EQ(jf["sniffer"]["sniff"]["TLS"]["override-destination"], nullptr);
}

TEST(RawConfig, ReadErrors) {
  struct Case {
    std::string doc;
    // The full expected text. Empty means that only the "yaml: line " prefix is checked, for
    // syntax errors whose wording belongs to the YAML reader.
    std::string err;
  };
  // Numbers are refused at two points. A value too large for its field type fails while decoding:
  // 4294967296 is one more than a uint32 holds, and 70000 exceeds the uint16 limit of 65535.
  // Listening ports have wider fields, so they decode and then fail a separate range check with
  // its own message. Cut to 16 bits, 70000 would become 4464 and 4294967297 would become 1. A
  // tunnel in map form is reported in the comma form, as "tcp,x,a:1" shows.
  const std::vector<Case> cases = {
      {"mode: auto\n", "invalid mode"},
      {"log-level: warn\n", "invalid log-level: warn"},
      {"log-level: LOUD\n", "invalid log-level: LOUD"},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
      {"dns:\n  enhanced-mode: hosts\n", "invalid mode"},
      {"tun:\n  stack: lwip\n", "invalid tun stack"},
      {"port: \"7890\"\n", "yaml: line 1: 'port' expected type 'int64', got unconvertible type 'string'"},
      {"tun:\n  mtu: 4294967296\n", "yaml: line 2: 'tun.mtu' value 4294967296 out of range for type 'uint32'"},
      {"tun:\n  exclude-src-port: [70000]\n",
       "yaml: line 2: 'tun.exclude-src-port[0]' value 70000 out of range for type 'uint16'"},
      {"lan-allowed-ips: [192.168.1.1]\n", "netip.ParsePrefix(\"192.168.1.1\"): no '/'"},
      {"tunnels: [\"tcp,127.0.0.1:1\"]\n", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: [\"sctp,127.0.0.1:1,a:2\"]\n", "invalid tunnel network sctp,127.0.0.1:1,a:2"},
      {"tunnels: [\"tcp,127.0.0.1,a:2\"]\n", "invalid tunnel target or address tcp,127.0.0.1,a:2"},
      {"tunnels:\n  - {network: [tcp], address: x, target: a:1}\n", "invalid tunnel target or address tcp,x,a:1"},
      {"dns:\n  nameserver-policy: [a]\n", "yaml: line 2: pipeline must contain YAML mapping, has 2"},
      {"dns: [1]\n", "yaml: line 1: 'dns' expected a map, got 'slice'"},
      {"- just\n- a list\n", "yaml: line 1: '' expected a map, got 'slice'"},
      {"port: [1\n", ""},  // a YAML syntax error, reported by the reader
      // Listening ports past 16 bits would wrap to another port.
      {"mixed-port: 4294967297\n", "mixed-port: 4294967297 is not a port number (0 to 65535)"},
      {"mixed-port: 70000\n", "mixed-port: 70000 is not a port number (0 to 65535)"},
      {"mixed-port: -1\n", "mixed-port: -1 is not a port number (0 to 65535)"},
      {"port: 65536\n", "port: 65536 is not a port number (0 to 65535)"},
      {"socks-port: -7890\n", "socks-port: -7890 is not a port number (0 to 65535)"},
      {"redir-port: 99999\n", "redir-port: 99999 is not a port number (0 to 65535)"},
      {"tproxy-port: 4294967296\n", "tproxy-port: 4294967296 is not a port number (0 to 65535)"},
  };
  for (const auto& c : cases) {
    // Adds the document to any failure message below, as the assertions alone do not say which
    // case was running.
    SCOPED_TRACE(c.doc);
    RawConfig r;
    Error e = UnmarshalRawConfig(c.doc, r);
    // Fatal, so a document that is wrongly accepted ends the whole test and the cases after it do
    // not run.
    ASSERT_TRUE(e);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (c.err.empty()) { EXPECT_EQ(e.Text().rfind("yaml: line ", 0), 0u) << e.Text(); }
    else EXPECT_EQ(e.Text(), c.err);
  }
}

TEST(RawConfig, PortsAtTheEdgesOfTheRangeAreRead) {
  RawConfig r;
  ASSERT_FALSE(UnmarshalRawConfig("mixed-port: 65535\nport: 0\nsocks-port: 1\n", r));
  EXPECT_EQ(r.MixedPort, 65535);
  // Zero is also the default, so this shows only that an explicit 0 is accepted. The values 65535
  // and 1 show that what was read is stored.
  EXPECT_EQ(r.Port, 0);
  EXPECT_EQ(r.SocksPort, 1);
}

TEST(RawConfig, CaseAndKeySpelling) {
  // Letter case is ignored in these values, in contrast to the keys below.
  RawConfig g = Read("mode: Global\nlog-level: ERROR\n");
  EXPECT_EQ(g.Mode, constant::TunnelMode::Global);
  EXPECT_EQ(g.LogLevel, log::LogLevel::ERROR);
  RawConfig u = Read("mixed_port: 7890\nMixed-Port: 1\n");
  // Neither spelling matches "mixed-port", so both are skipped without an error and the default of
  // 0 stays. A mistyped key therefore goes unreported.
  EXPECT_EQ(u.MixedPort, 0) << "keys match exactly";
}

TEST(RawConfig, SectionsKeepTheirDefaults) {
  // One key in a section must not reset its neighbours: the section is laid over its defaults key
  // by key, not replaced as a whole.
  RawConfig d = Read("dns:\n  enable: true\n");
  EXPECT_TRUE(d.DNS.Enable);
  EXPECT_EQ(d.DNS.NameServer.size(), 2u);
  EXPECT_EQ(d.DNS.DefaultNameserver.size(), 4u);
  RawConfig t = Read("tun:\n  enable: true\n");
  EXPECT_EQ(t.Tun.Stack, constant::TUNStack::TunGvisor);
  EXPECT_EQ(t.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(t.Tun.AutoRoute);
  EXPECT_TRUE(t.Tun.AutoDetectInterface);
  EXPECT_TRUE(t.Tun.RecvMsgX);
  // An empty value and "~" are both null in YAML. Neither counts as a wrong type, unlike "dns:
  // [1]" in ReadErrors.
  RawConfig n = Read("dns:\ntun: ~\n");
  EXPECT_EQ(n.DNS.NameServer.size(), 2u) << "a null section keeps its defaults";
}

TEST(RawConfig, ArmouredDocumentIsRefused) {
  RawConfig r;
  Error e = UnmarshalRawConfig("-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n", r);
  // The complaint is about identities and not a "yaml: line" error, so the armour has to be
  // recognised before the text is treated as YAML.
  EXPECT_EQ(e.Text(), "decrypt config error: no identities specified");
}

}  // namespace
}  // namespace ostrel::config
