/*
 * Tests the control packet format, its tls-crypt wrapping and the replay window. Encode() turns a
 * ControlPacket into wire bytes, wrapped if a TLSCrypt is given, and DecodeControlPacket()
 * reverses it; client and server TLSCrypt objects share one static key but use opposite halves for
 * sending. Unwrapping keeps no replay state, so a packet can be opened twice; ReplayWindow tracks
 * ids separately. The last test runs the fuzz entry point over known inputs cut at every length.
 */
#include "core/kernel/transport/openvpn/packet.hpp"

#include <gtest/gtest.h>

#include "core/kernel/transport/openvpn/crypto.hpp"

// The libFuzzer entry point. It is declared at global scope with C linkage, because inside the
// namespace below without that linkage the name would not match its definition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::transport::openvpn {
namespace {

// 13 is odd, so the 256 bytes are all different and a key read from the wrong offset shows up.
// Byte 192, for example, is 193.
Bytes TlsCryptKey() {
  Bytes k(256);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return k;
}

constexpr SessionID kSession{1, 2, 3, 4, 5, 6, 7, 8};
constexpr SessionID kPeer{9, 9, 9, 9, 9, 9, 9, 9};

TEST(OpenVPNOpcode, NamesAndClasses) {
  EXPECT_EQ(String(Opcode::AckV1), "P_ACK_V1");
  EXPECT_EQ(String(static_cast<Opcode>(12)), "P_UNKNOWN");
  EXPECT_EQ(String(static_cast<Opcode>(0)), "P_UNKNOWN");
  // The control opcodes as whole first bytes.
  for (int b = 0; b < 256; ++b) {
    // The opcode is in the upper five bits and the key id in the lower three, so each opcode spans
    // eight values. The ranges are opcodes 1 to 5, 7 and 8, 10 and 11; the gaps at 48 and 72 are
    // the data opcodes 6 and 9.
    const bool want = (b >= 8 && b <= 47) || (b >= 56 && b <= 71) || (b >= 80 && b <= 95);
    EXPECT_EQ(IsControlByte(static_cast<std::uint8_t>(b)), want) << b;
  }
  EXPECT_FALSE(HasMessageID(Opcode::AckV1));
  EXPECT_TRUE(HasMessageID(Opcode::ControlWkcV1));
}

TEST(OpenVPNControl, PlainEncoding) {
  ControlPacket ack{Opcode::AckV1, 0, kSession, {}, {}, 0, {}};
  // The plain body leaves out opcode and session id. With nothing to acknowledge, it is just the
  // zero ack count.
  EXPECT_EQ(ack.EncodePlain().value(), Bytes{0});
  EXPECT_TRUE(DecodeControlPlain(Opcode::AckV1, Bytes{0}).ok());

  ControlPacket c{Opcode::ControlV1, 0, kSession, {}, {}, 7, {0xAA, 0xBB}};
  // Ack count 0, message id 7 in four big-endian bytes, then the payload. The remote session is
  // written only when there are acks.
  EXPECT_EQ(c.EncodePlain().value(), (Bytes{0, 0, 0, 0, 7, 0xAA, 0xBB}));

  ControlPacket a{Opcode::ControlV1, 0, kSession, {3, 4}, kPeer, 1, {0x01}};
  auto wire = Encode(a, nullptr, 0, 0).value();
  EXPECT_EQ(wire[0], 0x20);
  auto d = DecodeControlPacket(nullptr, wire);
  ASSERT_TRUE(d.ok()) << d.err().Text();
  EXPECT_EQ(d.value().packet.ackIDs, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(d.value().packet.ackRemoteSession, kPeer);
  EXPECT_EQ(d.value().packet.localSession, kSession);
  EXPECT_EQ(d.value().packet.messageID, 1u);
  EXPECT_EQ(d.value().packet.payload, Bytes{0x01});
  EXPECT_FALSE(d.value().packetID);

  ControlPacket many{Opcode::AckV1, 0, kSession, std::vector<std::uint32_t>(256), kPeer, 0, {}};
  // The ack count is a single byte, so 255 is the limit.
  EXPECT_EQ(many.EncodePlain().err().Text(), "too many ack ids: 256");
  many.ackIDs.resize(255);
  EXPECT_TRUE(many.EncodePlain().ok());
  ControlPacket data{Opcode::DataV1, 0, kSession, {}, {}, 0, {}};
  EXPECT_EQ(data.EncodePlain().err().Text(), "opcode P_DATA_V1 is not a control opcode");
}

TEST(OpenVPNControl, DecodeFailures) {
  struct Case {
    const char* name;
    Opcode op;
    Bytes body;
    std::string err;
  };
  // Each body stops inside one field: two acks announced but one present, two of eight session
  // bytes, two of four message id bytes. The last is a complete ack with one byte too many.
  const Case cases[] = {
      {"empty", Opcode::ControlV1, {}, "control payload too short"},
      {"acks cut", Opcode::ControlV1, {2, 0, 0, 0, 1}, "control ack array truncated"},
      {"session cut", Opcode::ControlV1, {1, 0, 0, 0, 1, 9, 9}, "control ack remote session truncated"},
      {"id cut", Opcode::ControlV1, {0, 0, 0}, "control message id truncated"},
      {"ack trailing", Opcode::AckV1, {1, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 0}, "ack packet has trailing payload"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DecodeControlPlain(tc.op, tc.body).err().Text(), tc.err) << tc.name;

  // Nine bytes hold the opcode and the session id but no body.
  EXPECT_EQ(DecodeControlPacket(nullptr, Bytes(9, 0x20)).err().Text(), "control packet too short");
  // 20 bytes pass the length check, so it is the opcode that gets refused.
  Bytes data(20, 0);
  data[0] = 0x30;
  EXPECT_EQ(DecodeControlPacket(nullptr, data).err().Text(), "opcode P_DATA_V1 is not a control opcode");
}

TEST(OpenVPNTLSCrypt, KeysAndRoundTrip) {
  EXPECT_EQ(TLSCrypt::New(Bytes(255), true).err().Text(), "invalid tls-crypt static key length 255, expected 256");
  auto client = TLSCrypt::New(TlsCryptKey(), true).value();
  auto server = TLSCrypt::New(TlsCryptKey(), false).value();
  EXPECT_EQ(client.Wrap(Bytes(8), 1, 2, {}).err().Text(), "invalid tls-crypt header length 8, expected 9");

  Bytes header{0x38, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes body{0, 0, 0, 0, 0};
  auto w = client.Wrap(header, 5, 1700000000, body).value();
  // 9 header + 4 packet id + 4 time + 32 tag = 49, then the encrypted body, which keeps its
  // length.
  ASSERT_EQ(w.size(), 49u + body.size());
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 9), header);
  // The tag is HMAC-SHA256 under the client's send key (bytes 192..223).
  const Bytes k = TlsCryptKey();
  // The tag covers the first 17 bytes (header, packet id, time) and the body before encryption.
  auto tag = detail::HmacSha256(ByteView(k.data() + 192, 32), ByteView(w.data(), 17), body);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), w.begin() + 17));
  auto u = server.Unwrap(w);
  ASSERT_TRUE(u.ok()) << u.err().Text();
  EXPECT_EQ(u.value().packetID, 5u);
  EXPECT_EQ(u.value().time, 1700000000u);
  EXPECT_EQ(u.value().body, body);
  // Our own packets do not open with our own receive keys.
  EXPECT_EQ(client.Unwrap(w).err().Text(), "tls-crypt authentication failed");

  for (std::size_t i = 0; i < w.size(); ++i) {
    Bytes bad = w;
    // Flips one bit at each position in turn, so header, packet id, time, tag and ciphertext are
    // all shown to be authenticated.
    bad[i] ^= 0x10;
    EXPECT_EQ(server.Unwrap(bad).err().Text(), "tls-crypt authentication failed") << i;
  }
  EXPECT_EQ(server.Unwrap(Bytes(48)).err().Text(), "tls-crypt packet too short");
  // An empty body is fine for tls-crypt, but the control decoder still needs the ack count, so the
  // same packet then fails one layer up.
  auto empty = client.Wrap(header, 1, 1, {}).value();
  ASSERT_EQ(empty.size(), 49u);
  EXPECT_TRUE(server.Unwrap(empty).ok());
  EXPECT_EQ(DecodeControlPacket(&server, empty).err().Text(), "control payload too short");
}

TEST(OpenVPNTLSCrypt, WrappedPacketDecodes) {
  auto client = TLSCrypt::New(TlsCryptKey(), true).value();
  auto server = TLSCrypt::New(TlsCryptKey(), false).value();
  // The ack list holds id 0, which is a real acknowledgement and not an empty list, so the remote
  // session is sent as well.
  ControlPacket p{Opcode::ControlHardResetServerV2, 0, kPeer, {0}, kSession, 0, {}};
  auto wire = Encode(p, &server, 77, 3).value();
  auto d = DecodeControlPacket(&client, wire);
  ASSERT_TRUE(d.ok()) << d.err().Text();
  EXPECT_EQ(d.value().packet.opcode, Opcode::ControlHardResetServerV2);
  EXPECT_EQ(d.value().packetID, 77u);
  EXPECT_EQ(d.value().time, 3u);
  EXPECT_EQ(d.value().packet.ackRemoteSession, kSession);
}

TEST(OpenVPNReplayWindow, Window) {
  // Each run starts with a fresh window: ids in order, and whether each is new.
  const std::vector<std::vector<std::pair<std::uint32_t, bool>>> runs = {
      {{10, true}, {9, true}, {9, false}, {100, true}, {36, false}, {37, true}, {37, false}},
      // A jump past the window starts it anew at the new id.
      {{5, true}, {200, true}, {150, true}, {150, false}, {136, false}},
  };
  for (const auto& run : runs) {
    ReplayWindow w;
    for (auto [id, fresh] : run) EXPECT_EQ(w.CheckAndAccept(id), fresh) << id;
  }
}

TEST(OpenVPNControl, FuzzSeeds) {
  auto server = TLSCrypt::New([] {
                  Bytes k(256);
                  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
                  return k;
                }(),
                              false)
                    .value();
  ControlPacket p{Opcode::ControlV1, 2, kSession, {1, 2}, kPeer, 3, {0x16, 0x03, 0x01}};
  const Bytes seeds[] = {Encode(p, nullptr, 0, 0).value(), Encode(p, &server, 9, 9).value(),
                         Bytes{'P', 'U', 'S', 'H', '_', 'R', 'E', 'P', 'L', 'Y', ',', 'i', 'f', 'c', 'o', 'n', 'f',
                               'i', 'g', ' ', '1', '.', '2', '.', '3', '.', '4', ' ', '1', '.', '2', '.', '3', '.', '5'}};
  // The lengths run from 0 to the full size, so a parser that reads past a cut field has a chance
  // to fail here. The entry point returns 0 for a normally processed input.
  for (const auto& s : seeds)
    for (std::size_t n = 0; n <= s.size(); ++n) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), n), 0);
}

}  // namespace
}  // namespace ostrel::transport::openvpn
