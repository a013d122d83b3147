/*
 * Checks the VLESS wire format from both sides over scripted in-memory connections. An encoded
 * request goes through two readers, one over a buffer that reports the bytes it used and one over
 * a connection, and both must agree. The client connection sends that request with its first write
 * and drops the response header before handing out data. Length-prefixed datagrams and mux frames
 * are checked too, with oversized payloads refused. ScriptConn stands for the peer: reads get the
 * prepared strings and writes collect in its written field.
 */
#include "core/kernel/transport/vless/vless.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::transport::vless {
namespace {

using testing::RunTask;
using testing::ScriptConn;

// The bytes run from 1 to 16, all different, so a shifted or reordered id cannot compare equal.
UUID Id() {
  UUID u;
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i + 1);
  return u;
}
// The 16 raw bytes as they stand on the wire, not the printed form with dashes.
std::string IdText() {
  UUID u = Id();
  return std::string(u.begin(), u.end());
}
// The view borrows from the string. A temporary such as B("pay") lives to the end of the full
// expression, so the call must finish within that same statement.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(VlessRequest, HeaderBytes) {
  DstAddr name = *DstFromSocks(socks5::ParseAddr("abc:443"), false);
  DstAddr mux = name;
  mux.Mux = true;
  Addons vision{"xtls-rprx-vision", {}};
  struct Case {
    const char* name;
    DstAddr dst;
    const Addons* addons;
    // The header without its payload. Literals with NUL bytes need an explicit length, and "abc"
    // is split off because a hex escape would swallow its letters. In the named cases \x01\xbb is
    // port 443, 2 the address type and 3 the name length. The vision addons start with 0x12, which
    // is 18: two bytes in front of the 16 characters of the flow.
    std::string want;
  } cases[] = {
      {"tcp to a name", name, nullptr, std::string("\0", 1) + IdText() + std::string("\0\x01\x01\xbb\x02\x03" "abc", 9)},
      {"mux carries no address", mux, nullptr, std::string("\0", 1) + IdText() + std::string("\0\x03", 2)},
      {"vision addons", name, &vision,
       std::string("\0", 1) + IdText() + "\x12\x0a\x10" "xtls-rprx-vision" + std::string("\x01\x01\xbb\x02\x03" "abc", 8)},
  };
  for (const auto& c : cases) {
    auto got = EncodeRequest(Id(), c.addons, c.dst, B("pay"));
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want + "pay") << c.name;
    std::size_t used = 0;
    auto [req, err] = ParseRequest(got, used);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // The count stops at the end of the header, so a caller finds "pay" at that offset.
    EXPECT_EQ(used, c.want.size()) << c.name;
    EXPECT_EQ(req.user, Id());
    // A request without addons reads back as an empty flow, not as an error.
    EXPECT_EQ(req.addons.Flow, c.addons ? c.addons->Flow : "");
    EXPECT_EQ(req.target.empty(), c.dst.Mux) << c.name;
    // The streamed reader gives the same request and leaves the payload.
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(got.begin(), got.end())});
    auto [r2, err2] = RunTask(ReadRequest(*conn));
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(r2.target, req.target);
  }
  std::size_t used = 0;
  // One byte is enough to refuse a wrong version: the check comes before the missing rest could be
  // reported as a short read.
  std::vector<std::uint8_t> v1 = {1};
  EXPECT_EQ(ParseRequest(v1, used).err().Text(), "unknown version: 1");
  // The name still declares three bytes but only "ab" is left, so the reader must report the cut
  // and not return a shorter name.
  auto cut = EncodeRequest(Id(), nullptr, name, {});
  cut.pop_back();
  EXPECT_EQ(ParseRequest(cut, used).err().Text(), "unexpected EOF");
}

// A destination takes the size of its own type: short names were refused
// once for being shorter than an IPv4 address, in both address forms.
TEST(VlessRequest, DestinationsOfEachTypeAndSize) {
  struct Case {
    const char* name;
    // Type byte, address, then the port in two big-endian bytes; a name has its length in front.
    // For "db" the port bytes 0x15 0x38 give 5432.
    std::vector<std::uint8_t> socks;
    bool ok;
    std::string addr;  // the VLESS address bytes
  } cases[] = {
      {"one-letter name", {3, 1, 'x', 0, 80}, true, std::string("\x01x", 2)},
      {"two-letter name", {3, 2, 'd', 'b', 0x15, 0x38}, true, std::string("\x02" "db", 3)},
      {"IPv4", {1, 10, 0, 0, 1, 0, 80}, true, std::string("\x0a\x00\x00\x01", 4)},
      {"IPv6", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, true, std::string(15, '\0') + "\x01"},
      {"empty name", {3, 0, 0, 80}, false, ""},
      {"name shorter than its length", {3, 3, 'a', 'b', 0, 80}, false, ""},
      {"IPv4 cut short", {1, 10, 0, 0, 0, 80}, false, ""},
      {"IPv6 cut short", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, false, ""},
      {"unknown type", {9, 1, 2, 3, 4, 0, 80}, false, ""},
      {"too short for any", {3, 0, 80}, false, ""},
  };
  for (const auto& c : cases) {
    // The port-first form of packets, XUDP and VMess takes the same addresses.
    auto portFirst = PortThenAddress(c.socks);
    // An empty result is how this function refuses an address, so it must be empty exactly for the
    // bad rows.
    EXPECT_EQ(!portFirst.empty(), c.ok) << c.name;
    if (c.ok) {
      std::size_t used = 0;
      auto back = ParsePortThenAddress(portFirst, used);
      // Parsing moves the port back to the end, so the result equals the SOCKS bytes the row
      // started from.
      EXPECT_EQ(std::vector<std::uint8_t>(back.data(), back.data() + back.size()), c.socks) << c.name;
      EXPECT_EQ(used, portFirst.size()) << c.name;
    }
    auto d = DstFromSocks(c.socks, false);
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    // Refused rows end here; the remaining checks need a destination.
    if (!d) continue;
    EXPECT_EQ(std::string(d->Addr.begin(), d->Addr.end()), c.addr) << c.name;
    EXPECT_EQ(d->Port, (c.socks[c.socks.size() - 2] << 8) | c.socks.back()) << c.name;
    // What the client sends, the server reads back as the same target.
    auto wire = EncodeRequest(Id(), nullptr, *d, {});
    std::size_t used = 0;
    auto [req, err] = ParseRequest(wire, used);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(std::vector<std::uint8_t>(req.target.data(), req.target.data() + req.target.size()), c.socks) << c.name;
  }
  // A request for an empty name is refused by both readers.
  std::string empty = std::string("\0", 1) + IdText() + std::string("\0\x01\x00\x50\x02\x00", 6);
  // The header is complete up to its zero name length, so the refusal is about the empty name and
  // not about missing bytes.
  std::size_t used = 0;
  EXPECT_EQ(ParseRequest(std::span(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()), used).err().Text(),
            "empty domain name");
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{empty});
  EXPECT_EQ(RunTask(ReadRequest(*conn)).err().Text(), "empty domain name");
}

// The response is a version byte, an addons length and the addons, then the stream. With
// "\0\x03xyzdata" the reader skips two bytes and "xyz", and the caller sees only "data".
TEST(VlessConn, RequestRidesTheFirstWriteAndTheResponseIsSkipped) {
  struct Case {
    const char* name;
    std::string response;
    std::string wantRead, wantErr;
  } cases[] = {
      {"with addons", std::string("\0\x03xyzdata", 9), "data", ""},
      {"bare", std::string("\0\0data", 6), "data", ""},
      {"wrong version", std::string("\x01\0data", 6), "", "unexpected response version"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptConn>(std::vector<std::string>{c.response});
    Client client{Id(), std::nullopt};
    auto conn = std::make_shared<Conn>(inner, client, *DstFromSocks(socks5::ParseAddr("1.2.3.4:80"), false));
    // A first write of nothing sends the request alone.
    IoResult w = RunTask(conn->Write({}));
    // The result counts the caller's bytes, so it is 0 even though the whole request went out.
    EXPECT_EQ(w.value(), 0u);
    std::string head = inner->written;
    // Version, id, addons length, command, port, address type and IPv4 address: 26 bytes.
    EXPECT_EQ(head.size(), 1u + 16 + 1 + 1 + 2 + 1 + 4) << c.name;
    EXPECT_EQ(RunTask(conn->Write(B("later"))).value(), 5u);
    // The request goes out once; a later write adds just its own bytes.
    EXPECT_EQ(inner->written, head + "later");
    std::byte b[64];
    IoResult r = RunTask(conn->Read(b));
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err().Text(), c.wantErr) << c.name;
      // The reader may be bypassed only once the response header is consumed. After a bad version
      // that point is never reached.
      EXPECT_FALSE(conn->ReaderReplaceable());
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.value()), c.wantRead) << c.name;
    EXPECT_TRUE(conn->ReaderReplaceable());
  }
}

TEST(VlessPacketConn, LengthFramingAndOversizedDatagrams) {
  // Each datagram follows a two-byte big-endian length: small is an empty datagram, and 0x00c8 in
  // two announces 200 bytes.
  std::string small("\x00\x00", 2);
  std::string two("\x00\xc8", 2);
  auto inner = std::make_shared<ScriptConn>(
      std::vector<std::string>{small + two + std::string(200, 'a') + std::string("\x00\x02", 2) + "ok"});
  auto dst = net::Addr::Udp(boost::asio::ip::make_address("1.2.3.4"), 53);
  PacketConn pc(inner, dst);
  std::byte b[100];
  auto r = RunTask(pc.ReadFrom(b));
  ASSERT_FALSE(r.err);
  // An empty datagram is a result of its own, with no error, and must not look like the end of the
  // stream.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.addr.String(), dst.String());
  // 200 bytes do not fit 100: refused whole, and the next datagram is intact.
  r = RunTask(pc.ReadFrom(b));
  EXPECT_EQ(r.err.Text(), "short buffer");
  // The 200 refused bytes have to be consumed as well. Left in the stream, the next two, "aa",
  // would be taken for a length of 24929.
  r = RunTask(pc.ReadFrom(b));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "ok");

  EXPECT_EQ(RunTask(pc.WriteTo({}, dst)).value(), 0u);
  EXPECT_EQ(inner->written, small);
  std::string big(MaxPacketSize + 1, 'x');
  EXPECT_EQ(RunTask(pc.WriteTo(B(big), dst)).err().Text(), "packet too large");
  // The size is checked before anything is sent: a stray prefix or partial body would break the
  // framing for later datagrams.
  EXPECT_EQ(inner->written, small);
}

TEST(MuxCoolFrames, RoundTripWithAddressAndGlobalID) {
  struct Case {
    std::uint8_t status;
    std::string target;
    // Only the frame that opens a session carries the global id here; on the Keep frames it must
    // read back as absent.
    bool withID;
  } cases[] = {{StatusNew, "1.2.3.4:53", true}, {StatusKeep, "[::1]:443", false}, {StatusKeep, "example.com:80", false}};
  for (const auto& c : cases) {
    FrameMeta m;
    m.session = 7;
    m.status = c.status;
    m.option = OptionData;
    m.network = NetworkUDP;
    m.target = socks5::ParseAddr(c.target);
    if (c.withID) m.globalID = GlobalID{1, 2, 3, 4, 5, 6, 7, 8};
    auto [f, err] = EncodeFrame(m, B("datagram"));
    ASSERT_FALSE(err);
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(f.begin(), f.end())});
    auto [got, rerr] = RunTask(ReadFrame(*conn));
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(got.meta.session, 7);
    EXPECT_EQ(got.meta.status, c.status);
    EXPECT_EQ(got.meta.target.String(), c.target);
    EXPECT_EQ(got.meta.globalID.has_value(), c.withID);
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "datagram");
  }
  std::string big(MaxPacketSize + 1, 'x');
  FrameMeta m;
  m.status = StatusKeep;
  m.option = OptionData;
  EXPECT_EQ(EncodeFrame(m, B(big)).err().Text(), "packet too large");
  // Session 1 in two bytes, then status 9, which the parser must refuse, and an option byte of 0.
  std::vector<std::uint8_t> bad = {0, 1, 9, 0};
  EXPECT_TRUE(ParseFrameMeta(bad).err());
}

}  // namespace
}  // namespace ostrel::transport::vless
