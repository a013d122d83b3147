// The UDP multiplex frames byte for byte, their parsers on bad lengths, the
// server's Basic credentials and its "_icmp" exchange.
#include <gtest/gtest.h>

#include "core/kernel/transport/trusttunnel/frame.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/trusttunnel/server.hpp"

namespace ostrel::transport::trusttunnel {
namespace {

namespace ip = boost::asio::ip;

// Takes two digits per byte. The bound i + 1 < s.size() ignores an odd last digit, and an empty
// string gives no bytes.
std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(TrustTunnelFrame, ClientFrameToAnIPv4Destination) {
  auto h = ClientFrameHeader(net::Addr::Udp(ip::make_address("1.2.3.4"), 53), 10, "ostrel");
  ASSERT_FALSE(h.err());
  // 0x35 is 53: 18 bytes of source, 18 of destination, 1 for the name length, 6 for "ostrel" and
  // 10 of payload. The length does not count its own 4 bytes.
  std::vector<std::uint8_t> want = Hex("00000035");
  // The first 18 zeros are the source address and port, left blank; the other 12 pad the IPv4
  // destination to 16 bytes.
  want.insert(want.end(), 18 + 12, 0);
  for (int b : {1, 2, 3, 4, 0, 0x35, 6}) want.push_back(static_cast<std::uint8_t>(b));
  for (char c : std::string("ostrel")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(h.value(), want);
  // Names are not framed; a long app name is cut to 255 bytes.
  EXPECT_EQ(ClientFrameHeader(net::Addr::Fqdn("udp", "example.com", 53), 1, "x").err().Text(), "only support IP");
  auto longName = ClientFrameHeader(net::Addr::Udp(ip::make_address("::1"), 1), 0, std::string(300, 'a'));
  EXPECT_EQ(longName.value().size(), kClientHeadroom);
  // Byte 40 is the name length, after 4 bytes of frame length and two 18-byte endpoints. It is a
  // single byte, hence the cut at 255.
  EXPECT_EQ(longName.value()[40], 255);
}

TEST(TrustTunnelFrame, ServerFrameFromAnIPv6Source) {
  auto h = ServerFrameHeader(net::Addr::Udp(ip::make_address("2001:db8::1"), 443), 5);
  ASSERT_FALSE(h.err());
  // 0x29 is 41: two 18-byte endpoints and 5 bytes of payload, with no name in this direction. 01bb
  // is port 443, and the destination that follows is blank.
  std::vector<std::uint8_t> want = Hex("00000029" "20010db8000000000000000000000001" "01bb");
  want.insert(want.end(), 18, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(h.value().begin(), h.value().end()), want);
  std::vector<std::uint8_t> frame = want;
  for (char c : std::string("hello")) frame.push_back(static_cast<std::uint8_t>(c));
  auto f = DecodeServerFrame(frame);
  ASSERT_FALSE(f.err());
  ASSERT_TRUE(f.value().has_value());
  EXPECT_EQ(f.value()->addr.IpAddr(), ip::make_address("2001:db8::1"));
  EXPECT_EQ(f.value()->addr.Port(), 443);
  EXPECT_EQ(f.value()->payload.size(), 5u);
  // The size covers the whole frame, 4 + 41 = 45 bytes, so a reader knows where the next one
  // starts.
  EXPECT_EQ(f.value()->size, frame.size());
  // One byte short: not yet a frame.
  frame.pop_back();
  EXPECT_FALSE(DecodeServerFrame(frame).value().has_value());
}

TEST(TrustTunnelFrame, AddressFields) {
  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {"00000000000000000000000000000001", "::1"},
      {"00000000000000000000000000000000", "0.0.0.0"},
      {"000000000000000000000000c0a80001", "192.168.0.1"},
      {"00000000000000000000ffffc0a80001", "::ffff:192.168.0.1"},
      {"fe800000000000000000000000000001", "fe80::1"},
  };
  for (const auto& cs : cases) {
    auto b = Hex(cs.field);
    EXPECT_EQ(GetAddress(b.data()).to_string(), cs.want) << cs.field;
    std::uint8_t back[16];
    // Writing the address back must restore the same 16 bytes. Had the ::ffff: form been narrowed
    // to IPv4, its two ff bytes would be lost here.
    PutAddress(back, GetAddress(b.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 16), b) << cs.field;
  }
}

// The smallest valid length is 37 plus the name length. With a 4-byte name 40 fails and 41 leaves
// an empty payload; 50 with a 3-byte name leaves 50 - 37 - 3 = 10.
TEST(TrustTunnelFrame, LengthsTooSmallForTheHeader) {
  std::vector<std::uint8_t> h(kClientHead, 0);
  struct Case {
    std::uint32_t length;
    std::uint8_t nameLen;
    std::string err;
    std::size_t payload;
  } cases[] = {
      {40, 4, "invalid udp length: 40", 0},
      {41, 4, "", 0},
      {36, 0, "invalid udp length: 36", 0},
      {37, 0, "", 0},
      {50, 3, "", 10},
  };
  for (const auto& cs : cases) {
    // The length travels with its high byte first.
    h[0] = static_cast<std::uint8_t>(cs.length >> 24);
    h[1] = static_cast<std::uint8_t>(cs.length >> 16);
    h[2] = static_cast<std::uint8_t>(cs.length >> 8);
    h[3] = static_cast<std::uint8_t>(cs.length);
    h[40] = cs.nameLen;
    auto r = ParseClientHead(std::span<const std::uint8_t, kClientHead>(h.data(), kClientHead));
    EXPECT_EQ(r.err().Text(), cs.err) << cs.length;
    if (!r.err()) {
      EXPECT_EQ(r.value().payloadLen, cs.payload) << cs.length;
    }
  }
  std::vector<std::uint8_t> s(kServerHead, 0);
  // Two 18-byte endpoints take 36 bytes, so 35 is one too few.
  s[3] = 35;
  EXPECT_EQ(ParseServerHead(std::span<const std::uint8_t, kServerHead>(s.data(), kServerHead)).err().Text(),
            "invalid udp length: 35");
}

// Each accepted value decodes to user, colon, password. The split is at the first colon, so a
// password may hold more of them, and the scheme word matches in any letter case.
TEST(TrustTunnelAuth, BasicCredentials) {
  auto svc = Service::New({{"alice", "pw"}, {"bob", "b:o:b"}, {"", "x"}}, {});
  struct Case {
    const char* value;
    // The optional keeps a refusal apart from a user whose name is empty, which a plain string
    // could not do.
    std::optional<std::string> user;
  } cases[] = {
      {"Basic YWxpY2U6cHc=", "alice"},
      {"basic YWxpY2U6cHc=", "alice"},
      {"BASIC YWxpY2U6cHc=", "alice"},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"Basic !!!", std::nullopt},
      {"Basic YWxpY2U6cHc", std::nullopt},       // unpadded
      {"Basic YWxpY2U=", std::nullopt},          // "alice", no colon
      {"Basic YWxpY2U6cHcx", std::nullopt},      // wrong password
      {"Basic Ym9iOmI6bzpi", "bob"},             // the password keeps its colons
      {"Basic Ym9iOmI=", std::nullopt},          // only the first part of it
      {"Bearer YWxpY2U6cHc=", std::nullopt},
      {"Basic Ong=", ""},                        // the empty user name is a name
  };
  for (const auto& cs : cases) EXPECT_EQ(svc->Verify(cs.value), cs.user) << cs.value;
}

// One "_icmp" request over HTTP/2 to a service on loopback: the status and
// what the exchange echoed.
Task<errors::Result<std::pair<std::string, std::string>>> AskIcmp(ServicePtr svc) {
  using R = errors::Result<std::pair<std::string, std::string>>;
  // Port 0 lets the system pick a free port; the dial below reads it back from the listener.
  auto ln = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  if (ln.err()) co_return ln.err();
  // The listener and service are parameters, not captures: the lambda object is gone after this
  // statement, while its coroutine keeps its own copies of the parameters.
  rt::Spawn(rt::NewStrand(), [](net::ListenerPtr l, ServicePtr svc) -> Task<void> {
    auto [c, err] = co_await l->Accept();
    if (!err) co_await Service::ServeConn(svc, c);
  }(ln.value(), svc), "icmp test server");
  auto c = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), ln.value()->LocalAddr().Port()));
  if (c.err()) co_return c.err();
  auto session = h2::NewClient(c.value(), {});
  auto st = session->Open({{":method", "CONNECT"}, {":authority", "_icmp"}, {"proxy-authorization", "Basic YWxpY2U6cHc="}},
                          false);
  if (st.err()) co_return st.err();
  auto resp = co_await st.value()->Response();
  if (resp.err()) co_return resp.err();
  std::string status = h2::Find(resp.value(), ":status"), echoed;
  if (status == "200") {
    const std::string ping = "echo request";
    (void)co_await st.value()->Write(std::as_bytes(std::span(ping)));
    std::vector<std::byte> b(64);
    // The echo may arrive in pieces, so reading goes on until all 12 bytes are back. Bytes are
    // appended before the error is looked at, since one read can bring both.
    while (echoed.size() < ping.size()) {
      IoResult r = co_await st.value()->Read(b);
      echoed.append(reinterpret_cast<const char*>(b.data()), r.value());
      if (r.err()) break;
    }
  }
  session->Close();
  ln.value()->Close();
  co_return R({status, echoed}, {});
}

TEST(TrustTunnelService, IcmpExchangeOnlyWithAHandler) {
  // This system gives none: 501.
  auto none = rt::RunAndWait(AskIcmp(Service::New({{"alice", "pw"}}, {})));
  ASSERT_FALSE(none.err()) << none.err().Text();
  EXPECT_EQ(none.value().first, "501");
  // A service given one answers 200 and hands it the exchange.
  std::string who;
  net::Addr peer;
  ServiceHandler h;
  // The outer lambda is no coroutine: it notes the user and peer when called, then returns the
  // Task of an inner lambda without captures. The inner parameter keeps the connection alive in
  // the coroutine's frame.
  h.icmpHandler = [&](std::shared_ptr<IcmpConn> c, std::string user) -> Task<void> {
    who = user;
    peer = c->RemoteAddr();
    return [](std::shared_ptr<IcmpConn> c) -> Task<void> {
      std::vector<std::byte> b(64);
      IoResult r = co_await c->Read(b);
      // Echoes one read only, and writes nothing if that read brought no bytes.
      if (r.value() > 0) (void)co_await c->Write(std::span(b.data(), r.value()));
    }(std::move(c));
  };
  auto got = rt::RunAndWait(AskIcmp(Service::New({{"alice", "pw"}}, h)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_EQ(got.value().first, "200");
  EXPECT_EQ(got.value().second, "echo request");
  EXPECT_EQ(who, "alice");
  EXPECT_EQ(peer.IpAddr().to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace ostrel::transport::trusttunnel
