/*
 * Checks the trojan outbound first without a network, through its options and the parser, then
 * with TCP and UDP carried by a real trojan server process. That server sits between two local
 * HTTP pages, a target and a fallback, so the body that comes back tells whether the password was
 * accepted. Both tests build outbounds from TrojanOptionFor and MakeTrojan. The request counters
 * of the two pages add up over the whole peer test, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::ReadFrom;
using testing::RunTask;

// Debian's trojan server on a free port with one password; what it cannot
// authenticate goes to fallbackPort.
testing::Peer StartTrojanServer(const testing::TestCert& cert, const std::string& password, int fallbackPort) {
  // The returned peer keeps the daemon and its folder; callers must check ok before they dial.
  testing::Peer p;
  p.port = testing::FreePort();
  // The values are pasted into the JSON without escaping, so the password and the paths must hold
  // no quotes or backslashes.
  std::string conf = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(p.port) +
                     R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallbackPort) +
                     R"(,"password":[")" + password + R"("],"log_level":1,"ssl":{"cert":")" + cert.certPath +
                     R"(","key":")" + cert.keyPath + R"(","alpn":["http/1.1"]},"tcp":{"no_delay":true}})";
  std::string path = p.dir->File("server.json", conf);
  std::string bin = testing::FindProgram("trojan");
  p.ok = p.daemon->Start({bin.empty() ? "/usr/bin/trojan" : bin, "-c", path}, p.port, p.dir->Path() + "/trojan.out");
  return p;
}

TrojanOption TrojanOptionFor(int port, const std::string& password) {
  TrojanOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = password;
  // The peer's certificate is made for the test, so verification is turned off.
  o.SkipCertVerify = true;
  o.UDP = true;
  return o;
}

std::shared_ptr<Trojan> MakeTrojan(const TrojanOption& o) {
  auto [t, err] = NewTrojan(o);
  // ASSERT works only in functions returning void, so a failure is recorded here and the caller
  // still gets t back.
  EXPECT_FALSE(err) << err.Text();
  return t;
}

TEST(TrojanOutbound, SniDefaultsToTheServerAndTheParserKnowsTheType) {
  auto t = MakeTrojan(TrojanOptionFor(443, "pw"));
  // An unset SNI takes the Server text, even when that is an IP address; a set one is kept, as the
  // next case shows.
  EXPECT_EQ(t->Option().SNI, "127.0.0.1");
  auto o = TrojanOptionFor(443, "pw");
  o.SNI = "front.example";
  EXPECT_EQ(MakeTrojan(o)->Option().SNI, "front.example");

  auto [p, err] = adapter::ParseProxy(testing::Yaml("name: t\ntype: trojan\nserver: example.com\nport: 443\n"
                                                    "password: pw\nudp: true\nnetwork: ws\nws-opts:\n  path: /tr\n"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Trojan);
  EXPECT_TRUE(p->SupportUDP());
  EXPECT_EQ(p->Addr(), "example.com:443");

  // ss-opts is read by the factory: enabled, it needs its password.
  const std::string head = "name: t\ntype: trojan\nserver: example.com\nport: 443\npassword: pw\n";
  // The method alone is not enough. Only a fragment of the error is matched, so the text around it
  // may change.
  auto [bad, berr] = adapter::ParseProxy(testing::Yaml(head + "ss-opts:\n  enabled: true\n  method: aes-256-gcm\n"));
  EXPECT_NE(berr.Text().find("empty password"), std::string::npos) << berr.Text();
  // Here the method is missing instead, and the entry is accepted.
  auto [layered, lerr] = adapter::ParseProxy(testing::Yaml(head + "ss-opts:\n  enabled: true\n  password: s\n"));
  EXPECT_FALSE(lerr) << lerr.Text();
}

TEST(TrojanOutboundPeers, TcpAndUdpThroughTrojanServer) {
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  testing::HttpServerOptions fo, po;
  fo.body = "fallback page";
  po.body = "through trojan";
  testing::HttpServer fallback(fo);
  testing::HttpServer page(po);
  testing::UdpEcho echo;
  auto peer = StartTrojanServer(cert, "correct horse", fallback.Port());
  ASSERT_TRUE(peer.ok) << peer.Error();

  auto t = MakeTrojan(TrojanOptionFor(peer.port, "correct horse"));
  auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(page.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_NE(f.value().find("through trojan"), std::string::npos) << f.value();
  // Zero requests at the fallback show that the server accepted the password.
  EXPECT_EQ(fallback.Requests(), 0);

  auto m = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  // Holds the largest payload of one frame, so no echoed datagram is cut short.
  std::vector<std::byte> b(transport::trojan::MaxPacketSize);
  for (std::size_t size : {std::size_t{1}, std::size_t{1400}, transport::trojan::MaxPacketSize}) {
    // Each size gets its own letter: 1 gives 'b', 1400 gives 'w' (1400 % 26 = 22) and 8192 gives
    // 'c'. An echo left over from an earlier round would not match.
    std::string msg(size, static_cast<char>('a' + size % 26));
    IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr()));
    ASSERT_FALSE(w.err()) << w.err().Text();
    auto r = RunTask(ReadFrom(l.value(), b));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
    // The sender reported for a reply is the echo server, not the trojan server that relayed it.
    EXPECT_EQ(r.addr.String(), m->UDPAddr()->String());
  }
  // A larger payload leaves as frames of 8192 bytes and the rest, each a
  // datagram of its own at the target.
  std::string big(transport::trojan::MaxPacketSize + 1, 'x');
  IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(big)), *m->UDPAddr()));
  ASSERT_FALSE(w.err()) << w.err().Text();
  // The write reports the caller's 8193 bytes, as one total for both frames.
  EXPECT_EQ(w.value(), big.size());
  std::vector<std::size_t> got;
  for (int i = 0; i < 2; ++i) {
    auto r = RunTask(ReadFrom(l.value(), b));
    ASSERT_FALSE(r.err) << r.err.Text();
    got.push_back(r.n);
  }
  // UDP does not promise order, so the sizes are sorted before the comparison; 8192 and 1 may
  // arrive either way round.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::size_t>{1, transport::trojan::MaxPacketSize}));
  l.value()->Close();

  // A wrong password reaches the server's fallback page, not the target.
  auto wrong = MakeTrojan(TrojanOptionFor(peer.port, "wrong"));
  // The fetch still brings back a page, so the body, not an error, tells a wrong password from a
  // right one.
  f = RunTask(testing::DialAndFetch(wrong, "127.0.0.1:" + std::to_string(page.Port())));
  EXPECT_NE(f.value().find("fallback page"), std::string::npos) << f.value();
  // The one request is from the first fetch; a second would mean the wrong password got through to
  // the target.
  EXPECT_EQ(page.Requests(), 1);
}

}  // namespace
}  // namespace ostrel::outbound
