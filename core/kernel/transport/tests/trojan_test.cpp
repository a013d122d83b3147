/*
 * Exercises the trojan wire format from both ends: the key text, the request header and its
 * parser, and the datagram framing, through the free functions as well as PacketConn. A ScriptConn
 * supplies incoming bytes as a list of chunks and collects outgoing bytes in its written string;
 * the write tests replay that string through a second connection to read it back. RunTask drives
 * each coroutine to its result, so the tests read as sequential code. Most failures are compared
 * by error text, so rewording a message breaks these tests.
 */
#include "core/kernel/transport/trojan/trojan.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::transport::trojan {
namespace {

using testing::RunTask;
using testing::ScriptConn;
namespace ip = boost::asio::ip;

// Lays out one datagram: address, two length bytes with the high byte first, separator, then len
// bytes of 'p'. No limit is applied, so a length of 8193 goes out as 0x20 0x01 and can serve as an
// oversized frame. A len above 65535 would lose its upper bits while the payload kept its full
// size.
std::string Frame(const std::string& addr, std::size_t len, const std::string& crlf = "\r\n") {
  std::string s = addr;
  s.push_back(static_cast<char>(len >> 8));
  s.push_back(static_cast<char>(len & 0xff));
  s += crlf;
  s += std::string(len, 'p');
  return s;
}
// Type byte 1, four octets, then the port with its high byte first: 0x01bb is 443.
const std::string kV4("\x01\x01\x02\x03\x04\x01\xbb", 7);  // 1.2.3.4:443

// Comparing with fixed digest text pins the lowercase hex form as well as the hash: 28 digest
// bytes become the 56 characters that the header test counts on.
TEST(TrojanKey, IsTheHexSha224OfThePassword) {
  Key empty = HexKey("");
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  Key abc = HexKey("abc");
  EXPECT_EQ(std::string(abc.begin(), abc.end()), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
}

TEST(TrojanHeader, ConnectToIPv4IsOneWriteOf68Bytes) {
  ScriptConn c;
  Key k = HexKey("pw");
  Error e = RunTask(WriteHeader(c, k, CommandTCP, socks5::AddrView(reinterpret_cast<const std::uint8_t*>(kV4.data()), 7)));
  ASSERT_FALSE(e) << e.Text();
  // 56 key characters, CR LF, one command byte, 7 address bytes and CR LF: 56 + 2 + 1 + 7 + 2 =
  // 68.
  ASSERT_EQ(c.written.size(), 68u);
  EXPECT_EQ(c.written.substr(0, 56), std::string(k.begin(), k.end()));
  EXPECT_EQ(c.written.substr(56), std::string("\r\n\x01", 3) + kV4 + "\r\n");
}

// Counts the write calls: every frame must leave in one.
class CountingConn final : public ScriptConn {
 public:
  Task<IoResult> Write(std::span<const std::byte> p) override {
    ++writes;
    // The counter has already been raised to at least 1 here, so failAt 0 never matches. The
    // failing call does not reach the base class, so none of its bytes show up in written,
    // although it reports 3.
    if (failAt && writes == failAt) co_return IoResult{3, errors::NetClosed()};
    co_return co_await ScriptConn::Write(p);
  }
  int writes = 0;
  int failAt = 0;  // this write fails after 3 bytes
};

TEST(TrojanPacket, LargePayloadsAreSplitIntoFrames) {
  socks5::Addr a = socks5::ParseAddr("1.2.3.4:53");
  // The accepted sizes include both ends of the range, an empty payload and exactly MaxPacketSize.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, MaxPacketSize}) {
    std::vector<std::uint8_t> payload(n, 7);
    auto [frame, err] = EncodePacket(a, payload);
    ASSERT_FALSE(err) << n;
    // The 4 extra bytes are the two length bytes and the separator.
    EXPECT_EQ(frame.size(), a.size() + 4 + n);
  }
  std::vector<std::uint8_t> big(MaxPacketSize + 1);
  // EncodePacket refuses one byte too many instead of splitting it; the splitting belongs to
  // WriteTo.
  EXPECT_EQ(EncodePacket(a, big).err().Text(), "packet too large");

  // Through WriteTo: pieces of 8192 bytes to one address, each a frame of
  // its own in one write; the count is the payload's.
  struct Case {
    std::size_t size;
    // Expected payload size of each frame in order. An empty payload still yields one frame, 8193
    // bytes give 8192 and 1, and 20000 give 8192, 8192 and 3616.
    std::vector<std::size_t> frames;
  } cases[] = {{0, {0}}, {MaxPacketSize, {MaxPacketSize}}, {MaxPacketSize + 1, {MaxPacketSize, 1}},
               {20000, {MaxPacketSize, MaxPacketSize, 20000 - 2 * MaxPacketSize}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto conn = std::make_shared<CountingConn>();
    PacketConn pc(conn);
    std::vector<std::byte> p(c.size, std::byte{'q'});
    IoResult w = RunTask(pc.WriteTo(p, net::Addr::Udp(ip::make_address("1.2.3.4"), 53)));
    ASSERT_FALSE(w.err()) << w.err().Text();
    EXPECT_EQ(w.value(), c.size);
    EXPECT_EQ(conn->writes, static_cast<int>(c.frames.size()));
    // All frames are replayed as a single chunk, so the reader has to find their boundaries from
    // the length fields alone.
    auto back = std::make_shared<ScriptConn>(std::vector<std::string>{conn->written});
    PacketConn rd(back);
    std::vector<std::byte> buf(MaxPacketSize);
    for (std::size_t n : c.frames) {
      auto r = RunTask(rd.ReadFrom(buf));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, n);
      EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
    }
    // The replayed stream has run out, so the next read stops at the address.
    EXPECT_EQ(RunTask(rd.ReadFrom(buf)).err.Text(), "read addr error");
  }
  // A failed frame stops the rest; the count is the payload before it.
  auto conn = std::make_shared<CountingConn>();
  // 20000 bytes need three frames. The second write fails, so the count stays at 8192 without the
  // 3 bytes of the broken frame, and the third frame is not tried.
  conn->failAt = 2;
  PacketConn pc(conn);
  std::vector<std::byte> p(20000);
  IoResult w = RunTask(pc.WriteTo(p, net::Addr::Udp(ip::make_address("1.2.3.4"), 53)));
  EXPECT_TRUE(w.err().Is(errors::NetClosed()));
  EXPECT_EQ(w.value(), MaxPacketSize);
  EXPECT_EQ(conn->writes, 2);
}

// The error text names the step at which reading stopped, so each case also pins the order of the
// steps: address, length, limit, separator, payload.
TEST(TrojanPacket, ReadFailures) {
  struct Case {
    const char* name;
    std::string wire;
    const char* err;
  };
  // Type 3, a length byte of 4, the name, then port 53. The explicit size 8 is needed because the
  // port's high byte is a NUL, which would end the literal early.
  const std::string domain("\x03\x04host\x00\x35", 8);
  // The domain frame is well formed and is refused only for naming a host. The 8193-byte frame is
  // complete, so its length alone causes the refusal. The last case keeps 7 address bytes, 4 bytes
  // of length and separator, and 5 of the 10 payload bytes.
  Case cases[] = {
      {"empty stream", "", "read addr error"},
      {"unknown address type", std::string("\x09", 1), "read addr error"},
      {"domain destination", Frame(domain, 1), "parse addr error"},
      {"length cut", kV4 + "\x01", "read length error"},
      {"length over a frame", Frame(kV4, 8193), "packet invalid"},
      {"no separator", kV4 + std::string("\x00\x01", 2), "read crlf error"},
      {"payload cut", Frame(kV4, 10).substr(0, kV4.size() + 4 + 5), "read packet error"},
  };
  for (const auto& c : cases) {
    ScriptConn conn({c.wire});
    std::vector<std::byte> buf(MaxPacketSize);
    ReadPacketResult r = RunTask(ReadPacket(conn, buf));
    EXPECT_EQ(r.err.Text(), c.err) << c.name;
  }
}

// What follows the key, as a server reads it: both separators must be CR LF
// (a request without the one after the address would take the first two
// payload bytes for it); inside a multiplexed stream there are none.
TEST(TrojanRequest, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string wire;
    bool inMux;
    const char* err;  // empty: accepted
  };
  const std::string crlf = "\r\n";
  Case cases[] = {
      {"well formed", crlf + "\x01" + kV4 + crlf + "GET", false, ""},
      {"in a multiplexed stream", "\x01" + kV4 + "GET", true, ""},
      {"no separator after the address", crlf + "\x01" + kV4 + "GET / HTTP/1.1", false, "read crlf error"},
      {"other bytes after the address", crlf + "\x01" + kV4 + "\n\r", false, "read crlf error"},
      {"half a separator after the address", crlf + "\x01" + kV4 + "\r", false, "read crlf error"},
      {"no separator after the key", "\x01" + kV4 + crlf, false, "read crlf error"},
      {"other bytes after the key", "xy\x01" + kV4 + crlf, false, "read crlf error"},
      {"unknown address type", crlf + "\x01\x09" + crlf, false, "read addr error"},
      {"no command", crlf, false, "read command error"},
  };
  for (const auto& c : cases) {
    ScriptConn conn({c.wire});
    auto [req, err] = RunTask(ReadRequest(conn, c.inMux));
    // This check also covers the accepted cases, so it relies on an unset error having an empty
    // text.
    EXPECT_EQ(err.Text(), c.err) << c.name;
    if (!err) {
      EXPECT_EQ(req.command, CommandTCP) << c.name;
      EXPECT_EQ(req.target.String(), "1.2.3.4:443") << c.name;
    }
  }
}

TEST(TrojanPacket, AFrameLongerThanTheBufferComesOverTheNextReads) {
  // The largest frame with any separator bytes; a 3000-byte frame through a
  // 1000-byte buffer comes in three reads with its address before the next
  // frame; an empty frame is an empty datagram.
  const std::string kV6(std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x14\xe9", 3));  // [::1]:5353
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{
      Frame(kV4, MaxPacketSize, "xy"), Frame(kV6, 3000), Frame(kV4, 0), Frame(kV4, 5)});
  PacketConn pc(conn);
  std::vector<std::byte> big(MaxPacketSize), small(1000);
  struct Read {
    std::span<std::byte> buf;
    std::size_t n;
    const char* from;
  } reads[] = {{big, MaxPacketSize, "1.2.3.4:443"}, {small, 1000, "[::1]:5353"}, {small, 1000, "[::1]:5353"},
               {small, 1000, "[::1]:5353"},        {small, 0, "1.2.3.4:443"},  {small, 5, "1.2.3.4:443"}};
  for (const auto& x : reads) {
    auto r = RunTask(pc.ReadFrom(x.buf));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, x.n);
    EXPECT_EQ(r.addr.String(), x.from);
  }
}

TEST(TrojanPacket, WaitReadFromHandsOutTheFrameInAPooledBuffer) {
  const std::string domain("\x03\x04host\x00\x35", 8);
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{
      Frame(kV4, MaxPacketSize, "xy"), Frame(kV4, 0), Frame(kV4, 7)});
  PacketConn pc(conn);
  struct Case {
    std::size_t n;
    // Whether the result must carry a put callback: it does when there is a payload and is unset
    // for the empty frame, so callers have to test it before calling.
    bool put;
  } cases[] = {{MaxPacketSize, true}, {0, false}, {7, true}};
  for (const auto& c : cases) {
    auto r = RunTask(pc.WaitReadFrom());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.data.size(), c.n);
    EXPECT_EQ(static_cast<bool>(r.put), c.put);
    EXPECT_EQ(r.addr.String(), "1.2.3.4:443");
    // back() is undefined on an empty span, so the zero-length frame skips this check.
    if (c.n) {
      EXPECT_EQ(static_cast<char>(r.data.back()), 'p');
    }
  }
  // An end of stream between frames still matches EOF_, so a caller can tell it from a malformed
  // frame.
  EXPECT_TRUE(RunTask(pc.WaitReadFrom()).err.Is(errors::EOF_()));
  struct Bad {
    std::string wire;
    const char* err;
  } bad[] = {{Frame(domain, 1), "parse addr error"}, {Frame(kV4, MaxPacketSize + 1), "packet invalid"}};
  for (const auto& b : bad) {
    // Each bad frame gets its own connection, so one failure cannot influence the next case.
    PacketConn one(std::make_shared<ScriptConn>(std::vector<std::string>{b.wire}));
    EXPECT_EQ(RunTask(one.WaitReadFrom()).err.Text(), b.err);
  }
}

TEST(TrojanPacket, WriteToRoundTrips) {
  auto conn = std::make_shared<ScriptConn>();
  PacketConn pc(conn);
  std::string msg = "hello";
  auto to = net::Addr::Udp(ip::make_address("::1"), 5353);
  IoResult w = RunTask(pc.WriteTo(std::as_bytes(std::span(msg)), to));
  ASSERT_FALSE(w.err()) << w.err().Text();
  // The count covers the 5 payload bytes, not the address, length and separator sent with them.
  EXPECT_EQ(w.value(), 5u);
  auto back = std::make_shared<ScriptConn>(std::vector<std::string>{conn->written});
  PacketConn rd(back);
  std::vector<std::byte> buf(64);
  auto r = RunTask(rd.ReadFrom(buf));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "hello");
  EXPECT_EQ(r.addr.String(), "[::1]:5353");
}

}  // namespace
}  // namespace ostrel::transport::trojan
