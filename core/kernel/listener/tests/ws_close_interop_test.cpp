// v2ray's clients through our VMess, VLESS and Trojan WebSocket listeners
// (plain and over TLS): concurrent downloads must arrive whole, which needs
// the close handshake to end a connection only after its last bytes.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

constexpr std::size_t kBodySize = 256 * 1024;
constexpr int kConcurrent = 20;
constexpr int kRounds = 3;

std::string RandomBody() {
  std::mt19937 gen(59);
  std::string s(kBodySize, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class WsCloseInterop : public PortFixture<vless::Listener, vless::VlessServer> {
 protected:
  WsCloseInterop() : PortFixture("ws-close-interop") {}

  template <class L, class S>
  std::uint16_t StartOther(std::shared_ptr<L>& keep, S cfg) {
    auto [l, err] = L::New(tunnel_, {}, std::move(cfg));
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    keep = l;
    return l->AddrList().at(0).Port();
  }
  template <class S>
  static void Secure(S& c, bool tls) {
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.WsPath = "/ray";
    if (tls) {
      c.Certificate = "port.crt";
      c.PrivateKey = "port.key";
    }
  }
  std::shared_ptr<vmess::Listener> vmess_;
  std::shared_ptr<trojan::Listener> trojan_;
};

TEST_F(WsCloseInterop, ConcurrentDownloadsArriveWhole) {
  if (testing::FindProgram("v2ray").empty() || !HaveProgram("curl")) GTEST_SKIP() << "v2ray or curl missing";
  const std::string body = RandomBody();
  testing::HttpServerOptions oo;
  oo.body = body;
  oo.closeAfterFirst = true;
  testing::HttpServer origin(oo);
  struct Case {
    std::string protocol;
    bool tls;
  };
  const Case cases[] = {{"vmess", false}, {"vmess", true}, {"vless", false},
                        {"vless", true},  {"trojan", false}, {"trojan", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.tls ? " ws+tls" : " ws"));
    std::uint16_t port = 0;
    std::string settings;
    const std::string server = R"({"address":"127.0.0.1","port":)";
    if (c.protocol == "vmess") {
      vmess::VmessServer s;
      Secure(s, c.tls);
      s.Users = {{"alice", kAlice, 0}};
      port = StartOther(vmess_, s);
      settings = R"({"vnext":[)" + server + std::to_string(port) + R"(,"users":[{"id":")" + kAlice +
                 R"(","alterId":0,"security":"auto"}]}]})";
    } else if (c.protocol == "vless") {
      vless::VlessServer s;
      Secure(s, c.tls);
      s.AllowInsecure = !c.tls;
      s.Users = {{"alice", kAlice, ""}};
      port = Start(s);
      settings = R"({"vnext":[)" + server + std::to_string(port) + R"(,"users":[{"id":")" + kAlice +
                 R"(","encryption":"none"}]}]})";
    } else {
      trojan::TrojanServer s;
      Secure(s, c.tls);
      s.AllowInsecure = !c.tls;
      s.Users = {{"alice", "alice pw"}};
      port = StartOther(trojan_, s);
      settings = R"({"servers":[)" + server + std::to_string(port) + R"(,"password":"alice pw"}]})";
    }
    ASSERT_NE(port, 0);
    std::string out = R"({"protocol":")" + c.protocol + R"(","settings":)" + settings + R"(,"streamSettings":)" +
                      testing::V2rayStream("ws", c.tls, nullptr) + "}";
    auto peer = testing::StartV2ray(testing::V2rayForwarder(origin.Port()), out, "info");
    ASSERT_TRUE(peer.ok) << peer.Error();
    const std::string dir = peer.dir->Path();
    for (int round = 0; round < kRounds; ++round) {
      std::string cmd = "cd " + dir + " && rm -f got.* && for i in $(seq " + std::to_string(kConcurrent) +
                        "); do curl -s --max-time 20 -o got.$i http://127.0.0.1:" + std::to_string(peer.port) +
                        "/ & done; wait";
      Shell(cmd);
      int whole = 0;
      for (int i = 1; i <= kConcurrent; ++i) {
        std::string got = testing::ReadFileText(dir + "/got." + std::to_string(i));
        if (got == body) ++whole;
        else ADD_FAILURE() << "round " << round << " download " << i << ": " << got.size() << " of " << body.size();
      }
      EXPECT_EQ(whole, kConcurrent) << testing::ReadFileText(dir + "/v2ray.out");
    }
    // v2ray logs a connection that ended without a close frame.
    EXPECT_EQ(testing::ReadFileText(dir + "/v2ray.out").find("close 1006"), std::string::npos)
        << testing::ReadFileText(dir + "/v2ray.out");
  }
}

}  // namespace
}  // namespace ostrel::listener
