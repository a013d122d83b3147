/*
 * Checks small network helpers one by one: splitting host:port text, printing IP addresses,
 * WebSocket masking and accept keys, UDP address reuse, recording a connection's addresses and
 * closing a transport. The text and masking helpers are held against tables or a simpler
 * computation of the same result. The socket option is read back from the kernel through a real
 * loopback socket. The address-recording tests pass their data through a context, where a value is
 * found by the address of a key object. Each test builds its own objects, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <numeric>
#include <vector>

#include "core/kernel/common/httputils/httputils.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/net/websocket.hpp"
#include "core/kernel/common/sockopt/sockopt.hpp"

namespace ostrel {
namespace {

// One splitter serves every caller; a fault names what is wrong with the text.
TEST(HostPort, SplitsOrNamesTheFault) {
  // Host and port are compared in every case, so a faulty text must also leave both empty, not
  // half filled.
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* err;  // empty: splits
  };
  // The rows fix which fault is reported where more than one could fit. "[::1]x:80" has no colon
  // right after the ']' and so counts as having no port, while "[::1]:80:81" has one there and
  // then a second, which is too many.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:53", "::1", "53", ""},
      {":0", "", "0", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]:80:81", "", "", "address [::1]:80:81: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"host:8]0", "", "", "address host:8]0: unexpected ']' in address"},
      {"host:8[0", "", "", "address host:8[0: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    auto [hp, err] = ostrel::net::SplitHostPort(c.text);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

// The hand-written IPv4 text reads as the library's own, at every digit count.
TEST(IpText, MatchesToString) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "9.10.99.100", "255.255.255.255", "1.20.200.3", "::1",
                           "::ffff:10.0.0.1", "fe80::1"}) {
    const auto ip = boost::asio::ip::make_address(text);
    EXPECT_EQ(ostrel::net::IpText(ip), ip.to_string()) << text;
    // Holds only because each text in the list is already in its shortest form; "::0001" would
    // come back as "::1".
    EXPECT_EQ(ostrel::net::IpText(ip), text);
  }
}

TEST(WebSocket, MaskMatchesBytewiseDefinition) {
  const std::uint32_t key = 0x37fa213d;
  // The lengths fall on both sides of multiples of four and eight, and include zero, so code that
  // masks whole words must also get the leftover bytes right.
  for (std::size_t len : {0, 1, 3, 4, 7, 8, 129, 1000}) {
    std::vector<std::byte> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::byte>(i * 7 + 1);
    auto orig = data;
    net::MaskWebSocket(key, data);
    for (std::size_t i = 0; i < len; ++i) {
      // The key is used lowest byte first and repeats every four bytes: 0x37fa213d gives 0x3d,
      // 0x21, 0xfa, 0x37, then 0x3d again for byte 4.
      auto kb = static_cast<std::byte>((key >> (8 * (i % 4))) & 0xff);
      ASSERT_EQ(data[i], orig[i] ^ kb) << "len " << len << " byte " << i;
    }
    // XOR with the same key undoes itself, so a second pass must restore the data.
    net::MaskWebSocket(key, data);
    EXPECT_EQ(data, orig) << len;
  }
}

TEST(WebSocket, SecAccept) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(net::GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A short key is padded with zero bytes up to 24.
  std::string padded("0123456789");
  // Ten characters and 14 zero bytes make the 24.
  padded.append(14, '\0');
  EXPECT_EQ(net::GetWebSocketSecAccept("0123456789"), net::GetWebSocketSecAccept(padded));
  // A SHA-1 digest has 20 bytes; base64 writes four characters for each started group of three, so
  // 7 groups give 28.
  EXPECT_EQ(net::GetWebSocketSecAccept("0123456789").size(), 28u);
  // Only the first 24 bytes count.
  EXPECT_EQ(net::GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==extra"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A packet connection with no socket behind it, whose methods return empty results at once.
// UDPReuseaddr must treat the lack of a handle as nothing to do, not as an error.
class NoRawAccess final : public net::PacketConn {
 public:
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override { co_return net::PacketReadResult{}; }
  Task<IoResult> WriteTo(std::span<const std::byte>, const net::Addr&) override { co_return IoResult{}; }
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

TEST(Sockopt, UdpReuseaddr) {
  NoRawAccess none;
  EXPECT_FALSE(sockopt::UDPReuseaddr(none));

  // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
  auto [udp, err] = net::ListenUdp(rt::IoContext().get_executor(),
                                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err);
  EXPECT_FALSE(sockopt::UDPReuseaddr(*udp));
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(udp->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
  EXPECT_EQ(v, 1);
  udp->Close();
  EXPECT_TRUE(sockopt::UDPReuseaddr(*udp));  // closed: the hook's error
}

TEST(HttpUtils, SetAddrFromRequest) {
  httputils::NetAddr a;
  auto local = std::make_shared<net::Addr>(net::Addr::Tcp(asio::ip::make_address("10.0.0.1"), 80));
  auto ctx = Context::WithValue(Context::Background(), &httputils::kLocalAddrKey, local);
  // The IPv4-mapped address must be recorded as plain IPv4, while the local address comes from the
  // context.
  httputils::SetAddrFromRequest(a, "[::ffff:1.2.3.4]:5000", ctx);
  EXPECT_EQ(a.RemoteAddr().String(), "1.2.3.4:5000");
  EXPECT_EQ(a.LocalAddr().String(), "10.0.0.1:80");

  // An empty or unparsable remote address leaves the record as it was.
  for (const char* bad : {"", "nonsense", "1.2.3.4", "host:80", "1.2.3.4:99999"}) {
    httputils::SetAddrFromRequest(a, bad, nullptr);
    EXPECT_EQ(a.RemoteAddr().String(), "1.2.3.4:5000") << bad;
  }
}

TEST(HttpUtils, AddrContextRecordsTheConnection) {
  httputils::NetAddr a;
  auto ctx = httputils::NewAddrContext(&a, Context::Background());
  // This cast checks nothing at run time; the value under this key has to be a ClientTrace.
  auto trace = std::static_pointer_cast<httputils::ClientTrace>(ctx->Value(&httputils::kClientTraceKey));
  ASSERT_TRUE(trace);
  // The local address goes first, then the remote one. The trace writes into a, which was handed
  // over by pointer and so must outlive it.
  trace->GotConn(net::Addr::Tcp(asio::ip::make_address("127.0.0.1"), 1000),
                 net::Addr::Tcp(asio::ip::make_address("127.0.0.2"), 443));
  EXPECT_EQ(a.LocalAddr().String(), "127.0.0.1:1000");
  EXPECT_EQ(a.RemoteAddr().String(), "127.0.0.2:443");
}

// Has Close alone: CloseTransport must compile and work for a type without the other two calls.
struct OnlyClose {
  int closes = 0;
  void Close() {
    ++closes;
  }
};
// Collects the calls as text, so a missing, repeated or misplaced call changes the string.
struct AllThree {
  std::string calls;
  void CloseIdleConnections() { calls += "idle,"; }
  void CloseHttp2Connections() { calls += "h2,"; }
  void Close() {
    calls += "close";
  }
};

TEST(HttpUtils, CloseTransport) {
  OnlyClose c;
  httputils::CloseTransport(c);
  EXPECT_EQ(c.closes, 1);
  AllThree t;
  httputils::CloseTransport(t);
  EXPECT_EQ(t.calls, "idle,h2,close");
}

}  // namespace
}  // namespace ostrel
