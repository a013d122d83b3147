/*
 * Checks the gost relay framing byte for byte against a scripted connection that serves prepared
 * input and records what is written. A connect request goes out as a header plus records, its
 * reply is read without touching the stream behind it, and datagrams travel as length-prefixed
 * frames.
 */
#include "core/kernel/transport/gost/relay.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::transport::gost {
namespace {

using testing::Octets;
using testing::RunTask;
using testing::ScriptConn;
namespace ip = boost::asio::ip;

// The 16-bit length in the header counts the records after it: in the first case 7 bytes of
// credentials, 10 of address and 5 of the last record, so 22 or 0x16. An empty target or empty
// credentials drop their record, an IPv4-mapped address goes out as plain IPv4, and a true flag
// turns 1 into 0x81 and the final byte into 1.
TEST(GostRelayRequest, Bytes) {
  struct Case {
    RelayRequest req;
    std::string want;
  } cases[] = {
      {{false, "10.0.0.1:80", "a", "b"},
       Octets({1, 1, 0, 0x16}) + Octets({1, 0, 4, 1, 'a', 1, 'b'}) + Octets({2, 0, 7, 1, 10, 0, 0, 1, 0, 0x50}) +
           Octets({4, 0, 2, 0, 0})},
      {{false, "", "a", "b"}, Octets({1, 1, 0, 0x0c}) + Octets({1, 0, 4, 1, 'a', 1, 'b'}) + Octets({4, 0, 2, 0, 0})},
      {{true, "[::ffff:1.2.3.4]:53", "", ""},
       Octets({1, 0x81, 0, 15}) + Octets({2, 0, 7, 1, 1, 2, 3, 4, 0, 53}) + Octets({4, 0, 2, 0, 1})},
      {{false, "example.com:443", "", ""},
       Octets({1, 1, 0, 23}) + Octets({2, 0, 15, 3, 11}) + "example.com" + Octets({1, 0xbb}) + Octets({4, 0, 2, 0, 0})},
  };
  for (const auto& c : cases) {
    ScriptConn w;
    ASSERT_FALSE(RunTask(WriteRelayRequest(w, c.req))) << c.req.target;
    EXPECT_EQ(w.written, c.want) << c.req.target;
  }
  // Host and user name each follow a one-byte length, so 256 characters cannot be expressed. Only
  // the start of the error is compared, because the first message goes on with a detail after the
  // colon.
  struct Bad {
    RelayRequest req;
    std::string err;
  } bad[] = {
      {{false, "nohost", "", ""}, "invalid relay target address \"nohost\": "},
      {{false, "h:99999", "", ""}, "invalid relay target port in \"h:99999\""},
      {{false, std::string(256, 'h') + ":1", "", ""}, "relay target host too long"},
      {{false, "h:1", std::string(256, 'u'), ""}, "gost relay username or password too long"},
  };
  for (const auto& b : bad) {
    ScriptConn w;
    Error e = RunTask(WriteRelayRequest(w, b.req));
    EXPECT_EQ(e.Text().substr(0, b.err.size()), b.err);
    // A refused request must leave no partial bytes on the connection.
    EXPECT_TRUE(w.written.empty());
  }
}

// Reading on from the same connection shows whether the reply parser took too many or too few
// bytes.
Task<std::pair<Error, std::string>> ReplyThenRest(std::shared_ptr<ScriptConn> c) {
  Error e = co_await ReadRelayConnectResponse(*c);
  testing::ReadOut rest = co_await testing::ReadAll(c);
  co_return std::pair{e, rest.data};
}

// The last two header bytes give how much to skip: 3 drops "fff" and leaves "data", while 9 with
// two bytes present is an unexpected EOF.
TEST(GostRelayReply, Table) {
  struct Case {
    std::string in, err, rest;
  } cases[] = {
      {Octets({1, 0, 0, 3}) + "fffdata", "", "data"},
      {Octets({1, 2, 0, 0}), "gost relay connect failed with status 0x02 (unauthorized)", ""},
      {Octets({1, 0x1a, 0, 0}), "gost relay connect failed with status 0x1a (unknown)", ""},
      {Octets({5, 0, 0, 0}), "gost relay bad version: 5", ""},
      {Octets({1, 0, 0, 9}) + "ff", "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{c.in});
    auto [e, rest] = RunTask(ReplyThenRest(conn));
    EXPECT_EQ(e ? e.Text() : "", c.err);
    if (!e) {
      EXPECT_EQ(rest, c.rest);
    }
  }
}

Task<std::vector<std::size_t>> ReadTwo(std::shared_ptr<RelayPacketConn> pc) {
  std::vector<std::size_t> out;
  // At 60 bytes the buffer is smaller than the first datagram of 100. The other 40 must be
  // dropped, or the next read would take payload for a length.
  std::byte b[60];
  for (int i = 0; i < 2; ++i) {
    net::PacketReadResult r = co_await pc->ReadFrom(b);
    EXPECT_FALSE(r.err) << r.err.Text();
    // The frames carry no address, so the sender reported is the target the association was made
    // with.
    EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
    out.push_back(r.n);
  }
  co_return out;
}

TEST(GostRelayPacket, LongDatagramIsCutAndTheNextStartsClean) {
  auto c = std::make_shared<ScriptConn>(
      std::vector<std::string>{Octets({0, 100}) + std::string(100, 'x') + Octets({0, 5}) + "hello"});
  net::Addr target = net::Addr::Udp(ip::make_address("1.2.3.4"), 53);
  auto pc = std::make_shared<RelayPacketConn>(c, target);
  EXPECT_EQ(RunTask(ReadTwo(pc)), (std::vector<std::size_t>{60, 5}));

  std::string p = "ping";
  IoResult other = RunTask(pc->WriteTo(std::as_bytes(std::span(p)), net::Addr::Udp(ip::make_address("1.2.3.5"), 53)));
  EXPECT_EQ(other.err().Text(), "gost relay udp association is bound to 1.2.3.4:53, got 1.2.3.5:53");
  EXPECT_TRUE(c->written.empty());
  ASSERT_FALSE(RunTask(pc->WriteTo(std::as_bytes(std::span(p)), target)).err());
  EXPECT_EQ(c->written, Octets({0, 4}) + "ping");
  // One more than the two-byte length can hold, 65535.
  std::vector<std::byte> big(65536);
  EXPECT_EQ(RunTask(pc->WriteTo(big, target)).err().Text(), "gost relay udp packet too large: 65536");
}

}  // namespace
}  // namespace ostrel::transport::gost
