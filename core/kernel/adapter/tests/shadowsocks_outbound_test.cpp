/*
 * Runs Shadowsocks outbounds, built from YAML text by adapter::ParseProxy, against real peer
 * servers on loopback. A test starts its peer first, because the peer's port goes into the entry
 * that SsEntry writes. The parsed proxy then carries a page fetch from a local HTTP server and,
 * for the plain cipher tests, datagrams to a UDP echo. The option test at the end needs no peer:
 * it compares the exact error text that parsing gives.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/transport/kcp/tests/kcp_peers.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::ReadFrom;
using testing::RunTask;

// The extra text lands after a finished line, at the top level of the entry, so it has to start at
// column zero and bring its own indentation for nested keys such as those under plugin-opts.
std::string SsEntry(int port, const std::string& method, const std::string& extra = {}) {
  return "name: ss\ntype: ss\nserver: 127.0.0.1\nport: " + std::to_string(port) + "\ncipher: " + method +
         "\npassword: test-password\nudp: true\n" + extra;
}

// A gtest ASSERT only compiles in a function returning void, so a parse error is recorded with
// EXPECT and the caller still gets p back.
constant::ProxyPtr Parse(const std::string& yaml) {
  auto [p, err] = adapter::ParseProxy(testing::Yaml(yaml));
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// A page over TCP and two datagrams over UDP through the outbound.
void PageAndDatagramsThrough(const constant::ProxyPtr& p, const std::string& what) {
  testing::HttpServer page;
  std::string dest = "127.0.0.1:" + std::to_string(page.Port());
  auto got = RunTask(testing::DialAndFetch(p, dest));
  ASSERT_FALSE(got.err()) << what << ": " << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << what;

  testing::UdpEcho echo;
  auto m = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(p->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << what << ": " << l.err().Text();
  std::byte b[4096];
  // Both datagrams use one association and run in lockstep: the 14-byte one is echoed and read
  // back before the 1400-byte one is sent. The 4096-byte buffer is larger than either, so r.n is
  // the full size of the echo.
  for (const std::string& msg : {std::string("first datagram"), std::string(1400, 'z')}) {
    IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr()));
    ASSERT_FALSE(w.err()) << what << ": " << w.err().Text();
    auto r = RunTask(ReadFrom(l.value(), b));
    ASSERT_FALSE(r.err) << what << ": " << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), msg) << what;
    // The source address must be that of the echo server, the address the datagram was sent to,
    // and not that of the Shadowsocks server in between.
    EXPECT_EQ(r.addr.String(), m->UDPAddr()->String()) << what;
  }
  l.value()->Close();
}

TEST(ShadowsocksOutboundPeers, EveryMethodThroughSsServer) {
  // Each method gets a peer of its own, since the cipher is fixed when the server starts. A peer
  // that does not start ends the whole test, unlike a failure inside the helper.
  for (const std::string& method : testing::PeerMethods()) {
    auto peer = testing::StartSsServer(method, "test-password");
    ASSERT_TRUE(peer.ok) << method << ": " << peer.Error();
    PageAndDatagramsThrough(Parse(SsEntry(peer.port, method)), method);
  }
}

// The 8-round name carries the 20-round cipher, so a server that knows only
// the 20-round one takes it.
TEST(ShadowsocksOutboundPeers, XChaCha8ToAnXChaCha20Server) {
  auto peer = testing::StartSsServer("xchacha20-ietf-poly1305", "test-password");
  ASSERT_TRUE(peer.ok) << peer.Error();
  PageAndDatagramsThrough(Parse(SsEntry(peer.port, "xchacha8-ietf-poly1305")), "xchacha8-ietf-poly1305");
}

TEST(ShadowsocksOutboundPeers, SimpleObfsToObfsServer) {
  // The loop variable is a std::string and not the literal's const char*, because the option text
  // below is joined with +, which needs a string on one side.
  for (const std::string mode : {"http", "tls"}) {
    auto peer = testing::StartSsServer("aes-256-gcm", "test-password", mode);
    ASSERT_TRUE(peer.ok) << mode << ": " << peer.Error();
    auto p = Parse(SsEntry(peer.port, "aes-256-gcm",
                           "plugin: obfs\nplugin-opts:\n  mode: " + mode + "\n  host: www.example.com\n"));
    testing::HttpServer page;
    std::string dest = "127.0.0.1:" + std::to_string(page.Port());
    // ss-server listens behind its plugin a moment after the plugin's port
    // accepts (the one the start waits for): until then the plugin closes
    // what it takes. The first page through says both are up.
    testsupport::WaitUntil(
        [&] {
          auto got = RunTask(testing::DialAndFetch(p, dest));
          return !got.err() && got.value().find("hello from the test page") != std::string::npos;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(100));
    // The wait's result is not looked at; these two fetches decide the test. If the peers never
    // came up within the five seconds, the first of them fails with the dial's own error.
    for (int i = 0; i < 2; ++i) {
      auto got = RunTask(testing::DialAndFetch(p, dest));
      ASSERT_FALSE(got.err()) << mode << ": " << got.err().Text();
      EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << mode;
    }
  }
}

// kcptun in place of the TCP connection: our client through the kcptun
// tool's server in front of ss-server, for a spread of ciphers and modes.
TEST(ShadowsocksOutboundPeers, KcptunPluginThroughKcptunServer) {
  if (!kcptest::HaveKcptun()) GTEST_SKIP() << "kcptun-server is not installed";
  auto peer = testing::StartSsServer("aes-128-gcm", "test-password");
  ASSERT_TRUE(peer.ok) << peer.Error();
  struct Case {
    std::string crypt, mode;
    bool nocomp;
    int smuxver;
  };
  const Case cases[] = {
      {"aes", "fast", false, 1},     {"salsa20", "fast3", false, 1}, {"xor", "normal", true, 1},
      {"none", "manual", false, 2},  {"tea", "fast2", false, 1},
  };
  testing::HttpServer page;
  std::string dest = "127.0.0.1:" + std::to_string(page.Port());
  for (const Case& c : cases) {
    std::string what = c.crypt + " " + c.mode;
    // The same case feeds the server's flags and the client's plugin-opts, because kcptun needs
    // both ends to agree on key, crypt, compression and smux version. The xor case gives "--crypt
    // xor --mode normal --smuxver 1 --nocomp" here and the same settings plus "nocomp: true" in
    // the YAML.
    std::vector<std::string> extra = {"--crypt", c.crypt, "--mode", c.mode, "--smuxver", std::to_string(c.smuxver)};
    if (c.nocomp) extra.push_back("--nocomp");
    // One ss-server stays up for all cases; just the kcptun server in front of it is new each
    // time. It forwards to peer.port, while the entry below dials the kcptun server's own port.
    kcptest::KcptunServer server(static_cast<std::uint16_t>(peer.port), extra);
    std::string opts = "plugin: kcptun\nplugin-opts:\n  key: \"" + std::string(kcptest::kKey) + "\"\n  crypt: " +
                       c.crypt + "\n  mode: " + c.mode + "\n  smuxver: " + std::to_string(c.smuxver) +
                       (c.nocomp ? "\n  nocomp: true\n" : "\n");
    auto p = Parse(SsEntry(server.Port(), "aes-128-gcm", opts));
    ASSERT_TRUE(p);
    // The entry asks for no UDP over TCP, yet the outbound must report it once this plug-in is in
    // use.
    EXPECT_TRUE(p->SupportUOT()) << what;
    for (int i = 0; i < 3; ++i) {
      auto got = RunTask(testing::DialAndFetch(p, dest));
      ASSERT_FALSE(got.err()) << what << ": " << got.err().Text();
      EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << what;
    }
    // The proxy is closed while the kcptun server still runs, as server leaves scope after this
    // line.
    EXPECT_FALSE(p->Close());
  }
}

TEST(ShadowsocksOutbound, OptionErrors) {
  // Port 1 is never dialled: these errors come from parsing alone. The 2022 method reads the
  // password as a base64 key, and "test-password" has a '-', which the standard alphabet lacks. An
  // obfs plug-in without a mode gives the same message as a wrong mode, with nothing after the
  // colon.
  struct Case {
    std::string extra, cipher, err;
  } cases[] = {
      {"", "aes-512-gcm", "ss 127.0.0.1:1 cipher: aes-512-gcm initialize error: unknown method: aes-512-gcm"},
      {"", "2022-blake3-aes-128-gcm",
       "ss 127.0.0.1:1 cipher: 2022-blake3-aes-128-gcm initialize error: bad key: not standard base64"},
      {"plugin: obfs\nplugin-opts:\n  mode: ws\n", "aes-128-gcm", "ss 127.0.0.1:1 obfs mode error: ws"},
      {"plugin: obfs\n", "aes-128-gcm", "ss 127.0.0.1:1 obfs mode error: "},
      {"udp-over-tcp-version: 3\n", "aes-128-gcm", "ss 127.0.0.1:1 unknown udp over tcp protocol version: 3"},
      {"plugin: kcptun\nplugin-opts:\n  conn: many\n", "aes-128-gcm",
       "ss 127.0.0.1:1 initialize kcptun-plugin error: cannot parse 'conn' as int: parsing \"many\": invalid syntax"},
      {"plugin: shadow-tls\n", "aes-128-gcm", "ss 127.0.0.1:1 initialize shadow-tls-plugin error: '' has unset fields: host"},
  };
  for (const Case& c : cases) {
    auto [p, err] = adapter::ParseProxy(testing::Yaml(SsEntry(1, c.cipher, c.extra)));
    EXPECT_EQ(err.Text(), c.err) << c.extra;
  }
  // An unknown plug-in name means no plug-in.
  auto [p, err] = adapter::ParseProxy(testing::Yaml(SsEntry(1, "aes-128-gcm", "plugin: something\n")));
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace ostrel::outbound
