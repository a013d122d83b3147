// Outbounds chained by dialer-proxy in the built core, against Debian's
// proxy servers: traffic into the core's mixed port leaves through the
// chained outbound, whose own connection to its server goes through the
// first hop, as the first hop's log shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/running_core.hpp"
#include "core/host/tests/socks_udp.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"

namespace host_test {
namespace {

namespace peers = ostrel::testing;

// Each kind pairs with a branch in StartPeer. The ciphers, passwords and ids used there must match
// the outbounds written in Cases.
enum class PeerKind { Microsocks, SsServer, Tinyproxy, Dante, VlessTls };

// A running peer and the file it logs to.
struct Started {
  // Held by pointer, so the folder stays put when a Started moves into the test's vector. Only the
  // VlessTls peer writes its certificate here. Declared before peer, it is destroyed after it, so
  // the files outlast the peer that was given them.
  std::unique_ptr<peers::TempDir> certDir = std::make_unique<peers::TempDir>();
  peers::Peer peer;
  std::string log;
};

// Starts one server and notes which file in the peer's own folder its connection lines go to. A
// failed start isn't reported here: the caller must check peer.ok before it uses the port or the
// log.
Started StartPeer(PeerKind kind) {
  Started s;
  switch (kind) {
    case PeerKind::Microsocks:
      s.peer = peers::StartMicrosocks();
      s.log = s.peer.dir->Path() + "/microsocks.out";
      break;
    case PeerKind::SsServer:
      s.peer = peers::StartSsServer("aes-128-gcm", "pw");
      s.log = s.peer.dir->Path() + "/ss-server.out";
      break;
    case PeerKind::Tinyproxy:
      s.peer = peers::StartTinyproxy();
      s.log = s.peer.dir->Path() + "/tinyproxy.out";
      break;
    case PeerKind::Dante:
      s.peer = peers::StartDante();
      s.log = s.peer.dir->Path() + "/danted.log";
      break;
    case PeerKind::VlessTls: {
      peers::TestCert cert = peers::MakeCert(*s.certDir);
      // Without a certificate there is nothing to start: the peer stays as constructed and log
      // stays empty.
      if (!cert.error.empty()) return s;
      // The client id is the one kVless sends, and the stream settings turn TLS on with the
      // certificate just made.
      s.peer = peers::StartV2ray(R"({"listen":"127.0.0.1","port":0,"protocol":"vless","settings":{"clients":[{"id":")" +
                                 std::string(peers::kV2rayUUID) + R"("}],"decryption":"none"},"streamSettings":)" +
                                 peers::V2rayStream("tcp", true, &cert) + "}");
      s.log = s.peer.dir->Path() + "/v2ray.out";
      break;
    }
  }
  return s;
}

enum class Traffic { Tcp, Udp };

// A peer's log must show that it carried a connection to this place.
struct Carried {
  // Index into ChainCase::peers, the same number as in the {P0}, {P1} marks.
  int peer;
  // Looked for as a substring of that peer's log, after its marks are filled in.
  std::string text;
};

// One profile and its expected outcome. The test looks at applyError first, then at traffic, then
// at dialError: a refused profile sends no traffic, and a Udp case never reads dialError.
struct ChainCase {
  const char* name;
  std::vector<PeerKind> peers;  // {P0}, {P1}... in the texts are their ports
  // This text and the next are pasted in front of the rules key, so each must end with a newline
  // and together they must define a proxy or group named "chained", the target of the MATCH rule.
  std::string proxies;
  std::string more;          // groups and providers
  std::string providerFile;  // providers/chain.yaml in the home folder
  Traffic traffic = Traffic::Tcp;
  std::vector<Carried> carried;
  // When the chained route cannot be dialled: what its dial error says.
  // A second server ({WEB2}) is routed DIRECT and must still answer.
  std::string dialError;
  // When the profile must be refused: what the refusal says.
  std::string applyError;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Goes last inside a proxy's braces, after a comma. Cipher and password repeat what StartPeer
// gives the shadowsocks server.
const std::string kSs = "type: ss, cipher: aes-128-gcm, password: pw, udp: true";
const std::string kVless = std::string("type: vless, uuid: ") + peers::kV2rayUUID +
                           ", tls: true, servername: localhost, skip-cert-verify: true";

// Entries are filled by position, so the last two strings are dialError and then applyError. In
// the first case the core connects to P0 and asks it for P1, then asks P1 for the web server. P0's
// log therefore names {P1}, and P1's names {WEB}. Had the core skipped the first hop, the page
// would still arrive but P0's line would be missing.
std::vector<ChainCase> Cases() {
  using enum PeerKind;
  // The expected texts follow each server's own log format: Microsocks writes "connected to
  // host:port", Tinyproxy the CONNECT request line, and Dante joins address and port with a dot,
  // hence "127.0.0.1.{P1}".
  return {
      {"socks5 through socks5",
       {Microsocks, Microsocks},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}}\n"
       "  - {name: chained, type: socks5, server: 127.0.0.1, port: {P1}, dialer-proxy: first}\n",
       "",
       "",
       Traffic::Tcp,
       {{0, "connected to 127.0.0.1:{P1}"}, {1, "connected to 127.0.0.1:{WEB}"}},
       "",
       ""},
      {"shadowsocks through socks5",
       {Microsocks, SsServer},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}}\n"
       "  - {name: chained, server: 127.0.0.1, port: {P1}, dialer-proxy: first, " + kSs + "}\n",
       "",
       "",
       Traffic::Tcp,
       {{0, "connected to 127.0.0.1:{P1}"}},
       "",
       ""},
      {"vless with tls through http connect",
       {Tinyproxy, VlessTls},
       "  - {name: first, type: http, server: 127.0.0.1, port: {P0}}\n"
       "  - {name: chained, server: 127.0.0.1, port: {P1}, dialer-proxy: first, " + kVless + "}\n",
       "",
       "",
       Traffic::Tcp,
       {{0, "CONNECT 127.0.0.1:{P1}"}},
       "",
       ""},
      {"a group as the first hop",
       {Microsocks, Microsocks},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}}\n"
       "  - {name: chained, type: socks5, server: 127.0.0.1, port: {P1}, dialer-proxy: hop}\n",
       "proxy-groups:\n  - {name: hop, type: select, proxies: [first, DIRECT]}\n",
       "",
       Traffic::Tcp,
       {{0, "connected to 127.0.0.1:{P1}"}},
       "",
       ""},
      {"a chain of three",
       {Microsocks, Microsocks, Microsocks},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}}\n"
       "  - {name: second, type: socks5, server: 127.0.0.1, port: {P1}, dialer-proxy: first}\n"
       "  - {name: chained, type: socks5, server: 127.0.0.1, port: {P2}, dialer-proxy: second}\n",
       "",
       "",
       Traffic::Tcp,
       {{0, "connected to 127.0.0.1:{P1}"}, {1, "connected to 127.0.0.1:{P2}"}, {2, "connected to 127.0.0.1:{WEB}"}},
       "",
       ""},
      {"udp through socks5 into shadowsocks",
       {Dante, SsServer},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}, udp: true}\n"
       "  - {name: chained, server: 127.0.0.1, port: {P1}, dialer-proxy: first, " + kSs + "}\n",
       "",
       "",
       Traffic::Udp,
       {{0, "udp"}, {0, "127.0.0.1.{P1}"}},
       "",
       ""},
      {"a provider's override",
       {Microsocks, Microsocks},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}}\n",
       "proxy-providers:\n  chain: {type: file, path: ./providers/chain.yaml, override: {dialer-proxy: first}}\n"
       "proxy-groups:\n  - {name: chained, type: select, use: [chain]}\n",
       "proxies:\n  - {name: from-provider, type: socks5, server: 127.0.0.1, port: {P1}}\n",
       Traffic::Tcp,
       {{0, "connected to 127.0.0.1:{P1}"}},
       "",
       ""},
      {"a provider's override naming no proxy",
       {Microsocks},
       "  - {name: first, type: socks5, server: 127.0.0.1, port: {P0}}\n",
       "proxy-providers:\n  chain: {type: file, path: ./providers/chain.yaml, override: {dialer-proxy: nowhere}}\n"
       "proxy-groups:\n  - {name: chained, type: select, use: [chain]}\n",
       "proxies:\n  - {name: from-provider, type: socks5, server: 127.0.0.1, port: {P0}}\n",
       Traffic::Tcp,
       {},
       "proxyName[nowhere] not found",
       ""},
      {"a proxy naming no proxy",
       {Microsocks},
       "  - {name: chained, type: socks5, server: 127.0.0.1, port: {P0}, dialer-proxy: nowhere}\n",
       "",
       "",
       Traffic::Tcp,
       {},
       "",
       "proxy [chained] dialer-proxy [nowhere] not found"},
  };
}

class DialerProxy : public ::testing::TestWithParam<ChainCase> {};

// Starts the peers, fills their ports into the profile, applies it, sends one request through the
// mixed port and then reads the peers' logs. A reply alone would not prove the chain; the log
// lines do.
TEST_P(DialerProxy, TheFirstHopCarriesTheSecond) {
  const ChainCase& c = GetParam();
  WebServer web, web2;
  peers::UdpEcho echo;
  std::vector<Started> started;
  const std::uint16_t mixed = FreePort();
  std::map<std::string, std::string> marks{{"WEB", std::to_string(web.Port())},
                                           {"WEB2", std::to_string(web2.Port())},
                                           {"MIXED", std::to_string(mixed)}};
  // Peers start in list order, so the second one's port becomes mark P1. This must finish before
  // any text that uses the marks is filled.
  for (PeerKind k : c.peers) {
    started.push_back(StartPeer(k));
    ASSERT_TRUE(started.back().peer.ok) << started.back().peer.Error();
    marks["P" + std::to_string(started.size() - 1)] = std::to_string(started.back().peer.port);
  }
  // Declared after the servers and peers, so it is destroyed before them.
  RunningCore core(kCore);
  ASSERT_TRUE(core.Start()) << core.Stderr();
  // Written before the apply, because the profile names this file by its path.
  if (!c.providerFile.empty()) core.WriteHomeFile("providers/chain.yaml", Fill(c.providerFile, marks));
  // Rules match in order: the WEB2 rule has to stand before MATCH, or the second server would be
  // routed through the chain as well.
  const std::string reply = core.Apply(Fill("mixed-port: {MIXED}\nmode: rule\nlog-level: info\nproxies:\n" + c.proxies +
                                                c.more + "rules:\n  - DST-PORT,{WEB2},DIRECT\n  - MATCH,chained\n",
                                            marks));
  if (!c.applyError.empty()) {
    EXPECT_NE(reply.find(c.applyError), std::string::npos) << reply;
    return;
  }
  ASSERT_EQ(reply, "") << core.Stderr();
  // An apply may be answered while a provider is still loading; a fetch sent too early could find
  // its group without the provider's proxy.
  if (!c.providerFile.empty()) {
    ASSERT_TRUE(core.WaitLoaded("chain")) << core.Logs();
  }

  if (c.traffic == Traffic::Udp) {
    EXPECT_EQ(Socks5UdpRoundTrip(mixed, static_cast<std::uint16_t>(echo.Port()), "ping"), "ping") << core.Logs();
  } else if (c.dialError.empty()) {
    EXPECT_EQ(FetchThroughProxy(mixed, web.Port(), "/chained"), "web /chained") << core.Logs();
  } else {
    // An empty body means the fetch failed. The log then shows that it failed for the expected
    // reason, and the fetch from web2 that DIRECT still works.
    EXPECT_EQ(FetchThroughProxy(mixed, web.Port(), "/chained"), "");
    EXPECT_TRUE(core.WaitLog(c.dialError)) << core.Logs();
    EXPECT_EQ(FetchThroughProxy(mixed, web2.Port(), "/rest"), "web /rest") << "the rest of the profile runs";
  }
  // The logs are read once, without waiting, so a peer must have written its line by the time the
  // reply reached the test. An empty list checks nothing.
  for (const Carried& hop : c.carried) {
    const std::string want = Fill(hop.text, marks);
    const std::string log = peers::ReadFileText(started[static_cast<std::size_t>(hop.peer)].log);
    EXPECT_NE(log.find(want), std::string::npos) << "peer " << hop.peer << " did not carry " << want << ":\n" << log;
  }
}

// googletest allows only letters, digits and underscores in these names and needs them unique, so
// "a provider's override" becomes a_provider_s_override. Two case names that differ only in
// punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Chains, DialerProxy, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                           std::string n;
                           // The cast matters because isalnum is undefined for negative char
                           // values other than EOF.
                           for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
}  // namespace host_test
