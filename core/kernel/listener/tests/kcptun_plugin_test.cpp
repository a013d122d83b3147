// The Shadowsocks outbound's kcptun plug-in against server halves of our
// own: our kcptun server in front of our Shadowsocks listener, so that UDP
// over TCP (which the Debian programs lack) is carried too.
#include <gtest/gtest.h>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/transport/kcp/tests/kcp_peers.hpp"

namespace ostrel::listener::shadowsocks {
namespace {

using testutil::RunTask;

// Traffic passes from the proxy's plug-in to the kcptun server, on to the Shadowsocks listener and
// through DirectTunnel to the page or echo server.
TEST(KcptunPlugin, TcpAndUdpOverTcpThroughOurServerHalves) {
  // The access lists belong to the whole process, so the test sets them itself and does not rely
  // on what ran before.
  testutil::OpenAccess();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  int port = testutil::FreePort();
  ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.Password = "pw";
  cfg.Cipher = "chacha20-ietf-poly1305";
  auto [lis, err] = Listener::New(cfg, tunnel);
  ASSERT_FALSE(err) << err.Text();
  // Crypt and Key must equal those in plugin-opts below, or the two halves cannot read each other.
  transport::kcptun::Config k;
  k.Crypt = "aes-128-gcm";
  k.Key = kcptest::kKey;
  kcptest::OwnServer server(static_cast<std::uint16_t>(port), k);
  testing::HttpServer page;
  testing::UdpEcho echo;
  // The servers stay up for both versions and only the proxy is rebuilt, so one listener has to
  // handle either form.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto [p, perr] = adapter::ParseProxy(testing::Yaml(
        "name: k\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(server.Port()) +
        "\ncipher: chacha20-ietf-poly1305\npassword: pw\nudp: true\nudp-over-tcp-version: " + std::to_string(version) +
        "\nplugin: kcptun\nplugin-opts: {crypt: aes-128-gcm, key: \"" + kcptest::kKey + "\", conn: 2}\n"));
    ASSERT_FALSE(perr) << perr.Text();
    auto got = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
    ASSERT_FALSE(got.err()) << got.err().Text();
    EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);

    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(p->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    // A stream has no message borders of its own, so each read must return exactly one whole
    // message, first 14 bytes and then 1400.
    for (const std::string& msg : {std::string("first datagram"), std::string(1400, 'z')}) {
      ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
      // Larger than the longest message, so the buffer cannot be what cuts a datagram short.
      std::byte b[2048];
      auto r = RunTask(testutil::ReadDatagram(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), msg);
    }
    // The packet connection is closed before the proxy that opened it.
    l.value()->Close();
    EXPECT_FALSE(p->Close());
  }
}

}  // namespace
}  // namespace ostrel::listener::shadowsocks
