#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "core/kernel/transport/hysteria/client.hpp"
#include "core/kernel/transport/hysteria/obfs.hpp"
#include "core/kernel/transport/hysteria/protocol.hpp"
#include "core/kernel/transport/hysteria/server.hpp"
#include "core/kernel/transport/hysteria/tests/hysteria_fixture.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::hysteria {
namespace {

using test::Pattern;

// Reads two digits per byte; an odd last digit is dropped, so "abc" gives only 0xab. The expected
// values below are split into adjacent literals, one per field, which the language joins into one
// string.
std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return v;
}

// Integers are big-endian and each string follows a two-byte length: port 443 is 01bb, and "ab" is
// 0002 6162. An empty message still takes its two length bytes.
TEST(HysteriaMessages, Layouts) {
  EXPECT_EQ(PackClientHello({0x0102, 0x0304, "ab"}),
            Hex("03" "0000000000000102" "0000000000000304" "0002" "6162"));
  EXPECT_EQ(PackServerHello({true, 5, 6, ""}), Hex("01" "0000000000000005" "0000000000000006" "0000"));
  EXPECT_EQ(PackClientRequest({false, "h", 443}), Hex("00" "0001" "68" "01bb"));
  EXPECT_EQ(PackServerResponse({false, 0x0a0b0c0d, "no"}), Hex("00" "0a0b0c0d" "0002" "6e6f"));
  UdpMessage m;
  m.sessionId = 7;
  m.host = "::1";
  m.port = 53;
  m.packetId = 0x1234;
  m.fragId = 1;
  m.fragCount = 2;
  m.data = {0xaa, 0xbb};
  EXPECT_EQ(Pack(m), Hex("00000007" "0003" "3a3a31" "0035" "1234" "01" "02" "0002" "aabb"));
  // Session 4, host length 2, host 3, port 2, packet id 2, fragment id 1, fragment count 1 and
  // data length 2 make 17.
  EXPECT_EQ(m.HeaderSize(), 17u);
}

// The data must fill the rest of the packet exactly: its length field says 10, so 11 or 9
// remaining bytes are both refused. The cut at 8 bytes keeps the session id, the host length and
// only two of the host's eleven bytes, which is a different error from a wrong data length.
TEST(HysteriaMessages, UnpackChecksTheDataLength) {
  UdpMessage m;
  m.sessionId = 1;
  m.host = "example.com";
  m.port = 80;
  m.data = Pattern(10);
  auto good = Pack(m);
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  // A null err marks a case that must unpack.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* err;
  } cases[] = {
      {"exact", good, nullptr},
      {"one extra byte", longer, "invalid data length"},
      {"one byte missing", shorter, "invalid data length"},
      {"ends inside the host", std::vector<std::uint8_t>(good.begin(), good.begin() + 8), "unexpected EOF"},
      {"empty", {}, "unexpected EOF"},
  };
  for (auto& c : cases) {
    auto [u, err] = Unpack(c.bytes);
    if (!c.err) {
      ASSERT_FALSE(err) << c.name;
      EXPECT_EQ(u.host, "example.com");
      EXPECT_EQ(u.data, m.data);
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.name;
    }
  }
}

// The limit given to Fragment counts the header too. With a seven-byte host the header is 21
// bytes, so 100 bytes of data need 121. At 120 each fragment has room for 99, which leaves one
// byte for the second.
TEST(HysteriaMessages, FragmentAtTheEdge) {
  UdpMessage m;
  m.sessionId = 3;
  m.host = "1.2.3.4";
  m.port = 9;
  m.data = Pattern(100);
  EXPECT_EQ(Fragment(m, m.Size()).value().size(), 1u);
  auto two = Fragment(m, m.Size() - 1).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].data.size(), 1u);
  EXPECT_TRUE(Fragment(m, m.HeaderSize()).err());  // the header leaves no room
  // Reverse order reassembles.
  Defragger<UdpMessage> d;
  // Feed yields nothing until the last missing fragment is in, and then gives the whole message,
  // joined by fragment id and not by arrival.
  EXPECT_FALSE(d.Feed(two[1]));
  auto whole = d.Feed(two[0]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, m.data);
}

TEST(HysteriaObfs, XPlusMatchesSha256OfKeyAndSalt) {
  // Made with Python's hashlib: salt 10..1f, payload XORed with
  // SHA-256(key || salt).
  auto packet = Hex(
      "101112131415161718191a1b1c1d1e1f29a494541cfeb12b3b89b5f4845c314ba764d789cc341df5aaffb68ef12b7cf4890434f4bc5e11cb");
  // These 40 bytes are longer than the 32-byte digest, so the vector also covers the mask starting
  // over: bytes 0 and 32 both use 0x28 (0x29 ^ 0x01 and 0x89 ^ 0xa1).
  auto payload = Hex("01060b10151a1f24292e33383d42474c51565b60656a6f74797e83888d92979ca1a6abb0b5babfc4");
  XPlusObfuscator x("xplus-key");
  std::vector<std::uint8_t> back(payload.size());
  ASSERT_EQ(x.Deobfuscate(packet, back), payload.size());
  EXPECT_EQ(back, payload);
  // The output needs 16 bytes more than the payload for the salt in front. Each call draws a new
  // salt, so the same payload must not come out the same twice.
  std::vector<std::uint8_t> a(payload.size() + 16), b(a.size());
  x.Obfuscate(payload, a);
  x.Obfuscate(payload, b);
  EXPECT_NE(a, b);
  // A packet that is all salt carries no payload and counts as nothing, the same result as an
  // unusable packet.
  EXPECT_EQ(x.Deobfuscate(std::span(a.data(), 16), back), 0u);
}

// A reversed range is turned round and duplicates are kept, which DialCarrier relies on when it
// lists one port twice. A bad range and a bad single port have separate errors; an empty entry,
// such as the one after a trailing comma, counts as a bad port, and blanks are not trimmed.
TEST(HysteriaObfs, PortLists) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> ports;
    const char* err;
  } cases[] = {
      {"443,8443,10000-10002", {443, 8443, 10000, 10001, 10002}, nullptr},
      {"20-18", {18, 19, 20}, nullptr},
      {"5,5", {5, 5}, nullptr},
      {"1-2-3", {}, "invalid port range"},
      {"5-x", {}, "invalid port range"},
      {"", {}, "invalid port"},
      {"443,", {}, "invalid port"},
      {" 443", {}, "invalid port"},
      {"65536", {}, "invalid port"},
  };
  for (auto& c : cases) {
    auto [ports, err] = ParsePorts(c.text);
    if (c.err) { EXPECT_EQ(err.Text(), c.err) << c.text; }
    else EXPECT_EQ(ports, c.ports) << c.text;
  }
}

// Passed wherever a hopping or carrier socket needs a way to open local sockets: every call binds
// a new one, so each has its own port.
Task<errors::Result<net::PacketConnPtr>> OpenUdp() { co_return errors::Result<net::PacketConnPtr>(test::Udp(), Error{}); }

TEST(HysteriaObfs, WeChatHeaderAndSequence) {
  auto peer = test::Udp();
  auto raw = test::Udp();
  auto w = std::make_shared<WeChatPacketConn>(raw, nullptr);
  // Read before the first write, because it is the number which that write will carry; the second
  // packet must have the next one.
  std::uint32_t sn = w->Sequence();
  auto got = rt::RunAndWait([](std::shared_ptr<WeChatPacketConn> w, net::PacketConnPtr peer) -> Task<std::vector<std::vector<std::uint8_t>>> {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::byte> payload(5, std::byte{0x42});
    for (int i = 0; i < 2; ++i) {
      co_await w->WriteTo(payload, peer->LocalAddr());
      std::vector<std::byte> buf(100);
      auto r = co_await peer->ReadFrom(buf);
      auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
      out.emplace_back(b, b + r.n);
    }
    co_return out;
  }(w, peer));
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // 13 bytes of header and 5 of payload. The sequence number sits in bytes 2 to 5, highest
    // first, and the payload starts at index 13.
    ASSERT_EQ(got[i].size(), 18u);
    std::uint32_t s = (got[i][2] << 24) | (got[i][3] << 16) | (got[i][4] << 8) | got[i][5];
    EXPECT_EQ(s, sn + i);
    EXPECT_EQ(got[i][0], 0xa1);
    EXPECT_EQ(got[i][12], 0x30);
    EXPECT_EQ(got[i][13], 0x42);
  }
  // A datagram of header length only ends the read with nothing.
  auto n = rt::RunAndWait([](std::shared_ptr<WeChatPacketConn> w, net::PacketConnPtr peer) -> Task<std::size_t> {
    std::vector<std::byte> head(13, std::byte{1});
    co_await peer->WriteTo(head, w->LocalAddr());
    std::vector<std::byte> buf(100);
    auto r = co_await w->ReadFrom(buf);
    co_return r.n;
  }(w, peer));
  EXPECT_EQ(n, 0u);
  w->Close();
  peer->Close();
}

TEST(HysteriaObfs, HoppingKeepsThePreviousSocketForOneHop) {
  auto server = test::Udp();
  auto ip = server->LocalAddr().IpAddr();
  auto port = server->LocalAddr().Port();
  // The only remote address is the server's, so a hop here changes the client's local socket and
  // nothing else.
  auto [hop, err] = rt::RunAndWait(HopPacketConn::New(
      {net::Addr::Udp(ip, port)}, nullptr,
      OpenUdp, nullptr));
  ASSERT_FALSE(err) << err.Text();
  // The server learns the client's first local socket, then the client hops.
  auto first = rt::RunAndWait([](std::shared_ptr<HopPacketConn> h, net::PacketConnPtr s) -> Task<net::Addr> {
    std::vector<std::byte> one(1, std::byte{1});
    // The empty destination is fine because the hopping socket sends to an address from its own
    // list.
    co_await h->WriteTo(one, {});
    std::vector<std::byte> buf(16);
    auto r = co_await s->ReadFrom(buf);
    co_return r.addr;
  }(hop, server));
  // The server answers the first socket, then sends a marker to the
  // current one; the sizes of the datagrams the client reads tell which
  // arrived.
  auto answer = [](net::PacketConnPtr s, net::Addr to, std::shared_ptr<HopPacketConn> h,
                   int reads) -> Task<std::multiset<std::size_t>> {
    std::vector<std::byte> late(3, std::byte{7}), marker(1, std::byte{9});
    co_await s->WriteTo(late, to);
    co_await s->WriteTo(marker, h->LocalAddr());
    // The two datagrams reach different local sockets, so their order is not fixed; a multiset
    // compares the sizes without it.
    std::multiset<std::size_t> sizes;
    std::vector<std::byte> buf(16);
    for (int i = 0; i < reads; ++i) sizes.insert((co_await h->ReadFrom(buf)).n);
    co_return sizes;
  };
  // One hop later the first socket is still read, so both the late answer of 3 bytes and the
  // marker of 1 byte come through.
  ASSERT_TRUE(rt::RunAndWait(hop->Hop()));
  EXPECT_EQ(rt::RunAndWait(answer(server, first, hop, 2)), (std::multiset<std::size_t>{1, 3}));
  // The second hop retires the first socket. The late answer is sent before the marker, so if it
  // were still received, the single read could return 3 instead of 1.
  ASSERT_TRUE(rt::RunAndWait(hop->Hop()));
  EXPECT_EQ(rt::RunAndWait(answer(server, first, hop, 1)), (std::multiset<std::size_t>{1}));
  EXPECT_EQ(hop->Hops(), 2u);
  hop->Close();
  server->Close();
}

// Whatever port of the list answers, the QUIC layer above sees one peer:
// the server as dialled, on the network "udp-hop".
TEST(HysteriaObfs, HoppingReadsReportTheServerAsDialled) {
  auto server = test::Udp();
  auto other = test::Udp();
  const net::Addr dialled = server->LocalAddr();
  const std::string ports = std::to_string(dialled.Port());
  // In the second case the answer comes from a socket the client never wrote to and whose port is
  // not in its list; the address reported must be the same in both.
  struct Case {
    const char* name;
    net::PacketConnPtr answerer;
  } cases[] = {{"the listed port", server}, {"a port not listed", other}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pc, err] = rt::RunAndWait(QuicPacketConn("udp", dialled, ports, nullptr, std::chrono::seconds(30), OpenUdp));
    ASSERT_FALSE(err) << err.Text();
    auto from = rt::RunAndWait([](net::PacketConnPtr pc, net::PacketConnPtr server,
                                  net::PacketConnPtr answerer) -> Task<net::Addr> {
      std::vector<std::byte> one(1, std::byte{1}), buf(16);
      co_await pc->WriteTo(one, {});
      auto r = co_await server->ReadFrom(buf);
      // The answer goes to the client's local socket as the server saw it, whichever socket sends
      // it.
      co_await answerer->WriteTo(one, r.addr);
      co_return (co_await pc->ReadFrom(buf)).addr;
    }(pc, server, c.answerer));
    EXPECT_EQ(from.Network(), "udp-hop");
    EXPECT_EQ(from.String(), dialled.String());
    pc->Close();
  }
  server->Close();
  other->Close();
}

// A socket whose first write waits before its bytes leave; each write's
// bytes are kept as they are when it completes.
class SlowFirstWrite final : public net::PacketConn {
 public:
  std::vector<std::vector<std::uint8_t>> sent;  // in the order the writes began
  // Fails at once, since the test only writes.
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override {
    co_return net::PacketReadResult{0, {}, errors::NetClosed()};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr&) override {
    // The slot is taken before the wait, so the order in sent is the order of starting even when
    // the second write finishes first. It is reached by index afterwards because a later
    // emplace_back may move the elements.
    std::size_t i = sent.size();
    sent.emplace_back();
    if (i == 0) co_await rt::Sleep(std::chrono::milliseconds(50));
    // The caller's bytes are looked at only now, after the wait. If the second write had reused
    // the buffer of the first, slot 0 would hold the wrong bytes.
    auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
    sent[i].assign(b, b + p.size());
    co_return IoResult{p.size(), {}};
  }
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

// Several connections of a listener write through one obfuscating socket: a
// write must not change what an earlier one still waiting hands the socket.
TEST(HysteriaObfs, WritesWaitingForTheSocketKeepTheirBytes) {
  auto inner = std::make_shared<SlowFirstWrite>();
  auto obfs = std::make_shared<XPlusObfuscator>("k3y");
  auto pc = std::make_shared<ObfsPacketConn>(inner, obfs);
  const std::vector<std::uint8_t> a(300, 0xaa), b(200, 0xbb);
  rt::RunAndWait([](std::shared_ptr<ObfsPacketConn> pc, std::vector<std::uint8_t> a,
                    std::vector<std::uint8_t> b) -> Task<void> {
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes all it needs as parameters: those are copied into the
    // coroutine, while the closure itself is a temporary that is gone once Spawn has returned.
    rt::Spawn(co_await asio::this_coro::executor,
              [](std::shared_ptr<ObfsPacketConn> pc, std::vector<std::uint8_t> a,
                 std::shared_ptr<bool> done) -> Task<void> {
                co_await pc->WriteTo(std::as_bytes(std::span(a)), {});
                *done = true;
              }(pc, a, done),
              "first write");
    // Queues this coroutine behind the one just spawned on the same executor, so the first write
    // has begun and is in its 50 ms wait when the second starts. Without it the second write could
    // take slot 0.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await pc->WriteTo(std::as_bytes(std::span(b)), {});
    while (!*done) co_await rt::Sleep(std::chrono::milliseconds(5));
  }(pc, a, b));
  ASSERT_EQ(inner->sent.size(), 2u);
  for (auto [i, want] : {std::pair{0, &a}, std::pair{1, &b}}) {
    std::vector<std::uint8_t> got(inner->sent[i].size());
    got.resize(obfs->Deobfuscate(inner->sent[i], got));
    EXPECT_TRUE(got == *want) << "write " << i;
  }
}

// --- client against our server ------------------------------------------------

struct Server {
  std::shared_ptr<quic::QuicListener> l;
  std::shared_ptr<ServerConfig> cfg = std::make_shared<ServerConfig>();
  // The callbacks raise these on the server's threads while the test thread reads them.
  std::atomic<int> streams{0}, sessions{0};
  // Guards lastAddress, which a callback writes and the test thread reads.
  std::mutex mu;
  std::string lastAddress;

  explicit Server(ObfuscatorPtr obfs = nullptr, net::PacketConnPtr socket = nullptr,
                  quic::Config qc = test::DatagramConfig()) {
    // A returned name lets the client in; nullopt refuses it.
    cfg->authenticate = [](std::string_view a) -> std::optional<std::string> {
      if (SecretEqual(a, "pass")) return "bob";
      return std::nullopt;
    };
    cfg->down = 30'000'000;
    cfg->onStream = [this](net::ConnPtr s, std::string addr, std::string) {
      ++streams;
      {
        std::lock_guard lk(mu);
        lastAddress = addr;
      }
      // The echo gets a coroutine of its own, so the callback returns at once and does not hold up
      // the server.
      rt::Spawn(s->GetExecutor(), test::EchoStream(s), "echo");
    };
    cfg->onUdp = [this](net::PacketConnPtr pc, std::string) {
      ++sessions;
      rt::Spawn(rt::NewStrand(), test::EchoPackets(pc), "echo udp");
    };
    // The configuration is complete before Serve starts, because from then on it is read on
    // another strand. A given socket lets a test put its own carrier under the listener.
    l = test::Listen({"hysteria"}, std::move(obfs), std::move(socket), {}, qc);
    rt::Spawn(rt::NewStrand(), Serve(l, cfg), "hysteria server");
  }
  ~Server() { l->Close(); }
};

// The client's side of the path to the server. Where protocol or obfs changes the packets, the
// server's socket must be wrapped to match, or the QUIC handshake cannot finish.
struct Carrier {
  std::string protocol;
  ObfuscatorPtr obfs;
  bool hopping = false;
};

Task<errors::Result<quic::QuicConnPtr>> DialCarrier(net::Addr server, Carrier carrier) {
  // Port 5000 becomes "5000,5000": a list that hops, yet each entry leads to the one port the
  // server listens on. An empty string means no hopping.
  std::string ports = carrier.hopping ? std::to_string(server.Port()) + "," + std::to_string(server.Port()) : "";
  auto [pc, err] = co_await QuicPacketConn(carrier.protocol, server, ports, carrier.obfs,
                                           std::chrono::milliseconds(200), OpenUdp);
  if (err) co_return err;
  auto tls = quic::test::ClientTls(std::vector<std::string>(1, "hysteria"));
  co_return co_await quic::Dial(pc, server, tls, test::DatagramConfig(), false);
}

// The defaults match what Server accepts: the password "pass", and waiting for the answer to a
// request before the dial returns.
ClientPtr NewClient(net::Addr server, Carrier carrier, std::string auth = "pass", bool fastOpen = false) {
  ClientConfig c;
  c.sendBps = 10'000'000;
  c.recvBps = 20'000'000;
  c.auth = std::move(auth);
  c.fastOpen = fastOpen;
  // Called with the rate to send at, and makes a new controller each time, since a controller
  // holds the state of one connection.
  c.congestion = [](std::uint64_t bps) -> quic::congestion::ControllerPtr {
    return std::make_unique<quic::congestion::BrutalSender>(bps);
  };
  // Captures by value because the client keeps this function and calls it again for each later
  // connection, long after NewClient has returned.
  c.dial = [server, carrier]() { return DialCarrier(server, carrier); };
  return Client::New(std::move(c));
}

// Nothing is sent to this address: the server's onStream echoes the stream itself. An IPv6 literal
// is used so that the server's view of it, with brackets and port, can be checked.
Task<errors::Result<std::vector<std::uint8_t>>> TcpThrough(ClientPtr c, std::vector<std::uint8_t> d) {
  auto [s, err] = co_await c->DialTCP("2001:db8::1", 443);
  if (err) co_return err;
  co_return co_await test::RoundTrip(s, std::move(d));
}

// The caller's from must outlive the coroutine, which holds because the callers block in
// RunAndWait. It is set only when a reply has arrived.
Task<errors::Result<std::vector<std::uint8_t>>> UdpThrough(ClientPtr c, std::vector<std::uint8_t> d, std::string& from) {
  auto [u, err] = co_await c->DialUDP();
  if (err) co_return err;
  // The name is never looked up. EchoPackets sends each datagram back under its destination, so
  // the reply must show this name and port as its source.
  auto to = net::Addr::Fqdn("udp", "dns.example", 53);
  auto w = co_await u->WriteTo(std::as_bytes(std::span(d)), to);
  if (w.err()) co_return w.err();
  std::vector<std::byte> buf(65536);
  auto r = co_await u->ReadFrom(buf);
  if (r.err) co_return r.err;
  from = r.addr.String();
  u->Close();
  auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
  co_return errors::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(b, b + r.n), Error{});
}

class Hysteria : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies can count on having a
  // certificate.
  void SetUp() override {
    if (!quic::test::TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

// Each case sends the same traffic over another carrier. The flags serverObfs and serverWeChat
// give the server the layer that matches the client's, and both ends use the same XPlus key.
TEST_F(Hysteria, TcpAndUdpOverEachCarrier) {
  struct Case {
    const char* name;
    Carrier carrier;
    bool serverObfs;
    bool serverWeChat = false;
  } cases[] = {
      {"wechat-video", {"wechat-video", nullptr, false}, false, true},
      {"udp", {"udp", nullptr, false}, false},
      {"xplus", {"udp", std::make_shared<XPlusObfuscator>("k3y"), false}, true},
      {"hopping with xplus", {"", std::make_shared<XPlusObfuscator>("k3y"), true}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::PacketConnPtr socket;
    // The header layer goes under the listener's socket, so QUIC on the server sees plain packets.
    if (c.serverWeChat) socket = std::make_shared<WeChatPacketConn>(test::Udp(), nullptr);
    Server srv(c.serverObfs ? std::make_shared<XPlusObfuscator>("k3y") : nullptr, socket);
    auto client = NewClient(srv.l->LocalAddr(), c.carrier);
    auto [got, err] = rt::RunAndWait(TcpThrough(client, Pattern(100000)));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, Pattern(100000));
    {
      // onStream stores the address before it starts the echo, so it is in place by the time the
      // echoed bytes are back.
      std::lock_guard lk(srv.mu);
      EXPECT_EQ(srv.lastAddress, "[2001:db8::1]:443");
    }
    // 64 bytes fit in one QUIC packet; 3000 are more than an Ethernet-sized packet holds, so that
    // message has to be split and joined again in both directions.
    for (std::size_t size : {64u, 3000u}) {
      std::string from;
      auto [echo, uerr] = rt::RunAndWait(UdpThrough(client, Pattern(size), from));
      ASSERT_FALSE(uerr) << uerr.Text();
      EXPECT_EQ(echo, Pattern(size));
      EXPECT_EQ(from, "dns.example:53");
    }
    // The stream and both UDP sessions shared one connection. Once closed, the client refuses new
    // dials instead of connecting again.
    EXPECT_EQ(client->Connects(), 1);
    client->Close();
    auto [s, cerr] = rt::RunAndWait(client->DialTCP("a", 1));
    EXPECT_EQ(cerr.Text(), "closed");
  }
}

// Serves like Serve but keeps the connections, so the test can end them.
Task<void> AcceptKeeping(std::shared_ptr<quic::QuicListener> l, std::shared_ptr<const ServerConfig> cfg,
                         std::shared_ptr<std::vector<quic::QuicConnPtr>> conns, std::shared_ptr<std::mutex> mu) {
  for (;;) {
    // Closing the listener makes Accept fail, which is how the loop ends.
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    {
      // The connection is stored before it is served, so a test whose client has had an answer
      // will find it in the list. The lock is needed because the test thread reads the list.
      std::lock_guard lk(*mu);
      conns->push_back(c);
    }
    rt::Spawn(c->strand(), ServeConn(c, cfg), "hysteria connection");
  }
}

// An idle client does not connect again by itself: the connection that ended is replaced on the
// next dial, which must succeed without the caller seeing the loss.
TEST_F(Hysteria, RedialsAfterTheServerClosesWithAnApplicationError) {
  auto l = test::Listen({"hysteria"});
  auto cfg = std::make_shared<ServerConfig>();
  cfg->authenticate = [](std::string_view) -> std::optional<std::string> { return "u"; };
  cfg->onStream = [](net::ConnPtr s, std::string, std::string) {
    rt::Spawn(s->GetExecutor(), test::EchoStream(s), "echo");
  };
  auto conns = std::make_shared<std::vector<quic::QuicConnPtr>>();
  auto mu = std::make_shared<std::mutex>();
  rt::Spawn(rt::NewStrand(), AcceptKeeping(l, cfg, conns, mu), "hysteria server");
  auto client = NewClient(l->LocalAddr(), {"udp", nullptr, false});
  auto [a, err] = rt::RunAndWait(TcpThrough(client, Pattern(100)));
  ASSERT_FALSE(err) << err.Text();
  {
    std::lock_guard lk(*mu);
    for (auto& c : *conns) (void)c->CloseWithError(0x10, "going away");
  }
  // The close takes time to reach the client. A dial before that could still open its stream on
  // the ending connection and fail, so the test waits until the client has noticed.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return client->ConnectionEnded(); }));
  auto [b, berr] = rt::RunAndWait(TcpThrough(client, Pattern(100)));
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(b, Pattern(100));
  EXPECT_EQ(client->Connects(), 2);
  l->Close();
}

Task<std::string> CloseText(quic::QuicConnPtr c) { co_return (co_await c->Done()).Text(); }

TEST_F(Hysteria, WrongAuthIsRefusedWithTheServersMessage) {
  Server srv;
  auto client = NewClient(srv.l->LocalAddr(), {"udp", nullptr, false}, "nope");
  auto [s, err] = rt::RunAndWait(client->DialTCP("example.com", 80));
  // The client puts "auth error: " in front of the text the server sent in its answer.
  EXPECT_EQ(err.Text(), "auth error: authentication failed");
  // The client closed that connection with code 2, "auth error".
  {
    // A second listener with AcceptKeeping is needed here because Server gives no access to its
    // connections, and the close code can only be read from one.
    auto l = test::Listen({"hysteria"});
    auto cfg = std::make_shared<ServerConfig>();
    cfg->authenticate = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto conns = std::make_shared<std::vector<quic::QuicConnPtr>>();
    auto mu = std::make_shared<std::mutex>();
    rt::Spawn(rt::NewStrand(), AcceptKeeping(l, cfg, conns, mu), "hysteria server");
    auto refused = NewClient(l->LocalAddr(), {"udp", nullptr, false}, "nope");
    EXPECT_TRUE(rt::RunAndWait(refused->DialTCP("example.com", 80)).err());
    quic::QuicConnPtr c;
    {
      std::lock_guard lk(*mu);
      ASSERT_EQ(conns->size(), 1u);
      c = conns->front();
    }
    // Seen from the server's end, so "remote" means that the client did the closing.
    EXPECT_EQ(rt::RunAndWait(CloseText(c)), "Application error 0x2 (remote): auth error");
    l->Close();
  }
  // Still unconnected: the next call connects again.
  (void)rt::RunAndWait(client->DialTCP("example.com", 80));
  // A refused connection counts too: one for each of the two dials. No stream may have reached
  // onStream in either.
  EXPECT_EQ(client->Connects(), 2);
  EXPECT_EQ(srv.streams.load(), 0);
}

// The server accepts the QUIC connection but never answers the hello, so only helloTimeout can end
// the dial. The caller must get a time-out error and the server a close with code 1.
TEST_F(Hysteria, SilentServerTimesOutTheHello) {
  auto l = test::Listen({"hysteria"});
  std::atomic<bool> closedWithProtocolError{false};
  // The coroutine gets the flag as a plain pointer into the test's frame, and sets it once the
  // connection has ended.
  rt::Spawn(rt::NewStrand(), [](std::shared_ptr<quic::QuicListener> l, std::atomic<bool>* flag) -> Task<void> {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    Error why = co_await c->Done();
    *flag = why.Text().find("Application error 0x1 (remote): protocol error") != std::string::npos;
  }(l, &closedWithProtocolError), "silent server");
  ClientConfig c;
  c.auth = "pass";
  c.helloTimeout = std::chrono::milliseconds(300);
  auto to = l->LocalAddr();
  c.dial = [to]() { return test::DialLoopback(to, {"hysteria"}); };
  auto client = Client::New(std::move(c));
  auto [s, err] = rt::RunAndWait(client->DialTCP("example.com", 80));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsTimeout(err)) << err.Text();
  // The dial returns on the client's clock, while the close still has to travel to the server, so
  // the flag is polled for up to 50 times 20 ms, one second.
  for (int i = 0; i < 50 && !closedWithProtocolError; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(closedWithProtocolError);
  l->Close();
}

TEST_F(Hysteria, FastOpenWritesBeforeTheAnswer) {
  Server srv;
  // Fast open skips the wait for the answer to a request, not the connection itself: without a
  // handshake the dial must still fail, here within the 3000 ms of DatagramConfig.
  auto client = NewClient(srv.l->LocalAddr(), {"wechat-video", nullptr, false}, "pass", true);
  // wechat-video on our end only: the server sees noise and never answers.
  auto [s, err] = rt::RunAndWait(client->DialTCP("example.com", 80));
  EXPECT_TRUE(err);
  Server plain;
  auto fast = NewClient(plain.l->LocalAddr(), {"udp", nullptr, false}, "pass", true);
  // With fast open the dial may return before the server has answered, so the answer has to be
  // taken off the stream before the echoed data; any of it left in would break the comparison.
  auto [got, ferr] = rt::RunAndWait(TcpThrough(fast, Pattern(1000)));
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(got, Pattern(1000));
}

// A dial run in the background: nothing when it has not ended within d,
// so a dial that waits shows as a failure instead of a hung test.
std::optional<Error> DialWithin(ClientPtr c, bool udp, Duration d, std::vector<net::ConnPtr>* keep = nullptr) {
  // The result has three forms: nullopt when the dial is still waiting, an empty Error when it
  // succeeded, and a set one when it failed. The promise is shared because a dial that outlasts d
  // finishes after this function has returned and still needs somewhere to put its result.
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  rt::Spawn(rt::NewStrand(), [](ClientPtr c, bool udp, std::shared_ptr<std::promise<Error>> done,
                                std::vector<net::ConnPtr>* keep) -> Task<void> {
    if (udp) {
      auto [u, err] = co_await c->DialUDP();
      if (u) u->Close();
      done->set_value(err);
      co_return;
    }
    auto [s, err] = co_await c->DialTCP("example.com", 80);
    // A kept stream stays open and goes on using up the peer's allowance. It is stored before the
    // promise is set, so a caller that has the result can read keep without a lock.
    if (s && keep) keep->push_back(s);
    else if (s) s->Close();
    done->set_value(err);
  }(c, udp, done, keep), "dial");
  if (result.wait_for(d) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The peer allows two streams: the hello's and one more.
TEST_F(Hysteria, AFullStreamBudgetFailsThatStreamAndKeepsTheConnection) {
  quic::Config qc = test::DatagramConfig();
  qc.maxStreamsBidi = 2;
  // A UDP session needs a stream of its own as well, so it meets the same limit as a TCP dial.
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    Server srv(nullptr, nullptr, qc);
    auto client = NewClient(srv.l->LocalAddr(), {"udp", nullptr, false});
    std::vector<net::ConnPtr> held;
    // Takes the one stream left after the hello and holds it, so the next dial finds none.
    auto first = DialWithin(client, false, std::chrono::seconds(10), &held);
    ASSERT_TRUE(first && !*first) << (first ? first->Text() : "the first dial did not end");
    auto second = DialWithin(client, udp, std::chrono::seconds(5));
    // The dial is still pending here; closing the client ends it before the test gives up.
    if (!second) {
      client->Close();
      FAIL() << "the dial waited for the peer to allow another stream";
    }
    EXPECT_EQ(second->Text(), "too many open streams");
    // The limit must be recognisable by its error value as well as its text, and it must not cost
    // the connection: Connects stays at 1.
    EXPECT_TRUE(second->Is(quic::StreamLimitReached()));
    EXPECT_EQ(client->Connects(), 1);
    // Once the first stream has ended the peer allows another, on the same
    // connection.
    held.front()->Close();
    bool opened = false;
    // The peer grants another stream only after it has seen the first one end, and that grant has
    // to travel back, so the first tries may still hit the limit. Up to 100 are made, 20 ms apart.
    for (int i = 0; i < 100 && !opened; ++i) {
      auto again = DialWithin(client, udp, std::chrono::seconds(5));
      // A dial that is still waiting counts as not opened, the same as one that failed.
      opened = again && !*again;
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(client->Connects(), 1);
    client->Close();
  }
}

// A peer that allows no stream at all: the hello's stream is waited for
// until the hello's time-out, and the connection is closed as a protocol
// error.
TEST_F(Hysteria, NoStreamForTheHelloEndsAtTheHelloTimeout) {
  // Unlike a request's stream, which fails at once when none is allowed, the hello's is waited
  // for, because nothing can work on the connection without it.
  quic::Config qc = test::DatagramConfig();
  qc.maxStreamsBidi = 0;
  Server srv(nullptr, nullptr, qc);
  ClientConfig c;
  c.auth = "pass";
  c.helloTimeout = std::chrono::milliseconds(300);
  auto to = srv.l->LocalAddr();
  c.dial = [to]() { return test::DialLoopback(to, {"hysteria"}); };
  auto client = Client::New(std::move(c));
  // Five seconds is far beyond the 300 ms hello limit, so no result by then means that the limit
  // was not applied.
  auto err = DialWithin(client, false, std::chrono::seconds(5));
  if (!err) {
    client->Close();
    FAIL() << "the dial waited past the hello's time-out";
  }
  // The error names the cause, the missing stream, and not just that time ran out. The failed
  // attempt still counts as one connection.
  EXPECT_TRUE(err->Is(quic::StreamLimitReached())) << err->Text();
  EXPECT_EQ(client->Connects(), 1);
}

}  // namespace
}  // namespace ostrel::transport::hysteria
