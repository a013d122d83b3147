#include <gtest/gtest.h>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/listener/inbound/shadowsocks.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/shadowsocks/fallback.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/shadowsocks_client.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"

namespace ostrel::listener::shadowsocks {
namespace {

namespace ss = transport::shadowsocks;
using testutil::RawClient;
using testutil::RunTask;

constexpr const char* kPassword = "listener-password";

struct SsServer {
  std::shared_ptr<testutil::DirectTunnel> tunnel = std::make_shared<testutil::DirectTunnel>();
  ListenerPtr l;
  int port = 0;
  explicit SsServer(const std::string& cipher, const std::string& obfs = {}) {
    testutil::OpenAccess();
    port = testutil::FreePort();
    ShadowsocksServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    cfg.Password = kPassword;
    cfg.Cipher = cipher;
    cfg.UDP = true;
    cfg.SimpleObfs.Enable = !obfs.empty();
    cfg.SimpleObfs.Mode = obfs;
    auto [lis, err] = Listener::New(cfg, tunnel);
    EXPECT_FALSE(err) << cipher << ": " << err.Text();
    l = lis;
  }
};

std::string U16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string LoopbackSocksAddr(int port) { return std::string("\x01\x7f\x00\x00\x01", 5) + U16(port); }

// A UDP socket whose reads give up after timeout.
int UdpSocket(timeval timeout) {
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return u;
}

void SendTo(int u, int port, const void* data, std::size_t n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(u, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A page and a datagram through a SOCKS5 port (ss-local's).
void ThroughSocks(int socksPort, const std::string& what) {
  testutil::OriginServer origin;
  // ss-local answers SOCKS5 before the plug-in it started listens, and
  // drops the streams that come too early; the plug-in's port is its own, so
  // the page is asked again in short steps until it comes, for two seconds
  // at most.
  std::string page;
  for (int attempt = 0; attempt < 100 && page.find("hello") == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RawClient c(static_cast<std::uint16_t>(socksPort));
    ASSERT_TRUE(c.Connected()) << what;
    c.Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(c.Recv(2), std::string("\x05\x00", 2)) << what;
    c.Send(std::string("\x05\x01\x00", 3) + LoopbackSocksAddr(origin.Port()));
    ASSERT_EQ(c.Recv(10).substr(0, 2), std::string("\x05\x00", 2)) << what;
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    page = c.RecvUntil("hello");
  }
  EXPECT_NE(page.find("hello"), std::string::npos) << what;

  testing::UdpEcho echo;
  RawClient ctl(static_cast<std::uint16_t>(socksPort));
  ctl.Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(ctl.Recv(2), std::string("\x05\x00", 2));
  ctl.Send(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  std::string rep = ctl.Recv(10);
  ASSERT_EQ(rep.size(), 10u) << what;
  int relayPort = (static_cast<unsigned char>(rep[8]) << 8) | static_cast<unsigned char>(rep[9]);
  int u = UdpSocket(timeval{5, 0});
  std::string dgram = std::string("\x00\x00\x00", 3) + LoopbackSocksAddr(echo.Port()) + "udp " + what;
  SendTo(u, relayPort, dgram.data(), dgram.size());
  char b[2048];
  ssize_t n = ::recv(u, b, sizeof b, 0);
  ::close(u);
  ASSERT_GT(n, 10) << what;
  EXPECT_EQ(std::string(b + 10, static_cast<std::size_t>(n) - 10), "udp " + what);
}

TEST(ShadowsocksListenerPeers, SsLocalToOurListener) {
  for (const std::string& method : testing::PeerMethods()) {
    SsServer s(method);
    ASSERT_TRUE(s.l);
    auto local = testing::StartSsLocal(s.port, method, kPassword);
    ASSERT_TRUE(local.ok) << method << ": " << local.Error();
    ThroughSocks(local.port, method);
  }
}

TEST(ShadowsocksListenerPeers, ObfsLocalToOurObfsServer) {
  for (const char* mode : {"http", "tls"}) {
    SsServer s("chacha20-ietf-poly1305", mode);
    ASSERT_TRUE(s.l);
    auto local = testing::StartSsLocal(s.port, "chacha20-ietf-poly1305", kPassword, mode);
    ASSERT_TRUE(local.ok) << mode << ": " << local.Error();
    ThroughSocks(local.port, mode);
  }
}

// A page over TCP and a datagram over UDP through our outbound under method.
void OutboundRoundTrip(int port, const std::string& method, const std::string& extra = {}) {
  auto [p, err] = adapter::ParseProxy(testing::Yaml("name: ss\ntype: ss\nserver: 127.0.0.1\nport: " +
                                                    std::to_string(port) + "\ncipher: " + method +
                                                    "\npassword: " + kPassword + "\nudp: true\n" + extra));
  ASSERT_FALSE(err) << err.Text();
  testing::HttpServer page;
  auto got = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
  ASSERT_FALSE(got.err()) << method << ": " << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << method;

  testing::UdpEcho echo;
  auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(p->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << method << ": " << l.err().Text();
  std::string msg = "datagram " + method;
  ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
  std::byte b[2048];
  auto r = RunTask(testutil::ReadDatagram(l.value(), b));
  ASSERT_FALSE(r.err) << method << ": " << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), msg);
  l.value()->Close();
}

// Our outbound to our listener, for every method we carry, including the
// ones no Debian program has.
TEST(ShadowsocksListener, OurOutboundEveryMethod) {
  const std::vector<std::string>& methods = ss::SupportedMethods();
  for (const char* own : {"aez-384", "deoxys-ii-256-128"})
    EXPECT_NE(std::find(methods.begin(), methods.end(), own), methods.end()) << own;
  for (const std::string& method : methods) {
    for (const char* obfs : {"", "tls"}) {
      if (*obfs && method != "aes-128-ccm") continue;
      SsServer s(method, obfs);
      ASSERT_TRUE(s.l);
      std::string extra = *obfs ? std::string("plugin: obfs\nplugin-opts: {mode: ") + obfs + ", host: a.example}\n" : "";
      OutboundRoundTrip(s.port, method, extra);
    }
  }
}

TEST(ShadowsocksListener, RegistryNamesGoToTheRegistry) {
  SsServer upper("AES-128-GCM");
  ASSERT_TRUE(upper.l);
  auto [m, err] = ServerMethod("AES-128-GCM", kPassword);
  ASSERT_FALSE(err);
  EXPECT_EQ(m->Name(), "aes-128-gcm");
  EXPECT_EQ(ServerMethod("aes-999", "x").err().Text(), "cipher not supported");
  ShadowsocksServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Cipher = "aes-128-gcm";
  cfg.SimpleObfs = {true, "websocket"};
  EXPECT_EQ(Listener::New(cfg, nullptr).err().Text(), "unsupported simple obfs mode: websocket");
}

// Seals plain under m and sends it to the server's UDP port; true when
// nothing answers within 300 ms.
bool SealedGetsNoAnswer(int port, const ss::MethodPtr& m, const ss::Bytes& plain) {
  ss::Bytes out(2048);
  auto [n, perr] = ss::Pack(*m, plain, out);
  EXPECT_FALSE(perr);
  int u = UdpSocket(timeval{0, 300000});
  SendTo(u, port, out.data(), n);
  char b[64];
  const bool silent = ::recv(u, b, sizeof b, 0) < 0;
  ::close(u);
  return silent;
}

// Streams that do not hold up are closed before anything is dialled or
// answered; a good one, sent first, shows the fixture works.
TEST(ShadowsocksListener, RefusesBeforeItServes) {
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SsServer s(method);
    ASSERT_TRUE(s.l);
    testing::HttpServer origin;
    auto m = ss::NewMethod(method, kPassword).value();
    std::string good = testutil::ShadowsocksClientBytes(m, origin.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    {
      RawClient c(static_cast<std::uint16_t>(s.port));
      c.Send(good);
      std::vector<std::string> reply = {c.RecvAll()};
      auto plain = RunTask(testing::ReadAll(ss::NewConn(std::make_shared<testing::ScriptConn>(reply), m)));
      EXPECT_NE(plain.data.find("hello from the test page"), std::string::npos) << method;
    }
    std::size_t served = s.tunnel->Count();
    ASSERT_EQ(served, 1u);
    std::string flipped = good;
    flipped[m->SaltSize() + 20] ^= 0x10;
    std::string wrong = testutil::ShadowsocksClientBytes(ss::NewMethod(method, "not-the-password").value(), origin.Port(), "GET /");
    struct Case {
      const char* what;
      std::string bytes;
    } cases[] = {
        {"replayed salt", good},
        {"tampered chunk", flipped},
        {"wrong password", wrong},
        {"truncated stream", good.substr(0, m->SaltSize() + 10)},
        {"salt only", good.substr(0, m->SaltSize())},
    };
    for (const Case& c : cases) {
      RawClient rc(static_cast<std::uint16_t>(s.port));
      rc.Send(c.bytes);
      ::shutdown(rc.fd(), SHUT_WR);
      EXPECT_EQ(rc.RecvAll(), "") << method << ": " << c.what;
    }
    EXPECT_EQ(s.tunnel->Count(), served) << method;
    // Datagrams that do not open are dropped without an answer either.
    EXPECT_TRUE(SealedGetsNoAnswer(s.port, ss::NewMethod(method, "not-the-password").value(),
                                   {1, 127, 0, 0, 1, 0, 9, 'x'}));
    EXPECT_EQ(s.tunnel->Count(), served) << method;
  }
}

// The fallback server on its own: registry names, settings it leaves
// unused, two addresses, the order of its addresses, and its end.
TEST(ShadowsocksFallback, ServesTheRegistryNamesOnItsOwn) {
  struct Case {
    std::string cipher;    // as configured
    std::string outbound;  // the client's name for it
  };
  const Case cases[] = {
      {"AES-128-GCM", "aes-128-gcm"},
      {"rc4-md5", "rc4-md5"},
      {"chacha20-ietf", "chacha20-ietf"},
      {"AEAD_CHACHA20_POLY1305", "chacha20-ietf-poly1305"},
  };
  testutil::OpenAccess();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cipher);
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    const int a = testutil::FreePort(), b = testutil::FreePort();
    ShadowsocksServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b);
    cfg.Password = kPassword;
    cfg.Cipher = k.cipher;
    cfg.UDP = true;
    cfg.ShadowTLS.Enable = true;
    cfg.KcpTun.Enable = true;
    auto [l, err] = FallbackListener::New(cfg, tunnel, {inbound::WithInName("fb")});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(l->Config(), cfg.String());
    std::vector<std::string> addrs;
    for (const auto& x : l->AddrList()) addrs.push_back(x.String());
    const std::string at = "127.0.0.1:" + std::to_string(a), bt = "127.0.0.1:" + std::to_string(b);
    EXPECT_EQ(addrs, (std::vector<std::string>{at, bt, at, bt}));
    OutboundRoundTrip(b, k.outbound);
    ASSERT_FALSE(tunnel->Seen().empty());
    EXPECT_EQ(tunnel->Seen()[0].InName, "fb");
    l->Close();
    // Closed sockets stay closed: the accept tasks end instead of retrying.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(RawClient(static_cast<std::uint16_t>(a)).Connected());
  }
}

// The main server hands the registry's names and the stream ciphers to the
// fallback and keeps refusing what the fallback does not know.
TEST(ShadowsocksFallback, ChosenByTheMainServer) {
  ShadowsocksServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Password = kPassword;
  cfg.KcpTun.Enable = true;
  cfg.Cipher = "rc4-md5";
  auto [l, err] = Listener::New(cfg, std::make_shared<testutil::DirectTunnel>());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(l->AddrList().size(), 1u);
  l->Close();
  cfg.Cipher = "aes-999";
  EXPECT_EQ(Listener::New(cfg, nullptr).err().Text(), "cipher not supported");
  cfg.Cipher = "RC4-MD5";
  cfg.SimpleObfs = {true, "ws"};
  EXPECT_EQ(FallbackListener::New(cfg, std::make_shared<testutil::DirectTunnel>(), {}).err().Text(),
            "unsupported simple obfs mode: ws");
}

// A replayed stream and datagrams without a whole target address get no
// answer and never reach the tunnel.
TEST(ShadowsocksFallback, RefusesReplaysAndShortAddresses) {
  SsServer s("rc4-md5");
  ASSERT_TRUE(s.l);
  testing::HttpServer origin;
  auto m = ss::PickCipher("rc4-md5", {}, kPassword).value();
  const std::string good = testutil::ShadowsocksClientBytes(m, origin.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    RawClient c(static_cast<std::uint16_t>(s.port));
    c.Send(good);
    EXPECT_NE(c.RecvAll(), "");
  }
  ASSERT_EQ(s.tunnel->Count(), 1u);
  RawClient again(static_cast<std::uint16_t>(s.port));
  again.Send(good);
  ::shutdown(again.fd(), SHUT_WR);
  EXPECT_EQ(again.RecvAll(), "");
  // Type 1 needs 7 bytes, type 3 its length plus 4, and type 9 is none.
  const ss::Bytes shorts[] = {{}, {1, 127, 0, 0, 1}, {3, 5, 'a', 'b', 0}, {9, 0, 0, 0, 0, 0, 0, 0}};
  for (const ss::Bytes& plain : shorts) EXPECT_TRUE(SealedGetsNoAnswer(s.port, m, plain)) << plain.size();
  EXPECT_EQ(s.tunnel->Count(), 1u);
}

TEST(ShadowsocksListener, ParseSSURL) {
  auto [u, err] = ParseSSURL("ss://aes-128-gcm:pass@127.0.0.1:8388#name");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.addr, "127.0.0.1:8388");
  EXPECT_EQ(u.cipher, "aes-128-gcm");
  EXPECT_EQ(u.password, "pass");
  auto [bare, berr] = ParseSSURL("ss://127.0.0.1:8388");
  ASSERT_FALSE(berr);
  EXPECT_EQ(bare.addr, "127.0.0.1:8388");
  EXPECT_EQ(bare.cipher, "");
  EXPECT_TRUE(ParseSSURL("ss://a:b@h:1\n").err());
}

}  // namespace
}  // namespace ostrel::listener::shadowsocks

namespace ostrel::listener {
namespace {

// The named listener type: parsed from the listeners section, opened, used
// by our outbound and closed.
TEST(ShadowsocksNamedListener, ParseListenServeClose) {
  testutil::OpenAccess();
  int port = testutil::FreePort();
  auto [l, err] = ParseListener(testing::Yaml("{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " +
                                              std::to_string(port) + ", cipher: aes-128-gcm, password: pw}"));
  ASSERT_FALSE(err) << err.Text();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  ASSERT_FALSE(l->Listen(tunnel));
  EXPECT_EQ(l->Address(), "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(port));
  auto [p, perr] = adapter::ParseProxy(testing::Yaml("{name: o, type: ss, server: 127.0.0.1, port: " +
                                                     std::to_string(port) + ", cipher: aes-128-gcm, password: pw}"));
  ASSERT_FALSE(perr) << perr.Text();
  testing::HttpServer page;
  auto got = testutil::RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
  ASSERT_EQ(tunnel->Seen().size(), 1u);
  EXPECT_EQ(tunnel->Seen()[0].InName, "ss-in");
  l->Close();
  EXPECT_EQ(l->Address(), "");

  auto [bad, berr] = ParseListener(testing::Yaml("{name: b, type: shadowsocks, listen: 127.0.0.1, port: 0, cipher: "
                                                 "aes-128-gcm, password: pw, simple-obfs: {enable: true, mode: ws}}"));
  ASSERT_FALSE(berr);
  EXPECT_EQ(bad->Listen(tunnel).Text(), "unsupported simple obfs mode: ws");
}

// kcp-tun in front: the listener's UDP socket carries kcptun sessions, whose
// streams are Shadowsocks streams; our outbound's kcptun plug-in reaches it,
// with UDP over TCP.
TEST(ShadowsocksNamedListener, KcptunFrontCarriesStreams) {
  testutil::OpenAccess();
  int port = testsupport::FreeTcpUdpPort();
  const std::string key = "kcptun front key";
  auto [l, err] = ParseListener(testing::Yaml(
      "{name: ss-kcp, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
      ", cipher: chacha20-ietf-poly1305, password: pw, kcp-tun: {enable: true, crypt: aes-128-gcm, key: '" + key +
      "', mode: fast2, nocomp: true}}"));
  ASSERT_FALSE(err) << err.Text();
  // The settings are kept under their own keys, the unset ones left out.
  const std::string text = std::dynamic_pointer_cast<inbound::ShadowSocksOption>(l->Config())->optionToString();
  EXPECT_NE(text.find(R"("kcp-tun":{"enable":true,"key":")" + key + R"(","crypt":"aes-128-gcm","mode":"fast2","nocomp":true})"),
            std::string::npos)
      << text;
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  ASSERT_FALSE(l->Listen(tunnel));
  // No TCP socket: the one address is the UDP one.
  EXPECT_EQ(l->Address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(testutil::RawClient(static_cast<std::uint16_t>(port)).Connected());
  testing::HttpServer page;
  testing::UdpEcho echo;
  auto client = [&](const std::string& k) {
    return adapter::ParseProxy(testing::Yaml(
        "{name: o, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
        ", cipher: chacha20-ietf-poly1305, password: pw, udp: true, udp-over-tcp: true, udp-over-tcp-version: 2, "
        "plugin: kcptun, plugin-opts: {crypt: aes-128-gcm, key: '" + k + "', mode: fast2, nocomp: true}}"));
  };
  auto [p, perr] = client(key);
  ASSERT_FALSE(perr) << perr.Text();
  auto got = testutil::RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
  ASSERT_EQ(tunnel->Seen().size(), 1u);
  EXPECT_EQ(tunnel->Seen()[0].InName, "ss-kcp");

  auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto u = testutil::RunTask(p->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(u.err()) << u.err().Text();
  const std::string msg = "datagram over kcptun";
  ASSERT_FALSE(testutil::RunTask(u.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
  std::byte b[2048];
  auto r = testutil::RunTask(testutil::ReadDatagram(u.value(), b));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), msg);
  u.value()->Close();
  EXPECT_FALSE(p->Close());

  l->Close();
  EXPECT_EQ(l->Address(), "");
}

// shadow-tls in front: the named listener reads the front's keys, relays
// the handshake of the TLS server it picks (through the tunnel) and hands the
// proved stream to its Shadowsocks service; our outbound's shadow-tls plug-in
// reaches it. The handshake server is chosen by version, server name and
// wildcard mode; a client that proves nothing never reaches the tunnel as
// Shadowsocks.
TEST(ShadowsocksNamedListener, ShadowTLSFrontCarriesStreams) {
  testutil::OpenAccess();
  testing::TLSServer tls13("-tls1_3"), tls12("-tls1_2");
  ASSERT_TRUE(tls13.ok && tls12.ok) << tls13.d.Error() << tls12.d.Error();
  const std::string at13 = "127.0.0.1:" + std::to_string(tls13.port);
  const std::string at12 = "127.0.0.1:" + std::to_string(tls12.port);
  const std::string nowhere = "127.0.0.1:" + std::to_string(testutil::FreePort());
  struct Case {
    std::string what;
    std::string front;   // the shadow-tls section
    std::string client;  // the plug-in's options
    bool through;
    std::string handshakeHost;  // empty: an IP address
    int handshakePort;
  } cases[] = {
      {"v3, the second user", "{enable: true, version: 3, users: [{name: a, password: pa}, {name: b, password: pb}], "
                              "handshake: {dest: '" + at13 + "'}}",
       "{host: localhost, skip-cert-verify: true, password: pb, version: 3}", true, "", tls13.port},
      {"v2 by server name", "{enable: true, version: 2, password: p2, handshake: {dest: '" + nowhere +
                                "'}, handshake-for-server-name: {localhost: {dest: '" + at13 + "'}}}",
       "{host: localhost, skip-cert-verify: true, password: p2, version: 2}", true, "", tls13.port},
      {"v1 ignores the names", "{enable: true, version: 1, handshake: {dest: '" + at12 +
                                   "'}, handshake-for-server-name: {localhost: {dest: '" + nowhere + "'}}}",
       "{host: localhost, skip-cert-verify: true, version: 1}", true, "", tls12.port},
      {"v3, no such user", "{enable: true, version: 3, users: [{name: a, password: pa}], handshake: {dest: '" + at13 +
                               "'}}",
       "{host: localhost, skip-cert-verify: true, password: nobody, version: 3}", false, "", tls13.port},
      {"wildcard all", "{enable: true, version: 3, users: [{name: a, password: pa}], wildcard-sni: all}",
       "{host: a.example, skip-cert-verify: true, password: nobody, version: 3}", false, "a.example", 443},
      {"wildcard authed, not proved", "{enable: true, version: 3, users: [{name: a, password: pa}], "
                                      "wildcard-sni: authed, handshake: {dest: '" + at13 + "'}}",
       "{host: a.example, skip-cert-verify: true, password: nobody, version: 3}", false, "", tls13.port},
  };
  testing::HttpServer page;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = testutil::FreePort();
    auto [l, err] = ParseListener(testing::Yaml("{name: ss-stls, type: shadowsocks, listen: 127.0.0.1, port: " +
                                                std::to_string(port) + ", cipher: aes-128-gcm, password: pw, "
                                                "shadow-tls: " + c.front + "}"));
    ASSERT_FALSE(err) << err.Text();
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    ASSERT_FALSE(l->Listen(tunnel));
    auto [p, perr] = adapter::ParseProxy(testing::Yaml(
        "{name: o, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
        ", cipher: aes-128-gcm, password: pw, plugin: shadow-tls, plugin-opts: " + c.client + "}"));
    ASSERT_FALSE(perr) << perr.Text();
    auto got = testutil::RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
    if (c.through) {
      ASSERT_FALSE(got.err()) << got.err().Text();
      EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
    } else {
      EXPECT_TRUE(got.err());
    }
    // The handshake visit first, then (when proved) the Shadowsocks stream.
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].Type, constant::Type::INNER);
    EXPECT_EQ(seen[0].Host, c.handshakeHost);
    EXPECT_EQ(seen[0].DstPort, c.handshakePort);
    std::size_t proxied = 0;
    for (const auto& m : seen)
      if (m.Type == constant::Type::SHADOWSOCKS) {
        ++proxied;
        EXPECT_EQ(m.InName, "ss-stls");
        EXPECT_EQ(m.DstPort, page.Port());
        EXPECT_EQ(m.SrcIP ? m.SrcIP->to_string() : "", "127.0.0.1");
      }
    EXPECT_EQ(proxied, c.through ? 1u : 0u);
    EXPECT_FALSE(p->Close());
    l->Close();
    EXPECT_EQ(l->Address(), "");
  }
}

TEST(ShadowsocksNamedListener, ShadowTLSFrontRefusals) {
  testutil::OpenAccess();
  struct Case {
    std::string front, err;
  } cases[] = {
      {"{enable: true, version: 4, password: x, handshake: {dest: 'a.example:443'}}", "unknown protocol version: 4"},
      {"{enable: true, password: x, handshake: {dest: 'a.example:443'}}", "unknown protocol version: 0"},
      {"{enable: true, version: 3, password: x, handshake: {dest: 'a.example:443'}}", "missing users"},
      {"{enable: true, version: 2, password: x}", "missing default handshake information"},
      {"{enable: true, version: 2, password: x, handshake: {dest: 'bad host:443'}}",
       "missing default handshake information"},
      {"{enable: true, version: 2, password: x, wildcard-sni: all}", ""},
      {"{enable: true, version: 2, password: x, handshake: {dest: '127.0.0.1:443'}}", ""},
      {"{enable: false, version: 9}", ""},
  };
  for (const Case& c : cases) {
    auto [l, err] = ParseListener(testing::Yaml(
        "{name: s, type: shadowsocks, listen: 127.0.0.1, port: 0, cipher: aes-128-gcm, password: pw, shadow-tls: " +
        c.front + "}"));
    ASSERT_FALSE(err) << err.Text();
    Error e = l->Listen(std::make_shared<testutil::DirectTunnel>());
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.front;
    l->Close();
  }
}


// The leaves of a record's description in order, each with its path and its
// place in the record at rec.
struct SsRecordLeaf {
  std::string path;
  const structure::FieldDesc* field;
  void* at;
};
void SsRecordLeaves(const structure::RecordDesc& d, void* rec, const std::string& path,
                    std::vector<SsRecordLeaf>& out) {
  for (const auto& f : d.fields) {
    void* at = f.ops->Get(rec);
    if (const structure::RecordDesc* inner = f.ops->Record()) {
      SsRecordLeaves(*inner, at, path + f.name + ".", out);
      continue;
    }
    out.push_back({path + f.name, &f, at});
  }
}

// Gives the leaf a value other than its default, from the first candidate its
// type takes; false when none fits (a kind this test does not know yet).
bool SsRecordChangeLeaf(const SsRecordLeaf& leaf) {
  using J = nlohmann::ordered_json;
  const std::vector<J> candidates = {J(true), J(7), J("x"), J::array({"x"}), J::array({J::object()}),
                                     J{{"k", "x"}}, J{{"k", J::object()}}};
  // The YAML reader's mode: an empty mapping is a record with its defaults.
  const structure::detail::Ctx c{structure::YamlOptions(), structure::detail::Mode::Yaml};
  for (const J& v : candidates) {
    if (!leaf.field->ops->Decode(c, leaf.path, structure::FromJSON(v), leaf.at)) return true;
  }
  return false;
}

// A re-apply reopens the server when any key of its record changed: each
// field of the description, a key added to it included, takes part.
TEST(ShadowsocksServerRecord, EveryDescribedFieldTakesPartInTheComparison) {
  const shadowsocks::ShadowsocksServer base;
  std::vector<SsRecordLeaf> leaves;
  shadowsocks::ShadowsocksServer probe;
  SsRecordLeaves(DescribeRecord(&probe), &probe, "", leaves);
  ASSERT_GT(leaves.size(), 30u);  // the server's own keys, the fronts' and kcptun's
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    SCOPED_TRACE(leaves[i].path);
    shadowsocks::ShadowsocksServer changed;
    std::vector<SsRecordLeaf> mine;
    SsRecordLeaves(DescribeRecord(&changed), &changed, "", mine);
    ASSERT_TRUE(SsRecordChangeLeaf(mine[i]));
    EXPECT_FALSE(changed == base);
    shadowsocks::ShadowsocksServer copy = changed;
    EXPECT_TRUE(copy == changed);
  }
}

}  // namespace
}  // namespace ostrel::listener
