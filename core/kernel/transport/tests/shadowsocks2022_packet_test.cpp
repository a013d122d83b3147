/*
 * Tests the datagram side of Shadowsocks 2022. A client packet connection writes into a
 * FakePacketConn, the captured datagrams go to UDPServer2022::Open, and what Seal returns is
 * pushed back into the fake for the client to read. Seal needs the session that Open returned, so
 * a reply can only follow an opened datagram. Two tests leave this round trip: one builds a
 * datagram byte by byte to check the server against the wire format, the other runs a table of
 * datagrams through servers with different keys and clocks.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/tests/packet_fakes.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/tests/ss2022_util.hpp"

namespace ostrel::transport::shadowsocks {
namespace {

using namespace ss2022test;
using testing::RunTask;

// Holds the connection by value, so it stays alive until the read has finished.
Task<net::PacketReadResult> ReadOne(net::PacketConnPtr pc, std::span<std::byte> b) { co_return co_await pc->ReadFrom(b); }

// Datagrams of every method, single- and multi-user: the server opens what
// the client sealed, once; its reply reaches the client with its source.
TEST(Shadowsocks2022Packet, ClientAndServerSessions) {
  // dest is the target sealed inside the datagram; server is where the datagram itself is sent.
  // The check of sent[0].addr below tells the two apart.
  const net::Addr dest = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 8080);
  const net::Addr server = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 9);
  for (const std::string& name : Methods2022()) {
    const std::size_t ks = KeySize(name);
    std::string upsk = Base64(KeyOf(ks, 7)), ipsk = Base64(KeyOf(ks, 99));
    const bool aes = name.find("aes") != std::string::npos;
    for (bool multi : {false, true}) {
      // Identity headers are single AES blocks, so there is no multi-user case for the other
      // methods.
      if (multi && !aes) continue;
      // The client's password lists the identity key first and the user's own key last. The server
      // gets the identity key and a list in which another user comes first, so it has to pick the
      // user by the header.
      MethodPtr cm = Must(name, multi ? ipsk + ":" + upsk : upsk);
      MethodPtr sm = multi ? WithUsers(Must(name, ipsk), {{"x", Base64(KeyOf(ks, 1))}, {"me", upsk}}).value()
                           : Must(name, upsk);
      auto fake = std::make_shared<testing::FakePacketConn>();
      net::PacketConnPtr cli = NewClientPacketConn(fake, cm, server);
      std::string msg = "datagram of " + name;
      ASSERT_FALSE(RunTask(cli->WriteTo(B(msg), dest)).err());
      ASSERT_FALSE(RunTask(cli->WriteTo(B("second"), dest)).err());
      auto sent = fake->Written();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].addr, server);

      UDPServer2022 srv(sm);
      auto bytes = [](const testing::Datagram& d) {
        return Bytes(reinterpret_cast<const std::uint8_t*>(d.data.data()),
                     reinterpret_cast<const std::uint8_t*>(d.data.data()) + d.data.size());
      };
      // All copies are made before the first Open, so each later call starts from the bytes as
      // sent, whatever Open does to its buffer.
      Bytes first = bytes(sent[0]), again = first, tampered = first, second = bytes(sent[1]);
      auto opened = srv.Open(first);
      ASSERT_FALSE(opened.err()) << name << ": " << opened.err().Text();
      std::string plain(opened.value().plain.begin(), opened.value().plain.end());
      EXPECT_EQ(plain, TargetText() + msg) << name;
      EXPECT_TRUE(srv.Open(again).err().Is(ErrReplay())) << name;
      // The tag is the last 16 bytes, so this flips a bit in the ciphertext just before it. The
      // untouched datagram was already accepted, yet the expected error is the failed
      // authentication and not a replay.
      tampered[tampered.size() - 20] ^= 1;
      EXPECT_TRUE(srv.Open(tampered).err().Is(ErrAuthFailed())) << name;
      auto opened2 = srv.Open(second);
      ASSERT_FALSE(opened2.err()) << name;
      EXPECT_EQ(opened2.value().session, opened.value().session) << "one session per client";

      Bytes reply = {1, 10, 0, 0, 1, 0, 53};
      for (char ch : std::string("answer")) reply.push_back(static_cast<std::uint8_t>(ch));
      Bytes out(kMaxPacket);
      auto sealed = srv.Seal(*opened.value().session, reply, out);
      ASSERT_FALSE(sealed.err()) << name;
      // Copied out because out is filled again for the second reply.
      std::vector<std::byte> wire(reinterpret_cast<std::byte*>(out.data()),
                                  reinterpret_cast<std::byte*>(out.data()) + sealed.value());
      fake->Push(wire, server);
      fake->Push(wire, server);  // the replay is skipped
      fake->Push({std::byte{1}, std::byte{2}}, server);
      auto later = wire;
      fake->Push(later, server);
      std::byte b[2048];
      auto r = RunTask(ReadOne(cli, b));
      ASSERT_FALSE(r.err) << name << ": " << r.err.Text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "answer");
      EXPECT_EQ(r.addr, net::Addr::Udp(boost::asio::ip::make_address("10.0.0.1"), 53));
      // A fresh reply gets through after the replayed and short ones.
      auto sealed2 = srv.Seal(*opened.value().session, reply, out);
      fake->Push({reinterpret_cast<std::byte*>(out.data()), reinterpret_cast<std::byte*>(out.data()) + sealed2.value()},
                 server);
      r = RunTask(ReadOne(cli, b));
      ASSERT_FALSE(r.err) << name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "answer");
      fake->Close();
    }
  }
}

// An empty datagram (a probe, a keep-alive) is sealed and opened like any
// other, in both directions.
TEST(Shadowsocks2022Packet, EmptyDatagramsBothWays) {
  const net::Addr dest = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 8080);
  const net::Addr server = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 9);
  for (const std::string& name : Methods2022()) {
    MethodPtr m = Must(name, Base64(KeyOf(KeySize(name), 7)));
    auto fake = std::make_shared<testing::FakePacketConn>();
    net::PacketConnPtr cli = NewClientPacketConn(fake, m, server);
    // The payload is empty but the target is not, so one datagram must still be written, and it
    // opens to the target address alone.
    ASSERT_FALSE(RunTask(cli->WriteTo({}, dest)).err()) << name;
    auto sent = fake->Written();
    ASSERT_EQ(sent.size(), 1u) << name;
    Bytes first(reinterpret_cast<const std::uint8_t*>(sent[0].data.data()),
                reinterpret_cast<const std::uint8_t*>(sent[0].data.data()) + sent[0].data.size());
    UDPServer2022 srv(m);
    auto opened = srv.Open(first);
    ASSERT_FALSE(opened.err()) << name << ": " << opened.err().Text();
    EXPECT_EQ(std::string(opened.value().plain.begin(), opened.value().plain.end()), TargetText()) << name;
    Bytes out(kMaxPacket);
    auto sealed = srv.Seal(*opened.value().session, {}, out);
    ASSERT_FALSE(sealed.err()) << name;
    // Even without plaintext the result has a header and a tag, so its length cannot be zero.
    EXPECT_GT(sealed.value(), 0u) << name;
    fake->Close();
  }
}

// A reply built where Seal puts its plaintext is sealed there, within the
// overhead the server names, large or small, and the client opens it.
TEST(Shadowsocks2022Packet, RepliesSealInPlaceWithinTheirOverhead) {
  const net::Addr dest = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 8080);
  const net::Addr server = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 9);
  for (const std::string& name : Methods2022()) {
    // One size far below and one close to the largest UDP payload.
    for (std::size_t size : {std::size_t(6), std::size_t(60000)}) {
      SCOPED_TRACE(name + " " + std::to_string(size));
      MethodPtr m = Must(name, Base64(KeyOf(KeySize(name), 7)));
      auto fake = std::make_shared<testing::FakePacketConn>();
      net::PacketConnPtr cli = NewClientPacketConn(fake, m, server);
      ASSERT_FALSE(RunTask(cli->WriteTo(B("q"), dest)).err());
      auto sent = fake->Written();
      ASSERT_EQ(sent.size(), 1u);
      Bytes first(reinterpret_cast<const std::uint8_t*>(sent[0].data.data()),
                  reinterpret_cast<const std::uint8_t*>(sent[0].data.data()) + sent[0].data.size());
      UDPServer2022 srv(m);
      auto opened = srv.Open(first);
      ASSERT_FALSE(opened.err()) << opened.err().Text();
      std::string payload(size, '\0');
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
      const Bytes src = {1, 10, 0, 0, 1, 0, 53};
      // The buffer is exact: for size 6 it is PlainOffset() + 7 + 6 + 16 bytes. The assertion
      // below therefore says that Overhead() is PlainOffset() plus the tag.
      Bytes out(srv.PlainOffset() + src.size() + size + 16);  // the tag
      ASSERT_EQ(out.size(), src.size() + size + srv.Overhead());
      // Source and payload are written where Seal would put them, so the plaintext span handed to
      // it lies inside out at its final place.
      std::copy(src.begin(), src.end(), out.begin() + static_cast<std::ptrdiff_t>(srv.PlainOffset()));
      std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(srv.PlainOffset() + src.size()));
      auto sealed = srv.Seal(*opened.value().session, {out.data() + srv.PlainOffset(), src.size() + size}, out);
      ASSERT_FALSE(sealed.err()) << sealed.err().Text();
      // The reply fills the buffer to its last byte, so nothing beyond the named overhead was
      // added.
      ASSERT_EQ(sealed.value(), out.size());
      fake->Push({reinterpret_cast<std::byte*>(out.data()), reinterpret_cast<std::byte*>(out.data()) + sealed.value()},
                 server);
      std::vector<std::byte> b(65536);
      auto r = RunTask(ReadOne(cli, b));
      ASSERT_FALSE(r.err) << r.err.Text();
      // Compared inside EXPECT_TRUE, so a mismatch does not print 60000 characters.
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b.data()), r.n) == payload);
      EXPECT_EQ(r.addr, net::Addr::Udp(boost::asio::ip::make_address("10.0.0.1"), 53));
      fake->Close();
    }
  }
}

// A datagram built by hand from the wire format, with an identity header:
// the multi-user server finds the user and reads the address and payload.
TEST(Shadowsocks2022Packet, ServerReadsAHandBuiltDatagram) {
  Bytes ipsk = KeyOf(16, 0x10), upsk = KeyOf(16, 0x60);
  MethodPtr sm = WithUsers(Must("2022-blake3-aes-128-gcm", Base64(ipsk)), {{"u", Base64(upsk)}}).value();
  std::uint8_t header[16] = {9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 0, 0, 0, 0, 1};  // session ID, packet ID 1
  Bytes pkt(header, header + 16);
  // Only the copy in pkt is encrypted, with the identity key. The plain header is still needed for
  // the identity block, the subkey and the nonce.
  AESBlock(ipsk).Encrypt(pkt.data());
  std::array<std::uint8_t, 16> h;
  // The identity block is the first 16 bytes of the BLAKE3 hash of the user's key, XORed with the
  // plain header and encrypted with the identity key. The server undoes both steps and looks the
  // hash up among its users.
  blake3::Hash(upsk, h);
  for (int i = 0; i < 16; ++i) h[i] ^= header[i];
  AESBlock(ipsk).Encrypt(h.data());
  pkt.insert(pkt.end(), h.begin(), h.end());
  // The real time is used because this server's method was made without a test clock, and a stamp
  // too far off would be refused.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count();
  Bytes body = {0};
  // Type 0 marks a client's datagram. The stamp follows as eight bytes, highest first: i = 7
  // shifts by 56 bits, i = 0 by none.
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
  body.insert(body.end(), {0, 2, 'p', 'p'});  // two bytes of padding
  body.insert(body.end(), kTarget.begin(), kTarget.end());
  body.insert(body.end(), {'h', 'i'});
  Bytes material = upsk;
  // The subkey comes from the user's key followed by the eight-byte session ID, 24 bytes in all.
  // The identity key has no part in it.
  material.insert(material.end(), header, header + 8);
  Bytes sub(16);
  blake3::DeriveKey("shadowsocks 2022 session subkey", material, sub);
  // The plaintext length is kept before the buffer grows by 16 bytes for the tag.
  std::size_t n = body.size();
  body.resize(n + 16);
  // The nonce is the last 12 bytes of the plain header: 5, 4, 3, 2 from the session ID, then the
  // packet ID.
  NewAEAD(AEADKind::AESGCM, sub)->Seal(header + 4, body.data(), n);
  pkt.insert(pkt.end(), body.begin(), body.end());

  UDPServer2022 srv(sm);
  auto opened = srv.Open(pkt);
  ASSERT_FALSE(opened.err()) << opened.err().Text();
  EXPECT_EQ(std::string(opened.value().plain.begin(), opened.value().plain.end()), TargetText() + "hi");
  // The session holds the key of the user that was found, not the identity key.
  EXPECT_EQ(opened.value().session->key, upsk);
}

// Old or future stamps and foreign users are refused.
TEST(Shadowsocks2022Packet, ServerRefusesStaleAndForeign) {
  TestClock clk;
  const std::string name = "2022-blake3-aes-256-gcm";
  std::string upsk = Base64(KeyOf(32, 7)), ipsk = Base64(KeyOf(32, 99));
  const net::Addr dest = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 8080);
  // Lets a client seal one datagram and returns its bytes. The address passed as server does not
  // matter, as only the contents are used. EXPECT is used because ASSERT needs a function that
  // returns void.
  auto datagram = [&](MethodPtr m) {
    auto fake = std::make_shared<testing::FakePacketConn>();
    EXPECT_FALSE(RunTask(NewClientPacketConn(fake, m, dest)->WriteTo(B("x"), dest)).err());
    // Written() returns a temporary here, so the data is copied before it goes.
    auto d = fake->Written().at(0).data;
    return Bytes(reinterpret_cast<const std::uint8_t*>(d.data()), reinterpret_cast<const std::uint8_t*>(d.data()) + d.size());
  };
  // This clock runs 31 seconds ahead, one more than the 30 seconds the protocol allows.
  TestClock late;
  *late.unix += 31;
  MethodPtr multi = WithUsers(Must(name, ipsk, clk.Fn()), {{"u", upsk}}).value();
  // An empty err means that Open has to succeed.
  struct Case {
    const char* what;
    Bytes packet;
    MethodPtr server;
    Error err;
  };
  // A single-user server with the wrong key only notices at the tag, while a multi-user server
  // already fails to find the identity, hence the two different errors. The 20 bytes of the short
  // case would hold a 16-byte header but not a tag after it.
  const Case cases[] = {
      {"good", datagram(Must(name, upsk, clk.Fn())), Must(name, upsk, clk.Fn()), {}},
      {"stale", datagram(Must(name, upsk, clk.Fn())), Must(name, upsk, late.Fn()), ErrBadTimestamp()},
      {"wrong key", datagram(Must(name, upsk, clk.Fn())), Must(name, ipsk, clk.Fn()), ErrAuthFailed()},
      {"user", datagram(Must(name, ipsk + ":" + upsk, clk.Fn())), multi, {}},
      {"unknown user", datagram(Must(name, ipsk + ":" + Base64(KeyOf(32, 3)), clk.Fn())), multi, ErrUnknownUser()},
      {"short", Bytes(20, 0), Must(name, upsk, clk.Fn()), ErrShortPacket()},
  };
  for (const Case& c : cases) {
    // A new server per case, so no session or replay state carries over from the one before.
    UDPServer2022 srv(c.server);
    Bytes p = c.packet;
    auto r = srv.Open(p);
    if (!c.err) { EXPECT_FALSE(r.err()) << c.what << ": " << r.err().Text(); }
    else EXPECT_TRUE(r.err().Is(c.err)) << c.what << ": " << r.err().Text();
  }
}

}  // namespace
}  // namespace ostrel::transport::shadowsocks
