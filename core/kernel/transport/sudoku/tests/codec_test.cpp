/*
 * Checks the byte codec, the packed codec and the record layer by writing into a scripted
 * connection, then feeding the captured bytes to a reader. The captures are cut into chunks of
 * different sizes, since a reader must not depend on how a stream is split. ReadUntilError drains
 * a reader and hands back both the data and the error that ended it, so tests can tell a clean end
 * from a failure. Record tests give the reader the writer's two keys in swapped order.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/sudoku/codec.hpp"
#include "core/kernel/transport/sudoku/record.hpp"

namespace ostrel::transport::sudoku {
namespace {

using testing::RunTask;
using testing::ScriptConn;

// A view, not a copy. Passing a temporary string works because it lives until the end of the full
// expression, which includes RunTask.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TablePtr MustTable(const std::string& key, const std::string& mode, const std::string& pattern = "") {
  auto [t, err] = NewTableWithCustom(key, mode, pattern);
  // EXPECT is used since the ASSERT macros cannot return from a function that has a result.
  EXPECT_FALSE(err) << err.Text();
  return t;
}

// Splits s into chunks of the given size.
std::vector<std::string> Chunks(const std::string& s, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

template <class C>
Task<std::string> ReadUntilError(std::shared_ptr<C> c, std::size_t buf, Error* last) {
  std::string out;
  std::vector<std::byte> b(buf);
  for (;;) {
    auto r = co_await c->Read(b);
    // Appended before the error is looked at, so bytes delivered together with an error still
    // count.
    out += testing::Str(std::span(b.data(), r.value()));
    if (r.err()) {
      *last = r.err();
      co_return out;
    }
  }
}

struct Layout {
  const char* mode;
  const char* pattern;
};
// The last entry adds a custom pattern, which takes effect only with an entropy mode.
const Layout kLayouts[] = {{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xpxvvpvv"}};

TEST(SudokuCodec, RoundTripAcrossSplitsAndPadding) {
  std::string payload;
  // Adding i / 256 shifts the sequence, so the payload does not simply repeat every 256 bytes.
  for (int i = 0; i < 3000; ++i) payload.push_back(static_cast<char>(i * 7 + i / 256));
  for (const auto& l : kLayouts) {
    auto t = MustTable("codec-key", l.mode, l.pattern);
    for (auto [pmin, pmax] : {std::pair{0, 0}, {10, 30}, {100, 100}}) {
      auto wire = std::make_shared<ScriptConn>();
      auto w = std::make_shared<Conn>(wire, t, pmin, pmax, false);
      // Writes of 1, 2, 3 and the rest keep their order.
      std::size_t off = 0;
      for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, payload.size() - 6}) {
        ASSERT_FALSE(RunTask(w->Write(B(payload.substr(off, n)))).err());
        off += n;
      }
      if (pmin == 100) {
        // Four hints per payload byte plus at least five bytes of padding make the nine.
        EXPECT_GE(wire->written.size(), 9 * payload.size());
      } else if (pmax == 0) {
        // Without padding a payload byte costs exactly its four hints.
        EXPECT_EQ(wire->written.size(), 4 * payload.size());
      }
      if (std::string(l.mode) == "prefer_ascii") {
        // 0x7F is excluded because the ascii layout sends line feed for that group.
        for (auto b : wire->written) ASSERT_TRUE((b >= 0x20 && b < 0x7F) || b == 0x0A) << int(b);
      }
      for (std::size_t split : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        // One-byte buffers force the reader to keep decoded bytes over from one call to the next.
        for (std::size_t buf : {std::size_t{1}, std::size_t{2}, std::size_t{65536}}) {
          SCOPED_TRACE(std::string(l.mode) + l.pattern + " split " + std::to_string(split) + " buf " +
                       std::to_string(buf));
          auto in = std::make_shared<ScriptConn>(Chunks(wire->written, split));
          // The reader's own padding bounds are zero although the writer padded: decoding must not
          // depend on them. The final true goes with the recording checked below.
          auto r = std::make_shared<Conn>(in, t, 0, 0, true);
          Error last;
          auto got = RunTask(ReadUntilError(r, buf, &last));
          EXPECT_EQ(got, payload);
          EXPECT_TRUE(last.Is(errors::EOF_())) << last.Text();
          auto rec = r->GetBufferedAndRecorded();
          // The recording holds the raw stream, padding included, rather than the decoded payload.
          EXPECT_EQ(std::string(rec.begin(), rec.end()), wire->written);
          r->StopRecording();
          EXPECT_TRUE(r->GetBufferedAndRecorded().empty());
        }
      }
    }
  }
}

// Both tables share the entropy layout, so the reader still recognises the hints. The keys order
// the grids differently, though, and a group outside the reader's 256 grids has no entry to find.
TEST(SudokuCodec, OtherKeyFailsWithMapMiss) {
  auto a = MustTable("key-a", "prefer_entropy");
  auto b = MustTable("key-b", "prefer_entropy");
  auto wire = std::make_shared<ScriptConn>();
  auto w = std::make_shared<Conn>(wire, a, 0, 0, false);
  std::string payload(64, 'q');
  // Repeating one letter would test very few groups; varied text makes a miss far more likely.
  payload += "different bytes so some group misses";
  ASSERT_FALSE(RunTask(w->Write(B(payload))).err());
  auto r = std::make_shared<Conn>(std::make_shared<ScriptConn>(std::vector<std::string>{wire->written}), b, 0, 0,
                                  false);
  Error last;
  RunTask(ReadUntilError(r, 4096, &last));
  EXPECT_EQ(last.Text(), "INVALID_SUDOKU_MAP_MISS");
}

TEST(SudokuCodec, PaddingOnlyYieldsNoData) {
  auto t = MustTable("k", "prefer_entropy");
  std::string pad;
  // Takes in the whole pool, including the entropy marker 0x80, so a lone marker must not produce
  // data either.
  for (auto p : t->PaddingPool) pad.push_back(static_cast<char>(p));
  auto r = std::make_shared<Conn>(std::make_shared<ScriptConn>(std::vector<std::string>{pad, pad}), t, 0, 0, false);
  Error last;
  EXPECT_EQ(RunTask(ReadUntilError(r, 16, &last)), "");
  EXPECT_TRUE(last.Is(errors::EOF_()));
}

TEST(SudokuPacked, RoundTripAndMarker) {
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>(i ^ (i >> 3)));
  for (const auto& l : kLayouts) {
    auto t = MustTable("packed-key", l.mode, l.pattern);
    auto wire = std::make_shared<ScriptConn>();
    auto w = std::make_shared<PackedConn>(wire, t, 10, 30);
    std::size_t off = 0;
    // The five short writes add up to 35 bytes, and the remainder goes out as one long write. The
    // lengths include multiples of three and others, so writes end both on and inside a group
    // boundary.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{14}, std::size_t{15},
                          payload.size() - 35}) {
      ASSERT_FALSE(RunTask(w->Write(B(payload.substr(off, n)))).err());
      off += n;
    }
    auto before = wire->written.size();
    ASSERT_FALSE(RunTask(w->Flush()));
    // The last write may leave nothing to complete, so a flush may add one byte or none.
    EXPECT_LE(wire->written.size() - before, 1u);
    for (std::size_t split : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
      for (std::size_t buf : {std::size_t{1}, std::size_t{2}, std::size_t{65536}}) {
        SCOPED_TRACE(std::string(l.mode) + l.pattern + " split " + std::to_string(split));
        auto r = std::make_shared<PackedConn>(std::make_shared<ScriptConn>(Chunks(wire->written, split)), t, 0, 0);
        Error last;
        EXPECT_EQ(RunTask(ReadUntilError(r, buf, &last)), payload);
        EXPECT_TRUE(last.Is(errors::EOF_()));
      }
    }
  }
}

TEST(SudokuPacked, MarkerOnlyWhenWriteEndsInsideGroup) {
  auto t = MustTable("k", "prefer_entropy");
  const auto marker = static_cast<char>(t->Layout().padMarker);
  // Three bytes are 24 bits, or four whole 6-bit groups. One byte leaves 2 bits over and needs the
  // marker, while 3 and 6 bytes come out even.
  for (std::size_t n = 1; n <= 7; ++n) {
    auto wire = std::make_shared<ScriptConn>();
    auto w = std::make_shared<PackedConn>(wire, t, 0, 0);
    ASSERT_FALSE(RunTask(w->Write(B(std::string(n, 'z')))).err());
    bool ends_with_marker = !wire->written.empty() && wire->written.back() == marker;
    EXPECT_EQ(ends_with_marker, n % 3 != 0) << n;
    // Padding is off and entropy hints have bit 7 clear, so 0x80 can appear nowhere but as the
    // marker.
    EXPECT_EQ(wire->written.find(marker), n % 3 ? wire->written.size() - 1 : std::string::npos) << n;
  }
}

// --- record layer ---

Bytes Key(std::uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

std::shared_ptr<RecordConn> Rec(net::ConnPtr c, const std::string& method, Bytes send, Bytes recv) {
  auto [rc, err] = RecordConn::New(std::move(c), method, std::move(send), std::move(recv));
  EXPECT_FALSE(err) << err.Text();
  return rc;
}

// Cuts a capture at its two-byte big-endian length prefixes. The length does not count the prefix
// itself, hence the 2 + len; the pieces keep the prefix, so they can be joined again into a
// stream.
std::vector<std::string> Records(const std::string& wire) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 2 <= wire.size();) {
    std::size_t len = (static_cast<std::uint8_t>(wire[i]) << 8) | static_cast<std::uint8_t>(wire[i + 1]);
    out.push_back(wire.substr(i, 2 + len));
    i += 2 + len;
  }
  return out;
}

TEST(SudokuRecord, SplitsAtMaxPayloadAndRoundTrips) {
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305", ""}) {
    SCOPED_TRACE(method);
    auto wire = std::make_shared<ScriptConn>();
    auto w = Rec(wire, method, Key(1), Key(2));
    // 65507 is 65535 - 12 - 16, the largest payload that fits one record. One byte more must spill
    // into a second record.
    std::string one(65507, 'a'), two(65508, 'b');
    ASSERT_FALSE(RunTask(w->Write(B(one))).err());
    ASSERT_FALSE(RunTask(w->Write(B(two))).err());
    auto recs = Records(wire->written);
    ASSERT_EQ(recs.size(), 3u);
    // A full record has the length 65535, both prefix bytes 0xFF.
    EXPECT_EQ(recs[0].substr(0, 2), "\xff\xff");
    // The spilled byte travels alone: prefix 2, header 12, payload 1, tag 16, or 31 bytes.
    EXPECT_EQ(recs[2].size(), 2u + 12 + 1 + 16);
    // Sequence numbers follow each other within the epoch.
    auto seq = [](const std::string& r) {
      std::uint64_t v = 0;
      // Two length bytes and four epoch bytes come before the sequence.
      for (int i = 6; i < 14; ++i) v = (v << 8) | static_cast<std::uint8_t>(r[i]);
      return v;
    };
    EXPECT_EQ(seq(recs[2]), seq(recs[1]) + 1);
    auto r = Rec(std::make_shared<ScriptConn>(Chunks(wire->written, 1000)), method, Key(2), Key(1));
    Error last;
    EXPECT_EQ(RunTask(ReadUntilError(r, 100, &last)), one + two);
    EXPECT_TRUE(last.Is(errors::EOF_())) << last.Text();
  }
}

// Rewrites the epoch and sequence of a record, then reseals nothing: used to
// show the position check runs before decryption.
std::string WithHeader(std::string rec, std::uint32_t epoch, std::uint64_t seq) {
  for (int i = 0; i < 4; ++i) rec[2 + i] = static_cast<char>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) rec[6 + i] = static_cast<char>(seq >> (56 - 8 * i));
  return rec;
}

std::uint32_t EpochOf(const std::string& r) {
  std::uint32_t v = 0;
  for (int i = 2; i < 6; ++i) v = (v << 8) | static_cast<std::uint8_t>(r[i]);
  return v;
}

TEST(SudokuRecord, PositionChecksAndTampering) {
  auto wire = std::make_shared<ScriptConn>();
  auto w = Rec(wire, "chacha20-poly1305", Key(3), Key(4));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(RunTask(w->Write(B("rec" + std::to_string(i)))).err());
  auto recs = Records(wire->written);
  ASSERT_EQ(recs.size(), 3u);
  // The starting epoch is read from the wire instead of assumed, and the expected messages are
  // built from it.
  auto e0 = EpochOf(recs[0]);
  std::string flipped = recs[1];
  // Changes one bit of the tag and leaves the header intact, so the failure must come from
  // decryption and not from the position check.
  flipped.back() ^= 1;
  // The streams begin with a good record where a later one is judged, as it sets the position the
  // reader compares against. "Short frame" declares 11 bytes, one fewer than the header needs.
  // "Cut record" keeps 20 of the 34 bytes that "rec0" takes up, so the stream ends inside a
  // record.
  struct Case {
    std::string name;
    std::vector<std::string> stream;
    std::string error;
  } cases[] = {
      {"in order", {recs[0], recs[1], recs[2]}, "EOF"},
      {"replay", {recs[0], recs[0]}, "out of order: epoch=" + std::to_string(e0)},
      {"skip", {recs[0], recs[2]}, "out of order: epoch=" + std::to_string(e0)},
      {"altered tag", {recs[0], flipped}, "decryption failed: epoch=" + std::to_string(e0)},
      {"epoch up one", {recs[0], WithHeader(recs[1], e0 + 1, 5)}, "decryption failed: epoch=" + std::to_string(e0 + 1)},
      {"epoch jump 9", {recs[0], WithHeader(recs[1], e0 + 9, 5)}, "epoch jump too large: got=9 want<=8"},
      {"earlier epoch", {recs[0], WithHeader(recs[1], e0 - 1, 5)}, "replayed epoch: got " + std::to_string(e0 - 1)},
      {"short frame", {std::string("\x00\x0b", 2) + std::string(11, 'x')}, "frame too short"},
      {"cut record", {recs[0].substr(0, 20)}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string s;
    for (const auto& x : c.stream) s += x;
    auto r = Rec(std::make_shared<ScriptConn>(std::vector<std::string>{s}), "chacha20-poly1305", Key(4), Key(3));
    Error last;
    RunTask(ReadUntilError(r, 4096, &last));
    // Compares just the start of the message, which may go on with further details.
    EXPECT_EQ(last.Text().substr(0, c.error.size()), c.error) << c.name << ": " << last.Text();
  }
  // A jump of exactly 8 epochs passes the position check (and then fails on the key).
  auto r = Rec(std::make_shared<ScriptConn>(std::vector<std::string>{recs[0] + WithHeader(recs[1], e0 + 8, 5)}),
               "chacha20-poly1305", Key(4), Key(3));
  Error last;
  RunTask(ReadUntilError(r, 4096, &last));
  EXPECT_EQ(last.Text().rfind("decryption failed", 0), 0u) << last.Text();
}

TEST(SudokuRecord, EpochAdvancesAfter32MiBAndRekeyResets) {
  auto wire = std::make_shared<ScriptConn>();
  auto w = Rec(wire, "aes-128-gcm", Key(5), Key(6));
  // Exactly the rekey threshold in a single write, so the small write after it has to land in the
  // next epoch.
  std::string big(kRekeyBytes, 'm');
  ASSERT_FALSE(RunTask(w->Write(B(big))).err());
  ASSERT_FALSE(RunTask(w->Write(B(std::string("after")))).err());
  auto recs = Records(wire->written);
  EXPECT_EQ(EpochOf(recs.back()), EpochOf(recs.front()) + 1);
  auto r = Rec(std::make_shared<ScriptConn>(Chunks(wire->written, 1 << 20)), "aes-128-gcm", Key(6), Key(5));
  Error last;
  // The reader is not told about the change; it follows the epoch in the record header and derives
  // the new key itself.
  EXPECT_EQ(RunTask(ReadUntilError(r, 1 << 16, &last)), big + "after");
  EXPECT_TRUE(last.Is(errors::EOF_())) << last.Text();

  // After a rekey the receiver accepts any position again, under the new key.
  auto wire2 = std::make_shared<ScriptConn>();
  auto w2 = Rec(wire2, "aes-128-gcm", Key(5), Key(6));
  ASSERT_FALSE(RunTask(w2->Write(B(std::string("psk")))).err());
  ASSERT_FALSE(RunTask(w2->Rekey(Key(7), Key(8))));
  ASSERT_FALSE(RunTask(w2->Write(B(std::string("session")))).err());
  auto recs2 = Records(wire2->written);
  // The two records arrive as separate chunks, one sealed under the old keys and one under the
  // new.
  auto r2 = Rec(std::make_shared<ScriptConn>(std::vector<std::string>{recs2[0], recs2[1]}), "aes-128-gcm", Key(6),
                Key(5));
  std::byte b[16];
  // This read has to come before the reader's rekey: "psk" was sealed with the old key and could
  // not be opened afterwards.
  auto first = RunTask(r2->Read(b));
  EXPECT_EQ(testing::Str(std::span(b, first.value())), "psk");
  // The writer moved to 7 for sending and 8 for receiving, so the reader takes them the other way
  // round.
  ASSERT_FALSE(RunTask(r2->Rekey(Key(8), Key(7))));
  auto second = RunTask(r2->Read(b));
  EXPECT_EQ(testing::Str(std::span(b, second.value())), "session");
}

TEST(SudokuRecord, KeysAndMethods) {
  auto c = std::make_shared<ScriptConn>();
  EXPECT_EQ(RecordConn::New(c, "aes-128-gcm", Key(1, 31), Key(1)).err().Text(),
            "invalid send base key: need at least 32 bytes, got 31");
  EXPECT_EQ(RecordConn::New(c, "aes-128-gcm", Key(1), Key(1, 3)).err().Text(),
            "invalid recv base key: need at least 32 bytes, got 3");
  // Keys longer than 32 bytes are accepted.
  EXPECT_FALSE(RecordConn::New(c, "aes-128-gcm", Key(1, 40), Key(1, 32)).err());
  // The missing connection is reported even though the keys are empty, which "none" allows, as the
  // next case shows.
  EXPECT_EQ(RecordConn::New(nullptr, "none", {}, {}).err().Text(), "nil conn");
  auto none = Rec(c, "none", {}, {});
  ASSERT_FALSE(RunTask(none->Write(B(std::string("plain")))).err());
  // With "none" the bytes pass through unframed, without header or tag.
  EXPECT_EQ(c->written, "plain");
  // An unknown method gets through construction, which Rec expects to succeed, and is refused at
  // the first write.
  auto odd = Rec(c, "rot13", Key(1), Key(1));
  EXPECT_EQ(RunTask(odd->Write(B(std::string("x")))).err().Text(), "unsupported cipher: rot13");
}

}  // namespace
}  // namespace ostrel::transport::sudoku
