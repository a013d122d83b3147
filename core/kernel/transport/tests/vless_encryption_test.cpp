/*
 * Tests the encryption layer from the bottom up: record framing and sealing, header masking,
 * padding, then whole handshakes and the server's ticket and replay state. Record tests write
 * through a connection with fixed keys into a log and feed the logged bytes to a second such
 * connection. Handshake tests build a client and a server from matching configuration texts and
 * run both ends at once over a connected pair, with a tap on the client's end. Client and server
 * keep ticket, session and replay state between exchanges, so the 0-RTT tests need a full exchange
 * first and depend on call order.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/mlkem.hpp"
#include "core/kernel/transport/vless/encryption/client.hpp"
#include "core/kernel/transport/vless/encryption/common.hpp"
#include "core/kernel/transport/vless/encryption/server.hpp"

namespace ostrel::transport::vless::encryption {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::MakePair;
using testing::RunTask;
using testing::ScriptConn;

std::string Str(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Returns a view into the string, not a copy. A temporary such as B("later") lives only until the
// end of the full expression, so the RunTask that uses it has to finish within that expression.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }
Bytes Key32(std::uint8_t seed) { return Bytes(32, seed); }

using WriteLog = testing::WriteLogConn;

// Counts and keeps what passes through a socket end; may flip one read byte.
class Tap final : public net::ConnWrapper<Tap> {
 public:
  using ConnWrapper::ConnWrapper;
  // A plain function that passes on the inner task, so bytes are logged and counted at the call,
  // before the outcome of the write is known.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    sent += testing::Str(p);
    ++writes;
    return conn_->Write(p);
  }
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await conn_->Read(p);
    // flipAt is an offset into the whole received stream, while p holds only this read. With
    // received at 1000, a read of 200 bytes and flipAt at 1135, the changed byte is p[135]. So
    // received may grow only after this test.
    if (flipAt >= received && flipAt < received + r.value()) p[flipAt - received] ^= std::byte{1};
    received += r.value();
    co_return r;
  }
  std::string sent;
  int writes = 0;
  std::size_t received = 0;
  std::size_t flipAt = SIZE_MAX;
};

// --- record layer ---------------------------------------------------------------

TEST(VlessEncRecord, DecodeHeader) {
  // Accepted lengths run from 17, one byte plus the 16-byte tag, to 17000. 0x42 0x68 is 66 * 256 +
  // 104 = 17000, and one more is refused. A length out of range is still returned in L beside the
  // error, while a wrong type or version leaves L at 0.
  struct Case {
    std::array<std::uint8_t, 5> h;
    std::size_t L;
    const char* err;
  } cases[] = {
      {{23, 3, 3, 0, 17}, 17, ""},
      {{23, 3, 3, 0x42, 0x68}, 17000, ""},
      {{23, 3, 3, 0, 16}, 16, "invalid header: [23 3 3 0 16]"},
      {{23, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{23, 3, 1, 0, 5}, 0, "invalid header: [23 3 1 0 5]"},
      {{22, 3, 3, 0, 40}, 0, "invalid header: [22 3 3 0 40]"},
  };
  for (const auto& c : cases) {
    HeaderResult r = DecodeHeader(c.h);
    EXPECT_EQ(r.L, c.L) << c.err;
    EXPECT_EQ(r.err ? r.err.Text() : "", c.err);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrInvalidHeader()));
    }
  }
}

TEST(VlessEncRecord, CounterNoncesStartAtOneAndWrap) {
  Bytes key(32, 7);
  auto a = NewAEAD(Bytes{1, 2, 3}, key, true);
  auto b = NewAEAD(Bytes{1, 2, 3}, key, true);
  std::string text = "hello";
  Bytes x(text.size() + 16), y(text.size() + 16);
  // Seal steps the counter before using it, so the first message goes out under nonce 1. The other
  // cipher is given that nonce by hand and must produce the same bytes.
  a->Seal(x.data(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
  Nonce one{};
  one[11] = 1;
  b->Seal(y.data(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {}, &one);
  EXPECT_EQ(x, y);
  EXPECT_EQ(a->Counter(), one);
  EXPECT_EQ(b->Counter(), Nonce{}) << "a given nonce leaves the counter alone";
  // From all ones the step carries through to zero: the counter wraps instead of failing. A
  // connection therefore has to change its cipher at this point, or it would go on to repeat
  // nonces under one key.
  a->SetCounter(kMaxNonce);
  a->Seal(x.data(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
  EXPECT_EQ(a->Counter(), Nonce{});
  // Another context gives another key.
  auto c = NewAEAD(Bytes{1, 2, 4}, key, true);
  Bytes out(text.size());
  // The key and the nonce are those y was sealed with, so only the changed last context byte can
  // make the tag fail.
  EXPECT_TRUE(c->Open(out.data(), y, {}, &one).Is(ErrAuth()));
}

// Builds a connection as if its handshake were done. Both directions get the same key and context,
// so one Pipe can read what another wrote, provided both start at the same counter.
std::shared_ptr<CommonConn> Pipe(net::ConnPtr under, bool aes = true) {
  auto c = std::make_shared<CommonConn>(under, aes);
  c->UnitedKey = Bytes(96, 9);
  c->Aead = NewAEAD(Bytes{1}, c->UnitedKey, aes);
  c->PeerAead = NewAEAD(Bytes{1}, c->UnitedKey, aes);
  return c;
}

TEST(VlessEncRecord, WritesCutIntoRecordsAndPreWriteRidesTheFirst) {
  auto log = std::make_shared<WriteLog>();
  auto w = Pipe(log);
  w->PreWrite = {'P', 'R', 'E'};
  std::string big(20000, 'x');
  IoResult r = RunTask(w->Write(B(big)));
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.value(), big.size());
  ASSERT_EQ(log->writes.size(), 3u);
  EXPECT_EQ(log->writes[0].substr(0, 3), "PRE");
  // A record carries at most 8192 bytes plus a 16-byte tag. 20000 splits into 8192 + 8192 + 3616,
  // which gives the lengths 8208, 8208 and 3632. The 5 header bytes are not counted in the length.
  std::size_t want[] = {8208, 8208, 3632};
  for (int i = 0; i < 3; ++i) {
    std::string rec = log->writes[i].substr(i == 0 ? 3 : 0);
    ASSERT_EQ(rec.size(), 5 + want[i]);
    EXPECT_EQ(rec.substr(0, 3), "\x17\x03\x03");
    EXPECT_EQ((std::size_t(std::uint8_t(rec[3])) << 8) | std::uint8_t(rec[4]), want[i]);
  }
  ASSERT_FALSE(RunTask(w->Write(B("later"))).err());
  EXPECT_EQ(log->writes.back().size(), 5 + 5 + 16u) << "later writes send records alone";
  // The peer reads the whole stream back.
  auto in = std::make_shared<ScriptConn>(std::vector<std::string>{log->written.substr(3)});
  auto rd = Pipe(in);
  auto got = RunTask(testing::ReadN(rd, big.size() + 5));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.data, big + "later");
}

TEST(VlessEncRecord, SmallBuffersAreServedFromTheHeldPlaintext) {
  auto log = std::make_shared<WriteLog>();
  std::string text(100, 'a');
  for (int i = 0; i < 100; ++i) text[i] = char('a' + i % 26);
  ASSERT_FALSE(RunTask(Pipe(log)->Write(B(text))).err());
  auto in = std::make_shared<ScriptConn>(std::vector<std::string>{log->written});
  auto rd = Pipe(in);
  std::string got;
  std::byte buf[10];
  IoResult r = RunTask(rd->Read(buf));
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.value(), 10u);
  got += testing::Str(std::span(buf, 10));
  // The first read opened the whole 100-byte record and handed out 10 bytes, so 90 are held. The
  // nine reads below use up exactly these; one more would need the stream again.
  int reads = in->reads;
  for (int i = 0; i < 9; ++i) {
    r = RunTask(rd->Read(buf));
    ASSERT_EQ(r.value(), 10u);
    got += testing::Str(std::span(buf, 10));
  }
  EXPECT_EQ(in->reads, reads) << "no stream reads for held bytes";
  EXPECT_EQ(got, text);
}

TEST(VlessEncRecord, CiphersAreReplacedWhenTheirCounterIsAllOnes) {
  for (bool aes : {true, false}) {
    auto log = std::make_shared<WriteLog>();
    auto w = Pipe(log, aes);
    Nonce nearEnd = kMaxNonce;
    // The counter now stands one step before all ones. Sealing "one" takes it there, so "two" has
    // to go out under a new cipher, and the reader must switch at the same record or its tag check
    // fails.
    nearEnd[11] = 0xfe;
    w->Aead->SetCounter(nearEnd);
    for (const char* m : {"one", "two", "three", "four"}) ASSERT_FALSE(RunTask(w->Write(B(m))).err());
    auto in = std::make_shared<ScriptConn>(std::vector<std::string>{log->written});
    auto rd = Pipe(in, aes);
    rd->PeerAead->SetCounter(nearEnd);
    auto got = RunTask(testing::ReadN(rd, 15));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.data, "onetwothreefour");
    // A reader that does not replace its cipher fails at the record after the wrap.
    auto in2 = std::make_shared<ScriptConn>(std::vector<std::string>{log->written});
    // This reader's counter is left at zero, so its first open uses nonce 1, while the first
    // record was sealed under the all-ones nonce.
    auto stale = Pipe(in2, aes);
    auto got2 = RunTask(testing::ReadN(stale, 15));
    EXPECT_TRUE(got2.err.Is(ErrAuth()));
  }
}

TEST(VlessEncRecord, TamperedRecordsAndHeadersFail) {
  auto log = std::make_shared<WriteLog>();
  ASSERT_FALSE(RunTask(Pipe(log)->Write(B("payload"))).err());
  // Offsets 0 and 2 hit the type and version bytes, which the header check refuses. Offset 4 turns
  // the length 23 (7 + 16) into 22, offset 5 is the first sealed byte, and the last one lies in
  // the tag.
  struct Case {
    std::size_t at;
    const Error* want;
  } cases[] = {{0, &ErrInvalidHeader()}, {2, &ErrInvalidHeader()}, {4, &ErrAuth()}, {5, &ErrAuth()},
               {log->written.size() - 1, &ErrAuth()}};
  for (const auto& c : cases) {
    std::string s = log->written;
    s[c.at] ^= 0x01;
    auto rd = Pipe(std::make_shared<ScriptConn>(std::vector<std::string>{s}));
    auto got = RunTask(testing::ReadN(rd, 7));
    // A changed length either reads past the end or fails the tag.
    EXPECT_TRUE(got.err.Is(*c.want) || (c.at == 4 && got.err)) << c.at << ": " << got.err.Text();
  }
}

TEST(VlessEncRecord, PeerPaddingIsCheckedBeforeTheFirstRecord) {
  auto log = std::make_shared<WriteLog>();
  auto w = Pipe(log);
  Bytes pad(40);
  // Padding and records share one cipher and its counter. The padding has to be sealed before the
  // write, and the reader has to open length, padding and record in that same order.
  SealPadding(*w->Aead, pad);
  ASSERT_FALSE(RunTask(w->Write(B("after"))).err());
  std::string padText = Str(pad);
  for (bool tamper : {false, true}) {
    std::string stream = padText + log->written;
    // Offset 30 lies in the padding part, bytes 18 to 39. The length still opens, and the damage
    // shows only at the first read.
    if (tamper) stream[30] ^= 1;
    // The reader first opens the 18-byte length, then the rest as its padding.
    auto rd = Pipe(std::make_shared<ScriptConn>(std::vector<std::string>{stream.substr(18)}));
    Bytes len(2);
    ASSERT_FALSE(rd->PeerAead->Open(len.data(), ByteView(pad).first(18), {}));
    EXPECT_EQ(len[0] << 8 | len[1], 40 - 18);
    // These 22 bytes are 6 of padding and a 16-byte tag. The first read must open them before it
    // looks for a record header; their content never reaches the caller.
    rd->PeerPadding = 22;
    auto got = RunTask(testing::ReadN(rd, 5));
    if (tamper) { EXPECT_TRUE(got.err.Is(ErrAuth())); }
    else EXPECT_EQ(got.data, "after");
  }
}

TEST(VlessEncXor, MasksOnlyHeadersAcrossWriteBoundaries) {
  auto log = std::make_shared<WriteLog>();
  ASSERT_FALSE(RunTask(Pipe(log)->Write(B("body of a record"))).err());
  ASSERT_FALSE(RunTask(Pipe(log)->Write(B("second"))).err());
  std::string plain = log->written;
  Bytes secret(96, 3), iv(16, 4);
  // One write.
  auto one = std::make_shared<WriteLog>();
  XorConn x1(one, NewCTR(secret, iv), nullptr, 0, 0);
  ASSERT_FALSE(RunTask(x1.Write(B(plain))).err());
  ASSERT_EQ(one->written.size(), plain.size());
  // The second header starts at 37, after 5 header bytes, 16 of text and 16 of tag. To find it,
  // the connection has to take the length from the first header while masking it.
  std::size_t first = 5 + 16 + 16;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    bool header = i < 5 || (i >= first && i < first + 5);
    if (!header) {
      EXPECT_EQ(one->written[i], plain[i]) << i;
    }
  }
  EXPECT_NE(one->written.substr(0, 5), plain.substr(0, 5));
  // The same bytes cut inside both headers mask the same.
  auto cut = std::make_shared<WriteLog>();
  XorConn x2(cut, NewCTR(secret, iv), nullptr, 0, 0);
  // The pieces are bytes 0-1, 2-39 and 40 to the end, so both headers (0-4 and 37-41) are split.
  // The connection has to remember between writes how far into a header it is and where its
  // keystream stands.
  for (auto [a, b] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, first + 3}, {first + 3, plain.size()}})
    ASSERT_FALSE(RunTask(x2.Write(B(plain.substr(a, b - a)))).err());
  EXPECT_EQ(cut->written, one->written);
  // A reader with the same keystream unmasks, also with skipped bytes first.
  auto in = std::make_shared<ScriptConn>(std::vector<std::string>{"SKIP" + one->written});
  // The keystream is given for the read side this time, and the final 4 lets "SKIP" through
  // untouched. Skipped bytes must not use up keystream, or the first header would unmask wrongly.
  auto xr = std::make_shared<XorConn>(in, nullptr, NewCTR(secret, iv), 0, 4);
  auto got = RunTask(testing::ReadN(xr, plain.size() + 4));
  EXPECT_EQ(got.data, "SKIP" + plain);
}

// --- padding ----------------------------------------------------------------------

TEST(VlessEncPadding, ParseTexts) {
  // Items are separated by dots and alternate between lengths and gaps, each as chance-from-to.
  // The first length must have chance 100, so 99 fails with the same text as a 34. The total adds
  // the upper bounds of the lengths alone: 30000 + 35554 = 65554 fails, 30000 + 35553 passes, and
  // the 99999 gap plays no part. The limit 65553 is the largest two-byte length, 65535, plus the
  // 18 bytes that carry it sealed.
  struct Case {
    const char* text;
    std::size_t lens, gaps;
    const char* err;
  } cases[] = {
      {"", 0, 0, ""},
      {"100-35-35", 1, 0, ""},
      {"100-35-35.75-0-111.50-0-3333", 2, 1, ""},
      {"99-111-1111", 0, 0, "first padding length must not be smaller than 35"},
      {"100-34-1111", 0, 0, "first padding length must not be smaller than 35"},
      {"100-111", 0, 0, "invalid padding lenth/gap parameter: 100-111"},
      {"100--111", 0, 0, "invalid padding lenth/gap parameter: 100--111"},
      {"100-35-35-9", 1, 0, ""},
      {"100-x-35", 0, 0, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"100-35-65554", 0, 0, "total padding length must not be larger than 65553"},
      {"100-35-30000.0-0-99999.100-35-35554", 0, 0, "total padding length must not be larger than 65553"},
      {"100-35-30000.0-0-99999.100-35-35553", 2, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<PaddingItem> lens, gaps;
    Error e = ParsePadding(c.text, lens, gaps);
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.text;
    if (!*c.err) {
      EXPECT_EQ(lens.size(), c.lens) << c.text;
      EXPECT_EQ(gaps.size(), c.gaps) << c.text;
    }
  }
  std::vector<PaddingItem> lens, gaps;
  ASSERT_FALSE(ParsePadding("100-35-35", lens, gaps));
  // Equal bounds leave nothing to draw. 35 is the 18-byte sealed length plus one byte of padding
  // with its 16-byte tag.
  EXPECT_EQ(CreatPadding(lens, gaps).total, 35u);
}

TEST(VlessEncPadding, DrawsStayInTheirBounds) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // The upper bound is excluded, and the bounds may come in either order. With 2000 draws over
    // four values, missing one of them is practically impossible.
    std::int64_t v = randBetween(10, 14);
    EXPECT_GE(v, 10);
    EXPECT_LT(v, 14);
    seen.insert(v);
    std::int64_t w = randBetween(14, 10);
    EXPECT_GE(w, 10);
    EXPECT_LT(w, 14);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(randBetween(5, 5), 5);
  for (int i = 0; i < 200; ++i) {
    // Empty lists select built-in defaults: two lengths with one gap between them. A zero second
    // length is allowed, which is why only its upper bound is checked.
    PaddingDraw d = CreatPadding({}, {});
    ASSERT_EQ(d.lens.size(), 2u);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_GE(d.lens[0], 111u);
    EXPECT_LT(d.lens[0], 1111u);
    EXPECT_LT(d.lens[1], 3333u);
    EXPECT_LT(d.gaps[0].count(), 111);
  }
}

// --- handshakes ----------------------------------------------------------------------

std::string Key64(const Bytes& k) {
  std::string s = convert::Base64Encode(Str(k), false);
  // Moves the text to the URL alphabet of base64. It contains no dot, so a key can stand as one
  // field of the dot-separated configuration text.
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

struct ServerKey {
  Bytes priv, pub;
};
ServerKey X25519Key(std::uint8_t seed) {
  Bytes priv = Key32(seed);
  return {priv, tls13::X25519PublicFromPrivate(priv)};
}
// The 64-byte seed itself serves as the private key in the server's text. Its two halves feed key
// generation, so the same seed gives the same pair.
ServerKey MlkemKey(std::uint8_t seed) {
  Bytes s(64, seed);
  auto kp = tls13::mlkem768::KeyGenDeterministic(ByteView(s).first(32), ByteView(s).subspan(32));
  return {s, kp.encapsulationKey};
}

struct Peers {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};
// The two texts differ in one field, the client's round-trip mode against the server's ticket
// lifetime, and in which half of each key they carry. Keys go in the same order on both sides,
// because the relay chain is ordered. Failures use EXPECT, since ASSERT returns without a value
// and does not compile in a function that returns one.
Peers Make(const std::string& mode, const std::string& rtt, const std::string& life, const std::vector<ServerKey>& keys,
           const std::string& padding = "") {
  std::string ct = "mlkem768x25519plus." + mode + "." + rtt;
  std::string st = "mlkem768x25519plus." + mode + "." + life;
  for (const auto& k : keys) {
    ct += "." + Key64(k.pub);
    st += "." + Key64(k.priv);
  }
  if (!padding.empty()) {
    ct += "." + padding;
    st += "." + padding;
  }
  auto c = NewClient(ct);
  auto s = NewServer(st);
  EXPECT_FALSE(c.err()) << c.err().Text();
  EXPECT_FALSE(s.err()) << s.err().Text();
  return {c.value(), s.value()};
}

struct Side {
  Error err;
  std::string got;
  std::shared_ptr<CommonConn> conn;
};
struct Outcome {
  Side client, server;
  std::shared_ptr<Tap> tap;  // the client's socket end
  int handshakeWrites = 0;   // client writes before its handshake returned
};

// The client's half: handshake, send msg, then read as many bytes back. On a failure it closes the
// socket, so a server still waiting for bytes sees the end and the exchange can finish. The write
// count is taken before msg goes out, which keeps handshake writes apart from record writes.
Task<Side> ClientSide(std::shared_ptr<ClientInstance> c, std::shared_ptr<Tap> conn, std::string msg, int* writes) {
  Side s;
  auto r = co_await c->Handshake(conn);
  *writes = conn->writes;
  if (r.err()) {
    conn->Close();
    co_return Side{r.err(), {}, nullptr};
  }
  s.conn = r.value();
  IoResult w = co_await s.conn->Write(B(msg));
  if (w.err()) {
    conn->Close();
    co_return Side{w.err(), {}, s.conn};
  }
  auto got = co_await testing::ReadN(s.conn, msg.size());
  s.err = got.err;
  s.got = got.data;
  if (s.err) conn->Close();
  co_return s;
}

// As the listener does: what the client sent after a refused hello is
// drained before the close, so the refusal reaches it rather than a reset.
Task<void> DrainAndClose(net::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
  // The deadline is one fixed point in time, so this read ends after about a second even if the
  // client stays silent with its end open or keeps sending.
  co_await testing::ReadAll(conn);
  conn->Close();
}

// The server's half. n must equal the length of the client's message, because the stream marks no
// message ends. The reply is reversed so that it cannot be mistaken for the client's own bytes
// coming back.
Task<Side> ServerSide(std::shared_ptr<ServerInstance> srv, net::ConnPtr conn, std::size_t n) {
  Side s;
  auto r = co_await srv->Handshake(conn);
  if (r.err()) {
    co_await DrainAndClose(conn);
    co_return Side{r.err(), {}, nullptr};
  }
  s.conn = r.value();
  auto got = co_await testing::ReadN(s.conn, n);
  if (got.err) co_return Side{got.err, got.data, s.conn};
  std::string back = got.data;
  std::reverse(back.begin(), back.end());
  IoResult w = co_await s.conn->Write(B(back));
  s.err = w.err();
  s.got = got.data;
  co_return s;
}

// Runs both halves at once, because in a full handshake each side waits for the other. A failed
// half returns its error in Side instead of throwing, so the other half still runs to its end. The
// pair is closed only after both are done, and the connections stay in the outcome for tests to
// inspect.
Task<Outcome> Exchange(Peers st, std::string msg, std::size_t flipAt = SIZE_MAX) {
  testing::Pair p = co_await MakePair();
  Outcome o;
  o.tap = std::make_shared<Tap>(p.client);
  o.tap->flipAt = flipAt;
  auto [c, s] = co_await (ClientSide(st.client, o.tap, msg, &o.handshakeWrites) &&
                          ServerSide(st.server, p.server, msg.size()));
  o.client = c;
  o.server = s;
  p.client->Close();
  p.server->Close();
  co_return o;
}

std::string Reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

TEST(VlessEncHandshake, ClientTexts) {
  std::string x = Key64(X25519Key(1).pub);
  std::string k64 = Key64(Bytes(64, 1));
  // An empty text and "none" are valid and give a null instance without an error. A 64-byte key
  // has no size the client takes, though the server accepts the same text as a private key below.
  // A padding item directly after the round-trip field leaves the key list empty, which is a
  // different error from a malformed text.
  struct Case {
    std::string text;
    bool instance;
    std::string err;
  } cases[] = {
      {"", false, ""},
      {"none", false, ""},
      {"mlkem768x25519plus.native.1rtt", false, "invaild vless encryption value: mlkem768x25519plus.native.1rtt"},
      {"mlkem768x25519plus.native.1rtt." + k64, false, "invaild vless encryption value: mlkem768x25519plus.native.1rtt." + k64},
      {"mlkem768x25519plus.other.1rtt." + x, false, "invaild vless encryption value: mlkem768x25519plus.other.1rtt." + x},
      {"mlkem768x25519plus.native.2rtt." + x, false, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x},
      {"mlkem768x25519plus.native.1rtt.100-111-1111", false, "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.native.1rtt." + x + ".99-111-1111", false,
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.random.0rtt." + x + ".100-111-1111.75-0-111", true, ""},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.text);
    EXPECT_EQ(r.err() ? r.err().Text() : "", c.err) << c.text;
    EXPECT_EQ(r.value() != nullptr, c.instance) << c.text;
  }
  auto ok = NewClient("mlkem768x25519plus.native.1rtt." + x);
  // NewClient has already initialized the instance, and a second Init is refused even with a
  // usable key.
  EXPECT_EQ(ok.value()->Init({Key32(1)}, 0, 0, "").Text(), "already initialized");
  auto s = NewServer("mlkem768x25519plus.native.600s." + k64);
  ASSERT_FALSE(s.err());
  EXPECT_EQ(NewServer("mlkem768x25519plus.native.s." + k64).err().Text(),
            "invaild vless decryption value: mlkem768x25519plus.native.s." + k64);
  EXPECT_EQ(NewServer("mlkem768x25519plus.native.0s.100-111-1111").err().Text(),
            "failed to use decryption: empty nfsSKeysBytes");
  s.value()->Close();
  auto uninit = std::make_shared<ClientInstance>();
  auto pair = std::make_shared<ScriptConn>();
  EXPECT_EQ(RunTask(uninit->Handshake(pair)).err().Text(), "uninitialized");
}

TEST(VlessEncHandshake, RelayLengths) {
  // An X25519 relay is a 32-byte public key and an ML-KEM-768 relay a 1088-byte ciphertext. The
  // two-key chain costs 32 bytes more than its parts: 32 + 1088 + 32 = 1152. Both sides must agree
  // on the length, or the server would look for the rest of the hello in the wrong place.
  struct Case {
    std::vector<ServerKey> keys;
    std::size_t R;
  } cases[] = {
      {{X25519Key(1)}, 32},
      {{MlkemKey(1)}, 1088},
      {{X25519Key(1), MlkemKey(2)}, 1152},
  };
  for (const auto& c : cases) {
    Peers st = Make("native", "1rtt", "0s", c.keys);
    EXPECT_EQ(st.client->RelaysLength(), c.R);
    EXPECT_EQ(st.server->RelaysLength(), c.R);
  }
}

TEST(VlessEncHandshake, FullExchangeInEveryModeAndChain) {
  struct Case {
    const char* mode;
    std::vector<ServerKey> keys;
    bool aes;
  } cases[] = {
      {"native", {X25519Key(1)}, true},
      {"xorpub", {X25519Key(1)}, true},
      {"random", {X25519Key(1)}, true},
      {"native", {MlkemKey(3)}, false},
      {"xorpub", {X25519Key(1), MlkemKey(3)}, true},
      {"random", {MlkemKey(3), X25519Key(4), X25519Key(5)}, false},
  };
  std::string msg(30000, 'm');
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and lost or
  // shifted bytes show up. The message needs four records: 3 * 8192 = 24576, then 5424.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = char(i * 7);
  for (const auto& c : cases) {
    // Padding of exactly 35 bytes without a gap keeps the hello in a single write, which the
    // handshakeWrites check below relies on.
    Peers st = Make(c.mode, "1rtt", "600s", c.keys, "100-35-35");
    st.client->PreferAES(c.aes);
    Outcome o = RunTask(Exchange(st, msg));
    ASSERT_FALSE(o.client.err) << c.mode << ": " << o.client.err.Text();
    ASSERT_FALSE(o.server.err) << c.mode << ": " << o.server.err.Text();
    EXPECT_EQ(o.server.got, msg);
    EXPECT_EQ(o.client.got, Reversed(msg));
    EXPECT_EQ(o.server.conn->UseAES, c.aes) << "the server detects the client's cipher";
    EXPECT_EQ(o.server.conn->Aead->UsesAES(), c.aes);
    // The hello: IV, chain, 1250 bytes of length and share, 35 of padding.
    EXPECT_EQ(o.tap->sent.size() >= 16 + st.client->RelaysLength() + 1250 + 35, true);
    EXPECT_EQ(o.handshakeWrites, 1);
    // The server stores a session because its lifetime is not zero, even though this client runs
    // in 1-RTT mode.
    EXPECT_EQ(st.server->Sessions(), 1u);
    st.server->Close();
  }
}

TEST(VlessEncHandshake, HelloSizeAndEphemeralKeyMasking) {
  for (const char* mode : {"native", "xorpub"}) {
    ServerKey k = X25519Key(1);
    Peers st = Make(mode, "1rtt", "0s", {k});
    Outcome o = RunTask(Exchange(st, "hi"));
    ASSERT_FALSE(o.client.err) << o.client.err.Text();
    // Takes off the one record that carries "hi". Without padding the hello is 16 + 32 + 1250 =
    // 1298 bytes; the default padding adds 111 to 1110 and then up to 3332 more.
    std::size_t hello = o.tap->sent.size() - (5 + 2 + 16);
    EXPECT_GE(hello, 1298u + 111);
    EXPECT_LE(hello, 1298u + 1110 + 3332);
    // The shared secret of the key as sent agrees only when it is unmasked.
    Bytes eph(o.tap->sent.begin() + 16, o.tap->sent.begin() + 48);
    Bytes iv(o.tap->sent.begin(), o.tap->sent.begin() + 16);
    Bytes unmasked = eph;
    // XOR with the same stream undoes itself, so masking again unmasks. The stream depends on the
    // server's public key and the IV at the start of the hello. In native mode this step garbles a
    // raw key instead, and the last check counts on that.
    NewCTR(k.pub, iv)->XOR(unmasked);
    // Whether the sent key is the raw one shows in the handshake cipher.
    Bytes sealedLen(o.tap->sent.begin() + 48, o.tap->sent.begin() + 66);
    // Only the tag on the sealed length tells whether pub led to the right secret. The client was
    // made without PreferAES, so the cipher has to follow the local preference here too.
    auto opens = [&](const Bytes& pub) {
      auto s = tls13::X25519(k.priv, pub);
      if (s.err()) return false;
      Bytes out(2);
      return !NewAEAD(iv, s.value(), LocalAESPreference())->Open(out.data(), sealedLen, {});
    };
    EXPECT_EQ(opens(eph), std::string(mode) == "native") << mode;
    EXPECT_EQ(opens(unmasked), std::string(mode) != "native") << mode;
  }
}

TEST(VlessEncHandshake, ZeroRttUsesTheTicketUntilItExpires) {
  for (const char* mode : {"native", "random"}) {
    Peers st = Make(mode, "0rtt", "1-2s", {X25519Key(1)}, "100-35-35");
    EXPECT_FALSE(st.client->TicketUsable());
    Outcome full = RunTask(Exchange(st, "first"));
    ASSERT_FALSE(full.client.err) << full.client.err.Text();
    EXPECT_EQ(full.handshakeWrites, 1);
    EXPECT_TRUE(st.client->TicketUsable());
    Outcome zero = RunTask(Exchange(st, "second"));
    ASSERT_FALSE(zero.client.err) << zero.client.err.Text();
    ASSERT_FALSE(zero.server.err) << zero.server.err.Text();
    EXPECT_EQ(zero.handshakeWrites, 0) << "the 0-RTT hello waits for the first record";
    EXPECT_EQ(zero.server.got, "second");
    EXPECT_EQ(zero.client.got, Reversed("second"));
    // hello (16 + 32 + 50) and the first record in one write
    EXPECT_EQ(zero.tap->writes, 1);
    // The 50 bytes are the 18-byte sealed length and 32 more, against 1250 in a full hello. With
    // the 27-byte record the total is 125.
    EXPECT_EQ(zero.tap->sent.size(), 98u + 5 + 6 + 16);
    // Lifetimes of 1 to 2 seconds are 1 second: then a full exchange follows.
    rt::testing::AdvanceClock(std::chrono::milliseconds(1100));
    EXPECT_FALSE(st.client->TicketUsable());
    // The client sees for itself that the ticket has run out and sends a full hello at once,
    // rather than trying the ticket and being refused.
    Outcome again = RunTask(Exchange(st, "third"));
    ASSERT_FALSE(again.client.err) << again.client.err.Text();
    EXPECT_EQ(again.handshakeWrites, 1);
    st.server->Close();
  }
}

TEST(VlessEncHandshake, NoTicketWithoutLifetimeOrWith1Rtt) {
  struct Case {
    const char* rtt;
    const char* life;
  } cases[] = {{"0rtt", "0s"}, {"1rtt", "600s"}};
  for (const auto& c : cases) {
    Peers st = Make("native", c.rtt, c.life, {X25519Key(1)});
    Outcome o = RunTask(Exchange(st, "x"));
    ASSERT_FALSE(o.client.err) << o.client.err.Text();
    EXPECT_FALSE(st.client->TicketUsable()) << c.rtt << " " << c.life;
    st.server->Close();
  }
  // A 0-RTT hello to a server without tickets.
  Peers on = Make("native", "0rtt", "600s", {X25519Key(1)});
  ASSERT_FALSE(RunTask(Exchange(on, "x")).client.err);
  // This server holds the same key as the first, so it can open the hello, and the refusal comes
  // from its zero lifetime alone.
  Peers off = Make("native", "0rtt", "0s", {X25519Key(1)});
  Outcome o = RunTask(Exchange({on.client, off.server}, "x"));
  EXPECT_EQ(o.server.err.Text(), "0-RTT is not allowed");
  on.server->Close();
}

// Sends the same bytes over separate pairs and reports how each handshake ended. The writes
// complete before the server reads, so a flight must fit in what a pair buffers. copies must be 1
// or 2, because the second branch starts exactly two handshakes side by side.
Task<std::vector<std::string>> Replay(std::shared_ptr<ServerInstance> s, std::string flight, int copies) {
  std::vector<testing::Pair> pairs;
  for (int i = 0; i < copies; ++i) {
    pairs.push_back(co_await MakePair());
    co_await pairs.back().client->Write(B(flight));
  }
  std::vector<std::string> out;
  if (copies == 1) {
    auto r = co_await s->Handshake(pairs[0].server);
    out.push_back(r.err() ? r.err().Text() : "accepted");
  } else {
    auto [a, b] = co_await (s->Handshake(pairs[0].server) && s->Handshake(pairs[1].server));
    out.push_back(a.err() ? a.err().Text() : "accepted");
    out.push_back(b.err() ? b.err().Text() : "accepted");
  }
  for (auto& p : pairs) {
    p.client->Close();
    p.server->Close();
  }
  co_return out;
}

// The first flight a 0-RTT client would send, captured without a server.
std::string Flight(std::shared_ptr<ClientInstance> c) {
  // The client must already hold a usable ticket. Its handshake then writes nothing, and the first
  // Write sends hello and record together, so a log with no peer behind it is enough. Each call
  // gives a new flight that the server does not take for a replay.
  auto log = std::make_shared<WriteLog>();
  auto r = RunTask(c->Handshake(log));
  EXPECT_FALSE(r.err());
  EXPECT_TRUE(log->writes.empty());
  EXPECT_FALSE(RunTask(r.value()->Write(B("pay me"))).err());
  return log->written;
}

TEST(VlessEncHandshake, ReplayedFirstFlightIsRefused) {
  Peers st = Make("native", "0rtt", "600s", {X25519Key(1)});
  ASSERT_FALSE(RunTask(Exchange(st, "warm")).client.err);
  Outcome zero = RunTask(Exchange(st, "pay me"));
  ASSERT_FALSE(zero.server.err) << zero.server.err.Text();
  EXPECT_EQ(RunTask(Replay(st.server, zero.tap->sent.substr(0, 98 + 5 + 6 + 16), 1)),
            std::vector<std::string>{"replay detected"});
  // Two copies of a fresh flight at once: exactly one passes.
  std::string fresh = Flight(st.client);
  auto two = RunTask(Replay(st.server, fresh, 2));
  // Which copy wins the race is open, so the results are sorted before they are compared.
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"accepted", "replay detected"}));
  EXPECT_EQ(RunTask(Replay(st.server, fresh, 1)), std::vector<std::string>{"replay detected"});
  st.server->Close();
}

// What the server answers a flight with, read until it closes.
Task<std::string> Answer(std::shared_ptr<ServerInstance> s, std::string flight, std::string* err) {
  testing::Pair p = co_await MakePair();
  co_await p.client->Write(B(flight));
  auto r = co_await s->Handshake(p.server);
  *err = r.err().Text();
  // Closing the server's end is what lets the ReadAll below finish.
  p.server->Close();
  auto got = co_await testing::ReadAll(p.client);
  p.client->Close();
  co_return got.data;
}

TEST(VlessEncHandshake, UnknownTicketGetsNoiseAndTheNextHandshakeIsFull) {
  Peers a = Make("random", "0rtt", "600s", {X25519Key(1)});
  ASSERT_FALSE(RunTask(Exchange(a, "warm")).client.err);
  ASSERT_TRUE(a.client->TicketUsable());
  // Same private key but a session store of its own: this server can open the hello, yet does not
  // know the ticket in it.
  Peers b = Make("random", "0rtt", "600s", {X25519Key(1)});
  Outcome o = RunTask(Exchange({a.client, b.server}, "hello"));
  EXPECT_EQ(o.server.err.Text(), "expired ticket");
  EXPECT_TRUE(o.client.err.Is(ErrNewHandshake())) << o.client.err.Text();
  EXPECT_EQ(o.tap->received, 16u + 5) << "the client stops at the first header";
  // The refusal has to drop the ticket, or each later handshake would offer it again and fail the
  // same way.
  EXPECT_FALSE(a.client->TicketUsable());
  EXPECT_EQ(b.server->Sessions(), 0u);
  Outcome again = RunTask(Exchange({a.client, b.server}, "hello"));
  ASSERT_FALSE(again.client.err) << again.client.err.Text();
  // The default padding has a gap, so a full hello may go out in more than one write.
  EXPECT_GE(again.handshakeWrites, 1) << "a full exchange";
  EXPECT_EQ(b.server->Sessions(), 1u);
  EXPECT_TRUE(a.client->TicketUsable());
  // The noise: 1279 to 2278 bytes that do not start like a record.
  Peers c = Make("random", "0rtt", "600s", {X25519Key(1)});
  for (int i = 0; i < 5; ++i) {
    std::string err;
    // The flight is written to a log, so the client never sees the refusal and keeps its ticket.
    // That is why the same client can serve all five rounds.
    std::string noise = RunTask(Answer(c.server, Flight(a.client), &err));
    EXPECT_EQ(err, "expired ticket");
    EXPECT_GE(noise.size(), 1279u);
    EXPECT_LT(noise.size(), 2279u);
    EXPECT_FALSE(ValidHeader(ByteView(reinterpret_cast<const std::uint8_t*>(noise.data()), 5)));
  }
  a.server->Close();
  b.server->Close();
  c.server->Close();
}

TEST(VlessEncHandshake, TamperedServerHelloFails) {
  Peers st = Make("native", "1rtt", "0s", {X25519Key(1)});
  // The offsets count from the first byte the server sends, and a single flipped bit at each must
  // end in a failed tag. The peers can be reused, since 1-RTT with a zero lifetime leaves no
  // ticket behind.
  for (std::size_t at : {0u, 1000u, 1135u, 1140u}) {
    Outcome o = RunTask(Exchange(st, "x", at));
    EXPECT_TRUE(o.client.err.Is(ErrAuth())) << at << ": " << o.client.err.Text();
  }
}

TEST(VlessEncHandshake, ServerRefusals) {
  ServerKey k = X25519Key(1);
  Peers st = Make("native", "1rtt", "0s", {k});
  Bytes priv = Key32(5);
  Bytes eph = tls13::X25519PublicFromPrivate(priv);
  Bytes iv(16, 0x11);
  // Combining priv with k.pub gives the secret the server gets from its own key and eph, so the
  // test can seal lengths the server will open. A new cipher per call starts the counter over.
  auto hsFor = [&](bool aes) { return NewAEAD(iv, tls13::X25519(priv, k.pub).value(), aes); };
  auto sealedLen = [&](std::uint16_t v, bool aes) {
    Bytes out(18);
    std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    hsFor(aes)->Seal(out.data(), b, {});
    return Str(out);
  };
  Bytes high = eph;
  // X25519 ignores this bit, so the changed key leads to the same secret and the sealed length
  // still fits. Only an explicit check can refuse it.
  high[31] |= 0x80;
  // 1231 is one below the 1232 of a full hello, and 31 one below the 32 of a 0-RTT hello. The 31
  // is sealed with the other cipher and still fails for its length, which shows that the server
  // opens both.
  struct Case {
    std::string bytes;
    std::string err;
  } cases[] = {
      {Str(iv) + Str(eph) + sealedLen(1231, true), "too short length"},
      {Str(iv) + Str(eph) + sealedLen(31, false), "too short length"},
      {Str(iv) + Str(high) + sealedLen(1232, true),
       "the highest bit of the last byte of the peer-sent X25519 public key is not 0"},
      {Str(iv) + Str(eph) + std::string(18, 'z'), ErrAuth().Text()},
  };
  for (const auto& c : cases) {
    auto got = RunTask(Replay(st.server, c.bytes, 1));
    EXPECT_EQ(got, std::vector<std::string>{c.err});
  }
  // A chain whose second key the server does not hold.
  Peers client = Make("native", "1rtt", "0s", {X25519Key(1), X25519Key(9)});
  Peers wrong = Make("native", "1rtt", "0s", {X25519Key(1), X25519Key(2)});
  Outcome o = RunTask(Exchange({client.client, wrong.server}, "x"));
  EXPECT_EQ(o.server.err.Text().rfind("unexpected hash32: [", 0), 0u) << o.server.err.Text();
}

// The server's answer to a flight held in memory.
std::string Accept(std::shared_ptr<ServerInstance> s, const std::string& flight) {
  auto r = RunTask(s->Handshake(std::make_shared<ScriptConn>(std::vector<std::string>{flight})));
  return r.err() ? r.err().Text() : "accepted";
}

// A flood of uses never evicts what was recorded: past the bound a ticket
// is refused like an unknown one (the client then runs a full exchange),
// and the first flights stay refused as replays.
TEST(VlessEncTickets, TheReplayRecordIsBoundedAndCannotBeFlushed) {
  Peers st = Make("native", "0rtt", "600s", {X25519Key(1)});
  ASSERT_FALSE(RunTask(Exchange(st, "warm")).client.err);
  std::string first = Flight(st.client);
  ASSERT_EQ(Accept(st.server, first), "accepted");
  // The flight kept in first was use number 1, so starting at 1 fills the bound exactly. The warm
  // exchange was a full one and does not count as a use.
  for (std::size_t i = 1; i < kMaxUsesPerTicket; ++i) ASSERT_EQ(Accept(st.server, Flight(st.client)), "accepted") << i;
  EXPECT_EQ(Accept(st.server, Flight(st.client)), "expired ticket");
  EXPECT_EQ(Accept(st.server, first), "replay detected");
  st.server->Close();
}

TEST(VlessEncTickets, AFullStoreIssuesNoTicketsAndEvictsNone) {
  Peers st = Make("native", "0rtt", "600s", {X25519Key(1)});
  st.server->LimitSessions(2);
  std::vector<std::shared_ptr<ClientInstance>> clients;
  for (int i = 0; i < 3; ++i) {
    // Only the client of each new pair is used. The equal server key lets it talk to the shared
    // server instead of its own.
    clients.push_back(Make("native", "0rtt", "600s", {X25519Key(1)}).client);
    Outcome o = RunTask(Exchange({clients.back(), st.server}, "x"));
    // The third exchange must succeed as well: a full store costs the client its ticket, not its
    // connection.
    ASSERT_FALSE(o.client.err) << o.client.err.Text();
  }
  EXPECT_EQ(st.server->Sessions(), 2u);
  EXPECT_TRUE(clients[0]->TicketUsable());
  EXPECT_TRUE(clients[1]->TicketUsable());
  EXPECT_FALSE(clients[2]->TicketUsable()) << "no ticket once the store is full";
  EXPECT_EQ(Accept(st.server, Flight(clients[0])), "accepted");
  st.server->Close();
}

// The bytes kept for a fallback: everything read until the client's first
// seal opens, and nothing once it has.
TEST(VlessEncHandshake, FallbackKeepsTheBytesOfAHelloThatFails) {
  Peers st = Make("native", "0rtt", "600s", {X25519Key(1)});
  ASSERT_FALSE(RunTask(Exchange(st, "warm")).client.err);
  std::string junk(200, 'j');
  Bytes kept;
  auto bad = RunTask(st.server->Handshake(std::make_shared<ScriptConn>(std::vector<std::string>{junk}), &kept));
  EXPECT_TRUE(bad.err().Is(ErrAuth()));
  // The server has read the IV, the X25519 key and the sealed length, 66 bytes, when the first tag
  // fails. It reads no further, and those bytes are what is kept.
  EXPECT_EQ(Str(kept), junk.substr(0, 16 + 32 + 18));
  // Filled beforehand, so that an empty result proves the handshake cleared it.
  kept.assign(3, 1);
  auto good = RunTask(st.server->Handshake(std::make_shared<ScriptConn>(std::vector<std::string>{Flight(st.client)}), &kept));
  ASSERT_FALSE(good.err()) << good.err().Text();
  EXPECT_TRUE(kept.empty());
  st.server->Close();
}

TEST(VlessEncTickets, LifetimeBounds) {
  // With a second bound of 0 the lifetime is 50 to 99 percent of the first, so 600 gives 300 to
  // 594. With two bounds the upper one is excluded: 600 and 900 end at 899, and 1 and 2 always
  // give 1.
  struct Case {
    std::int64_t from, to, lo, hi;
  } cases[] = {{600, 900, 600, 899}, {600, 0, 300, 594}, {0, 0, 0, 0}, {1, 2, 1, 1}};
  for (const auto& c : cases) {
    std::int64_t seenLo = INT64_MAX, seenHi = INT64_MIN;
    for (int i = 0; i < 3000; ++i) {
      std::int64_t s = TicketLifetime(c.from, c.to);
      seenLo = std::min(seenLo, s);
      seenHi = std::max(seenHi, s);
    }
    EXPECT_GE(seenLo, c.lo) << c.from << "-" << c.to;
    EXPECT_LE(seenHi, c.hi) << c.from << "-" << c.to;
    // 3000 draws come within 30 seconds of both ends with near certainty, so a narrower range
    // would show here.
    EXPECT_LE(seenLo, c.lo + 30) << "the range is used";
    EXPECT_GE(seenHi, c.hi - 30);
  }
}

TEST(VlessEncTickets, SweepDropsSessionsAfterTheirLifetime) {
  Peers st = Make("native", "0rtt", "600s", {X25519Key(1)});
  ASSERT_FALSE(RunTask(Exchange(st, "x")).client.err);
  ASSERT_FALSE(RunTask(Exchange(st, "y")).client.err);  // 0-RTT: no new session
  EXPECT_EQ(st.server->Sessions(), 1u);
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The time is passed in, so the test waits for nothing. After 60 seconds the session is still
  // held; at 780, past its 600-second lifetime, it is gone.
  EXPECT_TRUE(st.server->Sweep(now + 60));
  EXPECT_EQ(st.server->Sessions(), 1u);
  EXPECT_TRUE(st.server->Sweep(now + 600 + 180));
  EXPECT_EQ(st.server->Sessions(), 0u);
  st.server->Close();
  // Sweep returns true while the server is open, whether or not it dropped anything, and false
  // once it has been closed.
  EXPECT_FALSE(st.server->Sweep(now));
}

}  // namespace
}  // namespace ostrel::transport::vless::encryption
