#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/transport/quic/frame.hpp"
#include "core/kernel/transport/quic/packet.hpp"
#include "core/kernel/transport/quic/protection.hpp"
#include "core/kernel/transport/quic/transport_params.hpp"

namespace ostrel::transport::quic {
namespace {

std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::string clean;
  for (char c : s)
    if (c != ' ' && c != '\n') clean += c;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(std::stoi(clean.substr(i, 2), nullptr, 16));
  return out;
}

// Keys of RFC 9001 appendix A.1 for DCID 8394c8f03e515708.
TEST(QuicProtection, InitialKeysMatchRfc9001) {
  auto dcid = Hex("8394c8f03e515708");
  auto client = InitialKeys(dcid, true);
  EXPECT_EQ(client.write.secret(), Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(client.write.key(), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(client.write.iv(), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(client.write.hp(), Hex("9f50449e04a0e810283a1e9933adedd2"));
  EXPECT_EQ(client.read.secret(), Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  EXPECT_EQ(client.read.key(), Hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(client.read.iv(), Hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(client.read.hp(), Hex("c206b8d9b9f0f37644430b490eeaa314"));
  auto server = InitialKeys(dcid, false);
  EXPECT_EQ(server.write.key(), client.read.key());
  EXPECT_EQ(server.read.key(), client.write.key());
}

// The client Initial's header protection mask (A.2).
TEST(QuicProtection, ClientInitialMask) {
  auto keys = InitialKeys(Hex("8394c8f03e515708"), true);
  auto sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  auto mask = keys.write.Mask(sample.data());
  EXPECT_EQ(std::vector<std::uint8_t>(mask.begin(), mask.end()), Hex("437b9aec36"));
}

// The server Initial of A.3, protected and back.
TEST(QuicProtection, ServerInitialRoundTrip) {
  auto header = Hex("c1000000010008f067a5502a4262b50040750001");
  auto payload = Hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a12"
      "00130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a00"
      "2b00020304");
  auto expected = Hex(
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780b"
      "b38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19"
      "fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
  auto server = InitialKeys(Hex("8394c8f03e515708"), false);
  std::vector<std::uint8_t> pkt = header;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + kTagLen);
  MutBytes body(pkt.data() + header.size(), payload.size());
  ASSERT_TRUE(server.write.Seal(1, Bytes(header), body, pkt.data() + header.size() + payload.size()));
  ASSERT_EQ(ProtectHeader(server.write, pkt, header.size() - 2, 2), 2u);
  EXPECT_EQ(pkt, expected);

  // The client side undoes it.
  auto client = InitialKeys(Hex("8394c8f03e515708"), true);
  auto h = ParseHeader(pkt, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::Initial);
  EXPECT_EQ(h->scid, ConnectionId(Hex("f067a5502a4262b5")));
  ASSERT_EQ(UnprotectHeader(client.read, pkt, h->pnOffset), 2u);
  std::size_t hdrLen = h->pnOffset + 2;
  ASSERT_TRUE(client.read.Open(1, Bytes(pkt.data(), hdrLen), MutBytes(pkt.data() + hdrLen, pkt.size() - hdrLen)));
  EXPECT_EQ(std::vector<std::uint8_t>(pkt.begin() + hdrLen, pkt.end() - kTagLen), payload);
  // A flipped ciphertext bit fails the tag.
  pkt = expected;
  pkt[30] ^= 1;
  UnprotectHeader(client.read, pkt, h->pnOffset);
  EXPECT_FALSE(client.read.Open(1, Bytes(pkt.data(), hdrLen), MutBytes(pkt.data() + hdrLen, pkt.size() - hdrLen)));
}

// The ChaCha20-Poly1305 short header packet of A.5, and its key update.
TEST(QuicProtection, ChachaShortHeader) {
  auto secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  PacketKey k(Suite::Chacha20Poly1305, secret);
  EXPECT_EQ(k.key(), Hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(k.iv(), Hex("e0459b3474bdd0e44a41c144"));
  EXPECT_EQ(k.hp(), Hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
  EXPECT_EQ(k.Next().secret(), Hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
  EXPECT_EQ(k.Next().hp(), k.hp());
  std::vector<std::uint8_t> pkt = Hex("4200bff401");
  pkt.resize(pkt.size() + kTagLen);
  ASSERT_TRUE(k.Seal(654360564, Bytes(pkt.data(), 4), MutBytes(pkt.data() + 4, 1), pkt.data() + 5));
  ProtectHeader(k, pkt, 1, 3);
  EXPECT_EQ(pkt, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));
}

// One key object seals packet after packet and another opens them out of
// order: each packet's nonce must replace the last one whole, and a packet
// that fails its tag must leave the next one unharmed.
TEST(QuicProtection, KeysReusedAcrossPackets) {
  const Suite suites[] = {Suite::Aes128Gcm, Suite::Aes256Gcm, Suite::Chacha20Poly1305};
  for (Suite suite : suites) {
    SCOPED_TRACE(static_cast<int>(suite));
    std::vector<std::uint8_t> secret(SuiteHashLen(suite), 0x3c);
    PacketKey tx(suite, secret), rx(suite, secret);
    const std::vector<std::uint64_t> pns = {0, 1, 2, 255, 256, 0x3fffffff, 0x1234567890};
    std::vector<std::vector<std::uint8_t>> sealed, plain;
    for (std::uint64_t pn : pns) {
      std::vector<std::uint8_t> pkt(5 + 40 + kTagLen);
      for (std::size_t i = 0; i < pkt.size() - kTagLen; ++i) pkt[i] = static_cast<std::uint8_t>(pn * 7 + i);
      plain.push_back(pkt);
      ASSERT_TRUE(tx.Seal(pn, Bytes(pkt.data(), 5), MutBytes(pkt.data() + 5, 40), pkt.data() + 45));
      sealed.push_back(pkt);
    }
    // Equal payloads under different packet numbers differ.
    EXPECT_NE(std::vector<std::uint8_t>(sealed[0].begin() + 5, sealed[0].end()),
              std::vector<std::uint8_t>(sealed[1].begin() + 5, sealed[1].end()));
    for (std::size_t k = 0; k < pns.size(); ++k) {
      std::size_t i = pns.size() - 1 - k;
      SCOPED_TRACE(pns[i]);
      std::vector<std::uint8_t> forged = sealed[i];
      forged[10] ^= 1;
      EXPECT_FALSE(rx.Open(pns[i], Bytes(forged.data(), 5), MutBytes(forged.data() + 5, 40 + kTagLen)));
      // The right packet under a neighbour's number fails too.
      std::vector<std::uint8_t> moved = sealed[i];
      EXPECT_FALSE(rx.Open(pns[i] + 1, Bytes(moved.data(), 5), MutBytes(moved.data() + 5, 40 + kTagLen)));
      std::vector<std::uint8_t> pkt = sealed[i];
      ASSERT_TRUE(rx.Open(pns[i], Bytes(pkt.data(), 5), MutBytes(pkt.data() + 5, 40 + kTagLen)));
      EXPECT_EQ(std::vector<std::uint8_t>(pkt.begin(), pkt.end() - kTagLen),
                std::vector<std::uint8_t>(plain[i].begin(), plain[i].end() - kTagLen));
    }
  }
}

TEST(QuicProtection, RetryIntegrityTag) {
  auto retry = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  ConnectionId odcid(Hex("8394c8f03e515708"));
  EXPECT_TRUE(VerifyRetry(retry, odcid));
  auto built = BuildRetry(1, ConnectionId(), ConnectionId(Hex("f067a5502a4262b5")), odcid,
                          Hex("746f6b656e"));
  // The first byte's unused bits differ; the tag covers them, so check ours.
  EXPECT_TRUE(VerifyRetry(built, odcid));
  retry[10] ^= 1;
  EXPECT_FALSE(VerifyRetry(retry, odcid));
}

TEST(QuicPacket, PacketNumberDecoding) {
  struct Case {
    std::uint64_t largest, truncated;
    std::size_t bits;
    std::uint64_t want;
  } cases[] = {
      {0xa82f30ea, 0x9b32, 16, 0xa82f9b32},  // the RFC's example
      {0, 1, 8, 1},
      {255, 0, 8, 256},
      {0x1ff, 0xfe, 8, 0x1fe},
      {10, 250, 8, 250 - 256 + 256},  // no wrap below zero
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.bits), c.want) << c.largest;
  EXPECT_EQ(PacketNumberLen(0, -1), 1u);
  EXPECT_EQ(PacketNumberLen(200, -1), 2u);
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
}

TEST(QuicPacket, MalformedHeadersAreRefused) {
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x00},                                  // no fixed bit
      {0xc0, 0, 0, 0, 1, 21},                  // dcid too long
      {0xc0, 0, 0, 0, 1, 0, 0, 0x05},          // length beyond the datagram
      {0xc0, 0, 0, 0, 1, 0, 0, 0x44},          // truncated varint
      {0xf0, 0, 0, 0, 1, 0, 0, 1, 2, 3},       // retry shorter than its tag
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseHeader(b, 8)) << b.size();
  // A short header needs the whole connection ID.
  std::vector<std::uint8_t> s = {0x40, 1, 2, 3};
  EXPECT_FALSE(ParseHeader(s, 8));
  EXPECT_TRUE(ParseHeader(s, 3));
}

TEST(QuicFrame, RoundTrips) {
  std::uint8_t buf[512];
  Writer w(buf);
  std::vector<AckRange> ranges = {{90, 100}, {50, 60}, {0, 3}};
  ASSERT_TRUE(WriteAck(w, ranges, 7));
  std::uint8_t data[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(WriteCrypto(w, 1000, data));
  ASSERT_EQ(WriteStream(w, 4, 77, data, true), 5);
  ASSERT_TRUE(WriteClose(w, true, 0x101, 0, "bye"));
  ASSERT_TRUE(WriteDatagram(w, data));
  const std::uint64_t ecn[3] = {70, 0, 300};
  ASSERT_TRUE(WriteAck(w, ranges, 2, ecn));
  Reader r(w.written());
  Frame f;
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, FrameType::Ack);
  ASSERT_EQ(f.ranges.size(), 3u);
  EXPECT_EQ(f.ranges[1].smallest, 50u);
  EXPECT_EQ(f.ranges[1].largest, 60u);
  EXPECT_EQ(f.ranges[2].smallest, 0u);
  EXPECT_EQ(f.value, 7u);
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, FrameType::Crypto);
  EXPECT_EQ(f.offset, 1000u);
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, FrameType::Stream);
  EXPECT_EQ(f.id, 4u);
  EXPECT_EQ(f.offset, 77u);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.data.size(), 5u);
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, FrameType::ConnectionCloseApp);
  EXPECT_EQ(f.id, 0x101u);
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "bye");
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, FrameType::Datagram);
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, FrameType::AckEcn);
  EXPECT_EQ(f.ranges.size(), 3u);
  EXPECT_TRUE(f.hasEcn);
  EXPECT_EQ(f.ecn[0], 70u);
  EXPECT_EQ(f.ecn[1], 0u);
  EXPECT_EQ(f.ecn[2], 300u);
  EXPECT_TRUE(r.empty());
}

TEST(QuicFrame, StreamFrameIsCutToTheRoom) {
  std::vector<std::uint8_t> data(3000, 7);
  std::uint8_t buf[1200];
  Writer w(buf);
  std::int64_t n = WriteStream(w, 0, 0, data, true);
  ASSERT_GT(n, 1100);
  EXPECT_EQ(w.size(), sizeof buf);
  Reader r(w.written());
  Frame f;
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_FALSE(f.fin);
  EXPECT_EQ(static_cast<std::int64_t>(f.data.size()), n);
}

TEST(QuicFrame, MalformedFramesAreRefused) {
  std::vector<std::vector<std::uint8_t>> bad = {
      {0x02, 5, 0, 0, 6},              // first range beyond largest
      {0x02, 5, 0, 1, 2, 5, 0},        // gap below zero
      {0x02, 5, 0, 200},               // range count beyond the data
      {0x06, 0, 10, 1},                // crypto longer than the packet
      {0x0a, 0, 0x44},                 // truncated stream length
      {0x18, 1, 2, 4, 1, 2, 3, 4},     // retire-prior-to above the sequence
      {0x18, 1, 0, 0},                 // empty connection ID
      {0x12, 0xd0, 0, 0, 0, 0, 0, 0, 1},  // max streams above 2^60
      {0x1f},                          // unknown type
      {0x07, 0},                       // empty token
  };
  for (const auto& b : bad) {
    Reader r(b);
    Frame f;
    EXPECT_FALSE(ParseFrame(r, f)) << int(b[0]);
  }
}

TEST(QuicTransportParams, RoundTripAndBounds) {
  TransportParams p;
  p.originalDcid = ConnectionId::Random(8);
  p.initialScid = ConnectionId::Random(4);
  p.maxIdleTimeoutMs = 30000;
  p.initialMaxData = 1 << 20;
  p.initialMaxStreamsBidi = 100;
  p.maxDatagramFrameSize = 1200;
  p.statelessResetToken.emplace();
  auto enc = EncodeTransportParams(p);
  auto d = DecodeTransportParams(enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->originalDcid, p.originalDcid);
  EXPECT_EQ(d->initialScid, p.initialScid);
  EXPECT_EQ(d->maxIdleTimeoutMs, 30000u);
  EXPECT_EQ(d->initialMaxStreamsBidi, 100u);
  EXPECT_EQ(d->maxDatagramFrameSize, 1200u);

  std::vector<std::vector<std::uint8_t>> bad = {
      {0x03, 0x02, 0x44, 0x00},  // max_udp_payload_size below 1200
      {0x0a, 0x01, 21},          // ack delay exponent above 20
      {0x0e, 0x01, 1},           // connection ID limit below 2
      {0x01, 0x05, 0x01},        // value longer than the data
      {0x01, 0x01, 5, 0x01, 0x01, 6},  // duplicate
      {0x02, 0x01, 0},           // reset token of the wrong size
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeTransportParams(b)) << int(b[0]);
  // Unknown (greased) ids are skipped.
  std::vector<std::uint8_t> grease = {0x40, 0x1b, 0x02, 0xaa, 0xbb};
  EXPECT_TRUE(DecodeTransportParams(grease));
}

}  // namespace
}  // namespace ostrel::transport::quic

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::transport::quic {
namespace {

// Inputs the packet and frame fuzz target once tripped over, kept as
// regression cases.
TEST(QuicPacketFuzz, KnownInputs) {
  std::vector<std::vector<std::uint8_t>> inputs = {
      {0x02, 0xff, 0xff, 0xff, 0xff, 0x00, 0x3f, 0x00},              // ACK with a huge largest
      {0xc0, 0x00, 0x00, 0x00, 0x01, 0x14},                          // long header, dcid length 20, no bytes
      {0x0b, 0x00, 0x7f, 0xff},                                      // STREAM with a 2-byte length past the end
      {0x18, 0x00, 0x00, 0x14, 1, 2, 3},                             // NEW_CONNECTION_ID cut short
      {0x1c, 0x00, 0x00, 0x7f, 0xff},                                // CONNECTION_CLOSE with a long reason
      {0x40, 0x39, 0x40, 0x01, 0x00},                                // transport parameters of a bad size
  };
  for (const auto& in : inputs) EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
}

}  // namespace
}  // namespace ostrel::transport::quic
