/*
 * Exercises DataChannel, which seals and opens OpenVPN data packets, by joining a client and a
 * server that hold the same keys with the directions swapped. Make() builds such a pair; what one
 * side encrypts, the other must decrypt. The tests cover round trips, exact packet layouts,
 * refusal of damaged or short packets, replay detection and key exhaustion. Packet ids and replay
 * state build up inside a channel, so the order of calls within a test matters.
 */
#include "core/kernel/transport/openvpn/data.hpp"

#include <gtest/gtest.h>

namespace ostrel::transport::openvpn {
namespace {

// Each direction gets its own cipher and HMAC bytes, so a channel that picked the wrong direction
// would fail to open its peer's packets. The HMAC keys run from 0x40 to 0x7F for sending and from
// 0x80 to 0xBF for receiving.
KeyMaterial Keys(std::size_t len) {
  KeyMaterial k;
  k.sendCipherKey.assign(len, 0x11);
  k.recvCipherKey.assign(len, 0x22);
  for (std::size_t i = 0; i < 64; ++i) {
    k.sendHMACKey[i] = static_cast<std::uint8_t>(0x40 + i);
    k.recvHMACKey[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return k;
}

// The server's side of the same keys: directions swapped.
KeyMaterial Mirror(const KeyMaterial& k) {
  // The values are matched to fields by position, so reordering the members of KeyMaterial would
  // silently change which key goes where.
  return KeyMaterial{k.recvCipherKey, k.recvHMACKey, k.sendCipherKey, k.sendHMACKey};
}

struct Pair {
  std::unique_ptr<DataChannel> client, server;
};
// max limits how many packets one key may send. The default lies below the top of the 32-bit id
// range.
Pair Make(const std::string& cipher, const std::string& auth, std::uint32_t peer, std::uint32_t max = 0xFF000000u) {
  ClientConfig c;
  c.Cipher = cipher;
  const KeyMaterial k = Keys(c.DataCipherKeyLength());
  const KeyMaterial m = Mirror(k);
  return {DataChannel::New(&k, cipher, auth, peer, max).value(), DataChannel::New(&m, cipher, auth, peer, max).value()};
}

TEST(OpenVPNDataChannel, RoundTripEveryCipher) {
  const char* ciphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305",
                           "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
  const char* auths[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  for (const char* cipher : ciphers)
    for (const char* auth : auths)
      for (std::uint32_t peer : {0xFFFFFFu, 3u}) {
        // One pair serves the whole run of lengths, so its packet ids advance from one payload to
        // the next. Peer 0xFFFFFF stands for no peer id and gives the one-byte header; 3 gives the
        // four-byte one.
        auto p = Make(cipher, auth, peer);
        for (std::size_t len : {0u, 1u, 12u, 16u, 1400u}) {
          Bytes payload(len);
          for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i);
          auto sealed = p.client->Encrypt(payload);
          ASSERT_TRUE(sealed.ok());
          auto opened = p.server->Decrypt(sealed.value());
          // Encrypt accepts an empty payload, but an AEAD receiver wants at least one byte of
          // ciphertext. CBC has no such case, because the packet id and padding already fill a
          // block.
          if (isDataChannelAEAD(cipher) && len == 0) {
            EXPECT_EQ(opened.err().Text(), "openvpn data packet too short");
            continue;
          }
          ASSERT_TRUE(opened.ok()) << cipher << " " << auth << " " << len << ": " << opened.err().Text();
          EXPECT_EQ(opened.value(), payload);
        }
      }
}

TEST(OpenVPNDataChannel, Layouts) {
  // The first byte is opcode * 8 + key id: 6 * 8 = 0x30 without a peer id, 9 * 8 = 0x48 with one,
  // followed by the peer id in three bytes.
  EXPECT_EQ(Make("AES-128-GCM", "SHA256", 0xFFFFFF).client->Header(), Bytes{0x30});
  EXPECT_EQ(Make("AES-128-GCM", "SHA256", 3).client->Header(), (Bytes{0x48, 0, 0, 3}));
  // A renegotiated key carries its id in the low bits of the first byte.
  {
    ClientConfig c;
    c.Cipher = "AES-128-GCM";
    const KeyMaterial k = Keys(c.DataCipherKeyLength());
    EXPECT_EQ(DataChannel::New(&k, c.Cipher, "SHA256", 0xFFFFFF, 100, 5).value()->Header(), Bytes{0x35});
    auto later = DataChannel::New(&k, c.Cipher, "SHA256", 3, 100, 7).value();
    EXPECT_EQ(later->Header(), (Bytes{0x4F, 0, 0, 3}));
    EXPECT_EQ(later->KeyID(), 7);
    ASSERT_TRUE(later->Encrypt(Bytes(10, 1)).ok());
    ASSERT_TRUE(later->Encrypt(Bytes(10, 1)).ok());
    EXPECT_EQ(later->SentPackets(), 2u);
  }

  auto gcm = Make("AES-256-GCM", "SHA256", 3);
  auto p = gcm.client->Encrypt(Bytes(100, 7)).value();
  // 4 header + 4 packet id + 16 tag + 100 payload = 124. The first packet id is 1, not 0.
  ASSERT_EQ(p.size(), 124u);
  EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8), (Bytes{0, 0, 0, 1}));

  auto cbc = Make("AES-128-CBC", "SHA1", 0xFFFFFF);
  // 1 header + 20 HMAC-SHA1 + 16 IV + 32 ciphertext = 69. The 4-byte packet id is encrypted with
  // the 12 payload bytes; that fills one block exactly, so padding adds a whole second block.
  EXPECT_EQ(cbc.client->Encrypt(Bytes(12, 1)).value().size(), 69u);
}

TEST(OpenVPNDataChannel, RefusedPackets) {
  auto gcm = Make("AES-128-GCM", "SHA256", 3);
  // After the 4-byte header, 20 bytes hold just the packet id and the tag, with no ciphertext.
  EXPECT_EQ(gcm.server->Decrypt(Bytes(24, 0x48)).err().Text(), "openvpn data packet too short");
  EXPECT_EQ(gcm.server->Decrypt(Bytes{}).err().Text(), "empty openvpn data packet");
  EXPECT_EQ(gcm.server->Decrypt(Bytes(40, 0x20)).err().Text(), "not an openvpn data packet: P_CONTROL_V1");
  EXPECT_EQ(gcm.server->Decrypt(Bytes{0x48, 0, 0}).err().Text(), "openvpn P_DATA_V2 packet missing peer id");
  auto p = gcm.client->Encrypt(Bytes(10, 1)).value();
  p.back() ^= 1;
  EXPECT_EQ(gcm.server->Decrypt(p).err().Text(), "cipher: message authentication failed");

  auto cbc = Make("AES-256-CBC", "SHA256", 0xFFFFFF);
  auto c = cbc.client->Encrypt(Bytes(10, 1)).value();
  // Skips the header, the HMAC and the IV to hit the first ciphertext byte; the HMAC must cover
  // it.
  c[1 + 32 + 16] ^= 1;
  EXPECT_EQ(cbc.server->Decrypt(c).err().Text(), "openvpn CBC data packet HMAC authentication failed");
  // 31 bytes after the HMAC are the IV and 15 more, one short of a cipher block.
  EXPECT_EQ(cbc.server->Decrypt(Bytes(1 + 32 + 31, 0x30)).err().Text(), "openvpn CBC data packet too short");
}

TEST(OpenVPNDataChannel, ReplayAndExhaustion) {
  auto p = Make("CHACHA20-POLY1305", "SHA256", 0xFFFFFF, 3);
  auto a = p.client->Encrypt(Bytes(5, 1)).value();
  auto b = p.client->Encrypt(Bytes(5, 2)).value();
  // Ids 1 and 2 arrive in reverse order. Both are new, so both are accepted; only the repeat of id
  // 1 is refused.
  EXPECT_TRUE(p.server->Decrypt(b).ok());
  EXPECT_TRUE(p.server->Decrypt(a).ok());
  EXPECT_EQ(p.server->Decrypt(a).err().Text(), "openvpn replayed data packet id 1");
  // A packet that fails to open leaves the window as it was.
  auto c = p.client->Encrypt(Bytes(5, 3)).value();
  Bytes bad = c;
  bad.back() ^= 1;
  EXPECT_FALSE(p.server->Decrypt(bad).ok());
  EXPECT_TRUE(p.server->Decrypt(c).ok());
  // The key is spent before its packet id could wrap.
  EXPECT_TRUE(p.client->Exhausted());
  EXPECT_EQ(p.client->Encrypt(Bytes(5, 4)).err().Text(), "openvpn data channel key exhausted: packet id would wrap");
}

TEST(OpenVPNDataChannel, Padding) {
  std::size_t n = 0;
  // A block made up of padding alone is valid and leaves no data.
  Bytes ok(16, 16);
  EXPECT_FALSE(pkcs7Unpad(ok, 16, n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pkcs7Unpad(Bytes(15, 1), 16, n).Text(), "invalid openvpn CBC padding length");
  Bytes zero(16, 0);
  EXPECT_EQ(pkcs7Unpad(zero, 16, n).Text(), "invalid openvpn CBC padding");
  // The last byte claims three bytes of padding, so positions 13 to 15 must all be 3; position 14
  // breaks that.
  Bytes mixed(16, 3);
  mixed[14] = 2;
  EXPECT_EQ(pkcs7Unpad(mixed, 16, n).Text(), "invalid openvpn CBC padding");
  EXPECT_EQ(DataChannel::New(nullptr, "AES-128-GCM", "SHA256", 0).err().Text(), "nil openvpn key material");
}

}  // namespace
}  // namespace ostrel::transport::openvpn
