// The Mieru outbound's settings: each validation rule with its text, the
// profile the engine receives, the outbound's address and the session
// destination of a flow. Traffic goes through our listener in the listener
// tests.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/mieru.hpp"

namespace ostrel::outbound {
namespace {

// Returns settings that pass validation, so a case can spoil one field and know which rule
// answered. The port is set here and the range left empty, which is why the port-range cases below
// first set Port to 0: with 443 still there they would stop at the rule that forbids both.
MieruOption Good() {
  MieruOption o;
  o.Name = "m";
  o.Server = "example.com";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  return o;
}

// The first case clears both name and server and expects the name's error, which pins the name
// check ahead of the server check. Each case works on a fresh copy from Good(), so changes do not
// add up from one case to the next.
TEST(MieruOutbound, ValidationRulesInOrder) {
  struct Case {
    std::function<void(MieruOption&)> change;
    // The bare text from validateMieruOption, without the prefix that NewMieru puts in front.
    // Empty means the settings must be accepted.
    std::string error;
  } cases[] = {
      {[](MieruOption& o) { o.Name.clear(); o.Server.clear(); }, "name is empty"},
      {[](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {[](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {[](MieruOption& o) { o.PortRange = "2000-2010"; }, "port and port-range cannot be set at the same time"},
      {[](MieruOption& o) { o.Port = 70000; }, "port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "2010-2000"; }, "begin port must be less than or equal to end port"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "2000"; }, "invalid port-range format"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "0-10"; }, "begin port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "10-65536"; }, "end port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {[](MieruOption& o) { o.UserName.clear(); }, "username is empty"},
      {[](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {[](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_MAX"; }, "invalid multiplexing level: MULTIPLEXING_MAX"},
      {[](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_FAST"; }, "invalid handshake mode: HANDSHAKE_FAST"},
      {[](MieruOption& o) { o.TrafficPattern = "%%"; },
       "failed to decode traffic pattern \"%%\": illegal base64 data at input byte 0"},
      {[](MieruOption& o) { o.TrafficPattern = "GgUIARDIAQ=="; },
       "invalid traffic pattern \"GgUIARDIAQ==\": TCP fragment max sleep 200 is not between 0 and 100 milliseconds"},
      // Nothing after the second number is looked at.
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "2000-2010 and more"; }, ""},
      {[](MieruOption& o) { o.Transport = "UDP"; o.Multiplexing = "MULTIPLEXING_HIGH"; o.HandshakeMode = "HANDSHAKE_NO_WAIT"; }, ""},
  };
  for (const auto& c : cases) {
    MieruOption o = Good();
    c.change(o);
    Error e = validateMieruOption(o);
    // An unset Error is compared as the empty string, so accepted and refused cases share one
    // check.
    EXPECT_EQ(e ? e.Text() : "", c.error);
    if (c.error.empty()) continue;
    // The same settings through the constructor must give the same text behind its two prefixes.
    // Accepted cases have left the loop body by now, since they have no error to compare.
    auto [m, err] = NewMieru(o);
    EXPECT_EQ(err.Text(), "failed to build mieru client config: failed to validate mieru option: " + c.error);
  }
}

// The three servers are a name, an IPv6 literal and an IPv4 literal. With a range instead of a
// port, the outbound's address takes the first port: 2000-2010 on example.com gives
// example.com:2000. The IPv6 literal gets brackets in the address but none in the profile.
TEST(MieruOutbound, ProfileAndAddress) {
  struct Case {
    std::string server;
    int port;
    std::string range, multiplexing, mode;
    std::string addr, ip, domain;
    transport::mieru::MultiplexingLevel level;
    transport::mieru::HandshakeMode handshake;
  } cases[] = {
      {"example.com", 0, "2000-2010", "", "", "example.com:2000", "", "example.com", transport::mieru::MultiplexingLevel::Default,
       transport::mieru::HandshakeMode::Default},
      {"2001:db8::1", 443, "", "MULTIPLEXING_OFF", "HANDSHAKE_STANDARD", "[2001:db8::1]:443", "2001:db8::1", "",
       transport::mieru::MultiplexingLevel::Off, transport::mieru::HandshakeMode::Standard},
      {"192.0.2.1", 8, "", "MULTIPLEXING_HIGH", "HANDSHAKE_NO_WAIT", "192.0.2.1:8", "192.0.2.1", "",
       transport::mieru::MultiplexingLevel::High, transport::mieru::HandshakeMode::NoWait},
  };
  for (const auto& c : cases) {
    MieruOption o = Good();
    o.Server = c.server;
    o.Port = c.port;
    o.PortRange = c.range;
    o.Multiplexing = c.multiplexing;
    o.HandshakeMode = c.mode;
    auto [m, err] = NewMieru(o);
    // Stops the test here on failure, because the lines below dereference m.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(m->Addr(), c.addr);
    EXPECT_EQ(m->Type(), constant::AdapterType::Mieru);
    EXPECT_TRUE(m->SupportUOT());
    EXPECT_FALSE(m->Engine().IsRunning());  // started by the first dial
    auto cfg = m->Engine().Load();
    ASSERT_FALSE(cfg.err());
    const auto& p = cfg.value().profile;
    EXPECT_EQ(p.profileName, "m");
    EXPECT_EQ(p.user, "u");
    EXPECT_EQ(p.password, "p");
    ASSERT_EQ(p.servers.size(), 1u);
    EXPECT_EQ(p.servers[0].ipAddress, c.ip);
    EXPECT_EQ(p.servers[0].domainName, c.domain);
    ASSERT_EQ(p.servers[0].portBindings.size(), 1u);
    // Port and range exclude each other in the binding too. With the range 2000-2010 the port
    // stays 0, although the outbound's address shows 2000.
    EXPECT_EQ(p.servers[0].portBindings[0].port, c.range.empty() ? c.port : 0);
    EXPECT_EQ(p.servers[0].portBindings[0].portRange, c.range);
    EXPECT_EQ(p.multiplexing, c.level);
    EXPECT_EQ(p.handshakeMode, c.handshake);
    EXPECT_TRUE(cfg.value().bypassDNS);
  }
}

// The last case casts 9 to the network type, a value the other cases do not use, and expects the
// word "invalid" instead of a failure. It has neither host nor IP, so its text is just ":80".
TEST(MieruOutbound, SessionDestinations) {
  struct Case {
    constant::NetWork::E network;
    std::string host, ip;
    std::string text, wantNetwork;
    // The length of the raw address in the destination: 4 for IPv4, 16 for IPv6, and 0 when a name
    // is sent or nothing is known.
    std::size_t ipBytes;
  } cases[] = {
      // A name goes to the server unresolved, even with an IP known.
      {constant::NetWork::TCP, "example.com", "192.0.2.1", "example.com:80", "tcp", 0},
      {constant::NetWork::UDP, "", "192.0.2.1", "192.0.2.1:80", "udp", 4},
      {constant::NetWork::ALLNet, "", "2001:db8::2", "[2001:db8::2]:80", "all", 16},
      {static_cast<constant::NetWork::E>(9), "", "", ":80", "invalid", 0},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.NetWork = c.network;
    m.Host = c.host;
    // An empty string means no known IP. It must be skipped, since make_address throws on text
    // that is not an address.
    if (!c.ip.empty()) m.DstIP = boost::asio::ip::make_address(c.ip);
    m.DstPort = 80;
    auto s = metadataToMieruNetAddrSpec(m);
    EXPECT_EQ(s.String(), c.text);
    EXPECT_EQ(s.network, c.wantNetwork);
    EXPECT_EQ(s.ip.size(), c.ipBytes);
  }
}

}  // namespace
}  // namespace ostrel::outbound
