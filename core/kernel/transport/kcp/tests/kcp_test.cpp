/*
 * Exercises the KCP transport's parts on their own, with no sockets: checksums, the retransmitting
 * engine, erasure coding, packet ciphers and snappy framing. Engines talk through callbacks that
 * copy each outgoing packet into a vector, so a test decides what is delivered, lost or cut. The
 * codec tests build a packet in memory, run it through one half and compare what the other half
 * returns. Random loss comes from a seeded generator and timers are moved by advancing the clock,
 * so no test waits in real time.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/kernel/common/runtime/clock.hpp"
#include "core/kernel/transport/kcp/crypt.hpp"
#include "core/kernel/transport/kcp/fec.hpp"
#include "core/kernel/transport/kcp/kcp.hpp"
#include "core/kernel/transport/kcp/snappy.hpp"

namespace {

using namespace ostrel;

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(KcpChecksums, MatchPublishedCheckValues) {
  auto in = Bytes("123456789");
  EXPECT_EQ(transport::kcp::Crc32(in), 0xCBF43926u);
  EXPECT_EQ(transport::kcp::Crc32c(in), 0xE3069283u);
}

// Two engines joined by a link that drops a share of packets in each
// direction; the stream must arrive whole and in order.
struct Link {
  // The fixed seed repeats the sequence of draws for each new Link. Both directions draw from this
  // one generator, so the order of sends affects which packets drop.
  std::mt19937 rng{7};
  double loss = 0;
  std::vector<std::vector<std::byte>> toA, toB;
};

TEST(KcpEngine, StreamSurvivesLossInEveryMode) {
  struct Case {
    const char* name;
    int nodelay, interval, resend, nc;
    double loss;
  };
  const Case cases[] = {
      {"normal", 0, 40, 2, 1, 0.0}, {"fast", 0, 30, 2, 1, 0.1},   {"fast2", 1, 20, 2, 1, 0.2},
      {"fast3", 1, 10, 2, 1, 0.3},  {"congestion on", 0, 10, 0, 0, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.loss = c.loss;
    std::uniform_real_distribution<double> u(0, 1);
    transport::kcp::Kcp a(42, [&](std::span<std::byte> p) {
      // Draws lie in [0, 1), so a loss of 0.0 drops nothing and 0.3 drops about three packets in
      // ten.
      if (u(link.rng) >= link.loss) link.toB.emplace_back(p.begin(), p.end());
    });
    transport::kcp::Kcp b(42, [&](std::span<std::byte> p) {
      if (u(link.rng) >= link.loss) link.toA.emplace_back(p.begin(), p.end());
    });
    for (transport::kcp::Kcp* k : {&a, &b}) {
      k->SetStream(true);
      k->NoDelay(c.nodelay, c.interval, c.resend, c.nc);
      k->WndSize(64, 128);
      k->SetMtu(600);
    }
    std::string sent, got;
    // 7 and 26 share no factor, so the text runs a, h, o, v, c and so on through all 26 letters
    // before repeating; a missing or swapped piece shows up in the comparison.
    for (int i = 0; i < 4000; ++i) sent += static_cast<char>('a' + i * 7 % 26);
    std::span<const std::byte> rest = std::as_bytes(std::span(sent.data(), sent.size()));
    // The round limit turns a stalled stream into a failed comparison below instead of a hang.
    for (int round = 0; round < 20000 && got.size() < sent.size(); ++round) {
      // Data is offered only while fewer segments wait than the send window holds, so the queue
      // stays bounded. The 4000 bytes go in as twelve pieces of 333 and one of 4.
      if (!rest.empty() && a.WaitSnd() < a.SndWnd()) {
        std::size_t n = std::min<std::size_t>(rest.size(), 333);
        ASSERT_TRUE(a.Send(rest.first(n)));
        rest = rest.subspan(n);
      }
      a.Flush();
      b.Flush();
      // Taking the queue out first leaves an empty one behind, so a packet sent while the other
      // side handles input joins a fresh queue rather than the one being walked.
      for (auto& p : std::exchange(link.toB, {})) b.Input(p, true, false);
      for (auto& p : std::exchange(link.toA, {})) a.Input(p, true, false);
      std::byte buf[512];
      while (std::size_t n = b.Recv(buf)) got += Text(std::span(buf, n));
      // Retransmission timers get their chance on the engines' clock.
      if (round % 50 == 49) rt::testing::AdvanceClock(std::chrono::milliseconds(c.interval));
    }
    EXPECT_EQ(got, sent);
  }
}

TEST(KcpEngine, RefusesSegmentsOfAnotherConversationOrCut) {
  std::vector<std::vector<std::byte>> out;
  transport::kcp::Kcp a(1, [&](std::span<std::byte> p) { out.emplace_back(p.begin(), p.end()); });
  a.SetStream(true);
  ASSERT_TRUE(a.Send(Bytes("hello")));
  a.Flush();
  ASSERT_EQ(out.size(), 1u);
  transport::kcp::Kcp other(2, [](std::span<std::byte>) {});
  EXPECT_FALSE(other.Input(out[0], true, false));
  transport::kcp::Kcp same(1, [](std::span<std::byte>) {});
  // A copy is cut, because the whole packet is needed again below.
  auto cut = out[0];
  cut.pop_back();
  EXPECT_FALSE(same.Input(cut, true, false));
  // The engine that has just refused the cut packet must still take the intact one.
  EXPECT_TRUE(same.Input(out[0], true, false));
  std::byte buf[16];
  EXPECT_EQ(Text(std::span(buf, same.Recv(buf))), "hello");
}

TEST(KcpFec, RebuildsAnyLostDataShards) {
  // Each case: shards, and which of the group's packets are lost.
  struct Case {
    int data, parity;
    std::vector<int> lost;
    // Counts data shards only. Losing 1, 10 and 12 of 10+3 leaves ten packets, just enough, and
    // gives back one data shard; losing two of 3+1 leaves two where three are needed, so nothing
    // is rebuilt.
    std::size_t rebuilt;
  };
  const Case cases[] = {
      {10, 3, {0}, 1}, {10, 3, {2, 5, 9}, 3}, {10, 3, {1, 10, 12}, 1}, {4, 2, {0, 1}, 2}, {3, 1, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lost));
    const std::size_t off = 20;  // a cipher's header in front
    transport::kcp::FecEncoder enc(c.data, c.parity, off);
    transport::kcp::FecDecoder dec(c.data, c.parity);
    std::vector<std::vector<std::byte>> packets;
    std::vector<std::string> payloads;
    for (int i = 0; i < c.data; ++i) {
      // Lengths differ (30, 47, 64 and so on), so a rebuilt shard can be longer than its payload
      // and its stored size has to be honoured.
      std::string s(static_cast<std::size_t>(30 + i * 17), static_cast<char>('A' + i));
      payloads.push_back(s);
      std::vector<std::byte> p(off + transport::kcp::kFecHeaderPlus2);
      auto b = Bytes(s);
      p.insert(p.end(), b.begin(), b.end());
      auto parity = enc.Encode(p);
      // Indexes in the lost list count data packets first, then parity, which holds only if parity
      // comes out after the last data packet.
      packets.push_back(p);
      for (auto& q : parity) packets.push_back(q);
    }
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(c.data + c.parity));
    std::vector<std::string> rebuilt;
    for (int i = 0; i < c.data + c.parity; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      for (auto& r : dec.Decode(std::span(packets[static_cast<std::size_t>(i)]).subspan(off))) {
        // The size is little-endian and includes its own two bytes: a 30-byte payload is stored as
        // 32, hence the sz - 2 below.
        std::size_t sz = std::to_integer<std::size_t>(r[0]) | std::to_integer<std::size_t>(r[1]) << 8;
        ASSERT_LE(sz, r.size());
        rebuilt.push_back(Text(std::span(r).subspan(2, sz - 2)));
      }
    }
    ASSERT_EQ(rebuilt.size(), c.rebuilt);
    std::size_t j = 0;
    // Lost indexes are listed in ascending order, and rebuilt shards must come out in that order
    // too.
    for (int i : c.lost)
      if (i < c.data && j < rebuilt.size()) {
        EXPECT_EQ(rebuilt[j++], payloads[static_cast<std::size_t>(i)]);
      }
  }
}

TEST(KcpCrypt, EveryCipherRoundTripsAndRejectsTampering) {
  auto key = transport::kcp::DeriveKey("it's a secrect");
  for (std::string name : {"none", "tea", "xtea", "xor", "3des", "cast5", "salsa20", "twofish", "blowfish", "aes-128",
                           "aes-192", "aes-128-gcm", "aes"}) {
    SCOPED_TRACE(name);
    // The factory may rewrite the name it is given, so it gets a copy; an unchanged copy shows
    // that no fallback was taken.
    std::string n = name;
    transport::kcp::PacketCryptPtr c = transport::kcp::NewPacketCrypt(n, key);
    ASSERT_TRUE(c);
    EXPECT_EQ(n, name);
    std::string payload = "a payload of an odd length, 37 bytes";
    std::vector<std::byte> p(c->Header());
    auto b = Bytes(payload);
    p.insert(p.end(), b.begin(), b.end());
    // Seal and Open work in place on header, payload and trailer, so the caller reserves all the
    // room beforehand.
    p.resize(p.size() + c->Trailer());
    auto sealed = p;
    c->Seal(sealed);
    auto opened = sealed;
    ASSERT_TRUE(c->Open(opened));
    EXPECT_EQ(Text(std::span(opened).subspan(c->Header(), payload.size())), payload);
    // "none" may leave the payload readable, yet it must still refuse the altered packet below.
    if (name != "none") {
      EXPECT_NE(Text(std::span(sealed).subspan(c->Header(), payload.size())), payload);
    }
    auto bad = sealed;
    bad[c->Header() + 3] ^= std::byte{0x40};
    EXPECT_FALSE(c->Open(bad));
  }
  // An unknown name falls back to aes and is rewritten to say so, while "null" yields an empty
  // pointer that callers must handle.
  std::string unknown = "rot13", null = "null";
  EXPECT_TRUE(transport::kcp::NewPacketCrypt(unknown, key));
  EXPECT_EQ(unknown, "aes");
  EXPECT_FALSE(transport::kcp::NewPacketCrypt(null, key));
}

TEST(KcpSnappy, FramesRoundTripAndBadChunksFail) {
  // The snappy framing format allows at most 65536 uncompressed bytes a chunk, so this input needs
  // at least four.
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i);
  std::string wire;
  transport::kcp::SnappyFrame(Bytes("hello"), true, wire);
  // The second frame continues the same stream, so it is written without the identifier.
  transport::kcp::SnappyFrame(Bytes(big), false, wire);
  transport::kcp::SnappyFrameReader r;
  std::string out;
  // Fed a byte at a time, chunks still decode whole.
  for (char ch : wire) ASSERT_FALSE(r.Feed(Bytes(std::string(1, ch)), out));
  EXPECT_EQ(out, "hello" + big);

  struct Case {
    const char* name;
    std::string wire;
  };
  std::string ok;
  transport::kcp::SnappyFrame(Bytes("payload"), true, ok);
  std::string badCrc = ok;
  // The identifier takes 10 bytes and the chunk header 4, so offset 14 is the first checksum byte.
  badCrc[14] ^= 1;
  const Case bad[] = {
      {"no identifier", ok.substr(10)},
      {"checksum", badCrc},
      {"reserved type", ok.substr(0, 10) + std::string("\x02\x01\x00\x00x", 5)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // Each case gets a new reader, so no state carries over from an earlier failure.
    transport::kcp::SnappyFrameReader rr;
    std::string o;
    EXPECT_TRUE(rr.Feed(Bytes(c.wire), o));
  }
}

}  // namespace
