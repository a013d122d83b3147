// The AnyTLS listener: our outbound through it to a local origin, reusing
// idle sessions; connections that do not authenticate never reach the
// tunnel; settings that refuse to start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "core/kernel/adapter/outbound/anytls.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/listener/anytls/anytls.hpp"
#include "core/kernel/listener/tests/port_fixture.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// Runs an AnyTLS listener on loopback and drives it from the client side, either through the real
// outbound or with handmade bytes on a raw TCP connection. A test alters the base configuration,
// starts the listener, and needs the returned port before it can build a client. What passes
// authentication ends up in the shared recording tunnel, whose count and metadata the tests read
// afterwards. The outbound's pool is checked beside it, because one pooled session can carry many
// tunnel connections.
class AnyTLSPort : public PortFixture<anytls::Listener, anytls::AnyTLSServer> {
 protected:
  AnyTLSPort() : PortFixture("anytls-listener") {}
  // Returned by value, so a test can change its copy before Start. The pairs are user name and
  // password; the client is given only the password, so the listener must find the name from it:
  // "bob pw" shows up as "bob".
  anytls::AnyTLSServer Cfg() {
    auto c = TlsCfg();
    c.Users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    return c;
  }
  std::shared_ptr<outbound::AnyTLS> Client(std::uint16_t port, const std::string& password) {
    outbound::AnyTLSOption o;
    o.Name = "a";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = password;
    o.SkipCertVerify = true;
    auto [t, err] = outbound::NewAnyTLS(o);
    // EXPECT, since ASSERT can't be used in a function that returns a value.
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
  std::string Origin(const testing::HttpServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }

};

TEST_F(AnyTLSPort, SequentialConnectionsReuseOneSession) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto t = Client(port, "bob pw");
  // RunTask finishes one fetch before the next begins, so the session is idle again each time and
  // can be taken up by the next dial.
  for (int i = 0; i < 100; ++i) {
    auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
    ASSERT_FALSE(f.err()) << i << ": " << f.err().Text();
    ASSERT_NE(f.value().find("hello"), std::string::npos) << f.value();
  }
  // The pool counts sessions and the tunnel counts the connections inside them: 100 fetches, one
  // session.
  EXPECT_EQ(t->Pool()->SessionsCreated(), 1u);
  ASSERT_EQ(tunnel_->Count(), 100u);
  auto seen = tunnel_->Seen().at(0);
  EXPECT_EQ(seen.InUser, "bob");
  EXPECT_EQ(seen.InName, "DEFAULT-ANYTLS");
  EXPECT_EQ(seen.Type, constant::Type::ANYTLS);
  EXPECT_FALSE(t->Close());
}

TEST_F(AnyTLSPort, ConcurrentConnectionsReuseIdleSessions) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto t = Client(port, "alice pw");
  // The first round may open up to 20 sessions. The 40 connections of the next two rounds must fit
  // into those, which the bound after the loop checks.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 20; ++i)
      ts.emplace_back([&] {
        auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
        if (!f.err() && f.value().find("hello") != std::string::npos) ++ok;
      });
    // Joining ends the round: it leaves the sessions idle for the next one, and the threads hold
    // references to ok, which dies with the loop body.
    for (auto& th : ts) th.join();
    EXPECT_EQ(ok.load(), 20) << round;
  }
  // At most one session per connection at a time: later rounds reuse them.
  EXPECT_LE(t->Pool()->SessionsCreated(), 20u);
  EXPECT_EQ(tunnel_->Count(), 60u);
  EXPECT_FALSE(t->Close());
  // A closed outbound dials nothing.
  auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
  EXPECT_TRUE(f.err().Is(errors::ClosedPipe())) << f.err().Text();
}

TEST_F(AnyTLSPort, AServerSchemeIsPushedToTheClient) {
  testing::HttpServer origin;
  auto c = Cfg();
  // The range 50-50 leaves no randomness in the first padding, so the preface length can be
  // checked exactly below.
  c.PaddingScheme = "stop=3\n0=50-50\n1=300-600\n2=700-800";
  std::uint16_t port = Start(c);
  ASSERT_NE(port, 0);
  auto t = Client(port, "bob pw");
  // The first session has to start with the client's own scheme, as the server has not spoken yet;
  // the pushed one must be loaded once these fetches are done.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(RunTask(testing::DialAndFetch(t, Origin(origin))).err());
  ASSERT_EQ(tunnel_->Count(), 3u);
  // New sessions announce the pushed scheme and pad their preface by it.
  EXPECT_EQ(t->Padding()->Load()->RawScheme(), c.PaddingScheme);
  auto hash = transport::anytls::PasswordSha256("bob pw");
  // The preface is rebuilt here from the loaded scheme, not captured: 32 bytes of SHA-256, 2 bytes
  // of padding length and 50 of padding make 84.
  EXPECT_EQ(transport::anytls::BuildPreface(hash, *t->Padding()->Load()).size(), 34u + 50u);
  EXPECT_FALSE(t->Close());
}

// Raw bytes to the port; whatever comes back before the server closes.
std::string RawExchange(std::uint16_t port, const std::string& bytes) {
  RawClient raw(port);
  // A distinct text, so that a failed connect can't pass for a server that closed without a word.
  if (!raw.Connected()) return "not connected";
  raw.Send(bytes);
  return raw.RecvAll();
}

std::string Digest(std::string_view pw) {
  auto d = transport::anytls::PasswordSha256(pw);
  // The length is passed because a raw digest may contain zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST_F(AnyTLSPort, PlainTextWhenInsecureAndPrefacesThatFail) {
  testing::HttpServer origin;
  auto c = Cfg();
  c.Certificate.clear();  // one of the two alone counts as none
  // Without this flag the same configuration is refused, as the "key only" case of
  // SettingsThatRefuseToStart shows.
  c.AllowInsecure = true;
  std::uint16_t port = Start(c);
  ASSERT_NE(port, 0);
  // The third case announces 00 10, that is 16 bytes of padding, and sends 8. The last is 18 bytes
  // long, less than the 32 of a digest.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown password", Digest("nobody") + std::string("\x00\x00", 2) + "\x04\x00\x00\x00\x00v=2"},
      {"digest without padding length", Digest("alice pw")},
      {"less padding than announced", Digest("alice pw") + std::string("\x00\x10", 2) + std::string(8, '\0')},
      {"short", "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const auto& cs : cases) EXPECT_EQ(RawExchange(port, cs.bytes), "") << cs.name;
  // Also the starting point for the count of 1 after the valid session below.
  EXPECT_EQ(tunnel_->Count(), 0u);

  // A whole session over plain TCP: preface, settings, SYN and the address.
  std::string settings = "v=2";
  std::string frames;
  // Appends one frame: command (1 byte), stream id (4) and data length (2), then the data. The
  // length is cast to 16 bits, so data must stay below 65536 bytes.
  auto frame = [&](std::uint8_t cmd, std::uint32_t sid, const std::string& data) {
    std::byte h[7];
    transport::anytls::EncodeHeader({cmd, sid, static_cast<std::uint16_t>(data.size())}, h);
    frames.append(reinterpret_cast<const char*>(h), 7);
    frames += data;
  };
  // Settings travel on stream 0. The value x can't equal an MD5 digest, so the server has reason
  // to send its scheme, seen below as "stop=8".
  frame(transport::anytls::cmdSettings, 0, "v=2\npadding-md5=x");
  frame(transport::anytls::cmdSYN, 1, "");
  std::string addr = std::string("\x01\x7f\x00\x00\x01", 5);
  // The port goes high byte first: 8080, or 0x1f90, becomes 1f 90.
  addr += static_cast<char>(origin.Port() >> 8);
  addr += static_cast<char>(origin.Port() & 0xff);
  // Address and request share one frame, so the listener must pass on to the origin what follows
  // the address.
  frame(transport::anytls::cmdPSH, 1, addr + "GET / HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
  RawClient raw(port);
  ASSERT_TRUE(raw.Connected());
  // 00 03 announces the three zero bytes after it, so the frames begin at offset 32 + 2 + 3 = 37.
  raw.Send(Digest("alice pw") + std::string("\x00\x03", 2) + std::string(3, '\0') + frames);
  std::string got = raw.RecvUntil("hello");
  // The scheme, the server settings, the SYNACK, then the origin's answer.
  EXPECT_NE(got.find("stop=8"), std::string::npos);
  EXPECT_NE(got.find("hello"), std::string::npos);
  ASSERT_EQ(tunnel_->Count(), 1u);
  EXPECT_EQ(tunnel_->Seen().at(0).InUser, "alice");
}

TEST_F(AnyTLSPort, SettingsThatRefuseToStart) {
  // Each change breaks one thing in a valid configuration. "0=30-30" has no stop line, and 100000
  // is more than the 65535 a frame's length field can hold.
  struct Case {
    const char* name;
    std::function<void(anytls::AnyTLSServer&)> change;
    const char* err;
  } cases[] = {
      {"no certificate", [](auto& c) { c.Certificate.clear(), c.PrivateKey.clear(); },
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {"key only", [](auto& c) { c.Certificate.clear(); },
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {"bad scheme", [](auto& c) { c.PaddingScheme = "0=30-30"; }, "incorrect padding scheme format"},
      {"oversized scheme", [](auto& c) { c.PaddingScheme = "stop=2\n1=1-100000"; }, "incorrect padding scheme format"},
  };
  for (const auto& cs : cases) {
    auto c = Cfg();
    // New is called directly here, not through Start, so the address must be set; a free port
    // keeps a bind failure from being the error.
    c.Listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    cs.change(c);
    auto [l, err] = anytls::Listener::New(c, tunnel_, {});
    EXPECT_FALSE(l) << cs.name;
    EXPECT_EQ(err.Text(), cs.err) << cs.name;
  }
}

// UDP rides a stream to the UDP-over-TCP marker: the listener serves it
// as datagrams, here DNS queries answered by dnsmasq.
TEST_F(AnyTLSPort, UdpOverTheMarkerStreamCarriesDns) {
  if (!testsupport::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  testsupport::TempDir dir("anytls-dns");
  int dnsPort = testsupport::FreePort();
  testsupport::Daemon dns;
  // dnsmasq listens on loopback only and reads no system configuration, so the reply depends on
  // nothing but the fixed address given here.
  std::vector<std::string> argv = {testsupport::FindProgram("dnsmasq"), "--no-daemon", "--port=" + std::to_string(dnsPort),
                                   "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                   "--conf-file=/dev/null", "--pid-file=" + dir.Join("pid"),
                                   "--address=/example.test/10.1.2.3"};
  // Started by root, dnsmasq switches to another user by default; this keeps it as root.
  if (::getuid() == 0) argv.push_back("--user=root");
  ASSERT_TRUE(dns.Start(argv, dnsPort, dir.Join("log"))) << dns.Error();
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto t = Client(port, "bob pw");
  auto m = testing::Dest("127.0.0.1:" + std::to_string(dnsPort), true);
  auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  std::vector<std::byte> b(65535);
  // The id fills the low byte of the DNS query id and differs each time, so a late reply to an
  // earlier query fails the check below.
  for (std::uint8_t id : {0x21, 0x22, 0x23}) {
    // example.test, type A, class IN.
    std::string q = std::string("\x00", 1) + static_cast<char>(id) +
                    std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07" "example\x04" "test\x00\x00\x01\x00\x01", 28);
    ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(q)), *m->UDPAddr())).err());
    auto r = RunTask(ReadDatagram(l.value(), b));
    ASSERT_FALSE(r.err) << r.err.Text();
    std::string a(reinterpret_cast<const char*>(b.data()), r.n);
    // A DNS header is 12 bytes; a longer reply also makes a[1] valid to read.
    ASSERT_GT(a.size(), 12u);
    EXPECT_EQ(static_cast<std::uint8_t>(a[1]), id);
    EXPECT_TRUE(a.ends_with(std::string("\x0a\x01\x02\x03", 4))) << r.n;
    EXPECT_EQ(r.addr.Port(), dnsPort);
  }
  l.value()->Close();
  auto seen = tunnel_->Seen();
  ASSERT_FALSE(seen.empty());
  // The tunnel must see the real DNS target as UDP, although the datagrams came over a stream.
  EXPECT_EQ(seen.at(0).NetWork, constant::NetWork::UDP);
  EXPECT_EQ(seen.at(0).DstPort, dnsPort);
  EXPECT_EQ(seen.at(0).InUser, "bob");
  EXPECT_FALSE(t->Close());
}

TEST_F(AnyTLSPort, OutboundOptions) {
  // An interval of 5 s gives way to the default of 30 s while 6 s is kept; for the timeout, 3 s
  // gives way and 7 s is kept.
  struct Case {
    int interval, timeout;
    Duration wantInterval, wantTimeout;
  } cases[] = {
      {0, 0, std::chrono::seconds(30), std::chrono::seconds(30)},
      {5, 3, std::chrono::seconds(30), std::chrono::seconds(30)},
      {6, 7, std::chrono::seconds(6), std::chrono::seconds(7)},
  };
  for (const auto& c : cases) {
    outbound::AnyTLSOption o;
    o.Name = "a";
    o.Server = "example.org";
    o.Port = 443;
    o.Password = "p";
    o.IdleSessionCheckInterval = c.interval;
    o.IdleSessionTimeout = c.timeout;
    auto [t, err] = outbound::NewAnyTLS(o);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(t->Pool()->CheckInterval(), c.wantInterval) << c.interval;
    EXPECT_EQ(t->Pool()->IdleTimeout(), c.wantTimeout) << c.timeout;
    // An empty sni names the server.
    EXPECT_EQ(t->Option().SNI, "example.org");
    EXPECT_TRUE(t->SupportUOT());
    EXPECT_FALSE(t->Close());
  }
}

}  // namespace
}  // namespace ostrel::listener
