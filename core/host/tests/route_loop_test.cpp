// A route that leads back into the core itself: a Shadowsocks listener whose
// traffic the rules send to an outbound whose server is that same listener.
// The built core refuses the second hop as a loopback connection instead of
// dialling itself until it runs out of descriptors.
#include <gtest/gtest.h>

#include <dirent.h>


#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "core/host/tests/socks_udp.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/cert.hpp"

namespace host_test {
namespace {

int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The resident memory of pid in kB; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool LoggedRefusal(const Json& e) {
  return e.is_object() && e["type"] == "log" &&
         e["data"].value("Payload", "").find("reject loopback connection") != std::string::npos;
}

// A core started over its pipe on a profile whose marks (upper-case words
// such as MIXED) stand for free ports, and CERT and KEY for a key pair in
// the home folder, where the core reads it.
class MarkedCore {
 public:
  std::uint16_t Port(const std::string& mark) {
    for (const auto& [m, v] : marks_) {
      if (m == mark) return static_cast<std::uint16_t>(std::stoi(v));
    }
    const std::uint16_t p = FreePort();
    marks_.emplace_back(mark, std::to_string(p));
    return p;
  }
  // The profile with its marks replaced in one pass, the longest mark first
  // at each place, so that neither a part of a longer mark nor a replaced
  // value (a path) is taken for a mark; the marks in ports get free ports.
  std::string Marked(const std::string& s, const std::vector<std::string>& ports) {
    for (const std::string& m : ports) Port(m);
    auto marks = marks_;
    std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::string out;
    for (std::size_t at = 0; at < s.size();) {
      auto m = std::find_if(marks.begin(), marks.end(), [&](const auto& k) { return s.compare(at, k.first.size(), k.first) == 0; });
      if (m == marks.end()) {
        out += s[at++];
        continue;
      }
      out += m->second;
      at += m->first.size();
    }
    return out;
  }
  // Starts the core on the profile; fatal failures when it does not run it.
  void Start(const std::string& profile, const std::vector<std::string>& ports) {
    ASSERT_TRUE(pipe.StartCore(kCore));
    ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
    const testsupport::CertFiles& cert = testsupport::LocalhostRsaCert();
    ASSERT_TRUE(cert.ok);
    std::filesystem::copy_file(cert.cert, pipe.dir().path() + "/cert.pem");
    std::filesystem::copy_file(cert.key, pipe.dir().path() + "/key.pem");
    marks_.emplace_back("CERT", pipe.dir().path() + "/cert.pem");
    marks_.emplace_back("KEY", pipe.dir().path() + "/key.pem");
    pipe.dir().Write("config.yaml", Marked(profile, ports));
    ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
    ASSERT_EQ(pipe.Call("startLog"), true);
    ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
    ASSERT_EQ(pipe.Call("startListener"), true);
  }

  PipeServer pipe;

 private:
  std::vector<std::pair<std::string, std::string>> marks_;
};

struct Loop {
  const char* name;
  // The outbounds and rules that bring the listener's traffic back to it.
  std::string proxies;
  std::string rules;
  // The listener "self-in" besides its name, address and port (SS).
  std::string listener = "type: shadowsocks, cipher: aes-128-gcm, password: pw";
  // More general keys, and the address curl asks for ("": the web server).
  std::string general = "";
  std::string url = "";
};

std::string LoopProfile(const Loop& loop) {
  return "mixed-port: MIXED\nmode: rule\nlog-level: warning\n" + loop.general +
         "listeners:\n"
         "  - {name: self-in, listen: 127.0.0.1, port: SS, " +
         loop.listener +
         "}\n"
         "proxies:\n" +
         loop.proxies + "rules:\n" + loop.rules;
}

// Runs curl through the mixed port into the loop on a fresh core: the loop
// never reaches the server, the descriptors stay flat and the log says
// "reject loopback connection".
void ExpectRefusedLoop(const Loop& loop, WebServer& web) {
  SCOPED_TRACE(loop.name);
  MarkedCore core;
  ASSERT_NO_FATAL_FAILURE(core.Start(LoopProfile(loop), {"MIXED", "SS", "SOCKS"}));
  PipeServer& pipe = core.pipe;
  const std::uint16_t mixed = core.Port("MIXED");
  const std::string url =
      loop.url.empty() ? "http://127.0.0.1:" + std::to_string(web.Port()) + "/loop" : core.Marked(loop.url, {});
  const int before = OpenDescriptors(pipe.pid());
  ASSERT_GT(before, 0);
  int most = before;
  for (int i = 0; i < 5; ++i) {
    CurlResult r = Curl("--max-time 5 --socks5-hostname 127.0.0.1:" + std::to_string(mixed), url);
    EXPECT_NE(r.out, "web /loop") << "the loop reached the server";
    most = std::max(most, OpenDescriptors(pipe.pid()));
  }
  // A loop left running would keep opening descriptors after curl gave up.
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, OpenDescriptors(pipe.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_LT(most, before + 64) << "descriptors went from " << before << " to " << most;
  auto refused = pipe.WaitEvent(LoggedRefusal, std::chrono::seconds(5));
  EXPECT_TRUE(refused) << pipe.Stderr();
}

TEST(RouteLoop, ThroughOurOwnListenerIsRefusedAsLoopback) {
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  const Loop loops[] = {
      {"one outbound", "  - {name: self, type: ss, server: 127.0.0.1, port: SS, cipher: aes-128-gcm, password: pw}\n",
       "  - MATCH,self\n"},
      // In at the mixed port, out to the listener, on to the mixed port.
      {"two outbounds",
       "  - {name: a, type: ss, server: 127.0.0.1, port: SS, cipher: aes-128-gcm, password: pw}\n"
       "  - {name: b, type: socks5, server: 127.0.0.1, port: MIXED}\n",
       "  - IN-NAME,self-in,b\n  - MATCH,a\n"},
      // A tunnel listener whose target is itself: out by a proxy to the
      // socks-port, DIRECT from there into the tunnel listener again.
      {"a proxy and DIRECT", "  - {name: p, type: socks5, server: 127.0.0.1, port: SOCKS}\n",
       "  - IN-PORT,SOCKS,DIRECT\n  - MATCH,p\n", "type: tunnel, network: [tcp], target: 127.0.0.1:SS",
       "socks-port: SOCKS\n", "http://127.0.0.1:SS/loop"},
  };
  WebServer web;
  for (const Loop& loop : loops) ExpectRefusedLoop(loop, web);
}

// The outbounds that make their server connections themselves (sessions
// and carriers many flows share, QUIC sockets) loop through our own
// listener of their kind the same way, and are refused the same way.
TEST(RouteLoop, OutboundsWithTheirOwnDialAreRefusedAsLoopback) {
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  const std::string tls = "certificate: CERT, private-key: KEY";
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string verify = ", sni: localhost, skip-cert-verify: true";
  struct Kind {
    const char* name;
    std::string listener, proxy;
  };
  const Kind kinds[] = {
      {"snell with reuse", "type: snell, psk: pw, version: 4", "type: snell, psk: pw, version: 4, reuse: true"},
      {"sudoku over an HTTP stream", "type: sudoku, key: k, http-mask-mode: stream",
       "type: sudoku, key: k, http-mask-mode: stream"},
      {"anytls", "type: anytls, " + tls + ", users: {alice: pw}", "type: anytls, password: pw" + verify},
      {"vless grpc", "type: vless, allow-insecure: true, grpc-service-name: tunnel, users: [{username: alice, uuid: " + uuid + "}]",
       "type: vless, uuid: " + uuid + ", network: grpc, grpc-opts: {grpc-service-name: tunnel}"},
      {"trojan grpc", "type: trojan, grpc-service-name: tunnel, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trojan, password: pw" + verify + ", network: grpc, grpc-opts: {grpc-service-name: tunnel}"},
      {"mieru", "type: mieru, transport: TCP, users: {alice: pw}",
       "type: mieru, transport: TCP, username: alice, password: pw"},
      {"trusttunnel", "type: trusttunnel, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trusttunnel, username: alice, password: pw" + verify},
      {"hysteria2 (QUIC)", "type: hysteria2, " + tls + ", users: {alice: pw}", "type: hysteria2, password: pw" + verify},
      {"tuic (QUIC)", "type: tuic, " + tls + ", users: {" + uuid + ": pw}",
       "type: tuic, uuid: " + uuid + ", password: pw" + verify},
  };
  WebServer web;
  for (const Kind& k : kinds) {
    Loop loop{k.name, "  - {name: self, server: 127.0.0.1, port: SS, udp: false, " + k.proxy + "}\n",
              "  - MATCH,self\n", k.listener};
    ExpectRefusedLoop(loop, web);
  }
}

// A stream that comes back into one of our listeners and goes on by another
// outbound than the ones it left by is a chain, not a loop: it reaches the
// server. A chain longer than the hop bound is refused as a loop of a shape
// the check cannot see.
TEST(RouteLoop, ChainsThroughOurOwnListenersReachTheServer) {
  if (::system("curl --version >/dev/null 2>&1") != 0) FAIL() << "curl is needed for this test";
  ostrel::testing::Peer socks = ostrel::testing::StartMicrosocks();
  ASSERT_TRUE(socks.ok) << "microsocks is needed for this test";
  // Hops through listeners l1..ln: outbound oK dials lK, whose traffic goes
  // on by o(K+1); ln's goes DIRECT, the (n+1)th outbound.
  auto hops = [](int n) {
    std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules:\n";
    for (int k = 1; k <= n; ++k) {
      const std::string i = std::to_string(k);
      listeners += "  - {name: l" + i + ", type: socks, listen: 127.0.0.1, port: LP" + i + ", udp: false}\n";
      proxies += "  - {name: o" + i + ", type: socks5, server: 127.0.0.1, port: LP" + i + "}\n";
      rules += "  - IN-NAME,l" + i + "," + (k == n ? std::string("DIRECT") : "o" + std::to_string(k + 1)) + "\n";
    }
    return listeners + proxies + rules + "  - MATCH,o1\n";
  };
  struct Chain {
    const char* name;
    std::string profile;  // after the general keys
    bool reaches;
    // The server's name in the request: microsocks resolves no test names.
    std::string host = "a.test";
  };
  const Chain chains[] = {
      // a.test by SOCKS5 into our socks-port, which goes on by Shadowsocks
      // into our own listener, which goes DIRECT.
      {"socks-port, then our shadowsocks listener",
       "socks-port: SOCKS\n"
       "listeners:\n  - {name: self-in, type: shadowsocks, listen: 127.0.0.1, port: SS, cipher: aes-128-gcm, "
       "password: pw}\n"
       "proxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: SOCKS}\n"
       "  - {name: p, type: ss, server: 127.0.0.1, port: SS, cipher: aes-128-gcm, password: pw}\n"
       "rules:\n  - IN-NAME,self-in,DIRECT\n  - IN-PORT,SOCKS,p\n  - DOMAIN,a.test,s\n",
       true},
      // The socks-port goes on by a proxy of its own.
      {"socks-port, then microsocks",
       "socks-port: SOCKS\n"
       "proxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: SOCKS}\n"
       "  - {name: p, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks.port) + "}\n"
       "rules:\n  - IN-PORT,SOCKS,p\n  - MATCH,s\n",
       true, "127.0.0.1"},
      // A multiplexed session into our own Shadowsocks listener, whose
      // inner streams go DIRECT.
      {"smux into our shadowsocks listener",
       "listeners:\n  - {name: self-in, type: shadowsocks, listen: 127.0.0.1, port: SS, cipher: aes-128-gcm, "
       "password: pw}\n"
       "proxies:\n  - {name: m, type: ss, server: 127.0.0.1, port: SS, cipher: aes-128-gcm, password: pw, "
       "smux: {enabled: true, protocol: smux}}\n"
       "rules:\n  - IN-NAME,self-in,DIRECT\n  - MATCH,m\n",
       true},
      {"as many hops as the bound", hops(7), true},
      {"one hop past the bound", hops(8), false},
  };
  WebServer web;
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    MarkedCore core;
    ASSERT_NO_FATAL_FAILURE(core.Start("mixed-port: MIXED\nmode: rule\nlog-level: warning\nhosts: {a.test: 127.0.0.1}\n" + c.profile,
                                       {"MIXED", "SOCKS", "SS", "LP1", "LP2", "LP3", "LP4", "LP5", "LP6", "LP7",
                                        "LP8", "LP9"}));
    CurlResult r = Curl("--max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(core.Port("MIXED")),
                        "http://" + c.host + ":" + std::to_string(web.Port()) + "/chain");
    if (c.reaches) {
      EXPECT_EQ(r.out, "web /chain") << core.pipe.Stderr();
      EXPECT_FALSE(core.pipe.WaitEvent(LoggedRefusal, std::chrono::milliseconds(0)));
    } else {
      EXPECT_NE(r.out, "web /chain");
      EXPECT_TRUE(core.pipe.WaitEvent(LoggedRefusal, std::chrono::seconds(5))) << core.pipe.Stderr();
    }
  }
}

// One datagram through the mixed port to an outbound whose server is our own
// listener of its kind, whose datagrams the rules send to that outbound
// again: refused at the second hop, the descriptors and memory stay flat
// and the log says why. Sent DIRECT from the listener, the same datagram is
// a chain and its echo comes back.
TEST(RouteLoop, DatagramsBackIntoOurOwnListenerAreRefusedAsLoopback) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string tls = "certificate: CERT, private-key: KEY";
  struct Kind {
    const char* name;
    std::string listener, proxy;
  };
  const Kind kinds[] = {
      {"shadowsocks", "type: shadowsocks, cipher: aes-128-gcm, password: pw",
       "type: ss, cipher: aes-128-gcm, password: pw"},
      {"shadowsocks 2022", "type: shadowsocks, cipher: 2022-blake3-aes-128-gcm, password: MTIzNDU2Nzg5MDEyMzQ1Ng==",
       "type: ss, cipher: 2022-blake3-aes-128-gcm, password: MTIzNDU2Nzg5MDEyMzQ1Ng=="},
      {"socks5", "type: socks, udp: true", "type: socks5"},
      {"vmess", "type: vmess, users: [{username: alice, uuid: " + uuid + ", alterId: 0}]",
       "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: auto"},
      {"tuic", "type: tuic, " + tls + ", users: {" + uuid + ": pw}",
       "type: tuic, uuid: " + uuid + ", password: pw, sni: localhost, skip-cert-verify: true"},
      {"hysteria2", "type: hysteria2, " + tls + ", users: {alice: pw}",
       "type: hysteria2, password: pw, sni: localhost, skip-cert-verify: true"},
      {"vless", "type: vless, allow-insecure: true, users: [{username: alice, uuid: " + uuid + "}]",
       "type: vless, uuid: " + uuid},
      {"trojan", "type: trojan, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trojan, password: pw, sni: localhost, skip-cert-verify: true"},
      {"anytls", "type: anytls, " + tls + ", users: {alice: pw}",
       "type: anytls, password: pw, sni: localhost, skip-cert-verify: true"},
      {"mieru over TCP", "type: mieru, transport: TCP, users: {alice: pw}",
       "type: mieru, transport: TCP, username: alice, password: pw"},
      {"trusttunnel", "type: trusttunnel, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trusttunnel, username: alice, password: pw, sni: localhost, skip-cert-verify: true"},
  };
  ostrel::testing::UdpEcho echo;
  for (const Kind& k : kinds) {
    for (const bool loop : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (loop ? ", a loop" : ", a chain"));
      Loop profile{k.name, "  - {name: self, server: 127.0.0.1, port: SS, udp: true, " + k.proxy + "}\n",
                   loop ? "  - MATCH,self\n" : "  - IN-NAME,self-in,DIRECT\n  - MATCH,self\n", k.listener};
      MarkedCore core;
      ASSERT_NO_FATAL_FAILURE(core.Start(LoopProfile(profile), {"MIXED", "SS"}));
      const pid_t pid = core.pipe.pid();
      SocksUdp client;
      ASSERT_TRUE(client.Open(core.Port("MIXED")));
      const int before = OpenDescriptors(pid);
      const long rss = ResidentKb(pid);
      ASSERT_GT(before, 0);
      ASSERT_TRUE(client.Send(static_cast<std::uint16_t>(echo.Port()), "ping"));
      if (!loop) {
        EXPECT_EQ(client.Receive(std::chrono::seconds(5)), "ping") << core.pipe.Stderr();
        EXPECT_FALSE(core.pipe.WaitEvent(LoggedRefusal, std::chrono::milliseconds(0)));
        continue;
      }
      EXPECT_TRUE(core.pipe.WaitEvent(LoggedRefusal, std::chrono::seconds(5))) << core.pipe.Stderr();
      // A loop left running keeps opening sockets and sessions.
      int most = before;
      long mostRss = rss;
      for (int i = 0; i < 40; ++i) {
        most = std::max(most, OpenDescriptors(pid));
        mostRss = std::max(mostRss, ResidentKb(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));  // proves that nothing grows
      }
      EXPECT_LT(most, before + 64) << "descriptors went from " << before << " to " << most;
      EXPECT_LT(mostRss, rss + 64 * 1024) << "resident memory went from " << rss << " kB to " << mostRss << " kB";
      EXPECT_EQ(client.Receive(std::chrono::milliseconds(0)), "");
    }
  }
}

}  // namespace
}  // namespace host_test
