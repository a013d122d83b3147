// A route that leads back into the core itself: a Shadowsocks listener whose
// traffic the rules send to an outbound whose server is that same listener.
// The built core refuses the second hop as a loopback connection instead of
// dialling itself until it runs out of descriptors.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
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

struct Loop {
  const char* name;
  // The outbounds and rules that bring the listener's traffic back to it.
  std::string proxies;
  std::string rules;
  // The listener "self-in" besides its name, address and port (SS).
  std::string listener = "type: shadowsocks, cipher: aes-128-gcm, password: pw";
};

// Runs curl through the mixed port into the loop on a fresh core: the loop
// never reaches the server, the descriptors stay flat and the log says
// "reject loopback connection".
void ExpectRefusedLoop(const Loop& loop, WebServer& web) {
  SCOPED_TRACE(loop.name);
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore));
  ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
  const std::uint16_t mixed = FreePort(), ss = FreePort();
  // A listener's key pair lies in the home folder, where the core reads it.
  const testsupport::CertFiles& cert = testsupport::LocalhostRsaCert();
  ASSERT_TRUE(cert.ok);
  std::filesystem::copy_file(cert.cert, pipe.dir().path() + "/cert.pem");
  std::filesystem::copy_file(cert.key, pipe.dir().path() + "/key.pem");
  const std::pair<const char*, std::string> marks[] = {{"MIXED", std::to_string(mixed)},
                                                       {"SS", std::to_string(ss)},
                                                       {"CERT", pipe.dir().path() + "/cert.pem"},
                                                       {"KEY", pipe.dir().path() + "/key.pem"}};
  auto ports = [&](std::string s) {
    for (const auto& [key, value] : marks) {
      for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::strlen(key), value);
    }
    return s;
  };
  pipe.dir().Write("config.yaml", ports("mixed-port: MIXED\nmode: rule\nlog-level: warning\n"
                                        "listeners:\n"
                                        "  - {name: self-in, listen: 127.0.0.1, port: SS, " +
                                        loop.listener +
                                        "}\n"
                                        "proxies:\n" +
                                        loop.proxies + "rules:\n" + loop.rules));
  ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
  ASSERT_EQ(pipe.Call("startLog"), true);
  ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
  const int before = OpenDescriptors(pipe.pid());
  ASSERT_GT(before, 0);
  int most = before;
  for (int i = 0; i < 5; ++i) {
    CurlResult r = Curl("--max-time 5 --socks5-hostname 127.0.0.1:" + std::to_string(mixed),
                        "http://127.0.0.1:" + std::to_string(web.Port()) + "/loop");
    EXPECT_NE(r.out, "web /loop") << "the loop reached the server";
    most = std::max(most, OpenDescriptors(pipe.pid()));
  }
  // A loop left running would keep opening descriptors after curl gave up.
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, OpenDescriptors(pipe.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_LT(most, before + 64) << "descriptors went from " << before << " to " << most;
  auto refused = pipe.WaitEvent(
      [](const Json& e) {
        return e.is_object() && e["type"] == "log" &&
               e["data"].value("Payload", "").find("reject loopback connection") != std::string::npos;
      },
      std::chrono::seconds(5));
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

}  // namespace
}  // namespace host_test
