/*
 * Checks the Snell transport at two levels: the plain bytes of request headers, server replies and
 * UDP packets, and the encrypted streams of versions 1 to 4. The plain tests put a scripted
 * in-memory connection under the codec and compare exact bytes or error texts. The stream tests
 * build a client and a server over a connected pair with the same key, or feed one end bytes that
 * were altered or sealed by hand. Coroutine helpers hold the steps and the TEST bodies run them
 * through RunTask, so writing and reading take turns within one coroutine.
 */
#include "core/kernel/transport/snell/snell.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::snell {
namespace {

using testing::RunTask;
using testing::ScriptConn;
namespace ip = boost::asio::ip;

const Bytes kPsk = {'s', 'e', 'c', 'r', 'e', 't'};

// The result only views the string, so the string has to outlive its use. Passing a temporary
// inside a co_await expression works because the temporary lives until that whole expression has
// finished, across suspension too.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

using WritesConn = testing::WriteLogConn;

TEST(SnellHeader, ConnectAndUDPBytes) {
  struct Case {
    int version;
    bool reuse;
    // Version 2 sends command 5 even with reuse off. For versions 3 and 4 the reuse flag picks
    // between 1 and 5.
    char command;
  } cases[] = {{1, false, 1}, {2, false, 5}, {3, true, 5}, {4, false, 1}, {4, true, 5}};
  for (const auto& c : cases) {
    ScriptConn w;
    ASSERT_FALSE(RunTask(WriteHeaderWithReuse(w, "example.com", 443, c.version, c.reuse)));
    // The layout is 01, the command, a zero byte, the host length (11 is 0x0b), the host, then the
    // port in big-endian order: 443 is 01 bb. That makes 1 + 1 + 1 + 1 + 11 + 2 = 17 bytes.
    EXPECT_EQ(w.written, std::string("\x01", 1) + c.command + std::string("\x00\x0b", 2) + "example.com\x01\xbb")
        << c.version;
    EXPECT_EQ(w.written.size(), 17u);
  }
  ScriptConn v2;
  EXPECT_EQ(RunTask(WriteUDPHeader(v2, 2)).Text(), "unsupport UDP version");
  // The version is refused before any output, so a failed call leaves no partial header on the
  // connection.
  EXPECT_TRUE(v2.written.empty());
  for (int v : {3, 4}) {
    ScriptConn w;
    ASSERT_FALSE(RunTask(WriteUDPHeader(w, v)));
    EXPECT_EQ(w.written, std::string("\x01\x06\x00", 3));
  }
}

// Puts the client side straight on the scripted connection, without a cipher, so the script holds
// the reply as plain bytes. The first Read has to consume the reply status before it can return
// data: 00 is dropped and what follows is delivered, while 02 is followed by a code, a message
// length and the message.
Task<std::pair<Error, std::string>> ReplyThenRead(net::ConnPtr c) {
  auto s = std::make_shared<Snell>(c, false);
  std::byte b[64];
  IoResult r = co_await s->Read(b);
  co_return std::pair{r.err(), testing::Str(std::span(b, r.value()))};
}

TEST(SnellReply, Table) {
  struct Case {
    std::string in, err, data;
  } cases[] = {
      {std::string("\x00hi", 3), "", "hi"},
      {std::string("\x02\x07\x05oops!", 8), "server reported code: 7, message: oops!", ""},
      {std::string("\x02\x07\x05oo", 5), "unexpected EOF", ""},
      {"\x01", "command not support", ""},
  };
  // In the third case the message length says 5 but only two bytes follow, so the cut reply has to
  // surface as an unexpected EOF and not as a shortened server message.
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{c.in});
    auto [err, data] = RunTask(ReplyThenRead(conn));
    EXPECT_EQ(err ? err.Text() : "", c.err) << testing::Str(B(c.in));
    EXPECT_EQ(data, c.data);
  }
}

TEST(SnellUDP, ParseRequestTable) {
  // Lengths are given explicitly because the literals contain zero bytes, and the literal is split
  // before "abc" because those letters would otherwise be read as part of the hex escape. A domain
  // request with no payload is refused, while an IPv4 one with none is accepted. An IPv4-mapped
  // IPv6 address comes out as plain IPv4.
  struct Case {
    std::string in, err, host, ip;
    std::uint16_t port;
    std::size_t payload;
  } cases[] = {
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35", 9), "", "", "1.2.3.4", 53, 0},
      {std::string("\x01\x03" "abc\x00\x35" "x", 8), "", "abc", "", 53, 1},
      {std::string("\x01\x03" "abc\x00\x35", 7), "snell invalid UDP domain request", "", "", 0, 0},
      {std::string("\x01\x00\x06", 3) + std::string(10, '\0') + std::string("\xff\xff\x01\x02\x03\x04\x01\xbb", 8) +
           "pp",
       "", "", "1.2.3.4", 443, 2},
      {std::string("\x01\x00\x06\x00", 4), "snell invalid UDP IPv6 request", "", "", 0, 0},
      {std::string("\x01\x00\x04\x01", 4), "snell invalid UDP IPv4 request", "", "", 0, 0},
      {std::string("\x01\x00", 2), "snell invalid UDP IP request", "", "", 0, 0},
      {std::string("\x01\x00\x05\x00\x00", 5), "snell invalid UDP address type", "", "", 0, 0},
      {std::string("\x02\x00", 2), "snell invalid UDP request", "", "", 0, 0},
      {"\x01", "snell invalid UDP request", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto [r, err] = ParseUDPRequest({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()});
    EXPECT_EQ(err ? err.Text() : "", c.err) << testing::Str(B(c.in));
    // A rejected request is judged by its error text alone; the parsed fields are compared only on
    // success.
    if (err) continue;
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.ip ? r.ip->to_string() : "", c.ip);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.payload.size(), c.payload);
  }
}

TEST(SnellUDP, PacketSizeLimits) {
  socks5::Addr v4 = socks5::ParseAddr("1.2.3.4:53");
  // The IPv4 header takes 9 bytes: 01 00 04, four address bytes and two port bytes. 16374 + 9 =
  // 16383 still fits, and one payload byte more reaches 16384 and is refused.
  std::vector<std::byte> fits(16374), over(16375);
  ScriptConn w;
  IoResult ok = RunTask(WritePacket(w, v4, fits));
  ASSERT_FALSE(ok.err()) << ok.err().Text();
  // The result counts payload bytes only, although 9 header bytes were written as well.
  EXPECT_EQ(ok.value(), 16374u);
  EXPECT_EQ(w.written.size(), 16383u);
  EXPECT_EQ(w.written.substr(0, 9), std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35", 9));
  EXPECT_EQ(RunTask(WritePacket(w, v4, over)).err().Text(), "snell UDP payload too large");
  EXPECT_EQ(RunTask(WritePacket(w, socks5::AddrView{}, fits)).err().Text(), "snell UDP address too large");

  // The longest name: 01, its length, 255 bytes, the port.
  std::string name(255, 'n');
  // This is the SOCKS5 form of a domain address: type 3, the length, the name, then the port. On
  // the wire the type gives way to the leading 01, so the size stays 1 + 1 + 255 + 2 = 259 with an
  // empty payload.
  std::vector<std::uint8_t> dom{3, 255};
  dom.insert(dom.end(), name.begin(), name.end());
  dom.push_back(0), dom.push_back(80);
  ScriptConn d;
  ASSERT_FALSE(RunTask(WritePacket(d, dom, std::span<const std::byte>{})).err());
  EXPECT_EQ(d.written.size(), 259u);
  EXPECT_EQ(d.written.substr(0, 2), std::string("\x01\xff", 2));
}

TEST(SnellUDP, ResponseIsCutToTheBuffer) {
  std::string resp = std::string("\x04\x01\x02\x03\x04\x00\x35", 7) + "0123456789";
  // The second entry has an unknown address family. The third announces IPv4 but carries one
  // address byte, short of the seven bytes that family, address and port need.
  auto c = std::make_shared<ScriptConn>(std::vector<std::string>{resp, std::string("\x05", 1), "\x04\x01"});
  std::byte b[4];
  ReadPacketResult r = RunTask(ReadPacket(*c, b));
  ASSERT_FALSE(r.err) << r.err.Text();
  // Ten payload bytes arrive for a buffer of four. The packet is cut without an error, and the
  // sender's address is still reported.
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.from.String(), "1.2.3.4:53");
  EXPECT_EQ(testing::Str(std::span(b, 4)), "0123");
  EXPECT_EQ(RunTask(ReadPacket(*c, b)).err.Text(), "ip version invalid");
  EXPECT_EQ(RunTask(ReadPacket(*c, b)).err.Text(), "insufficient UDP length");

  ScriptConn w;
  std::string payload = "pl";
  ASSERT_FALSE(RunTask(WritePacketResponse(w, net::Addr::Udp(ip::make_address("::1"), 7), B(payload))).err());
  // Family byte 06, 16 address bytes, two port bytes and the two payload bytes.
  EXPECT_EQ(w.written.size(), 1u + 16 + 2 + 2);
  EXPECT_EQ(w.written[0], '\x06');
}

// --- streams over a socket pair ----------------------------------------------

struct Pipe {
  SnellPtr client, server;
  // The connections beneath the two Snell streams, kept so that a test can close the transport
  // itself.
  net::ConnPtr rawClient, rawServer;
};

Task<Pipe> MakeSnellPair(int version) {
  testing::Pair p = co_await testing::MakePair();
  co_return Pipe{StreamConn(p.client, kPsk, version), ServerStreamConn(p.server, kPsk, version), p.client, p.server};
}

Task<std::string> ReadExact(net::ConnPtr c, std::size_t n) {
  testing::ReadOut o = co_await testing::ReadN(c, n);
  // This has to be EXPECT: the ASSERT macros expand to a plain return, which a coroutine may not
  // contain.
  EXPECT_FALSE(o.err) << o.err.Text();
  co_return o.data;
}

// Data both ways for every version, the server's reply and an empty chunk
// that the other side reads as "zero chunk", after which reading goes on.
Task<void> RoundTrip(int version) {
  Pipe p = co_await MakeSnellPair(version);
  // More than one version 4 frame can hold, so the data has to be split and joined again. The
  // letters repeat every 23 bytes, which does not divide the 16383-byte frame limit, so a lost
  // full frame would shift the pattern and show up.
  std::string big(40000, 'b');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  co_await WriteHeaderWithReuse(*p.client, "example.com", 80, version, false);
  char command = version == 2 ? '\x05' : '\x01';
  // The same coroutine reads the other end later, so this write has to complete before anything
  // has been read there.
  co_await p.client->Write(B(big));
  EXPECT_EQ(co_await ReadExact(p.server, 17),
            std::string("\x01", 1) + command + std::string("\x00\x0b", 2) + "example.com" + std::string("\x00P", 2));
  EXPECT_EQ(co_await ReadExact(p.server, big.size()), big) << version;
  // The server side does not add the status byte by itself; the test puts 00 in front, and the
  // client strips it, so only "pong" is read below.
  std::string reply = std::string(1, '\0') + "pong";
  co_await p.server->Write(B(reply));
  co_await p.server->Write({});
  co_await p.server->Write(B(std::string("more")));
  EXPECT_EQ(co_await ReadExact(p.client, 4), "pong");
  std::byte b[16];
  IoResult z = co_await p.client->Read(b);
  EXPECT_TRUE(z.err().Is(ErrZeroChunk())) << z.err().Text();
  EXPECT_EQ(co_await ReadExact(p.client, 4), "more");
  p.rawClient->Close();
  p.rawServer->Close();
}

TEST(SnellStream, EveryVersionRoundTrips) {
  for (int v : {1, 2, 3, 4}) RunTask(RoundTrip(v));
}

// A byte flipped in what the client sent (salt, sealed header, payload or
// tag; from the end backwards when negative) fails the server's read, and
// every read after it; nothing of the broken unit is delivered.
Task<void> Tampered(int version, long flipAt) {
  testing::Pair p = co_await testing::MakePair();
  // The client writes into memory first, so the complete wire image is at hand and can be altered
  // before the server sees any of it.
  auto capture = std::make_shared<ScriptConn>();
  SnellPtr c = StreamConn(capture, kPsk, version);
  co_await c->Write(B(std::string(100, 'x')));
  std::string wire = capture->written;
  wire[flipAt >= 0 ? std::size_t(flipAt) : wire.size() - std::size_t(-flipAt)] ^= 0x40;
  co_await p.client->Write(B(wire));
  SnellPtr s = ServerStreamConn(p.server, kPsk, version);
  std::byte b[256];
  IoResult r = co_await s->Read(b);
  EXPECT_TRUE(r.err()) << version << " at " << flipAt;
  EXPECT_EQ(r.value(), 0u);
  IoResult again = co_await s->Read(b);
  EXPECT_TRUE(again.err());
  p.client->Close();
  p.server->Close();
}

TEST(SnellStream, TamperingFailsTheStream) {
  for (int v : {1, 3, 4})
    for (long at : {3L, 20L, -1L, -31L})
      RunTask(Tampered(v, at));
}

// The two ends hold different keys, so the server already fails on the first sealed unit it opens
// and the read reports the authentication error instead of garbled data.
Task<void> WrongKey(int version) {
  testing::Pair p = co_await testing::MakePair();
  SnellPtr c = StreamConn(p.client, Bytes{'o', 't', 'h', 'e', 'r'}, version);
  co_await WriteHeaderWithReuse(*c, "a.b", 1, version, false);
  SnellPtr s = ServerStreamConn(p.server, kPsk, version);
  std::byte b[64];
  IoResult r = co_await s->Read(b);
  EXPECT_EQ(r.err().Text(), "cipher: message authentication failed");
  p.client->Close();
  p.server->Close();
}

TEST(SnellStream, WrongKeyDoesNotAuthenticate) {
  for (int v : {1, 2, 4}) RunTask(WrongKey(v));
}

// --- copying a version 4 stream ------------------------------------------------

using Counted = testing::CountedConn;

// A destination that takes at most `take` bytes of a write, without an
// error, and records each write's size.
class TakesPart final : public ScriptConn {
 public:
  explicit TakesPart(std::size_t take) : take_(take) {}
  Task<IoResult> Write(std::span<const std::byte> p) override {
    // The full size offered is recorded before the cut, so the sizes show how the copier splits
    // its writes even when only part is taken.
    sizes.push_back(p.size());
    return ScriptConn::Write(p.first(std::min(p.size(), take_)));
  }
  std::vector<std::size_t> sizes;

 private:
  std::size_t take_;
};

std::string Bulk(std::size_t n) {
  std::string s(n, '\0');
  // Steps through the letters by 7 modulo 23, giving a, h, o, v, f and so on, so neighbouring
  // bytes differ and the pattern repeats only after 23 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 23);
  return s;
}

struct CopyOut {
  IoResult r;
  std::string got;
  std::vector<std::size_t> writes;
  std::int64_t counted = 0;
};

// The server answers with the reply, data, and then its end: an empty
// frame or the end of the stream; the client's side is copied out.
Task<CopyOut> CopyOutOf(std::string data, bool emptyFrame, std::size_t take) {
  Pipe p = co_await MakeSnellPair(4);
  co_await p.server->Write(B(std::string(1, '\0') + data));
  if (emptyFrame) co_await p.server->Write({});
  // Closing the raw connection ends the stream after what was already written. The empty frame has
  // to go out before this, or the client could not see it.
  p.rawServer->Close();
  auto dst = std::make_shared<TakesPart>(take);
  auto src = std::make_shared<Counted>(p.client);
  CopyOut out;
  out.r = co_await net::Copy(dst, src);
  out.got = dst->written;
  out.writes = dst->sizes;
  out.counted = src->read;
  p.rawClient->Close();
  co_return out;
}

TEST(SnellV4, CopiedOutInFramesUntilItsEnd) {
  const std::string data = Bulk(40000);
  struct Case {
    const char* name;
    bool emptyFrame;
    std::size_t take;
    std::string err;
    std::size_t moved;
  } cases[] = {
      {"to the end of the stream", false, SIZE_MAX, "", data.size()},
      {"to an empty frame", true, SIZE_MAX, "zero chunk", data.size()},
      // Bytes the destination silently dropped would vanish from the stream.
      {"into a destination that takes part", false, 100, "short write", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyOut out = RunTask(CopyOutOf(data, c.emptyFrame, c.take));
    EXPECT_EQ(out.r.err().Text(), c.err);
    EXPECT_EQ(out.r.value(), c.moved);
    EXPECT_EQ(out.got, data.substr(0, c.moved));
    // The count must match what reached the destination: when it takes only 100 bytes, no more
    // than those 100 may be counted as read.
    EXPECT_EQ(out.counted, static_cast<std::int64_t>(c.moved));
    for (std::size_t w : out.writes) EXPECT_LE(w, kMaxPayload);
  }
}

// Records the size each read asks for.
class AskedReads final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<IoResult> Read(std::span<std::byte> p) override {
    // Notes the size of the buffer offered, not the number of bytes the script then returns.
    asked.push_back(p.size());
    return ScriptConn::Read(p);
  }
  std::vector<std::size_t> asked;
};

Task<void> CopyInto() {
  Pipe p = co_await MakeSnellPair(4);
  const std::string data = Bulk(100000);
  auto src = std::make_shared<AskedReads>(std::vector<std::string>{data});
  auto dst = std::make_shared<Counted>(p.client);
  IoResult r = co_await net::Copy(dst, src);
  EXPECT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value(), data.size());
  // The counter sits above the Snell stream, so it sees the 100000 payload bytes without salt,
  // headers or tags.
  EXPECT_EQ(dst->written, static_cast<std::int64_t>(data.size()));
  // The source is read a frame's payload at most at a time.
  EXPECT_FALSE(src->asked.empty());
  for (std::size_t n : src->asked) EXPECT_EQ(n, kMaxPayload);
  EXPECT_EQ(co_await ReadExact(p.server, data.size()), data);
  p.rawClient->Close();
  p.rawServer->Close();
}

TEST(SnellV4, CopiedIntoInReadsOfOneFrame) { RunTask(CopyInto()); }

// --- version 4 framing -----------------------------------------------------------

Task<std::vector<std::string>> FirstWrites(std::size_t n, std::size_t padding) {
  auto w = std::make_shared<WritesConn>();
  net::ConnPtr v4 = NewV4Conn(w, kPsk);
  // Fixes the padding of the first frame so that its size can be predicted; it has to be set
  // before the first Write, which sends that frame.
  SetV4InitialPadding(*v4, padding);
  co_await v4->Write(B(std::string(n, 'd')));
  co_return w->writes;
}

TEST(SnellV4, FirstFrameFills1460Bytes) {
  std::vector<std::string> w = RunTask(FirstWrites(3000, 300));
  // Each frame goes out in a single write, so two log entries mean two frames. Only the first is
  // held to 1460 bytes; the second comes to 1934 and carries no salt.
  ASSERT_EQ(w.size(), 2u);
  // salt 16, header 23, padding 300, 1105 payload bytes and their tag.
  EXPECT_EQ(w[0].size(), 1460u);
  // 1895 bytes left, no padding.
  EXPECT_EQ(w[1].size(), 23u + 1895 + 16);
}

Task<void> V4Packets() {
  Pipe p = co_await MakeSnellPair(4);
  // 16383 is the largest payload of a frame, and 16384 is one byte over. The oversized packet must
  // leave nothing on the wire, because the next read at the server has to return the second packet
  // whole.
  std::vector<std::byte> big(16384), max(16383, std::byte{7});
  IoResult tooBig = co_await p.client->WritePacketFrame(big);
  EXPECT_EQ(tooBig.err().Text(), "snell v4 frame too large");
  IoResult one = co_await p.client->WritePacketFrame(max);
  EXPECT_FALSE(one.err());
  std::vector<std::byte> got(20000);
  // One read gives the whole frame.
  IoResult r = co_await p.server->Read(got);
  EXPECT_EQ(r.value(), 16383u);
  p.rawClient->Close();
  p.rawServer->Close();
}

TEST(SnellV4, OnePacketIsOneFrame) { RunTask(V4Packets()); }

// A frame that we seal ourselves: header version 5, or padding on an empty
// frame.
Task<Error> ReadCrafted(std::array<std::uint8_t, 7> header) {
  // The bytes not listed are zero. The salt goes out in clear at the front of the wire, and the
  // reader derives the same 16-byte key from it and the shared key.
  std::uint8_t salt[kSaltSize] = {1, 2, 3};
  auto key = DeriveKey(kPsk, salt, 16).value();
  auto aead = shadowsocks::NewAEAD(shadowsocks::AEADKind::AESGCM, key);
  // The first sealed unit of a stream uses an all-zero nonce, so the header sealed here opens as
  // the first one the reader expects.
  std::uint8_t nonce[12] = {};
  std::uint8_t sealed[7 + 16];
  std::memcpy(sealed, header.data(), 7);
  // Seals in place: the seven header bytes are encrypted where they lie and the 16-byte tag lands
  // behind them, which is why the buffer holds 23 bytes.
  aead->Seal(nonce, sealed, 7);
  std::string wire(reinterpret_cast<const char*>(salt), kSaltSize);
  wire.append(reinterpret_cast<const char*>(sealed), sizeof sealed);
  auto c = std::make_shared<ScriptConn>(std::vector<std::string>{wire});
  net::ConnPtr v4 = NewV4Conn(c, kPsk);
  std::byte b[16];
  IoResult r = co_await v4->Read(b);
  co_return r.err();
}

TEST(SnellV4, BadFrameHeaders) {
  // Byte 0 is the version, bytes 3 and 4 are the padding length and bytes 5 and 6 the payload
  // length, both big-endian: 0x40 0x00 is 16384, one over the limit. No body follows the header in
  // these scripts, so each error has to come from the header alone.
  EXPECT_EQ(RunTask(ReadCrafted({5, 0, 0, 0, 0, 0, 1})).Text(), "snell v4 invalid frame header");
  EXPECT_EQ(RunTask(ReadCrafted({4, 0, 0, 0, 1, 0, 0})).Text(), "snell v4 zero chunk with padding");
  EXPECT_EQ(RunTask(ReadCrafted({4, 0, 0, 0, 0, 0x40, 0})).Text(), "snell v4 frame too large");
  EXPECT_TRUE(RunTask(ReadCrafted({4, 0, 0, 0, 0, 0, 0})).Is(ErrZeroChunk()));
}

TEST(SnellV4, PaddingMovesTheOnesRatio) {
  // A sealed payload whose ratio of one to zero bits lies between 0.5 and
  // 1.6 gets padding that puts the padded ratio on the other side of 1.
  struct Case {
    std::uint8_t even, odd;
    bool moreOnes;
  } cases[] = {{0x0f, 0x0f, false}, {0x1f, 0x0f, true}};
  for (const auto& c : cases) {
    Bytes sealed(100);
    for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = i % 2 ? c.odd : c.even;
    std::size_t ones = 0;
    for (auto b : sealed) ones += static_cast<std::size_t>(std::popcount(b));
    Bytes pad = MakeV4Padding(sealed, 300);
    ASSERT_EQ(pad.size(), 300u);
    std::size_t padOnes = 0;
    for (auto b : pad) padOnes += static_cast<std::size_t>(std::popcount(b));
    // Sealed bytes and padding together are 400 bytes, or 3200 bits, and the zeros are what
    // remains after the ones. The limits 0.51 and 1.59 leave a little room around 0.5 and 1.6.
    double ratio = double(ones + padOnes) / double(8 * 400 - ones - padOnes);
    if (c.moreOnes) { EXPECT_LE(ratio, 0.51) << int(c.even); }
    else EXPECT_GE(ratio, 1.59) << int(c.even);
  }
}

}  // namespace
}  // namespace ostrel::transport::snell
