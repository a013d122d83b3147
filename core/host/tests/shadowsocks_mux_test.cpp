// Multiplexed sessions and UDP over TCP into our own Shadowsocks listener,
// core to core: one built core's Shadowsocks outbound (with smux in each of
// its protocols, or udp-over-tcp) dials a second core's Shadowsocks
// listener, whose inner streams and datagrams reach their own destinations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/running_core.hpp"
#include "core/host/tests/socks_udp.hpp"
#include "core/kernel/adapter/tests/peers.hpp"

namespace host_test {
namespace {

// Decides both which probe a case sends through the client core and which tag, "[TCP] " or "[UDP]
// ", the server core's log must then show.
enum class Carry { Tcp, Udp };

// One row of the parameter table. The name ends up in the test's own name, so it must be unique
// and hold only letters, digits and underscores.
struct MuxCase {
  const char* name;
  // Spliced into the proxy's braces after "udp: true, ", so it is bare "key: value" text with no
  // outer braces or leading comma.
  std::string outbound;  // what the client core's Shadowsocks outbound adds
  Carry traffic;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of the
// struct's bytes.
void PrintTo(const MuxCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kMuxName = "sp.mux.sing-box.arpa";

class ShadowsocksMux : public ::testing::TestWithParam<MuxCase> {};

TEST_P(ShadowsocksMux, InnerTrafficReachesItsOwnDestination) {
  const MuxCase& c = GetParam();
  WebServer web;
  ostrel::testing::UdpEcho echo;
  // Fill replaces only an exact "{KEY}", so the YAML braces around a listener, a proxy or the smux
  // settings pass through untouched.
  const std::map<std::string, std::string> marks{{"WEB", std::to_string(web.Port())},
                                                 {"SS", std::to_string(FreePort())},
                                                 {"MIXED", std::to_string(FreePort())}};
  RunningCore server(kCore), client(kCore);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ASSERT_EQ(server.Apply(Fill("mode: rule\nlog-level: info\nlisteners:\n"
                              "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {SS}, "
                              "cipher: aes-128-gcm, password: pw, udp: true}\n"
                              "rules:\n  - MATCH,DIRECT\n",
                              marks)),
            "")
      << server.Stderr();
  ASSERT_TRUE(client.Start()) << client.Stderr();
  // The proxy's brace stays open until c.outbound is added: for udp_over_tcp the entry ends "udp:
  // true, udp-over-tcp: true}". The text is joined before Fill runs, and {SS} becomes the same
  // port the server core listens on.
  ASSERT_EQ(client.Apply(Fill("mixed-port: {MIXED}\nmode: rule\nlog-level: info\nproxies:\n"
                              "  - {name: out, type: ss, server: 127.0.0.1, port: {SS}, cipher: aes-128-gcm, "
                              "password: pw, udp: true, " +
                                  c.outbound + "}\nrules:\n  - MATCH,out\n",
                              marks)),
            "")
      << client.Stderr();

  const auto mixed = static_cast<std::uint16_t>(std::stoi(marks.at("MIXED")));
  std::string seen;
  // The second round runs once the first has already set up its path through both cores, so a
  // carrier that works only for its first stream or datagram fails here.
  for (int i = 0; i < 2; ++i) {
    if (c.traffic == Carry::Tcp) {
      // Both cores' logs are printed, since a failed fetch alone does not tell which side lost it.
      EXPECT_EQ(FetchThroughProxy(mixed, web.Port(), "/inner"), "web /inner") << client.Logs() << server.Logs();
      seen = "[TCP] ";
    } else {
      EXPECT_EQ(Socks5UdpRoundTrip(mixed, static_cast<std::uint16_t>(echo.Port()), "ping"), "ping")
          << client.Logs() << server.Logs();
      seen = "[UDP] ";
    }
  }
  // The server core routed the inner traffic itself, never the reserved name.
  const std::string dst = "127.0.0.1:" + std::to_string(c.traffic == Carry::Tcp ? web.Port() : echo.Port());
  // Log lines arrive as pipe events, possibly after the answer itself, so wait for the one naming
  // the destination before taking the snapshot below. Without the wait, the check that the
  // reserved name is absent could pass on a log that is still empty.
  EXPECT_TRUE(server.WaitLog("--> " + dst)) << server.Logs();
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find(seen), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kMuxName), std::string::npos) << logs;
}

// smux and udp_in_smux share the same outbound text and differ only in the traffic sent through
// it.
INSTANTIATE_TEST_SUITE_P(
    CoreToCore, ShadowsocksMux,
    ::testing::Values(MuxCase{"smux", "smux: {enabled: true, protocol: smux}", Carry::Tcp},
                      MuxCase{"yamux", "smux: {enabled: true, protocol: yamux}", Carry::Tcp},
                      MuxCase{"h2mux", "smux: {enabled: true, protocol: h2mux}", Carry::Tcp},
                      MuxCase{"smux_padded", "smux: {enabled: true, protocol: smux, padding: true}", Carry::Tcp},
                      MuxCase{"udp_in_smux", "smux: {enabled: true, protocol: smux}", Carry::Udp},
                      MuxCase{"udp_over_tcp", "udp-over-tcp: true", Carry::Udp}),
    [](const ::testing::TestParamInfo<MuxCase>& info) { return std::string(info.param.name); });

// A session that leads back into the same core's listener is a loop: its
// inner stream is refused instead of opening session after session.
TEST(ShadowsocksMuxLoop, ASessionBackIntoOurOwnListenerIsRefused) {
  WebServer web;
  const std::map<std::string, std::string> marks{{"SS", std::to_string(FreePort())}, {"MIXED", std::to_string(FreePort())}};
  RunningCore core(kCore);
  ASSERT_TRUE(core.Start()) << core.Stderr();
  // Both {SS} marks become one port, so the outbound "self" dials this core's own listener, and
  // MATCH,self would send each inner stream out the same way again.
  ASSERT_EQ(core.Apply(Fill("mixed-port: {MIXED}\nmode: rule\nlog-level: info\nlisteners:\n"
                            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {SS}, "
                            "cipher: aes-128-gcm, password: pw}\n"
                            "proxies:\n  - {name: self, type: ss, server: 127.0.0.1, port: {SS}, cipher: aes-128-gcm, "
                            "password: pw, smux: {enabled: true, protocol: smux}}\nrules:\n  - MATCH,self\n",
                            marks)),
            "")
      << core.Stderr();
  const auto mixed = static_cast<std::uint16_t>(std::stoi(marks.at("MIXED")));
  EXPECT_EQ(FetchThroughProxy(mixed, web.Port(), "/loop"), "");
  EXPECT_TRUE(core.WaitLog("reject loopback connection")) << core.Logs().substr(0, 4000);
  // Shows that the request was stopped inside the core, not that its answer was lost on the way
  // back.
  EXPECT_EQ(web.Requests(), 0);
  const std::string logs = core.Logs();
  // Logs() ends each entry with a newline, so this bounds the number of lines: a loop opening
  // session after session would log far more than one refused fetch.
  EXPECT_LT(std::count(logs.begin(), logs.end(), '\n'), 40) << logs.substr(0, 4000);
}

}  // namespace
}  // namespace host_test
