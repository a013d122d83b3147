// The Snell listener: our outbound through it to a local origin, TCP and
// UDP, pooled and with simple-obfs; the server's answers to ping, refused
// targets and streams under another key.
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/snell.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/snell/snell.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;
namespace sn = transport::snell;

// Starts a Snell listener on a loopback port and drives it from two sides: with the real outbound,
// and with hand-built Snell bytes whose raw answer is compared. A DirectTunnel behind the listener
// records what reaches it, so the tests check both the data that comes back and the metadata the
// tunnel was given. The SnellOutbound tests turn this round and let small server coroutines on
// ServerStreamConn answer the outbound. In the fixture tests Start comes before Client, which
// needs the port it returns.
class SnellPort : public ::testing::Test {
 protected:
  void SetUp() override { tunnel_ = std::make_shared<DirectTunnel>(); }
  void TearDown() override {
    if (l_) l_->Close();
  }
  // Port 0 lets the system pick a free port, which Start reads back. The key must stay equal to
  // the default in Client and to the bytes spelled out in SnellExchange.
  snell::Config Cfg(int version = 4, std::string obfs = "") {
    snell::Config c;
    c.Listen = "127.0.0.1:0";
    c.Psk = "the key";
    c.Version = version;
    c.UDP = true;
    c.ObfsMode = std::move(obfs);
    return c;
  }
  // Returns 0 on failure, because an ASSERT cannot leave a function that returns a value; callers
  // check for it. l_ is replaced without closing the listener it held, so a test that starts a
  // second one closes the first itself. The listener gets the tunnel_ of this moment: swap the
  // tunnel before the call, not after.
  std::uint16_t Start(snell::Config c) {
    auto [l, err] = snell::Listener::New(std::move(c), tunnel_, {});
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    l_ = l;
    return l->AddrList().at(0).Port();
  }
  std::shared_ptr<outbound::Snell> Client(std::uint16_t port, int version, bool reuse = false,
                                          std::string obfs = "", std::string psk = "the key") {
    outbound::SnellOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Psk = std::move(psk);
    o.Version = version;
    o.Reuse = reuse;
    // NewSnell refuses UDP for versions 1 and 2, so it is asked for from 3 on.
    o.UDP = version >= 3;
    if (!obfs.empty()) o.ObfsOpts = testing::Yaml("{mode: " + obfs + ", host: example.org}");
    auto [s, err] = outbound::NewSnell(o);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  std::string Origin(const testing::HttpServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }

  std::shared_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<snell::Listener> l_;
};

TEST_F(SnellPort, TcpAndUdpForEveryObfsMode) {
  testing::HttpServer origin;
  UdpEcho echo;
  for (std::string obfs : {"", "tls", "http"}) {
    if (l_) l_->Close();
    // A new tunnel for each mode lets Seen() start empty, so that entries 0 and 1 below belong to
    // this mode.
    tunnel_ = std::make_shared<DirectTunnel>();
    std::uint16_t port = Start(Cfg(4, obfs));
    ASSERT_NE(port, 0);
    // One listener configured for version 4 has to serve clients of version 4 and of version 5.
    for (int version : {4, 5}) {
      auto s = Client(port, version, false, obfs);
      auto f = RunTask(testing::DialAndFetch(s, Origin(origin)));
      ASSERT_FALSE(f.err()) << obfs << ": " << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << obfs;

      auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
      auto l = RunTask(s->ListenPacketContext(Context::Background(), m));
      ASSERT_FALSE(l.err()) << l.err().Text();
      // The test tunnel answers with at most 2048 bytes.
      testutil::ExpectEchoes(l.value(), *m->UDPAddr(), {1, 2048});
      l.value()->Close();
    }
    auto seen = tunnel_->Seen();
    // The version 4 client fetches first and sends datagrams second, which fixes the order: entry
    // 0 is its TCP request, entry 1 its UDP traffic.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].Type, constant::Type::SNELL);
    EXPECT_EQ(seen[1].NetWork, constant::NetWork::UDP);
  }
}

TEST_F(SnellPort, PooledConnectionsAreReused) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto s = Client(port, 4, true);
  ASSERT_TRUE(s->Reuse());
  for (int i = 0; i < 3; ++i) {
    auto f = RunTask(testing::DialAndFetch(s, Origin(origin)));
    ASSERT_FALSE(f.err()) << i << ": " << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << i;
    // The connection goes back to the pool once its end marker is out.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s->PoolIdle() == 1; })) << i;
  }
  auto seen = tunnel_->Seen();
  // Sharing a connection does not merge the requests: the tunnel still gets an entry for each.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(origin.Requests(), 3);
  // One Snell connection, from one client port, served all three requests.
  EXPECT_EQ(seen[0].SrcPort, seen[1].SrcPort);
  EXPECT_EQ(seen[1].SrcPort, seen[2].SrcPort);
}

// The wire form seen by a client that speaks Snell by hand.
Task<std::string> SnellExchange(std::uint16_t port, std::string request, bool closeWrite = false) {
  auto [conn, err] = co_await net::DialTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  EXPECT_FALSE(err) << err.Text();
  sn::SnellPtr s = sn::StreamConn(conn, sn::Bytes{'t', 'h', 'e', ' ', 'k', 'e', 'y'}, 4);
  // Writing and reading on the inner stream leaves the reply code in the returned data, so a test
  // can compare the server's answer byte for byte.
  co_await s->Inner()->Write(std::as_bytes(std::span(request)));
  if (closeWrite) co_await s->Inner()->Write({});
  // The read error is dropped, so a connection closed without an answer comes back as an empty
  // string.
  testing::ReadOut o = co_await testing::ReadAll(s->Inner());
  conn->Close();
  co_return o.data;
}

TEST_F(SnellPort, PingAndRefusedTarget) {
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // The explicit length keeps the zero byte, at which a plain literal would end. Command 0 is the
  // ping, answered with the single byte 1.
  EXPECT_EQ(RunTask(SnellExchange(port, std::string("\x01\x00", 2))), "\x01");
  auto closed = static_cast<std::uint16_t>(testsupport::FreePort());
  std::string req = std::string("\x01\x01\x00\x09", 4) + "127.0.0.1";
  // The port goes high byte first: 40000 is 0x9c40 and is sent as 9c 40.
  req.push_back(static_cast<char>(closed >> 8));
  req.push_back(static_cast<char>(closed & 0xff));
  // An error reply is 02, a code, a message length and the message: here code 0x65 (101) and
  // length 0x0a, the ten characters of "Remote EOF".
  EXPECT_EQ(RunTask(SnellExchange(port, req)), std::string("\x02\x65\x0a", 3) + "Remote EOF");
  // An unknown command and UDP while it is off are closed without an answer.
  EXPECT_EQ(RunTask(SnellExchange(port, std::string("\x01\x09\x00", 3))), "");
  // The command is a valid one here, but the first byte is 2 instead of 1; this too ends without a
  // reply.
  EXPECT_EQ(RunTask(SnellExchange(port, std::string("\x02\x01\x00", 3))), "");
  l_->Close();
  snell::Config noUDP = Cfg();
  noUDP.UDP = false;
  std::uint16_t off = Start(noUDP);
  // Earlier requests may already have been counted, so the check is that the count stays the same,
  // not that it is zero.
  std::size_t before = tunnel_->Count();
  EXPECT_EQ(RunTask(SnellExchange(off, std::string("\x01\x06\x00", 3))), "");
  EXPECT_EQ(tunnel_->Count(), before);
}

TEST_F(SnellPort, ClientIdIsTheInboundUser) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // The id length 03 is followed by "bob", then the host length 09. The pieces are joined at run
  // time because a hex escape takes in all hex digits behind it: "\x03bob" in one literal would
  // read 03b as one number.
  std::string req = std::string("\x01\x01\x03", 3) + "bob" + std::string("\x09", 1) + "127.0.0.1";
  req.push_back(static_cast<char>(origin.Port() >> 8));
  req.push_back(static_cast<char>(origin.Port() & 0xff));
  // The HTTP request travels in the same write as the Snell header, so the server must pass on
  // what it read beyond the header. "Connection: close" lets the origin end the response, which
  // ends the read in SnellExchange.
  req += "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got = RunTask(SnellExchange(port, req));
  ASSERT_FALSE(got.empty());
  // Code 0 accepts the request; the origin's bytes follow it.
  EXPECT_EQ(got[0], '\0');
  EXPECT_NE(got.find("hello"), std::string::npos);
  ASSERT_EQ(tunnel_->Count(), 1u);
  EXPECT_EQ(tunnel_->Seen()[0].InUser, "bob");
}

TEST_F(SnellPort, AnotherKeyNeverReachesTheTunnel) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto s = Client(port, 4, false, "", "not the key");
  auto f = RunTask(testing::DialAndFetch(s, Origin(origin)));
  // The client may see an error or just an empty response; what matters is that the tunnel got
  // nothing.
  EXPECT_TRUE(f.err() || f.value().empty());
  EXPECT_EQ(tunnel_->Count(), 0u);
}

// A named snell listener relays UDP unless its entry turns it off.
TEST_F(SnellPort, NamedListenerRelaysUdpByDefault) {
  UdpEcho echo;
  const struct {
    const char* extra;
    bool udp;
  } cases[] = {{"", true}, {", udp: false", false}, {", udp: true", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.extra);
    auto [l, err] = ParseListener(
        testing::Yaml(std::string("{name: s1, type: snell, listen: 127.0.0.1, port: 0, psk: the key") + tc.extra + "}"));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(l->Listen(tunnel_));
    // The entry asks for port 0, so the real port has to be read from the address after Listen.
    auto [hp, splitErr] = net::SplitHostPort(l->Address());
    ASSERT_FALSE(splitErr);
    auto s = Client(static_cast<std::uint16_t>(std::stoi(hp.port)), 4);
    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto pc = RunTask(s->ListenPacketContext(Context::Background(), m));
    // With UDP off the setup itself fails, before a datagram is sent, so the presence of an error
    // tells the two cases apart.
    EXPECT_EQ(!pc.err(), tc.udp) << (pc.err() ? pc.err().Text() : "");
    if (!pc.err()) {
      testutil::ExpectEchoes(pc.value(), *m->UDPAddr(), {16});
      pc.value()->Close();
    }
    // This listener is not held in l_, so TearDown would not close it.
    l->Close();
  }
}

TEST_F(SnellPort, SettingsThatDoNotStart) {
  struct Case {
    int version;
    std::string psk, obfs, err;
  } cases[] = {
      {3, "k", "", "snell inbound version 3 is not supported"},
      {4, "", "", "snell inbound requires psk"},
      {4, "k", "websocket", "snell inbound obfs mode error: websocket"},
  };
  for (const auto& c : cases) {
    snell::Config cfg = Cfg(c.version, c.obfs);
    cfg.Psk = c.psk;
    EXPECT_EQ(snell::Listener::New(cfg, tunnel_, {}).err().Text(), c.err);
  }
  snell::Config spaced = Cfg();
  // Spaces are trimmed and the empty item between the commas is skipped, which leaves two
  // addresses, each with a port of its own.
  spaced.Listen = " 127.0.0.1:0 ,, 127.0.0.1:0";
  auto [l, err] = snell::Listener::New(spaced, tunnel_, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(l->AddrList().size(), 2u);
  l->Close();
}

// Versions 1 to 3 have no listener: a server half on ServerStreamConn
// answers one echo request (or UDP datagram) per stream, ending reused
// responses with the empty chunk.
Task<void> ServeOld(net::ListenerPtr ln, int version, std::shared_ptr<std::atomic<int>> accepted) {
  // Serves one connection at a time and accepts the next when the stream is done. Closing the
  // listener makes Accept fail, which ends the coroutine.
  for (;;) {
    net::AcceptResult a = co_await ln->Accept();
    if (a.err()) co_return;
    ++*accepted;
    sn::SnellPtr s = sn::ServerStreamConn(a.value(), sn::Bytes{'k'}, version);
    for (bool again = true; again;) {
      again = false;
      std::uint8_t head[3];
      // The three bytes are version, command and client id length. The id is taken to be empty:
      // the next byte read is already the host length.
      testing::ReadOut h = co_await testing::ReadN(s, 3);
      if (h.err) break;
      std::memcpy(head, h.data.data(), 3);
      if (head[1] == sn::kCommandUDP) {
        std::uint8_t ok = 0;
        co_await s->Write(std::as_bytes(std::span(&ok, 1)));
        // The buffer has room for a full payload, because the result of a single Read is parsed as
        // one whole UDP request.
        std::vector<std::byte> b(sn::kMaxPayload);
        IoResult r = co_await s->Read(b);
        if (r.err()) break;
        auto [req, err] = sn::ParseUDPRequest({reinterpret_cast<const std::uint8_t*>(b.data()), r.value()});
        if (err) break;
        // The reply names the requested target as its source, though nothing was sent there; the
        // client's address check relies on that. The target must be an IP address, since req.ip is
        // dereferenced.
        co_await sn::WritePacketResponse(*s, net::Addr::Udp(*req.ip, req.port), std::as_bytes(req.payload));
        break;
      }
      testing::ReadOut host = co_await testing::ReadN(s, 1);
      // Reads host, two port bytes and four bytes of data: 9 + 2 + 4 = 15 for 127.0.0.1. The cast
      // to an unsigned byte keeps a length above 127 from turning negative.
      testing::ReadOut rest = co_await testing::ReadN(s, std::size_t(std::uint8_t(host.data[0])) + 2 + 4);
      // Echoes the 4 bytes behind the header with the reply byte in front.
      std::string echo = std::string(1, '\0') + rest.data.substr(rest.data.size() - 4);
      co_await s->Write(std::as_bytes(std::span(echo)));
      if (head[1] == sn::kCommandConnectReuse) {
        co_await s->Write({});
        std::byte b[8];
        IoResult end = co_await s->Read(b);  // the client's end of request
        // The empty chunk shows up as ErrZeroChunk and means that the stream is free for another
        // request; a plain end or other error closes the connection.
        again = end.err() && end.err().Is(sn::ErrZeroChunk());
      }
    }
    a.value()->Close();
  }
}

Task<std::string> EchoThrough(std::shared_ptr<outbound::Snell> s) {
  // Errors are returned as text in place of the data, so that a failed comparison with "ping"
  // prints the cause.
  constant::DialResult d = co_await s->DialContext(Context::Background(), testing::Dest("127.0.0.1:80"));
  if (d.err()) co_return d.err().Text();
  // ServeOld waits for exactly four bytes behind the header, so the message must keep this length.
  std::string ping = "ping";
  co_await d.value()->Write(std::as_bytes(std::span(ping)));
  testing::ReadOut o = co_await testing::ReadAll(d.value());
  d.value()->Close();
  co_return o.err && !o.err.Is(errors::EOF_()) ? o.err.Text() : o.data;
}

TEST(SnellOutbound, VersionsOneToThreeAgainstServerStreamConn) {
  for (int version : {1, 2, 3}) {
    auto [ln, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(err) << err.Text();
    auto accepted = std::make_shared<std::atomic<int>>(0);
    rt::Spawn(rt::NewStrand(), ServeOld(ln, version, accepted), "old snell server");
    outbound::SnellOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = ln->LocalAddr().Port();
    o.Psk = "k";
    o.Version = version;
    o.UDP = version == 3;
    auto [s, serr] = outbound::NewSnell(o);
    ASSERT_FALSE(serr) << serr.Text();
    // Version 2 pools: the second request rides the first one's stream.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(RunTask(EchoThrough(s)), "ping") << version;
      // Gives the first connection time to go back to the pool before the next dial looks for one.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Version 2 sends both requests over one connection, versions 1 and 3 open one for each. The
    // count is read before the UDP part, which dials again.
    EXPECT_EQ(accepted->load(), version == 2 ? 1 : 2) << version;
    if (version == 3) {
      auto m = testing::Dest("127.0.0.1:53", true);
      auto l = RunTask(s->ListenPacketContext(Context::Background(), m));
      ASSERT_FALSE(l.err()) << l.err().Text();
      std::string msg = "dgram";
      ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
      std::vector<std::byte> b(64);
      auto r = RunTask(testutil::ReadDatagram(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
      EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
      l.value()->Close();
    }
    ln->Close();
  }
}

Task<void> RefuseUDP(net::ListenerPtr ln) {
  net::AcceptResult a = co_await ln->Accept();
  if (a.err()) co_return;
  sn::SnellPtr s = sn::ServerStreamConn(a.value(), sn::Bytes{'k'}, 4);
  co_await testing::ReadN(s, 3);
  // Error reply with code 7, message length 3 and the message "bad".
  std::string reply = std::string("\x02\x07\x03", 3) + "bad";
  co_await s->Write(std::as_bytes(std::span(reply)));
  co_await testing::ReadAll(s);  // until the client gives up
  a.value()->Close();
}

TEST(SnellOutbound, VersionFourUdpErrorReplyFailsTheSetup) {
  auto [ln, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  rt::Spawn(rt::NewStrand(), RefuseUDP(ln), "refusing snell server");
  outbound::SnellOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = ln->LocalAddr().Port();
  o.Psk = "k";
  o.Version = 4;
  o.UDP = true;
  auto s = outbound::NewSnell(o).value();
  auto l = RunTask(s->ListenPacketContext(Context::Background(), testing::Dest("127.0.0.1:53", true)));
  // In version 4 the setup waits for the server's reply, so the refusal comes out of
  // ListenPacketContext and not out of a later read.
  EXPECT_EQ(l.err().Text(), "server reported code: 7, message: bad");
  ln->Close();
}

TEST(SnellOutbound, Options) {
  // version and reuse are not looked at in rows that expect an error. The rows pin the defaults:
  // no version means 1, version 2 pools unasked, version 3 does not pool even when asked, and
  // versions 4 and 5 pool only on request.
  struct Case {
    std::string yaml, err;
    int version;
    bool reuse;
  } cases[] = {
      {"", "", 1, false},
      {"udp: true\n", "snell version 1 not support UDP", 0, false},
      {"version: 2\nudp: true\n", "snell version 2 not support UDP", 0, false},
      {"version: 2\n", "", 2, true},
      {"version: 3\nreuse: true\nudp: true\n", "", 3, false},
      {"version: 4\nreuse: true\n", "", 4, true},
      {"version: 5\n", "", 4, false},
      {"version: 6\n", "snell version error: 6", 0, false},
      {"obfs-opts: {mode: websocket}\n", "snell 127.0.0.1:1 obfs mode error: websocket", 0, false},
      {"obfs-opts: {mode: ''}\n", "", 1, false},
  };
  for (const auto& c : cases) {
    auto v = testing::Yaml("name: a\nserver: 127.0.0.1\nport: 1\npsk: k\n" + c.yaml);
    outbound::SnellOption o;
    // Decoding must succeed in every row; the refusals come from NewSnell.
    ASSERT_FALSE(structure::Decoder(structure::DecoderOptions{"proxy", true, nullptr}).Decode(v, o)) << c.yaml;
    auto [s, err] = outbound::NewSnell(o);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.yaml;
    if (err) continue;
    EXPECT_EQ(s->Version(), c.version) << c.yaml;
    EXPECT_EQ(s->Reuse(), c.reuse) << c.yaml;
    EXPECT_TRUE(s->SupportUOT());
  }
}

}  // namespace
}  // namespace ostrel::listener
