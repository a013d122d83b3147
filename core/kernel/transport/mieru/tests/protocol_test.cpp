// The mieru wire form: keys per user and minute, segments that read back
// whatever the chunking, datagrams, bytes that do not authenticate, and the
// shapes traffic patterns give.
#include <gtest/gtest.h>

#include "core/kernel/transport/mieru/engine.hpp"
#include "core/kernel/transport/mieru/packet.hpp"
#include "core/kernel/transport/mieru/protocol.hpp"
#include "core/kernel/transport/mieru/shaping.hpp"

namespace ostrel::transport::mieru {
namespace {

// Key derivation takes no random input: line-for-line repeats with the same name, password and
// minute must give the same key, so two ends agree without exchanging it. Changing one of the
// three, even the minute by one, must change the result.
TEST(MieruKey, DependsOnUserPasswordAndMinute) {
  auto h = HashPassword("alice", "pw");
  Key k = DeriveKey(h, 29000000);
  EXPECT_EQ(k, DeriveKey(HashPassword("alice", "pw"), 29000000));
  EXPECT_NE(k, DeriveKey(h, 29000001));
  EXPECT_NE(k, DeriveKey(HashPassword("bob", "pw"), 29000000));
  EXPECT_NE(k, DeriveKey(HashPassword("alice", "pw2"), 29000000));
  // The name and password are kept apart by the zero byte.
  EXPECT_NE(HashPassword("ab", "c"), HashPassword("b", "ca"));
  // The last four bytes of a client nonce carry a hint of the user's name. UserHint is run here on
  // the finished nonce and must still match those bytes, so its result must not depend on them.
  // Another name over the same nonce gives a different hint.
  Nonce n = NewClientNonce("alice");
  auto hint = UserHint("alice", n);
  EXPECT_TRUE(std::equal(hint.begin(), hint.end(), n.end() - 4));
  EXPECT_NE(UserHint("bob", n), hint);
}

// Fills n bytes with a pattern that steps by 7 and wraps at 256: seed 2 gives 2, 9, 16.
// Neighbouring bytes differ, so a payload that comes back shifted or cut does not compare equal.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(MieruSegment, ReadsBackInAnyChunking) {
  Key key = DeriveKey(HashPassword("u", "p"), 1);
  struct Case {
    SegmentType type;
    std::size_t payload, padding;
  } cases[] = {
      {SegmentType::OpenSessionRequest, 12, 200},
      {SegmentType::DataClientToServer, 0, 0},
      {SegmentType::DataClientToServer, 1, 3},
      {SegmentType::DataServerToClient, kMaxPayload, 0},
      {SegmentType::CloseSessionRequest, 0, 255},
      {SegmentType::CloseSessionResponse, 0, 0},
  };
  std::vector<std::uint8_t> wire;
  // One writer seals the whole table into a single stream, so the reader has to find where each
  // segment ends by itself.
  SegmentWriter w(key, NewRandomNonce());
  std::uint32_t sid = 1;
  for (const auto& c : cases) {
    Metadata md;
    md.type = c.type;
    md.minute = 77;
    md.sessionId = sid++;
    // sid was already raised on the line before, so the first case has session id 1, seq 2 * 3 = 6
    // and payload seed 2. The reader loop rebuilds the same numbers from its index as i + 1, (i +
    // 2) * 3 and i + 2.
    md.seq = sid * 3;
    w.Append(md, Bytes(c.payload, static_cast<std::uint8_t>(sid)), c.padding, wire);
  }
  // One byte at a time puts a break at every possible place; the full size puts several segments
  // in the buffer at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, wire.size()}) {
    // The first key is wrong on purpose: the reader has to try both, and Matched() must then
    // report index 1.
    SegmentReader r({DeriveKey(HashPassword("u", "x"), 1), key});
    std::size_t i = 0, fed = 0;
    while (i < std::size(cases)) {
      // Next runs before anything is fed. An empty value without an error means more bytes are
      // needed, so the loop feeds only then and drains buffered segments first.
      auto n = r.Next();
      ASSERT_FALSE(n.err()) << n.err().Text();
      if (!n.value()) {
        // Without this check a reader that never completes a segment would keep the loop spinning
        // once the wire is used up.
        ASSERT_LT(fed, wire.size()) << "chunk " << chunk << " case " << i;
        std::size_t m = std::min(chunk, wire.size() - fed);
        r.Feed(std::span(wire).subspan(fed, m));
        fed += m;
        continue;
      }
      const Segment& s = *n.value();
      EXPECT_EQ(s.md.type, cases[i].type);
      EXPECT_EQ(s.md.sessionId, i + 1);
      EXPECT_EQ(s.md.seq, (i + 2) * 3);
      EXPECT_EQ(s.md.minute, 77u);
      // The test never set this field on the metadata; it comes from the padding argument given to
      // Append.
      EXPECT_EQ(s.md.paddingLen, cases[i].padding);
      EXPECT_EQ(s.payload, Bytes(cases[i].payload, static_cast<std::uint8_t>(i + 2)));
      ++i;
    }
    // The last case has neither payload nor padding, so it can complete only with the final byte.
    // A smaller count would mean a segment was returned before it had fully arrived.
    EXPECT_EQ(fed, wire.size());
    EXPECT_EQ(r.Matched(), 1);
  }
}

TEST(MieruSegment, BytesThatDoNotAuthenticateAreFinal) {
  Key key = DeriveKey(HashPassword("u", "p"), 1);
  std::vector<std::uint8_t> wire;
  SegmentWriter w(key, NewRandomNonce());
  Metadata md;
  md.type = SegmentType::DataClientToServer;
  w.Append(md, Bytes(100, 1), 0, wire);
  struct Case {
    const char* name;
    std::size_t flip;  // byte to change; npos for none
    Key key;
  } cases[] = {
      {"wrong key", std::string::npos, DeriveKey(HashPassword("u", "p"), 2)},
      {"nonce", 3, key},
      {"metadata", kNonceSize + 5, key},
      {"tag", kNonceSize + kSealedMetadataSize - 1, key},
      {"payload", kNonceSize + kSealedMetadataSize + 50, key},
  };
  for (const auto& c : cases) {
    auto bad = wire;
    // The XOR changes one bit, so the byte is certain to differ whatever the sealed data holds.
    // The wrong key case leaves the wire whole and uses the key of the next minute.
    if (c.flip != std::string::npos) bad[c.flip] ^= 0x40;
    SegmentReader r({c.key});
    r.Feed(bad);
    // The error must come from the first call in the payload case too, although the metadata
    // before it is intact: no segment is handed out ahead of its payload check.
    auto n = r.Next();
    EXPECT_TRUE(n.err()) << c.name;
    // The reader stays failed, whatever comes after.
    r.Feed(wire);
    EXPECT_TRUE(r.Next().err()) << c.name;
  }
}

TEST(MieruSegment, MetadataWithUnknownFieldsIsRefused) {
  Metadata md;
  md.type = SegmentType::DataServerToClient;
  md.payloadLen = 5;
  auto good = md.Encode();
  ASSERT_TRUE(Metadata::Decode(good));
  struct Case {
    std::size_t at;
    std::uint8_t value;
  } cases[] = {{0, 1}, {0, 8}, {1, 1}, {20, 1}, {31, 1}, {14, 0x80}};
  // Each round changes one byte in a fresh copy of an encoding that was shown to decode, so a
  // refusal can come only from that byte.
  for (const auto& c : cases) {
    auto b = good;
    b[c.at] = c.value;
    EXPECT_FALSE(Metadata::Decode(b)) << c.at;
  }
}

TEST(MieruTrafficPattern, DecodesAndValidates) {
  struct Case {
    std::string base64;
    bool decodes;
    std::string invalid;  // empty: valid
  } cases[] = {
      {"", true, ""},
      // seed 7, unlockAll, tcpFragment {enable, maxSleep 10}
      {"CAcQARoECAEQCg==", true, ""},
      // tcpFragment maxSleep 200
      {"GgUIARDIAQ==", true, "TCP fragment max sleep 200 is not between 0 and 100 milliseconds"},
      // nonce {type 3, min 13, max 13}
      {"IgYIAxgNIA0=", true, "nonce min length 13 is not between 0 and 12"},
      // nonce {type 3} without strings
      {"IgIIAw==", true, "custom nonce type needs hex strings"},
      // nonce {type 3, strings "zz"}
      {"IgYIAyoCeno=", true, "nonce custom hex string \"zz\" is not hex"},
      // nonce {type 3, strings "abcd"}
      {"IggIAyoEYWJjZA==", true, ""},
      {"not base64!", false, ""},
      // a length running past the end
      {"Ggk=", false, ""},
  };
  for (const auto& c : cases) {
    // Decoding and validation are separate steps: a sleep of 200 decodes without error and is
    // refused only by ValidateTrafficPattern. A pattern that does not decode has no value to
    // validate.
    auto p = DecodeTrafficPattern(c.base64);
    EXPECT_EQ(!p.err(), c.decodes) << c.base64 << ": " << p.err().Text();
    if (p.err()) continue;
    Error e = ValidateTrafficPattern(p.value());
    EXPECT_EQ(e ? e.Text() : "", c.invalid) << c.base64;
  }
  auto p = DecodeTrafficPattern("CAcQARoECAEQCg==");
  EXPECT_EQ(p.value().seed, 7);
  EXPECT_TRUE(p.value().unlockAll);
  EXPECT_TRUE(p.value().tcpFragment);
  EXPECT_EQ(p.value().tcpFragmentMaxSleepMs, 10);
}

TEST(MieruPacket, OpensOnlyAsSealed) {
  Key key = DeriveKey(HashPassword("u", "p"), 5);
  Key other = DeriveKey(HashPassword("u", "q"), 5);
  PacketMetadata md;
  md.type = SegmentType::DataClientToServer;
  md.minute = 5;
  md.sessionId = 9;
  // Larger than 16 bits can hold: a field cut to that size would read back 70000 - 65536 = 4464.
  md.seq = 70000;
  md.unAckSeq = 12;
  md.window = 300;
  std::vector<std::uint8_t> d;
  // Payload, 10 bytes of padding and kPacketOverhead add up to exactly kMaxDatagram, so the size
  // check below also proves that the constant counts all the remaining bytes.
  SealPacket(key, NewRandomNonce(), md, Bytes(kMaxDatagram - kPacketOverhead - 10, 1), 10, d);
  ASSERT_EQ(d.size(), kMaxDatagram);
  std::vector<Key> keys{other, key};
  // Starts outside the valid indexes 0 and 1, so the check for 1 proves that OpenPacket wrote it.
  std::size_t matched = 9;
  auto p = OpenPacket(d, keys, &matched);
  ASSERT_TRUE(p);
  EXPECT_EQ(matched, 1u);
  EXPECT_EQ(p->md.seq, 70000u);
  EXPECT_EQ(p->md.unAckSeq, 12u);
  EXPECT_EQ(p->md.window, 300);
  EXPECT_EQ(p->payload, Bytes(kMaxDatagram - kPacketOverhead - 10, 1));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"nonce", [&] { auto b = d; b[3] ^= 1; return b; }()},
      {"metadata", [&] { auto b = d; b[kNonceSize + 5] ^= 1; return b; }()},
      {"payload", [&] { auto b = d; b[kNonceSize + kSealedMetadataSize + 7] ^= 1; return b; }()},
      {"one byte short", {d.begin(), d.end() - 1}},
      {"one byte more", [&] { auto b = d; b.push_back(0); return b; }()},
      {"header only", {d.begin(), d.begin() + kNonceSize + kSealedMetadataSize}},
  };
  for (const auto& c : cases) EXPECT_FALSE(OpenPacket(c.bytes, keys)) << c.name;
  // The padding is not authenticated, only its length.
  auto b = d;
  // The last byte belongs to the padding, so changing it does no harm, while the cases above show
  // that dropping it or adding one more is refused.
  b.back() ^= 1;
  EXPECT_TRUE(OpenPacket(b, keys));
  // Reserved metadata bytes and payloads past a datagram are refused.
  auto good = md.Encode();
  for (std::size_t at : {std::size_t{1}, std::size_t{23}, std::size_t{31}}) {
    auto m = good;
    m[at] = 1;
    EXPECT_FALSE(PacketMetadata::Decode(m)) << at;
  }
  auto m = good;
  m[20] = 0xff;
  EXPECT_FALSE(PacketMetadata::Decode(m));
}

TEST(MieruShaper, PiecesAndPaddingStayInBounds) {
  TrafficPattern p;
  p.seed = 42;
  p.tcpFragment = true;
  p.tcpFragmentMaxSleepMs = 5;
  const Shaper shape(p), plain;
  struct Case {
    const Shaper* s;
    bool fragments;
  } cases[] = {{&shape, true}, {&plain, false}};
  for (const auto& c : cases) {
    // Sizes 1 to 3 are below the limit of four pieces, where a fixed four-way cut would leave
    // empty ones. One byte cannot be split; two bytes must become 1 + 1 when fragmenting is on.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}, std::size_t{40000}}) {
      auto pieces = c.s->Cut(n);
      std::size_t sum = 0;
      for (auto k : pieces) {
        EXPECT_GT(k, 0u);
        sum += k;
      }
      EXPECT_EQ(sum, n);
      EXPECT_EQ(pieces.size() > 1, c.fragments && n > 1) << n;
      EXPECT_LE(pieces.size(), 4u);
    }
    // Padding and pauses may differ from call to call, so the bounds are checked over many draws.
    for (int i = 0; i < 200; ++i) {
      EXPECT_LE(c.s->Padding(true, 0, 255), c.s->MaxControlPadding());
      EXPECT_LE(c.s->Padding(false, 10, 255), c.s->MaxDataPadding());
      // A data payload of SmallPayload() bytes already gets no padding, even with room for 255.
      EXPECT_EQ(c.s->Padding(false, c.s->SmallPayload(), 255), 0u);
      // The last argument is the room left, and it caps the padding below the shaper's own
      // maximum.
      EXPECT_LE(c.s->Padding(true, 0, 3), 3u);
      auto pause = c.s->Pause().count();
      // The upper bound 5 is the pattern's tcpFragmentMaxSleepMs; a fragmenting shaper pauses for
      // at least 1, a plain one not at all.
      EXPECT_TRUE(c.fragments ? pause >= 1 && pause <= 5 : pause == 0) << pause;
    }
  }
  // The same seed gives the same shape; the hint survives a nonce pattern.
  EXPECT_EQ(Shaper(p).MaxDataPadding(), shape.MaxDataPadding());
  TrafficPattern custom;
  custom.nonceType = 3;
  // 24 hex digits make 12 bytes, which fill n[0] to n[11] and leave the last four bytes of the
  // nonce to the user hint.
  custom.nonceCustomHexStrings = {"00112233445566778899aabb"};
  Nonce n = Shaper(custom).ClientNonce("alice", true);
  EXPECT_EQ(n[0], 0x00);
  EXPECT_EQ(n[11], 0xbb);
  auto hint = UserHint("alice", n);
  EXPECT_TRUE(std::equal(hint.begin(), hint.end(), n.end() - 4));
}

}  // namespace
}  // namespace ostrel::transport::mieru
