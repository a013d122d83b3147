/*
 * Covers the padding frames, the cutting of large buffers, the TLS detection and the switch to
 * direct reads in the vision layer. The first three are checked as functions on plain byte
 * vectors, with a hand-built ServerHello feeding the detection. The last runs a Conn over three
 * connections: one supplies padded frames, one plays an outer record layer with leftover bytes,
 * and the raw one beneath it takes over once those leftovers are delivered.
 */
#include "core/kernel/transport/vless/vision.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/net/record_access.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::transport::vision {
namespace {

TEST(VisionPadding, FrameSizes) {
  vless::UUID id{};
  id[0] = 7;
  struct Case {
    std::size_t content;
    bool longPadding, withUUID;
    // Bounds are the 5-byte header, 16 more for a UUID, the content and the padding. Long padding
    // fills short content to between 900 and 1399 bytes, so 100 bytes get 800 to 1299 more, while
    // 1000 bytes get none. Short padding adds 0 to 255.
    std::size_t minFrame, maxFrame;
  } cases[] = {
      {100, true, false, 5 + 100 + 800, 5 + 100 + 1299},
      {100, true, true, 21 + 100 + 800, 21 + 100 + 1299},
      {1000, true, false, 5 + 1000, 5 + 1000},
      {100, false, false, 5 + 100, 5 + 100 + 255},
      {0, true, false, 5 + 900, 5 + 1399},
  };
  for (const auto& c : cases) {
    // The padding length varies from call to call, so each case is repeated to test the range and
    // not one sample.
    for (int i = 0; i < 50; ++i) {
      std::vector<std::uint8_t> content(c.content, 'c');
      auto f = ApplyPadding(content, CommandPaddingContinue, c.withUUID ? &id : nullptr, c.longPadding);
      ASSERT_GE(f.size(), c.minFrame) << c.content;
      ASSERT_LE(f.size(), c.maxFrame) << c.content;
      // The header starts after the optional UUID: a command byte, the content length and the
      // padding length, both two bytes with the high byte first.
      std::size_t at = c.withUUID ? 16 : 0;
      if (c.withUUID) {
        EXPECT_EQ(f[0], 7);
      }
      EXPECT_EQ((std::size_t{f[at + 1]} << 8) | f[at + 2], c.content);
      EXPECT_EQ(f.size(), at + 5 + c.content + ((std::size_t{f[at + 3]} << 8) | f[at + 4]));
    }
  }
}

TEST(VisionReshape, CutsAtRecordsOrEvery4096) {
  std::vector<std::uint8_t> plain(20000, 'x');
  auto pieces = ReshapeBuffer(plain);
  ASSERT_EQ(pieces.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pieces[i].size(), 4096u);
  // Three cuts remove 12288 bytes, and the remaining 7712 are small enough to stay in one piece.
  EXPECT_EQ(pieces[3].size(), 7712u);
  // An application-data record within reach is a cut point.
  std::vector<std::uint8_t> records(9000, 'x');
  records[5000] = 0x17;
  records[5001] = 0x03;
  records[5002] = 0x03;
  pieces = ReshapeBuffer(records);
  ASSERT_EQ(pieces.size(), 2u);
  // The cut falls just before the record header, so the second piece starts with the record.
  EXPECT_EQ(pieces[0].size(), 5000u);
  EXPECT_EQ(ReshapeBuffer(std::vector<std::uint8_t>(8170, 'x')).size(), 1u);
}

// A ServerHello record with the given suite, with or without the TLS 1.3
// supported_versions extension.
std::vector<std::uint8_t> ServerHello(std::uint16_t suite, bool tls13) {
  // The three bytes after the type hold the handshake length; the lower two are filled in once the
  // body is complete.
  std::vector<std::uint8_t> body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.resize(body.size() + 32, 0xaa);  // random
  body.push_back(32);                     // session id
  body.resize(body.size() + 32, 0xbb);
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0);  // compression
  std::vector<std::uint8_t> ext;
  if (tls13) ext = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  else ext = {0xff, 0x01, 0x00, 0x01, 0x00, 0x00};
  body.push_back(0);
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The length leaves out the 4-byte handshake header. With 6 bytes of extension the body is 82
  // bytes, so this gives 78, while the record header below carries 82.
  std::size_t hl = body.size() - 4;
  body[3] = static_cast<std::uint8_t>(hl);
  body[2] = static_cast<std::uint8_t>(hl >> 8);
  std::vector<std::uint8_t> r = {0x16, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8),
                                 static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(VisionFilter, ClassifiesTheServerHello) {
  struct Case {
    const char* name;
    std::uint16_t suite;
    // wantXTLS is separate from tls13 because the version alone does not decide it: suite 0x1305
    // is TLS 1.3 and still leaves it off.
    bool tls13, wantXTLS, want12;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM", 0x1301, true, true, true},
      {"TLS 1.3 ChaCha20", 0x1303, true, true, true},
      {"TLS 1.3 CCM_8 stays framed", 0x1305, true, false, true},
      {"TLS 1.2", 0xc02f, false, false, true},
  };
  for (const auto& c : cases) {
    FilterState s;
    FilterTLS(s, ServerHello(c.suite, c.tls13));
    EXPECT_TRUE(s.isTLS) << c.name;
    EXPECT_EQ(s.isTLS12orAbove, c.want12) << c.name;
    EXPECT_EQ(s.enableXTLS, c.wantXTLS) << c.name;
    EXPECT_EQ(s.cipher, c.suite) << c.name;
    // A ServerHello settles the question, so the remaining count drops straight to zero instead of
    // by one.
    EXPECT_EQ(s.packetsToFilter, 0) << c.name;
  }
  // A ClientHello marks TLS; anything else only counts down.
  FilterState s;
  // The record header announces 16 bytes but only 4 follow, so the ClientHello has to be
  // recognised from its first bytes.
  std::vector<std::uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0, 0, 0x0c};
  FilterTLS(s, hello);
  EXPECT_TRUE(s.isTLS);
  EXPECT_EQ(s.packetsToFilter, 7);
  FilterState plain;
  // Ten packets are more than the filter counts, which shows that the counter stops at zero and
  // does not go negative.
  for (int i = 0; i < 10; ++i) FilterTLS(plain, std::vector<std::uint8_t>(100, 'x'));
  EXPECT_FALSE(plain.isTLS);
  EXPECT_EQ(plain.packetsToFilter, 0);
}

// An outer record layer that still holds bytes at the switch: some
// decrypted, some received and not yet decrypted.
class HeldOuter final : public testing::ScriptConn, public net::RecordAccess {
 public:
  explicit HeldOuter(net::ConnPtr raw) : raw_(std::move(raw)) {}
  net::ConnPtr RawConn() const override { return raw_; }
  bool HandshakeComplete() const override { return true; }
  std::uint16_t Version() const override { return 0x0304; }
  // Neither Take method empties anything: a second call would return the same bytes again, so the
  // reads below come out right only if the leftovers are not fetched and queued twice.
  std::vector<std::byte> TakeDecrypted() override { return Bytes("held"); }
  std::vector<std::byte> TakeUndecrypted() override { return Bytes("late"); }

 private:
  static std::vector<std::byte> Bytes(std::string_view s) {
    auto b = std::as_bytes(std::span(s));
    return {b.begin(), b.end()};
  }
  net::ConnPtr raw_;
};

// Does a single read of at most n bytes and turns a failure into text, so that a failed comparison
// shows the reason. Bytes that arrive together with an error are dropped.
Task<std::string> ReadSome(std::shared_ptr<Conn> c, std::size_t n) {
  std::vector<std::byte> b(n);
  IoResult r = co_await c->Read(b);
  if (r.err()) co_return "error: " + r.err().Text();
  co_return std::string(reinterpret_cast<const char*>(b.data()), r.value());
}

// After the switch to direct reads the outer layer's leftovers come first;
// until they are delivered a copier is told the reads will soon bypass this
// layer, then that they do.
TEST(VisionConn, DirectReadHandsOverAfterTheLeftovers) {
  vless::UUID id{};
  id[3] = 9;
  std::vector<std::uint8_t> content{'a', 'b', 'c'};
  // The direct command in this one frame triggers the switch once its content has been read.
  auto frame = ApplyPadding(content, CommandPaddingDirect, &id, false);
  auto framed = std::make_shared<testing::ScriptConn>(std::vector<std::string>{std::string(frame.begin(), frame.end())});
  auto raw = std::make_shared<testing::ScriptConn>(std::vector<std::string>{"raw stream"});
  auto outer = std::make_shared<HeldOuter>(raw);
  auto [c, err] = Conn::New(framed, outer, id);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(c->ReaderPossiblyReplaceable());
  EXPECT_EQ(testing::RunTask(ReadSome(c, 64)), "abc");
  // A 4-byte buffer takes "held" exactly and leaves "late" pending. That is the state in between,
  // where reads are already direct but the layer cannot be bypassed yet without losing bytes.
  EXPECT_EQ(testing::RunTask(ReadSome(c, 4)), "held");
  EXPECT_TRUE(c->DirectRead());
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_TRUE(c->ReaderPossiblyReplaceable());
  EXPECT_EQ(testing::RunTask(ReadSome(c, 64)), "late");
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_FALSE(c->ReaderPossiblyReplaceable());
  // The comparison is by pointer: a copier must get the raw connection itself, not the outer layer
  // around it.
  EXPECT_EQ(c->Upstream(), raw.get());
  EXPECT_EQ(testing::RunTask(ReadSome(c, 64)), "raw stream");
}

}  // namespace
}  // namespace ostrel::transport::vision
