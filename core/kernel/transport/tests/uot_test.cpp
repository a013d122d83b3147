/*
 * Pins the byte layout of UDP datagrams carried over a stream, for protocol versions 1 and 2 and
 * for the client and server ends. Scripted chunks stand for what the peer sent, and the bytes
 * collected in the raw connection are compared whole with the expected stream. In version 2 a
 * request comes ahead of the datagrams, and its first byte decides whether they carry addresses.
 * Reads must also cope with datagrams split across chunks and tell a clean end from a cut one.
 */
#include "core/kernel/transport/uot/uot.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel::transport::uot {
namespace {

using testing::Octets;
using testing::RunTask;
using testing::ScriptConn;
namespace ip = boost::asio::ip;

// The coroutine holds its own reference to the connection, but the span still points into the
// caller's array, which must outlive the read.
Task<net::PacketReadResult> Read(net::PacketConnPtr pc, std::span<std::byte> b) { co_return co_await pc->ReadFrom(b); }

TEST(UDPOverTCP, WireForm) {
  net::Addr dns = net::Addr::Udp(ip::make_address("9.9.9.9"), 53);
  net::Addr v6 = net::Addr::Udp(ip::make_address("::1"), 1);
  // A datagram is a type byte (0 for IPv4, 1 for IPv6), the address, the port and a two-byte
  // length, both high byte first, then the payload. The version 2 request uses SOCKS numbering
  // instead, where IPv4 is type 1.
  struct Case {
    int version;
    std::string want;  // after two writes: "ab" to 9.9.9.9:53, "c" to [::1]:1
  } cases[] = {
      {1, Octets({0, 9, 9, 9, 9, 0, 53, 0, 2, 'a', 'b'}) + Octets({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 'c'})},
      // Version 2: is-connect 0 and the destination in SOCKS form, once.
      {2, Octets({0, 1, 9, 9, 9, 9, 0, 53}) + Octets({0, 9, 9, 9, 9, 0, 53, 0, 2, 'a', 'b'}) +
              Octets({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 'c'})},
  };
  for (const Case& c : cases) {
    auto raw = std::make_shared<ScriptConn>();
    net::PacketConnPtr pc = NewClientConn(raw, c.version, dns);
    // The explicit size 2 leaves out the literal's terminating NUL.
    EXPECT_EQ(RunTask(pc->WriteTo(std::as_bytes(std::span("ab", 2)), dns)).value(), 2u);
    EXPECT_EQ(RunTask(pc->WriteTo(std::as_bytes(std::span("c", 1)), v6)).value(), 1u);
    EXPECT_EQ(raw->written, c.want) << c.version;
  }
}

TEST(UDPOverTCP, ReadsDatagramsAndStopsAtACut) {
  // A domain source, an IPv4 one split across reads, then a cut payload.
  auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{
      Octets({2, 3, 'a', '.', 'b', 0, 7, 0, 1, 'x'}), Octets({0, 1, 2}), Octets({3, 4, 0, 9, 0, 2, 'h', 'i'}), Octets({0, 1, 1, 1, 1, 0, 1, 0, 5, 'z'})});
  net::PacketConnPtr pc = NewClientConn(raw, 1, {});
  std::byte b[64];
  auto r = RunTask(Read(pc, b));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.addr.String(), "a.b:7");
  // This datagram's address breaks off after two octets in one chunk and continues in the next, so
  // the read has to join them.
  r = RunTask(Read(pc, b));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "hi");
  EXPECT_EQ(r.addr.String(), "1.2.3.4:9");
  // The length says 5 but only one byte follows, so the end of the stream counts as unexpected.
  r = RunTask(Read(pc, b));
  EXPECT_TRUE(r.err.Is(errors::UnexpectedEOF())) << r.err.Text();
}

// The server's side of both versions and of a version-2 connect request,
// whose datagrams carry no addresses either way.
TEST(UDPOverTCP, ServerSide) {
  net::Addr dns = net::Addr::Udp(ip::make_address("9.9.9.9"), 53);
  struct Case {
    const char* what;
    int version;
    std::string in;     // what the client sent
    std::string reply;  // what a reply "ok" from 9.9.9.9:53 looks like
  } cases[] = {
      {"v1", 1, Octets({0, 9, 9, 9, 9, 0, 53, 0, 2, 'a', 'b'}), Octets({0, 9, 9, 9, 9, 0, 53, 0, 2, 'o', 'k'})},
      {"v2", 2, Octets({0, 1, 9, 9, 9, 9, 0, 53}) + Octets({0, 9, 9, 9, 9, 0, 53, 0, 2, 'a', 'b'}),
       Octets({0, 9, 9, 9, 9, 0, 53, 0, 2, 'o', 'k'})},
      {"v2 connect", 2, Octets({1, 1, 9, 9, 9, 9, 0, 53}) + Octets({0, 2, 'a', 'b'}), Octets({0, 2, 'o', 'k'})},
  };
  for (const Case& c : cases) {
    auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{c.in});
    net::PacketConnPtr pc = NewServerConn(raw, c.version);
    std::byte b[64];
    // The read comes before the write because a version 2 request arrives in the stream, and it
    // settles whether the reply carries an address.
    auto r = RunTask(Read(pc, b));
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "ab") << c.what;
    // For the connect case the datagram holds only a length and payload, so this address can come
    // only from the request.
    EXPECT_EQ(r.addr, dns) << c.what;
    EXPECT_EQ(RunTask(pc->WriteTo(std::as_bytes(std::span("ok", 2)), dns)).value(), 2u);
    EXPECT_EQ(raw->written, c.reply) << c.what;
    // Here the stream ends on a datagram boundary, which gives the plain EOF_.
    EXPECT_TRUE(RunTask(Read(pc, b)).err.Is(errors::EOF_())) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::transport::uot
