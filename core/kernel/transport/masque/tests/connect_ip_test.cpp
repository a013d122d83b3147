// CONNECT-IP: the capsule and packet rules byte for byte, the client
// certificate and the key pin, and tunnels over HTTP/3 datagrams and HTTP/2
// capsules to the in-tree server, carrying a user-space stack's TCP and UDP.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <thread>

#include "core/kernel/transport/masque/tests/connect_ip_server.hpp"

namespace ostrel::transport::masque {
namespace {

using testing::ConnectIpServer;

// Takes two digits per step, so "0035" gives {0x00, 0x35}. An odd last digit is dropped, because
// the loop needs a full pair, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// A UDP packet 10.9.0.2:5000 -> 192.0.2.8:53 with the TTL and, optionally,
// 4 bytes of IP options (IHL 6).
std::vector<std::uint8_t> Ipv4(int ttl, bool options = false) {
  // The split inside a byte does no harm, since adjacent literals join before Hex sees them. TTL
  // and checksum are zero here and are filled in below.
  std::vector<std::uint8_t> p = Hex(options ? "46000024000000000011000" "00a090002c0000208" "01010100"
                                            : "45000020000000000011000" "00a090002c0000208");
  p.resize(options ? 24 : 20);
  p[8] = static_cast<std::uint8_t>(ttl);
  // Taken before the UDP part is appended, because the IPv4 checksum covers the header alone,
  // options included.
  const std::size_t hl = p.size();
  std::vector<std::uint8_t> udp = Hex("1388003500080000" "68690a0a");
  p.insert(p.end(), udp.begin(), udp.end());
  // The low byte of the total length is enough while the packet stays under 256 bytes: 20 + 12
  // gives 0x20, and 24 + 12 with options gives 0x24.
  p[3] = static_cast<std::uint8_t>(p.size());
  // This must come after the TTL and length are set and while bytes 10 and 11 are still zero. A
  // later edit to the header would make the sum stale.
  auto sum = Ipv4HeaderChecksum(std::span(p.data(), hl));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

// ComposeDatagram rewrites the packet in place before it is sent, while CheckIncoming only judges
// what arrives. They differ on empty input: the first accepts it, the second reports an error.
TEST(ConnectIpPacket, HopLimitStepsAndChecks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::string err;
    // The TTL expected in the packet afterwards, or -1 where there is no header worth checking.
    // The "ttl 1" case expects 1, so a refused packet must keep its TTL.
    int ttlAfter;
  } cases[] = {
      {"ttl 64", Ipv4(64), "", 63},
      {"ttl 2 with options", Ipv4(2, true), "", 1},
      {"ttl 1", Ipv4(1), "connect-ip: datagram TTL too small: 1", 1},
      {"short v4", std::vector<std::uint8_t>(19, 0x45), "connect-ip: IPv4 packet too short", -1},
      {"options past the end", std::vector<std::uint8_t>(20, 0x46), "connect-ip: IPv4 packet too short", -1},
      {"short v6", std::vector<std::uint8_t>(39, 0x60), "connect-ip: IPv6 packet too short", -1},
      {"version 5", std::vector<std::uint8_t>(40, 0x50), "connect-ip: unknown IP versions: 5", -1},
      {"empty", {}, "", -1},
  };
  for (auto& cs : cases) {
    // Works on a copy because ComposeDatagram changes the bytes it is given.
    std::vector<std::uint8_t> p = cs.packet;
    EXPECT_EQ(ComposeDatagram(p).Text(), cs.err) << cs.name;
    if (cs.ttlAfter < 0) continue;
    EXPECT_EQ(p[8], cs.ttlAfter) << cs.name;
    // The low nibble counts 32-bit words, so 0x45 means 20 bytes and 0x46 means 24. The sum has to
    // run over the options too, or the second case would not add up.
    const std::size_t hl = (p[0] & 0x0f) * 4u;
    // A header with its checksum sums to all ones.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < hl; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << cs.name;
  }
  // A 40-byte IPv6 header and 8 bytes of payload. Byte 7 is the hop limit, and as IPv6 has no
  // header checksum, nothing else needs to follow the change.
  std::vector<std::uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[7] = 2;
  EXPECT_FALSE(ComposeDatagram(v6));
  EXPECT_EQ(v6[7], 1);
  // The same buffer goes in again: the first call took the hop limit from 2 to 1, and at 1 the
  // packet may not be forwarded.
  EXPECT_EQ(ComposeDatagram(v6).Text(), "connect-ip: datagram Hop Limit too small: 1");

  // The 20 bytes of 0x45 pass although their length field reads 0x4545, which shows that the check
  // looks at version and minimum size and not at the claimed length.
  struct In {
    std::vector<std::uint8_t> packet;
    std::string err;
  } in[] = {
      {{}, "connect-ip: empty packet"},
      {std::vector<std::uint8_t>(19, 0x45), "connect-ip: malformed datagram: too short"},
      {std::vector<std::uint8_t>(20, 0x45), ""},
      {std::vector<std::uint8_t>(39, 0x60), "connect-ip: malformed datagram: too short"},
      {std::vector<std::uint8_t>(40, 0x70), "connect-ip: unknown IP versions: 7"},
  };
  for (const auto& c : in) EXPECT_EQ(CheckIncoming(c.packet).Text(), c.err) << c.packet.size();
}

TEST(ConnectIpCapsule, CodecsAndUris) {
  // Type 0 and length 0 each take one byte as a QUIC variable-length integer, so an empty datagram
  // capsule is two zero bytes.
  EXPECT_EQ(EncodeCapsule(kCapsuleDatagram, {}), Hex("0000"));
  std::vector<std::uint8_t> big(300, 7);
  auto c = EncodeCapsule(2, big);
  // A length of 300 is 0x12c and does not fit the 6 bits of the one-byte form. The two-byte form
  // sets the top bits to 01, giving 0x412c after the type byte 02.
  EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.begin() + 3), Hex("02412c"));
  std::size_t used = 0;
  auto d = DecodeCapsule(c, &used);
  ASSERT_TRUE(d.value().has_value());
  EXPECT_EQ(d.value()->type, 2u);
  EXPECT_EQ(d.value()->payload, big);
  EXPECT_EQ(used, c.size());
  // A capsule cut short is not an error: the result holds no capsule, which lets a stream reader
  // wait for more bytes and try again.
  c.pop_back();
  EXPECT_FALSE(DecodeCapsule(c, &used).value().has_value());
  // The prefix 0xc0 announces an eight-byte length, here 0xffffffff. It is refused from the length
  // alone, although no payload byte has arrived.
  EXPECT_EQ(DecodeCapsule(Hex("00c0000000ffffffff"), &used).err().Text(), "connect-ip: capsule too large");

  auto routes = FullRoutes();
  auto r = DecodeRoutes(EncodeRoutes(routes));
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.value(), routes);
  // One route is the IP version, the first address, the last address and a protocol, where 0
  // stands for any protocol. The range here is the whole of IPv4.
  EXPECT_EQ(EncodeRoutes({routes[0]}), Hex("04" "00000000" "ffffffff" "00"));
  EXPECT_TRUE(DecodeRoutes(Hex("04ffffffff0000000000")).err());  // end before start
  std::vector<AssignedAddress> as = {{1, boost::asio::ip::make_address("10.0.0.2"), 32},
                                     {2, boost::asio::ip::make_address("fd00::2"), 128}};
  EXPECT_EQ(DecodeAddresses(EncodeAddresses(as)).value(), as);
  EXPECT_TRUE(DecodeAddresses(Hex("0104" "0a000002" "21")).err());  // prefix past 32
  // Datagrams carry the stream ID divided by four, because client-opened bidirectional streams
  // have IDs that are multiples of four: stream 8 travels as 2. Context 0 marks a plain IP packet.
  auto dg = DecodeH3Datagram(EncodeH3Datagram(8, Hex("4500")));
  EXPECT_EQ(dg.value().quarterStreamId, 2u);
  EXPECT_EQ(dg.value().contextId, 0u);

  struct U {
    const char* uri;
    std::string authority, path, err;
  } uris[] = {
      {"https://masque.example.com/", "masque.example.com:443", "/", ""},
      {"https://h:8443", "h:8443", "/", ""},
      {"https://[::1]/x", "[::1]:443", "/x", ""},
      {"https://[::1]:9/x", "[::1]:9", "/x", ""},
      {"https://h/.well-known/masque/ip/{target}/{ipproto}/", "", "", "connect-ip: IP flow forwarding not supported"},
      {"no scheme", "", "", "connect-ip: failed to parse URI: missing scheme in no scheme"},
  };
  for (const auto& u : uris) {
    auto p = ParseUri(u.uri);
    EXPECT_EQ(p.err().Text(), u.err) << u.uri;
    // For a refused URI just the message is compared, and the table leaves authority and path
    // empty there. Accepted ones get port 443 and the path "/" where the text has none, and IPv6
    // hosts keep their brackets.
    if (!p.err()) {
      EXPECT_EQ(p.value().authority, u.authority) << u.uri;
      EXPECT_EQ(p.value().path, u.path) << u.uri;
    }
  }
}

TEST(ConnectIpTls, CertificateAndPin) {
  auto key = testing::NewEcKey(), other = testing::NewEcKey();
  auto cert = GenerateCert(key.get());
  ASSERT_FALSE(cert.err());
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate variable and
  // not the certificate's own buffer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.value().certDer.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(cert.value().certDer.size())), X509_free);
  ASSERT_TRUE(x);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);  // self-signed
  int days = 0, secs = 0;
  // ASN1_TIME_diff splits the span into days and leftover seconds, so both are needed to show a
  // validity of exactly one day.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days * 86400 + secs, 86400);

  // An empty error means the chain is accepted. The pin is compared with the public key, so the
  // self-signed certificate passes without any authority behind it.
  EXPECT_FALSE(CheckPinnedKey({cert.value().certDer}, key.get()));
  EXPECT_NE(CheckPinnedKey({cert.value().certDer}, other.get()).Text().find(
                "remote endpoint has a different public key than what we trust"),
            std::string::npos);
  // An intermediate with another key fails the chain.
  auto second = GenerateCert(other.get());
  EXPECT_TRUE(CheckPinnedKey({cert.value().certDer, second.value().certDer}, key.get()));

  auto priv = ParsePrivateKey(testing::PrivateB64(key.get()));
  ASSERT_FALSE(priv.err()) << priv.err().Text();
  // EVP_PKEY_eq compares public parts and curve, and 1 means equal. Other results include negative
  // values, so the test asks for 1 and not for a true value.
  EXPECT_EQ(EVP_PKEY_eq(priv.value().get(), key.get()), 1);
  EXPECT_FALSE(ParsePublicKey(testing::PublicB64(key.get())).err());
  // A well-formed key of the wrong kind: it gets through decoding and parsing and is turned down
  // at the type check, which has its own message.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  EXPECT_EQ(ParsePublicKey(testing::PublicB64(rsa.get())).err().Text(), "failed to assert public key as ECDSA");
  // rfind with position 0 is a prefix test. "%%%" fails as base64, while "AAAA" decodes to three
  // zero bytes and fails one stage later, as a key.
  EXPECT_EQ(ParsePrivateKey("%%%").err().Text().rfind("failed to decode private key: ", 0), 0u);
  EXPECT_EQ(ParsePrivateKey("AAAA").err().Text().rfind("failed to parse private key: ", 0), 0u);
}

// --- tunnels -----------------------------------------------------------------

// A client stack whose packets go through the tunnel.
struct ClientSide {
  std::shared_ptr<netstack::Stack> stack;
  IpConnPtr ipc;
  // Joins the stack and the tunnel in both directions: the stack's output callback writes to the
  // tunnel, and a reader coroutine feeds what comes back into the stack. The reader runs until the
  // tunnel or the stack is gone.
  explicit ClientSide(IpConnPtr c) : ipc(std::move(c)) {
    // The callback lives inside the stack, so it holds the tunnel weakly and does not prolong its
    // life. Once the tunnel is gone, outgoing packets are dropped.
    std::weak_ptr<IpConn> w = ipc;
    netstack::Options so;
    so.mtu = 1280;
    stack = netstack::Stack::New(so, nullptr, [w](buf::Buffer b) {
      auto i = w.lock();
      if (!i) return;
      auto s = b.Bytes();
      // The bytes are copied because the buffer ends with the callback, while the write runs later
      // in its own coroutine.
      std::vector<std::uint8_t> p(reinterpret_cast<const std::uint8_t*>(s.data()),
                                  reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
      // The lambda captures nothing and takes its data as parameters, which are kept in the
      // coroutine frame. Captures would die with the temporary lambda before the coroutine
      // finished. With a new strand per packet, the order between packets is not fixed, which TCP
      // has to absorb.
      rt::Spawn(rt::NewStrand(), [](IpConnPtr i, std::vector<std::uint8_t> p) -> Task<void> {
        (void)co_await i->WritePacket(std::move(p));
      }(i, std::move(p)), "tunnel out");
    });
    // The reader owns the tunnel but holds the stack weakly, so it cannot keep a discarded stack
    // alive. It leaves the loop when ReadPacket fails, which the destructor brings about by
    // closing the tunnel.
    rt::Spawn(rt::NewStrand(), [](std::weak_ptr<netstack::Stack> ws, IpConnPtr i) -> Task<void> {
      for (;;) {
        auto p = co_await i->ReadPacket();
        if (p.err()) co_return;
        auto st = ws.lock();
        if (!st) co_return;
        buf::Buffer b = buf::NewSize(p.value().size());
        std::memcpy(b.FreeBytes().data(), p.value().data(), p.value().size());
        // The copy goes into the free space first, and Extend then counts it as content. Without
        // it the stack would be handed an empty buffer.
        b.Extend(p.value().size());
        st->Input(std::move(b));
      }
    }(stack, ipc), "tunnel in");
  }
  ~ClientSide() {
    // The stack goes first so that it stops producing packets while the tunnel still exists.
    // Closing the tunnel then ends the reader coroutine.
    stack->Close();
    ipc->Close();
  }
};

netstack::Endpoint Ep(const char* ip, std::uint16_t port) {
  return {netstack::IpAddr::From(boost::asio::ip::make_address(ip)), port};
}

// The local address has to be the one the server assigns, and port 0 leaves the choice to the
// stack. The message is taken by value so that the span over it stays valid while the coroutine is
// suspended.
Task<errors::Result<std::string>> EchoTcp(std::shared_ptr<netstack::Stack> st, std::string msg) {
  auto c = co_await st->DialTcp(Ep("10.9.0.2", 0), Ep("192.0.2.7", 7), Clock::now() + std::chrono::seconds(10));
  if (c.err()) co_return c.err();
  IoResult w = co_await c.value()->Write(std::as_bytes(std::span(msg)));
  if (w.err()) co_return w.err();
  std::string got;
  std::vector<std::byte> b(65536);
  while (got.size() < msg.size()) {
    IoResult r = co_await c.value()->Read(b);
    // Bytes are kept before the error is looked at, because a read may return both. A connection
    // that ends early therefore yields a shorter string and not an error, and callers must compare
    // the text.
    got.append(reinterpret_cast<const char*>(b.data()), r.value());
    if (r.err()) break;
  }
  c.value()->Close();
  co_return errors::Result<std::string>{got, {}};
}

Task<errors::Result<std::string>> EchoUdp(std::shared_ptr<netstack::Stack> st, std::string msg) {
  auto u = st->ListenUdp(Ep("10.9.0.2", 0));
  if (u.err()) co_return u.err();
  net::Addr to = net::Addr::Udp(boost::asio::ip::make_address("192.0.2.8"), 53);
  (void)co_await u.value()->WriteTo(std::as_bytes(std::span(msg)), to);
  (void)u.value()->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  // The write result is ignored: if the datagram is lost, the read deadline of ten seconds set
  // above turns that into an error from ReadFrom.
  std::vector<std::byte> b(2048);
  net::PacketReadResult r = co_await u.value()->ReadFrom(b);
  u.value()->Close();
  if (r.err) co_return r.err;
  co_return errors::Result<std::string>{std::string(reinterpret_cast<const char*>(b.data()), r.n), {}};
}

Task<errors::Result<quic::QuicConnPtr>> DialQuic(std::uint16_t port, EVP_PKEY* pinned, EVP_PKEY* user) {
  // Port 0 lets the system choose a free local port, so several tests can dial without clashing.
  auto [u, err] = net::ListenUdp(rt::NewStrand(), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (err) co_return err;
  auto cert = GenerateCert(user);
  quic::KeyPairDER pair{{cert.value().certDer}, cert.value().keyDer};
  quic::TlsClientConfig tls;
  tls.serverName = "consumer-masque.cloudflareclient.com";
  tls.alpn = {"h3"};
  // The shared pointer will free one reference when the last copy of the callback goes. The extra
  // reference taken on the next line pays for it, so the caller's key stays valid.
  PKeyPtr pin(pinned, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
  EVP_PKEY_up_ref(pinned);
  tls.verifyPeer = [pin](const std::vector<std::string>& chain, std::string_view) { return CheckPinnedKey(chain, pin.get()); };
  tls.clientCertificate = [pair] { return pair; };
  quic::Config cfg;
  // A non-zero size tells the peer that QUIC DATAGRAM frames may be sent, and the packets of an
  // HTTP/3 tunnel travel in them.
  cfg.maxDatagramFrameSize = 65535;
  cfg.keepAliveMs = 30'000;
  co_return co_await quic::Dial(u, net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), port), tls, cfg, false);
}

Task<errors::Result<Tunnel3>> OpenH3(std::uint16_t port, EVP_PKEY* pinned, EVP_PKEY* user) {
  auto q = co_await DialQuic(port, pinned, user);
  if (q.err()) co_return q.err();
  co_return co_await ConnectTunnel(Context::Background(), q.value(), "https://127.0.0.1/cdn-cgi/masque");
}

// Speaks HTTP/2 straight over TCP without TLS, so neither the client certificate nor the pin plays
// a part. The port is used for the connection alone and does not appear in the URI.
Task<errors::Result<IpConnPtr>> OpenH2(std::uint16_t port) {
  auto c = co_await net::DialTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  if (c.err()) co_return c.err();
  co_return co_await ConnectTunnelH2(Context::Background(), h2::NewClient(c.value(), {}), "https://127.0.0.1/cdn-cgi/masque");
}

TEST(ConnectIpTunnel, Http3DatagramsCarryTheStack) {
  auto server = ConnectIpServer::Start({});
  auto user = testing::NewEcKey();
  auto t = rt::RunAndWait(OpenH3(server->QuicPort(), server->Key(), user.get()));
  ASSERT_FALSE(t.err()) << t.err().Text();
  ClientSide side(t.value().conn);
  // 20000 bytes do not fit one packet at an MTU of 1280, so the echo needs many segments in both
  // directions.
  auto tcp = rt::RunAndWait(EchoTcp(side.stack, std::string(20000, 'q')));
  ASSERT_FALSE(tcp.err()) << tcp.err().Text();
  EXPECT_EQ(tcp.value(), std::string(20000, 'q'));
  auto udp = rt::RunAndWait(EchoUdp(side.stack, "dns?"));
  ASSERT_FALSE(udp.err()) << udp.err().Text();
  EXPECT_EQ(udp.value(), "dns?");
  // The server's capsules, and our own route advertisement reached it.
  EXPECT_EQ(t.value().conn->Assigned(), (std::vector<AssignedAddress>{{0, boost::asio::ip::make_address("10.9.0.2"), 32}}));
  ASSERT_EQ(t.value().conn->Routes().size(), 1u);
  auto req = server->Requests().at(0);
  EXPECT_EQ(h2::Find(req, ":protocol"), "cf-connect-ip");
  EXPECT_EQ(h2::Find(req, "capsule-protocol"), "?1");
  EXPECT_EQ(h2::Find(req, ":path"), "/cdn-cgi/masque");
  EXPECT_EQ(h2::Find(req, "user-agent"), "");
  // Every packet arrived one hop older than the stack sent it.
  for (int ttl : server->Ttls()) EXPECT_EQ(ttl, 63);
  // Raw packets at the edge of their hops: 2 reaches the server at its last
  // hop, which drops it; 1 never leaves.
  ASSERT_FALSE(rt::RunAndWait(t.value().conn->WritePacket(Ipv4(2))).err());
  // No error is expected although the packet is not sent: running out of hops concerns that packet
  // and must not look like a broken tunnel.
  ASSERT_FALSE(rt::RunAndWait(t.value().conn->WritePacket(Ipv4(1))).err());
  // The server counts the drop on its own time, so the test polls for up to 200 × 5 ms, one
  // second, before it checks.
  for (int i = 0; i < 200 && server->Drops() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->Drops(), 1);
  // The stack's own last segments may still come; they are a hop older.
  auto ttls = server->Ttls();
  // The raw packet sent with TTL 2 arrives with 1 and is the single one to do so. A 0 would mean
  // that the packet with TTL 1 had left after all.
  EXPECT_EQ(std::count(ttls.begin(), ttls.end(), 1), 1);
  EXPECT_EQ(std::count(ttls.begin(), ttls.end(), 0), 0);
  EXPECT_EQ(std::count(ttls.begin(), ttls.end(), 63), static_cast<std::ptrdiff_t>(ttls.size()) - 1);
  t.value().session->Close();
}

TEST(ConnectIpTunnel, Http2CapsulesCarryTheStack) {
  auto server = ConnectIpServer::Start({});
  auto t = rt::RunAndWait(OpenH2(server->TcpPort()));
  ASSERT_FALSE(t.err()) << t.err().Text();
  ClientSide side(t.value());
  auto tcp = rt::RunAndWait(EchoTcp(side.stack, std::string(50000, 'w')));
  ASSERT_FALSE(tcp.err()) << tcp.err().Text();
  EXPECT_EQ(tcp.value(), std::string(50000, 'w'));
  auto udp = rt::RunAndWait(EchoUdp(side.stack, "dns?"));
  ASSERT_FALSE(udp.err()) << udp.err().Text();
  EXPECT_EQ(udp.value(), "dns?");
  EXPECT_EQ(t.value()->Assigned().size(), 1u);
  auto req = server->Requests().at(0);
  // Over HTTP/2 the protocol is named in an ordinary header and :protocol is absent, the reverse
  // of the HTTP/3 request. The authority shows 443 from the URI, not the port that was dialed.
  EXPECT_EQ(h2::Find(req, "cf-connect-proto"), "cf-connect-ip");
  EXPECT_EQ(h2::Find(req, "pq-enabled"), "false");
  EXPECT_EQ(h2::Find(req, ":authority"), "127.0.0.1:443");
  EXPECT_EQ(h2::Find(req, ":protocol"), "");
  for (int ttl : server->Ttls()) EXPECT_EQ(ttl, 63);
  // After Close reads and writes report the closed connection.
  t.value()->Close();
  EXPECT_TRUE(rt::RunAndWait(t.value()->ReadPacket()).err().Is(errors::NetClosed()));
  EXPECT_TRUE(rt::RunAndWait(t.value()->WritePacket(Ipv4(64))).err().Is(errors::NetClosed()));
}

// A UDP packet 10.9.0.2:5000 -> 192.0.2.8:53 (2001:db8::2 -> 2001:db8::8
// for IPv6) of `size` bytes whose payload starts with index.
std::vector<std::uint8_t> Udp(bool v6, std::size_t size, bool dontFragment, std::uint16_t index) {
  // The size counts the IP header and must leave room for 8 bytes of UDP header and the 2-byte
  // index: at least 30 for IPv4 and 50 for IPv6.
  const std::size_t iph = v6 ? 40 : 20;
  std::vector<std::uint8_t> p(size, 0);
  auto ip = [](const char* a) { return netstack::IpAddr::From(boost::asio::ip::make_address(a)); };
  netstack::WriteIpHeader(p.data(), ip(v6 ? "2001:db8::2" : "10.9.0.2"), ip(v6 ? "2001:db8::8" : "192.0.2.8"),
                          netstack::kProtoUdp, size - iph);
  // Clearing byte 6 removes the Don't Fragment flag, which changes the header. The old checksum is
  // set to zero first because the sum runs over its own field.
  if (!v6 && !dontFragment) {
    p[6] = 0, p[10] = p[11] = 0;
    netstack::Put16(p.data() + 10, Ipv4HeaderChecksum(std::span(p.data(), iph)));
  }
  netstack::Put16(p.data() + iph, 5000);
  netstack::Put16(p.data() + iph + 2, 53);
  netstack::Put16(p.data() + iph + 4, static_cast<std::uint16_t>(size - iph));
  // The index sits right behind the UDP header, at byte 28 of an IPv4 packet, where the batch
  // tests read it back.
  netstack::Put16(p.data() + iph + 8, index);
  return p;
}

TEST(ConnectIpTunnel, Http3BatchesAndPacketsTooLargeForADatagram) {
  auto server = ConnectIpServer::Start({});
  auto user = testing::NewEcKey();
  auto t = rt::RunAndWait(OpenH3(server->QuicPort(), server->Key(), user.get()));
  ASSERT_FALSE(t.err()) << t.err().Text();
  IpConnPtr c = t.value().conn;

  // Too large: the sender hears "fragmentation needed" or "packet too big"
  // with the largest packet that fits, quoting its packet a hop older.
  struct Case {
    const char* name;
    bool v6, df;
    std::uint8_t type, code;  // 0, 0: no answer
  } cases[] = {
      {"ipv4 don't fragment", false, true, 3, 4},
      {"ipv6", true, true, 2, 0},
      {"ipv4 that may be fragmented", false, false, 0, 0},
  };
  for (const auto& cs : cases) {
    const std::vector<std::uint8_t> big = Udp(cs.v6, 3000, cs.df, 0);
    auto r = rt::RunAndWait(c->WritePacket(big));
    ASSERT_FALSE(r.err()) << cs.name << ": " << r.err().Text();
    // IPv4 without Don't Fragment gets neither an error nor an ICMP reply, since "fragmentation
    // needed" would not apply to it.
    if (cs.type == 0) {
      EXPECT_TRUE(r.value().empty()) << cs.name;
      continue;
    }
    const std::vector<std::uint8_t>& icmp = r.value();
    const std::size_t iph = cs.v6 ? 40 : 20;
    ASSERT_GT(icmp.size(), iph + 8 + iph) << cs.name;
    auto parsed = netstack::ParseIp(std::as_bytes(std::span(icmp)));
    ASSERT_FALSE(parsed.err()) << cs.name;
    EXPECT_EQ(parsed.value().proto, cs.v6 ? netstack::kProtoIcmp6 : netstack::kProtoIcmp) << cs.name;
    EXPECT_EQ(parsed.value().dst, netstack::IpAddr::From(boost::asio::ip::make_address(cs.v6 ? "2001:db8::2" : "10.9.0.2")));
    const std::uint8_t* m = icmp.data() + iph;
    EXPECT_EQ(m[0], cs.type) << cs.name;
    EXPECT_EQ(m[1], cs.code) << cs.name;
    // ICMP keeps the next-hop MTU in 16 bits at offset 6, ICMPv6 in 32 bits at offset 4. The exact
    // value depends on the QUIC packet size, so a range is tested first and then the limit itself,
    // with mtu and mtu + 1.
    const std::size_t mtu = cs.v6 ? netstack::Get32(m + 4) : netstack::Get16(m + 6);
    EXPECT_GE(mtu, 1100u) << cs.name;
    EXPECT_LT(mtu, 3000u) << cs.name;
    // The packet of that size goes through.
    auto fits = rt::RunAndWait(c->WritePacket(Udp(cs.v6, mtu, cs.df, 0)));
    EXPECT_FALSE(fits.err()) << cs.name;
    EXPECT_TRUE(fits.value().empty()) << cs.name;
    auto tooBig = rt::RunAndWait(c->WritePacket(Udp(cs.v6, mtu + 1, cs.df, 0)));
    EXPECT_FALSE(tooBig.value().empty()) << cs.name;
    // The quoted packet starts after the 8-byte ICMP header, so its hop limit is at m[15] for IPv6
    // and its TTL at m[16] for IPv4.
    EXPECT_EQ(m[8 + (cs.v6 ? 7 : 8)], 63) << cs.name;  // the quoted hop limit
  }

  // A batch leaves as one, in order; the server echoes each datagram, and
  // the one too large is answered from here.
  const std::size_t before = server->Ttls().size();
  Packets batch;
  for (std::uint16_t i = 0; i < 300; ++i) batch.push_back(Udp(false, 100, true, i));
  // The oversized packet sits in the middle, so the test would notice if it cut the batch short or
  // upset the order of the packets behind it.
  batch.insert(batch.begin() + 150, Udp(false, 4000, true, 999));
  auto replies = rt::RunAndWait(c->WritePackets(std::move(batch)));
  ASSERT_FALSE(replies.err()) << replies.err().Text();
  ASSERT_EQ(replies.value().size(), 1u);
  // Byte 20 is the first after a plain IPv4 header, the ICMP type, and 3 is "destination
  // unreachable".
  EXPECT_EQ(replies.value()[0][20], 3);
  std::vector<int> echoed;
  while (echoed.size() < 300) {
    auto got = rt::RunAndWait(c->ReadPackets());
    ASSERT_FALSE(got.err()) << got.err().Text();
    // The size filter skips echoes of the larger packets that the loop above sent to probe the
    // limit. They may still be on their way.
    for (const auto& p : got.value())
      if (p.size() == 100) echoed.push_back(netstack::Get16(p.data() + 28));
  }
  for (int i = 0; i < 300; ++i) EXPECT_EQ(echoed[i], i);
  EXPECT_GE(server->Ttls().size(), before + 300);
  t.value().session->Close();
}

TEST(ConnectIpTunnel, Http2BatchesLeaveAsCapsulesInOrder) {
  auto server = ConnectIpServer::Start({});
  auto t = rt::RunAndWait(OpenH2(server->TcpPort()));
  ASSERT_FALSE(t.err()) << t.err().Text();
  Packets batch;
  // Each packet is one byte longer than the one before, from 100 to 199. The size alone then tells
  // which packet was read, and a capsule boundary in the wrong place would show at once.
  for (std::uint16_t i = 0; i < 100; ++i) batch.push_back(Udp(false, 100 + i, true, i));
  batch.push_back(Ipv4(1));  // at its last hop: dropped here, silently
  auto replies = rt::RunAndWait(t.value()->WritePackets(std::move(batch)));
  ASSERT_FALSE(replies.err()) << replies.err().Text();
  EXPECT_TRUE(replies.value().empty());
  std::vector<int> echoed;
  while (echoed.size() < 100) {
    auto got = rt::RunAndWait(t.value()->ReadPackets());
    ASSERT_FALSE(got.err()) << got.err().Text();
    for (const auto& p : got.value()) {
      // The number already echoed is the index expected next, so this checks order and framing
      // together: after 40 packets the next must have 140 bytes.
      ASSERT_EQ(p.size(), 100 + echoed.size());
      echoed.push_back(netstack::Get16(p.data() + 28));
    }
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(echoed[i], i);
  for (int ttl : server->Ttls()) EXPECT_EQ(ttl, 63);
  t.value()->Close();
}

TEST(ConnectIpTunnel, RefusedTunnels) {
  auto user = testing::NewEcKey(), stranger = testing::NewEcKey();
  {
    auto server = ConnectIpServer::Start({.assign = "10.9.0.2", .status = 403, .datagrams = true});
    auto t = rt::RunAndWait(OpenH3(server->QuicPort(), server->Key(), user.get()));
    EXPECT_EQ(t.err().Text(), "failed to dial connect-ip: connect-ip: server responded with 403");
    auto h = rt::RunAndWait(OpenH2(server->TcpPort()));
    EXPECT_EQ(h.err().Text(), "failed to dial connect-ip: connect-ip: server responded with 403");
  }
  {
    // With datagrams turned off the server would answer 200, yet the HTTP/3 tunnel has to be
    // refused, as it has no other way to carry packets.
    auto server = ConnectIpServer::Start({.assign = "10.9.0.2", .status = 200, .datagrams = false});
    auto t = rt::RunAndWait(OpenH3(server->QuicPort(), server->Key(), user.get()));
    EXPECT_EQ(t.err().Text(), "failed to dial connect-ip: connect-ip: server didn't enable datagrams");
  }
  {
    // The server's key is not the one pinned: the handshake fails.
    auto server = ConnectIpServer::Start({});
    // Dials QUIC alone, because a wrong key must stop the connection in the handshake, before any
    // tunnel request is sent.
    auto q = rt::RunAndWait(DialQuic(server->QuicPort(), stranger.get(), user.get()));
    ASSERT_TRUE(q.err());
    EXPECT_NE(q.err().Text().find("remote endpoint has a different public key than what we trust"), std::string::npos)
        << q.err().Text();
  }
}

}  // namespace
}  // namespace ostrel::transport::masque
