/*
 * Checks the texts, parsing rules and JSON form that flow metadata, the enumerations, address
 * prefixes and the packet and connection wrappers give to their callers. The metadata tests start
 * from a default object and change it step by step, so the order of statements matters: later
 * checks rely on fields set earlier. Calls that can fail give an error value that is false on
 * success, hence ASSERT_FALSE on the good paths and a comparison of the error text on many of the
 * bad ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/mode.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/constant/sniffer/sniffer.hpp"
#include "core/kernel/constant/tun.hpp"

namespace ostrel::constant {
namespace {

// make_address throws on malformed text, so a typing slip in a test address ends that test instead
// of giving an empty address.
IPAddr Ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(Metadata, AddressTexts) {
  Metadata m;
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_FALSE(m.Valid());
  m.DstIP = Ip("2001:db8::1");
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_TRUE(m.Valid());
  EXPECT_TRUE(m.Resolved());
  // DstIP is still set here: a host name takes precedence over the address in RemoteAddress, and
  // below a sniffed name takes precedence over Host in RuleHost.
  m.Host = "example.com";
  EXPECT_EQ(m.RemoteAddress(), "example.com:443");
  EXPECT_EQ(m.RuleHost(), "example.com");
  m.SniffHost = "sni.example";
  EXPECT_EQ(m.RuleHost(), "sni.example");
  // An unset source reads "invalid IP", while an unset destination reads "<nil>" as checked above.
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
}

TEST(Metadata, SetRemoteAddress) {
  Metadata m;
  m.DstIP = Ip("9.9.9.9");
  // 99999 does not fit a 16-bit port, yet the call succeeds: the port becomes 0, the name is taken
  // and the DstIP set before is cleared.
  ASSERT_FALSE(m.SetRemoteAddress("example:99999"));
  EXPECT_EQ(m.Host, "example");
  EXPECT_FALSE(m.DstIP);
  EXPECT_EQ(m.DstPort, 0);

  // Copy to compare with: an address that cannot be split must leave the metadata as it was.
  Metadata before = m;
  Error e = m.SetRemoteAddress("1.2.3.4");
  EXPECT_EQ(e.Text(), "address 1.2.3.4: missing port in address");
  EXPECT_EQ(m.Host, before.Host);
  EXPECT_EQ(m.DstPort, before.DstPort);

  // An IPv4-mapped IPv6 address is stored as plain IPv4, and the host left from "example" is
  // cleared, so name and address never describe different targets.
  ASSERT_FALSE(m.SetRemoteAddress("[::ffff:1.2.3.4]:80"));
  ASSERT_TRUE(m.DstIP);
  EXPECT_TRUE(m.DstIP->is_v4());
  EXPECT_EQ(m.DstIP->to_string(), "1.2.3.4");
  EXPECT_TRUE(m.Host.empty());
  EXPECT_EQ(m.DstPort, 80);

  // Without brackets the split between an IPv6 address and its port is ambiguous, so the text is
  // refused.
  EXPECT_EQ(m.SetRemoteAddress("::1:80").Text(), "address ::1:80: too many colons in address");
}

TEST(Metadata, SetRemoteAddrFromObjects) {
  Metadata m;
  // A null address is accepted without an error.
  EXPECT_FALSE(m.SetRemoteAddr(nullptr));
  net::Addr ip = net::Addr::Tcp(Ip("::ffff:10.0.0.1"), 8080);
  ASSERT_FALSE(m.SetRemoteAddr(&ip));
  EXPECT_EQ(m.DstIP->to_string(), "10.0.0.1");
  EXPECT_EQ(m.DstPort, 8080);
  net::Addr fq = net::Addr::Fqdn("tcp", "a.example", 53);
  Metadata d;
  ASSERT_FALSE(d.SetRemoteAddr(&fq));
  EXPECT_EQ(d.Host, "a.example");
  EXPECT_EQ(d.DstPort, 53);
  // A plain text address is split into host and port, so it ends in the same fields as the name
  // address above.
  net::Addr text = net::Addr::Text("tcp", "b.example:81");
  Metadata t;
  ASSERT_FALSE(t.SetRemoteAddr(&text));
  EXPECT_EQ(t.Host, "b.example");
  EXPECT_EQ(t.DstPort, 81);
}

TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = Ip("10.0.0.2");
  m.SrcPort = 5000;
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000(uid=1000)");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000(curl, uid=1000)");
  // Uid 0 counts as not known and is left out, with or without a process name.
  m.Uid = 0;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000(curl)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:5000");
  // An inner flow reports the fixed name whatever process, uid and address it carries.
  m.Type = Type::INNER;
  m.Process = "x";
  m.Uid = 3;
  EXPECT_EQ(m.SourceDetail(), "ostrel");
}

TEST(Metadata, SwapTwiceRestores) {
  Metadata m;
  m.SrcIP = Ip("1.1.1.1");
  m.DstIP = Ip("2.2.2.2");
  m.SrcPort = 1;
  m.DstPort = 2;
  m.SrcIPASN = "AS1";
  m.DstGeoIP = {"CN"};
  m.Host = "h";
  // Address, port, ASN and GeoIP change sides together, so "AS1" moves from source to destination;
  // Host belongs to neither side and stays.
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP->to_string(), "2.2.2.2");
  EXPECT_EQ(m.DstPort, 1);
  EXPECT_EQ(m.DstIPASN, "AS1");
  EXPECT_EQ(m.SrcGeoIP, std::vector<std::string>{"CN"});
  EXPECT_EQ(m.Host, "h");
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP->to_string(), "1.1.1.1");
  EXPECT_EQ(m.SrcPort, 1);
  EXPECT_EQ(m.SrcIPASN, "AS1");
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"CN"});
}

TEST(Metadata, AddrPortAndUdp) {
  Metadata m;
  EXPECT_FALSE(m.AddrPort().Addr);
  EXPECT_FALSE(m.UDPAddr());
  m.DstIP = Ip("::ffff:8.8.8.8");
  m.DstPort = 53;
  EXPECT_EQ(m.AddrPort().Addr->to_string(), "8.8.8.8");
  // Address and port are set by now, but the default network is TCP, so there is still no UDP
  // address.
  EXPECT_FALSE(m.UDPAddr()) << "tcp flow";
  m.NetWork = NetWork::UDP;
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->String(), "8.8.8.8:53");
}

TEST(Metadata, JsonForm) {
  Metadata m;
  auto j = m.AsJSON();
  EXPECT_EQ(j["sourcePort"], "0");
  EXPECT_EQ(j["sourceIP"], "");
  // An empty GeoIP list is written as null and not as an empty array; ports are strings while uid
  // is a number.
  EXPECT_TRUE(j["sourceGeoIP"].is_null());
  EXPECT_EQ(j["network"], "tcp");
  EXPECT_EQ(j["type"], "HTTP");
  EXPECT_EQ(j["dnsMode"], "normal");
  EXPECT_EQ(j["uid"], 0);
  // The key count makes a field added to or dropped from the JSON form fail here.
  EXPECT_EQ(j.size(), 24u);
  EXPECT_FALSE(j.contains("RawSrcAddr"));
  m.DstPort = 443;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SOCKS5;
  m.DNSMode = DNSMode::FakeIP;
  m.DstGeoIP = {"US"};
  j = m.AsJSON();
  EXPECT_EQ(j["destinationPort"], "443");
  EXPECT_EQ(j["type"], "Socks5");
  EXPECT_EQ(j["dnsMode"], "fake-ip");
  EXPECT_EQ(j["destinationGeoIP"].dump(), R"(["US"])");
  // The keys keep the order they were inserted in: sorted by name, "destinationGeoIP" would stand
  // before "network".
  auto it = j.begin();
  EXPECT_EQ(it.key(), "network");
  EXPECT_EQ((--j.end()).key(), "sniffHost");
}

TEST(Enumerations, Texts) {
  EXPECT_EQ(NetWork(NetWork::ALLNet).String(), "all");
  // Numbers outside an enumeration still give a text, but each type has its own: "invalid",
  // "Unknown", "unknown" or, for DNSPrefer, "dual".
  EXPECT_EQ(NetWork(7).String(), "invalid");
  EXPECT_EQ(Type(Type::TPROXY).String(), "TProxy");
  EXPECT_EQ(Type(99).String(), "Unknown");
  EXPECT_EQ(DNSMode(DNSMode::Hosts).String(), "hosts");
  EXPECT_EQ(DNSMode(9).String(), "unknown");
  EXPECT_EQ(AdapterType(AdapterType::GostRelay).String(), "GostRelay");
  EXPECT_EQ(AdapterType(AdapterType::URLTest).String(), "URLTest");
  EXPECT_EQ(AdapterType(33).String(), "Unknown");
  EXPECT_EQ(RuleType(RuleType::GEOSITE).String(), "GeoSite");
  EXPECT_EQ(RuleType(RuleType::NOT).String(), "NOT");
  // The two sides of the range's upper end: GEOSITE is the last domain-based kind and GEOIP is the
  // next value.
  EXPECT_TRUE(RuleType(RuleType::GEOSITE).IsDomainBased());
  EXPECT_FALSE(RuleType(RuleType::GEOIP).IsDomainBased());
  EXPECT_EQ(TUNStack(TUNStack::TunGvisor).String(), "gVisor");
  EXPECT_EQ(FilterMode(5).String(), "unknown");
  EXPECT_EQ(DNSPrefer(9).String(), "dual");
  EXPECT_EQ(sniffer::Type(sniffer::Type::QUIC).String(), "QUIC");
  EXPECT_EQ(provider::VehicleType(provider::VehicleType::Inline).String(), "Inline");
  EXPECT_EQ(provider::RuleFormat(provider::RuleFormat::QtbRule).String(), "QtbRule");
}

TEST(Enumerations, Readers) {
  auto [t, terr] = ParseType("SOCKS5");
  ASSERT_FALSE(terr);
  EXPECT_EQ(t, Type::SOCKS5);
  // Inbound types are read by exact case, unlike the modes below.
  EXPECT_EQ(ParseType("socks5").err().Text(), "unknown type: socks5");

  DNSMode d;
  // Hosts has a text of its own but cannot be chosen by it; the next line shows that blanks are
  // not trimmed.
  EXPECT_EQ(d.SetFromText("hosts").Text(), "invalid mode");
  EXPECT_EQ(d.SetFromText("fake-ip ").Text(), "invalid mode");
  ASSERT_FALSE(d.SetFromText("FAKE-IP"));
  EXPECT_EQ(d, DNSMode::FakeIP);

  DNSPrefer p;
  ASSERT_FALSE(p.SetFromText("IPv6-Prefer"));
  EXPECT_EQ(p.Int(), 4);
  // An unknown preference is no error: it sets the value back to 0, which shows because p held 4
  // before.
  ASSERT_FALSE(p.SetFromText("whatever"));
  EXPECT_EQ(p.Int(), 0);

  // Starts from another stack, so the first spelling is seen to change the value.
  TUNStack s(TUNStack::TunMixed);
  for (auto text : {"GVISOR", "gVisor", "gvisor"}) {
    ASSERT_FALSE(s.SetFromText(text));
    EXPECT_EQ(s, TUNStack::TunGvisor);
  }
  EXPECT_EQ(s.SetFromText("lwip").Text(), "invalid tun stack");

  FilterMode f;
  ASSERT_FALSE(f.SetFromText("WhiteList"));
  EXPECT_EQ(f, FilterMode::FilterWhiteList);
  EXPECT_EQ(f.SetFromText("grey").Text(), "invalid mode");

  TunnelMode m;
  ASSERT_FALSE(m.SetFromText("Global"));
  EXPECT_EQ(m.AsTextForm(), "global");
  EXPECT_EQ(m.SetFromText("auto").Text(), "invalid mode");
  FindProcessMode fp;
  EXPECT_EQ(fp.SetFromText("never").Text(), "invalid find process mode");

  // Rule formats and behaviors are matched by exact case, and an empty format stands for YAML.
  EXPECT_EQ(provider::ParseRuleFormat("YAML").err().Text(), "unsupported format type: YAML");
  auto [rf, rferr] = provider::ParseRuleFormat("");
  ASSERT_FALSE(rferr);
  EXPECT_EQ(rf, provider::RuleFormat::YamlRule);
  EXPECT_EQ(provider::ParseBehavior("Domain").err().Text(), "unsupported behavior type: Domain");
  auto [b, berr] = provider::ParseBehavior("classical");
  ASSERT_FALSE(berr);
  EXPECT_EQ(b, provider::RuleBehavior::Classical);
}

TEST(Chain, Text) {
  Chain c;
  EXPECT_EQ(c.String(), "");
  c.Append("A");
  EXPECT_EQ(c.String(), "A");
  // Names are appended from the innermost outwards. The text shows the last one with the first in
  // brackets, so "group1" in the middle does not appear.
  Chain d;
  d.Append("proxy1");
  d.Append("group1");
  d.Append("group2");
  EXPECT_EQ(d.String(), "group2[proxy1]");
}

// A packet without payload that counts its drops. Its local address is public so that a test can
// change it after the packet has been handed over.
class FakePacket final : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override { ++drops; }
  net::Addr LocalAddr() const override { return local; }
  Task<IoResult> WriteBack(std::span<const std::byte>, net::Addr) override { co_return IoResult{}; }
  net::Addr local = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 1000);
  int drops = 0;
};

TEST(PacketAdapter, KeepsTheKeyItWasMadeWith) {
  auto p = std::make_shared<FakePacket>();
  auto m = std::make_shared<Metadata>();
  auto a = NewPacketAdapter(p, m);
  // Changed after the adapter was made: Key keeps port 1000, while LocalAddr asks the packet again
  // and gives 2000.
  p->local = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 2000);
  EXPECT_EQ(a->Key(), "127.0.0.1:1000");
  EXPECT_EQ(a->LocalAddr().String(), "127.0.0.1:2000");
  EXPECT_EQ(a->Metadata(), m);
  a->Drop();
  EXPECT_EQ(p->drops, 1);
}

TEST(ConnContext, FreshIdsAndBufferedConn) {
  auto m = std::make_shared<Metadata>();
  auto a = NewConnContext(nullptr, m);
  auto b = NewConnContext(nullptr, m);
  EXPECT_NE(a->ID(), b->ID());
  // Index 14 of a UUID's text, after 8 digits, a dash, 4 digits and a dash, is the version digit;
  // 4 marks a random one.
  EXPECT_EQ(a->ID().String()[14], '4');
  EXPECT_EQ(a->Metadata(), m);
  EXPECT_NE(a->Conn(), nullptr) << "wrapped in a buffered connection";
}

TEST(Prefix, ParseAndContain) {
  auto [p, err] = ParsePrefix("192.168.1.7/16");
  ASSERT_FALSE(err);
  // Parsing keeps the host bits; only Masked clears them, here the last 16, giving 192.168.0.0.
  EXPECT_EQ(p.String(), "192.168.1.7/16");
  EXPECT_EQ(p.Masked().String(), "192.168.0.0/16");
  EXPECT_TRUE(p.Contains(Ip("192.168.200.1")));
  EXPECT_FALSE(p.Contains(Ip("192.169.0.1")));
  auto [p6, err6] = ParsePrefix("fdfe:dcba:9876::1/126");
  ASSERT_FALSE(err6);
  p = p6;
  // With 126 bits fixed, the last two are free, so the range runs from ::0 to ::3 and this is its
  // last address.
  EXPECT_TRUE(p.Contains(Ip("fdfe:dcba:9876::3")));
  // In order: no length, length over 32, not a number, length over 128, an address with a zone, a
  // leading zero in the length, and no address at all.
  for (auto bad : {"192.168.1.1", "1.2.3.4/33", "1.2.3.4/x", "::1/129", "fe80::1%eth0/64", "1.2.3.4/08", "x/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParsePrefix(bad).err());
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
}

}  // namespace
}  // namespace ostrel::constant
