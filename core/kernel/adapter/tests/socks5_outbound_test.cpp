/*
 * Drives the SOCKS5 outbound over loopback sockets, first against a scripted server and then
 * against Dante and microsocks. In the scripted half, FakeSocks plays the TCP control connection
 * and Relay the UDP side, so reply codes, bound addresses and malformed datagrams can be chosen
 * byte by byte. A UDP test creates the Relay first, because its port goes into the bound address
 * that FakeSocks sends back. What the client sent is recorded on the server's side under a mutex
 * and read by the test, and the closing of the control connection is polled through an atomic
 * flag.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/socks5.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::ReadFrom;
using testing::RunTask;
using namespace std::chrono_literals;

// Loops because a TCP read may return fewer bytes than asked for. An error or a close before n
// bytes gives false. With n = 0 it returns true without touching the socket.
bool RecvN(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A scripted SOCKS5 server: it answers the method selection, the optional
// authentication and one request with the configured reply code and bound
// address, and records what the client sent.
struct FakeSocksOptions {
  std::uint8_t rep = 0;
  std::vector<std::uint8_t> bound = {1, 127, 0, 0, 1, 0, 0};
  // Makes Serve return straight after the reply instead of holding the control connection until
  // the client ends it.
  bool closeAfterReply = false;
};

class FakeSocks {
 public:
  explicit FakeSocks(FakeSocksOptions o) : o_(std::move(o)), server_([this](int fd) { Serve(fd); }) {}
  int Port() const { return server_.Port(); }
  std::vector<std::uint8_t> Methods() const {
    std::lock_guard lk(mu_);
    return methods_;
  }
  // Stays 0 until a request header has been read, so 0 also means that the client never got that
  // far.
  std::uint8_t Command() const {
    std::lock_guard lk(mu_);
    return cmd_;
  }
  // Becomes true once the client's side has ended after a full reply. A handshake that breaks off
  // early, or closeAfterReply, leaves it false.
  bool ControlClosed() const { return closed_.load(); }

 private:
  void Serve(int fd) {
    std::uint8_t b[512];
    // The two bytes are the version and the number of methods, and the methods follow. A client
    // offering just "no authentication" sends 5, 1, 0.
    if (!RecvN(fd, b, 2) || !RecvN(fd, b + 2, b[1])) return;
    {
      std::lock_guard lk(mu_);
      methods_.assign(b + 2, b + 2 + b[1]);
    }
    // Authentication is chosen when method 2 is the sole offer. An offer of both 0 and 2 has b[1]
    // == 2 and is answered with 0.
    bool auth = b[1] == 1 && b[2] == 2;
    // The zero byte needs the constructor with a length: as a plain literal it would end the
    // string and the answer would be one byte short.
    testing::SendAll(fd, std::string("\x05", 1) + (auth ? "\x02" : std::string("\x00", 1)));
    if (auth) {
      if (!RecvN(fd, b, 2) || !RecvN(fd, b + 2, b[1] + 1u) || !RecvN(fd, b + 3 + b[1], b[2 + b[1]])) return;
      testing::SendAll(fd, std::string("\x01\x00", 2));
    }
    if (!RecvN(fd, b, 4)) return;
    {
      std::lock_guard lk(mu_);
      cmd_ = b[1];
    }
    // Type 1 has 4 address bytes and type 4 has 16. The two bytes added to alen below are the
    // port.
    std::size_t alen = b[3] == 1 ? 4 : b[3] == 4 ? 16 : 0;
    // A domain carries its own length byte, which has to be read first. For "example.com" b[4] is
    // 11, so 13 bytes follow: the name and the port.
    if (b[3] == 3) {
      if (!RecvN(fd, b + 4, 1)) return;
      alen = b[4];
      if (!RecvN(fd, b + 5, alen + 2)) return;
    } else if (!RecvN(fd, b + 4, alen + 2)) {
      return;
    }
    // Version, reply code and reserved byte. The same reply serves CONNECT and UDP ASSOCIATE, and
    // the bound address follows even when the code reports a failure.
    std::string reply = std::string("\x05", 1) + static_cast<char>(o_.rep) + std::string("\x00", 1);
    reply.append(o_.bound.begin(), o_.bound.end());
    testing::SendAll(fd, reply);
    if (o_.closeAfterReply) return;
    // Keeps the control connection open and discards what arrives, since a UDP association lasts
    // no longer than this connection.
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
    closed_ = true;
  }

  FakeSocksOptions o_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> methods_;
  std::uint8_t cmd_ = 0;
  std::atomic<bool> closed_{false};
  // Declared last because members are built in order: the handler it is given uses the fields
  // above and cannot be called before they exist.
  testing::TcpServer server_;
};

// UDP is switched on for every test, so the same options serve stream dials and packet
// associations. Tests add credentials or TLS on top.
Socks5Option Socks5OptionFor(int port) {
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

std::shared_ptr<Socks5> MakeSocks5(const Socks5Option& o) {
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // failure is recorded and the test goes on.
  auto [s, err] = NewSocks5(o);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

std::vector<std::uint8_t> PortBytes(int port) {
  // High byte first, as SOCKS sends ports: 1080 is 0x0438 and gives 4, 56.
  return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
}

// A reply's bound address: addr (its type byte and address), then port.
std::vector<std::uint8_t> Bound(std::vector<std::uint8_t> addr, int port) {
  auto pb = PortBytes(port);
  addr.insert(addr.end(), pb.begin(), pb.end());
  return addr;
}

TEST(Socks5Outbound, NonZeroReplyIsAFailure) {
  FakeSocks server({.rep = 5});
  // The outbound is a temporary that lives until the end of the full expression, so the dial has
  // to be run to its end within this statement.
  auto d =
      RunTask(MakeSocks5(Socks5OptionFor(server.Port()))->DialContext(Context::Background(), Dest("example.com:80")));
  EXPECT_EQ(d.value(), nullptr);
  EXPECT_EQ(d.err().Text(), "SOCKS error: 5 (connection refused)");

  // The same destination with reply code 0 succeeds, which ties the failure above to the code.
  // Command 1 is CONNECT.
  FakeSocks ok({});
  d = RunTask(MakeSocks5(Socks5OptionFor(ok.Port()))->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_EQ(ok.Command(), 1);
  d.value()->Close();
}

TEST(Socks5Outbound, PasswordWithoutUserOffersNoAuth) {
  FakeSocks server({});
  auto o = Socks5OptionFor(server.Port());
  o.Password = "secret";
  auto d = RunTask(MakeSocks5(o)->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  // A password with no user name does not add method 2 to the offer; the handshake goes on without
  // authentication.
  EXPECT_EQ(server.Methods(), std::vector<std::uint8_t>{0});
  d.value()->Close();
}

TEST(Socks5Outbound, UDPBoundToADomainIsRefused) {
  // Bound address type 3: length 4, "host", port 53.
  FakeSocks server({.bound = {3, 4, 'h', 'o', 's', 't', 0, 53}});
  auto l = RunTask(
      MakeSocks5(Socks5OptionFor(server.Port()))->ListenPacketContext(Context::Background(), Dest("1.2.3.4:53", true)));
  EXPECT_EQ(l.err().Text(), "invalid UDP bind address");
  // The server's thread notices the close a little later, so this polls for up to 100 × 20 ms = 2
  // s. The caller got no usable association to close, so the outbound itself must drop the control
  // connection.
  for (int i = 0; i < 100 && !server.ControlClosed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.ControlClosed());
}

TEST(Socks5Outbound, UDPAssociateReplyFailure) {
  FakeSocks server({.rep = 7});
  auto l = RunTask(
      MakeSocks5(Socks5OptionFor(server.Port()))->ListenPacketContext(Context::Background(), Dest("1.2.3.4:53", true)));
  // The UDP path puts a prefix before the reply-code text that a stream dial reports bare. The
  // comparison is exact, so any change of wording fails here.
  EXPECT_EQ(l.err().Text(), "client hanshake error: SOCKS error: 7 (command not supported)");
}

// A UDP socket that plays the relay.
struct Relay {
  int fd = -1;
  int port = 0;
  Relay() { fd = testing::ListenLoopback(SOCK_DGRAM, port); }
  ~Relay() { ::close(fd); }
  // Waits at most 5 s. An empty result means a timeout, an error or an empty datagram. from
  // receives the client's address, which a test needs in order to answer.
  std::string Recv(sockaddr_in& from) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[2048];
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
  }
  void SendTo(const std::string& d, const sockaddr_in& to) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// The SOCKS datagram "from 9.9.9.9:53" with the payload.
std::string SocksDatagram(const std::string& payload, std::uint8_t frag = 0) {
  return std::string("\x00\x00", 2) + static_cast<char>(frag) + std::string("\x01\x09\x09\x09\x09\x00\x35", 7) + payload;
}

TEST(Socks5Outbound, UDPUnspecifiedRelayMeansTheServer) {
  Relay relay;
  FakeSocks server({.bound = Bound({1, 0, 0, 0, 0}, relay.port)});
  auto m = Dest("9.9.9.9:53", true);
  auto l = RunTask(MakeSocks5(Socks5OptionFor(server.Port()))->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  EXPECT_EQ(server.Command(), 3);
  IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span("query", 5)), *m->UDPAddr()));
  ASSERT_FALSE(w.err()) << w.err().Text();
  // The count covers the payload alone, not the 10 header bytes sent with it.
  EXPECT_EQ(w.value(), 5u);
  sockaddr_in from{};
  EXPECT_EQ(relay.Recv(from), SocksDatagram("query"));
  l.value()->Close();
}

TEST(Socks5Outbound, UDPRepliesOnlyFromTheRelay) {
  Relay relay;
  FakeSocks server({.bound = Bound({1, 127, 0, 0, 1}, relay.port)});
  auto m = Dest("9.9.9.9:53", true);
  auto l = RunTask(MakeSocks5(Socks5OptionFor(server.Port()))->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span("q", 1)), *m->UDPAddr())).err());
  sockaddr_in client{};
  // Besides checking the header, this first datagram tells the test which address the client's
  // socket has.
  ASSERT_EQ(relay.Recv(client), SocksDatagram("q"));

  // A forged answer from another socket is dropped; the relay's is taken.
  Relay spoofer;
  spoofer.SendTo(SocksDatagram("forged"), client);
  // The pause lets the forged datagram queue up first, so reading "genuine" shows that it was
  // skipped. Both sockets are on loopback, so the sender's port has to be compared too.
  std::this_thread::sleep_for(50ms);
  relay.SendTo(SocksDatagram("genuine"), client);
  std::byte b[256];
  auto r = RunTask(ReadFrom(l.value(), b));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "genuine");
  // The reported sender is taken from the SOCKS header, not from the relay's socket address.
  EXPECT_EQ(r.addr.String(), "9.9.9.9:53");

  // Broken datagrams from the relay fail that read only.
  relay.SendTo(SocksDatagram("x", 1), client);
  r = RunTask(ReadFrom(l.value(), b));
  EXPECT_EQ(r.err.Text(), "discarding fragmented payload");
  // The header stops after the address type, with neither address nor port.
  relay.SendTo(std::string("\x00\x00\x00\x01", 4), client);
  r = RunTask(ReadFrom(l.value(), b));
  EXPECT_EQ(r.err.Text(), "insufficient length of packet");

  // Closing the association closes its control connection.
  l.value()->Close();
  for (int i = 0; i < 100 && !server.ControlClosed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.ControlClosed());
}

TEST(Socks5Outbound, ServerClosingTheControlConnectionEndsTheAssociation) {
  Relay relay;
  FakeSocks server({.bound = Bound({1, 127, 0, 0, 1}, relay.port), .closeAfterReply = true});
  auto l = RunTask(
      MakeSocks5(Socks5OptionFor(server.Port()))->ListenPacketContext(Context::Background(), Dest("9.9.9.9:53", true)));
  ASSERT_FALSE(l.err()) << l.err().Text();
  std::byte b[64];
  // No datagram is ever sent to the client, so the end of the control connection is what this read
  // must report. The wording of the error is left open.
  auto r = RunTask(ReadFrom(l.value(), b));
  EXPECT_TRUE(r.err);
}

// --- real servers --------------------------------------------------------

TEST(Socks5OutboundPeers, DanteConnect) {
  testing::HttpServer page;
  auto peer = testing::StartDante();
  ASSERT_TRUE(peer.ok) << peer.Error();
  auto [p, err] = adapter::ParseProxy(
      testing::Yaml("name: dante\ntype: socks5\nserver: 127.0.0.1\nport: " + std::to_string(peer.port) + "\n"));
  ASSERT_FALSE(err) << err.Text();
  auto got = RunTask(testing::DialAndFetch(p, testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);

  // A refused destination is a failure with the server's reply code.
  auto closed = RunTask(p->DialContext(Context::Background(), Dest("127.0.0.1:" + std::to_string(testing::FreePort()))));
  ASSERT_TRUE(closed.err());
  // rfind with position 0 tests for a prefix. The code after it is the server's choice, so it is
  // not pinned.
  EXPECT_EQ(closed.err().Text().rfind("SOCKS error: ", 0), 0u) << closed.err().Text();
}

TEST(Socks5OutboundPeers, DanteUDPAssociate) {
  testing::UdpEcho echo;
  auto peer = testing::StartDante();
  ASSERT_TRUE(peer.ok) << peer.Error();
  auto s = MakeSocks5(Socks5OptionFor(peer.port));
  auto m = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(s->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  std::byte b[2048];
  // Two rounds on one association show that it stays usable after the first exchange.
  for (const std::string msg : {"first datagram", "second datagram"}) {
    IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr()));
    ASSERT_FALSE(w.err()) << w.err().Text();
    auto r = RunTask(ReadFrom(l.value(), b));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), msg);
    EXPECT_EQ(r.addr.String(), m->UDPAddr()->String());
  }
  l.value()->Close();
}

TEST(Socks5OutboundPeers, MicrosocksWithAuth) {
  testing::HttpServer page;
  auto peer = testing::StartMicrosocks("bob", "pw");
  ASSERT_TRUE(peer.ok) << peer.Error();
  auto o = Socks5OptionFor(peer.port);
  o.UserName = "bob";
  o.Password = "pw";
  auto got = RunTask(testing::DialAndFetch(MakeSocks5(o), testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);

  o.Password = "wrong";
  auto bad = RunTask(MakeSocks5(o)->DialContext(Context::Background(), Dest(testing::PageAddr(page))));
  EXPECT_EQ(bad.err().Text(), "rejected username/password");
  // Without a user name the leftover password is ignored and no authentication is offered, which a
  // server that demands credentials turns down.
  o.UserName.clear();
  bad = RunTask(MakeSocks5(o)->DialContext(Context::Background(), Dest(testing::PageAddr(page))));
  EXPECT_TRUE(bad.err());
}

TEST(Socks5OutboundPeers, MicrosocksInsideTLS) {
  testing::HttpServer page;
  auto ms = testing::StartMicrosocks();
  ASSERT_TRUE(ms.ok) << ms.Error();
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  auto st = testing::StartStunnel(ms.port, cert);
  ASSERT_TRUE(st.ok) << st.Error();
  auto o = Socks5OptionFor(st.port);
  o.TLS = true;
  // With certificate checking on, the dial must fail before any SOCKS exchange, and the error must
  // name the server's address.
  auto refused = RunTask(MakeSocks5(o)->DialContext(Context::Background(), Dest(testing::PageAddr(page))));
  ASSERT_TRUE(refused.err());
  EXPECT_EQ(refused.err().Text().rfind("127.0.0.1:" + std::to_string(st.port) + " connect error: ", 0), 0u)
      << refused.err().Text();
  // Nothing else in the options changes, so the fetch that now succeeds shows that the certificate
  // check caused the refusal.
  o.SkipCertVerify = true;
  auto got = RunTask(testing::DialAndFetch(MakeSocks5(o), testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::outbound
