/*
 * Runs Shadowsocks 2022 listeners on loopback and checks both what a client gets back and what
 * reached the tunnel behind the server. Most checks go through the project's own outbound, which
 * fetches a page over TCP and echoes datagrams over UDP; the refusal checks write raw client bytes
 * to the socket instead. A recording tunnel is the shared witness: its count and its list of seen
 * connections tell a served stream from one dropped early. The server has to be open before a
 * client is built, because the client is configured with the port the server picked.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/shadowsocks_client.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"

namespace ostrel::listener::shadowsocks {
namespace {

namespace ss = transport::shadowsocks;
using testutil::RawClient;
using testutil::RunTask;

// Builds a repeatable base64 key of n bytes, where byte i is seed * 7 + i: seed 1 gives 7, 8, 9
// and so on, seed 2 starts at 14. Different small seeds therefore give different keys, which the
// user and wrong-key cases rely on.
std::string Key(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  // The length libsodium reports includes the terminating NUL, 25 for a 16-byte key. The pop_back
  // below drops that byte, leaving the 24 characters that belong in a password.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), k.data(), n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}
// The cipher's name decides the key length: "2022-blake3-aes-128-gcm" contains "-128-" and takes
// 16 bytes, while any name without it gets 32.
std::size_t KeySize(const std::string& m) { return m.find("-128-") != std::string::npos ? 16 : 32; }

struct Ss2022Server {
  std::shared_ptr<testutil::DirectTunnel> tunnel = std::make_shared<testutil::DirectTunnel>();
  ListenerPtr l;
  int port = 0;
  Ss2022Server(const std::string& cipher, const std::string& password,
               std::vector<User> users = {}) {
    testutil::OpenAccess();
    port = testutil::FreePort();
    ShadowsocksServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    cfg.Password = password;
    cfg.Cipher = cipher;
    cfg.Users = std::move(users);
    cfg.UDP = true;
    auto [lis, err] = Listener::New(cfg, tunnel);
    // A constructor cannot use ASSERT, which returns from the function, so a failure is only
    // recorded here and l is left for the tests to check before they go on.
    EXPECT_FALSE(err) << cipher << ": " << err.Text();
    l = lis;
  }
};

// A page over TCP and a datagram through our outbound with these settings.
void OutboundRoundTrip2022(int port, const std::string& cipher, const std::string& password,
                           const std::string& extra, const std::string& what) {
  // extra is appended after the last newline, so it must be empty or hold whole top-level YAML
  // lines. A failed ASSERT in this helper ends the helper only; the calling test carries on.
  auto [p, err] = adapter::ParseProxy(testing::Yaml("name: ss\ntype: ss\nserver: 127.0.0.1\nport: " +
                                                    std::to_string(port) + "\ncipher: " + cipher + "\npassword: \"" +
                                                    password + "\"\nudp: true\n" + extra));
  ASSERT_FALSE(err) << err.Text();
  testing::HttpServer page;
  auto got = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
  ASSERT_FALSE(got.err()) << what << ": " << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << what;

  testing::UdpEcho echo;
  auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(p->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << what << ": " << l.err().Text();
  // Each echo is awaited before the next send, and the index makes each text distinct, so a
  // repeated or late reply would not compare equal.
  for (int i = 0; i < 3; ++i) {
    std::string msg = "datagram " + std::to_string(i) + " " + what;
    ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
    std::byte b[2048];
    auto r = RunTask(testutil::ReadDatagram(l.value(), b));
    ASSERT_FALSE(r.err) << what << ": " << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), msg);
  }
  l.value()->Close();
}

TEST(Shadowsocks2022Listener, OurOutboundEveryMethod) {
  for (const std::string& method : ss::Methods2022()) {
    std::string psk = Key(KeySize(method), 1);
    Ss2022Server s(method, psk);
    ASSERT_TRUE(s.l);
    OutboundRoundTrip2022(s.port, method, psk, "", method);
    EXPECT_EQ(s.tunnel->Count(), 1u + 3) << method;  // the stream and each datagram
  }
}

// A multi-user server: each user's client names itself in its identity
// header; a client of no user is refused.
TEST(Shadowsocks2022Listener, MultiUser) {
  for (const std::string method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-ccm"}) {
    std::size_t ks = KeySize(method);
    std::string ipsk = Key(ks, 9), alice = Key(ks, 2), bob = Key(ks, 3);
    Ss2022Server s(method, ipsk, {{"alice", alice}, {"bob", bob}});
    ASSERT_TRUE(s.l);
    OutboundRoundTrip2022(s.port, method, ipsk + ":" + alice, "", std::string(method) + " alice");
    OutboundRoundTrip2022(s.port, method, ipsk + ":" + bob, "", std::string(method) + " bob");
    // Both users' traffic is already counted here, so any later rise could only come from the
    // unknown client.
    std::size_t served = s.tunnel->Count();
    // The server key is right and the user key has the proper length, so the client parses
    // normally and it is left to the server to turn it away.
    auto [p, err] = adapter::ParseProxy(testing::Yaml("{name: ss, type: ss, server: 127.0.0.1, port: " +
                                                      std::to_string(s.port) + ", cipher: " + method +
                                                      ", password: \"" + ipsk + ":" + Key(ks, 4) + "\"}"));
    ASSERT_FALSE(err);
    testing::HttpServer page;
    auto refused = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(page.Port())));
    // A refusal may surface as an error or as an empty page, so either is accepted; the unchanged
    // tunnel count is the firmer evidence.
    EXPECT_TRUE(refused.err() || refused.value().empty()) << refused.value();
    EXPECT_EQ(s.tunnel->Count(), served);
  }
}

// UDP over TCP, both versions, with a classic and a 2022 method: the
// datagrams ride a stream and come back on it.
TEST(ShadowsocksListener, UDPOverTCP) {
  struct Case {
    std::string cipher, password;
  };
  const Case cases[] = {{"aes-128-gcm", "uot-password"}, {"2022-blake3-aes-128-gcm", Key(16, 4)}};
  for (const Case& c : cases) {
    for (int version : {1, 2}) {
      Ss2022Server s(c.cipher, c.password);
      ASSERT_TRUE(s.l);
      std::string what = c.cipher + " v" + std::to_string(version);
      OutboundRoundTrip2022(s.port, c.cipher, c.password,
                            "udp-over-tcp: true\nudp-over-tcp-version: " + std::to_string(version) + "\n", what);
      auto seen = s.tunnel->Seen();
      // One page stream plus three datagrams. The page is fetched first, so entry 0 is the stream
      // and the loop checks entries 1 to 3.
      ASSERT_EQ(seen.size(), 4u) << what;
      for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].NetWork, constant::NetWork::UDP) << what;
    }
  }
}

// Streams that do not hold up are closed before anything is dialled or
// answered.
TEST(Shadowsocks2022Listener, RefusesBeforeItServes) {
  const std::string method = "2022-blake3-aes-256-gcm";
  std::string psk = Key(32, 1);
  Ss2022Server s(method, psk);
  ASSERT_TRUE(s.l);
  testing::HttpServer origin;
  auto m = ss::NewMethod(method, psk).value();
  std::string good = testutil::ShadowsocksClientBytes(m, origin.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    RawClient c(static_cast<std::uint16_t>(s.port));
    c.Send(good);
    std::string reply = c.RecvAll();
    // A reply opens with a 32-byte salt and a 59-byte sealed header: type 1, timestamp 8, request
    // salt 32, length 2 and tag 16. More than 91 bytes means that page data followed.
    EXPECT_GT(reply.size(), 32u + 59);
  }
  ASSERT_EQ(s.tunnel->Count(), 1u);
  std::string flipped = good;
  // The first sealed header takes 27 bytes after the salt, 11 of content and 16 of tag, so an
  // offset of 30 lands in the second one.
  flipped[32 + 30] ^= 0x10;
  // The injected clock runs two minutes behind, well past the 30 seconds the protocol tolerates,
  // while the key stays correct.
  auto stale = ss::NewMethod2022(method, psk, [] { return clock::Now() - std::chrono::seconds(120); }).value();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"replayed salt", good},
      {"tampered header", flipped},
      {"wrong key", testutil::ShadowsocksClientBytes(ss::NewMethod(method, Key(32, 5)).value(), origin.Port(), "GET /")},
      {"stale timestamp", testutil::ShadowsocksClientBytes(stale, origin.Port(), "GET /")},
      {"truncated stream", good.substr(0, 32 + 20)},
      {"salt only", good.substr(0, 32)},
  };
  // The cases use the server that already served good, since only a server that has seen a salt
  // can recognise its replay.
  for (const Case& c : cases) {
    RawClient rc(static_cast<std::uint16_t>(s.port));
    // Closing the write side afterwards tells the server that no more bytes will come, while the
    // read side stays open to catch any answer.
    rc.Send(c.bytes);
    ::shutdown(rc.fd(), SHUT_WR);
    EXPECT_EQ(rc.RecvAll(), "") << c.what;
  }
  EXPECT_EQ(s.tunnel->Count(), 1u);
}

}  // namespace
}  // namespace ostrel::listener::shadowsocks

namespace ostrel::listener {
namespace {

// The named listener reads its users from the listeners section.
TEST(Shadowsocks2022NamedListener, UsersFromTheSection) {
  testutil::OpenAccess();
  int port = testutil::FreePort();
  std::string ipsk = shadowsocks::Key(16, 1), user = shadowsocks::Key(16, 2);
  // Parsing only builds the listener; the port opens in Listen below, which has to come before the
  // round trip.
  auto [l, err] = ParseListener(testing::Yaml("{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " +
                                              std::to_string(port) + ", cipher: 2022-blake3-aes-128-gcm, password: \"" +
                                              ipsk + "\", users: [{name: u, password: \"" + user + "\"}]}"));
  ASSERT_FALSE(err) << err.Text();
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  ASSERT_FALSE(l->Listen(tunnel));
  shadowsocks::OutboundRoundTrip2022(port, "2022-blake3-aes-128-gcm", ipsk + ":" + user, "", "named");
  l->Close();
  EXPECT_EQ(l->Address(), "");
}

}  // namespace
}  // namespace ostrel::listener
