#include "core/kernel/transport/trojan/trojan.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::trojan {
namespace {

using testing::RunTask;
using testing::ScriptConn;
namespace ip = boost::asio::ip;

std::string Frame(const std::string& addr, std::size_t len, const std::string& crlf = "\r\n") {
  std::string s = addr;
  s.push_back(static_cast<char>(len >> 8));
  s.push_back(static_cast<char>(len & 0xff));
  s += crlf;
  s += std::string(len, 'p');
  return s;
}
const std::string kV4("\x01\x01\x02\x03\x04\x01\xbb", 7);  // 1.2.3.4:443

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
  ASSERT_EQ(c.written.size(), 68u);
  EXPECT_EQ(c.written.substr(0, 56), std::string(k.begin(), k.end()));
  EXPECT_EQ(c.written.substr(56), std::string("\r\n\x01", 3) + kV4 + "\r\n");
}

TEST(TrojanPacket, OversizePayloadIsRefusedNotSplit) {
  socks5::Addr a = socks5::ParseAddr("1.2.3.4:53");
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, MaxPacketSize}) {
    std::vector<std::uint8_t> payload(n, 7);
    auto [frame, err] = EncodePacket(a, payload);
    ASSERT_FALSE(err) << n;
    EXPECT_EQ(frame.size(), a.size() + 4 + n);
  }
  std::vector<std::uint8_t> big(MaxPacketSize + 1);
  EXPECT_EQ(EncodePacket(a, big).err().Text(), "packet too large");

  auto conn = std::make_shared<ScriptConn>();
  PacketConn pc(conn);
  std::vector<std::byte> p(20000);
  IoResult w = RunTask(pc.WriteTo(p, net::Addr::Udp(ip::make_address("1.2.3.4"), 53)));
  EXPECT_EQ(w.err().Text(), "packet too large");
  EXPECT_TRUE(conn->written.empty());
}

TEST(TrojanPacket, ReadFailures) {
  struct Case {
    const char* name;
    std::string wire;
    const char* err;
  };
  const std::string domain("\x03\x04host\x00\x35", 8);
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
    EXPECT_EQ(err.Text(), c.err) << c.name;
    if (!err) {
      EXPECT_EQ(req.command, CommandTCP) << c.name;
      EXPECT_EQ(req.target.String(), "1.2.3.4:443") << c.name;
    }
  }
}

TEST(TrojanPacket, OneFrameIsOneDatagram) {
  // The largest frame, any separator bytes, and a frame longer than the
  // reader's buffer: the excess is dropped and the next frame starts clean.
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{
      Frame(kV4, MaxPacketSize, "xy"), Frame(kV4, 3000), Frame(kV4, 0), Frame(kV4, 5)});
  PacketConn pc(conn);
  std::vector<std::byte> big(MaxPacketSize), small(1000);
  auto r = RunTask(pc.ReadFrom(big));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, MaxPacketSize);
  EXPECT_EQ(r.addr.String(), "1.2.3.4:443");
  r = RunTask(pc.ReadFrom(small));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 1000u);
  r = RunTask(pc.ReadFrom(small));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
  r = RunTask(pc.ReadFrom(small));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 5u);
}

TEST(TrojanPacket, WriteToRoundTrips) {
  auto conn = std::make_shared<ScriptConn>();
  PacketConn pc(conn);
  std::string msg = "hello";
  auto to = net::Addr::Udp(ip::make_address("::1"), 5353);
  IoResult w = RunTask(pc.WriteTo(std::as_bytes(std::span(msg)), to));
  ASSERT_FALSE(w.err()) << w.err().Text();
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
}  // namespace ostrel::trojan
