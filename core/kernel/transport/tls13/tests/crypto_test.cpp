/*
 * Checks the cryptographic building blocks of the TLS engine on their own, without a connection.
 * Key derivation and X25519 are compared with published test vectors, so an error shared by both
 * sides of a handshake would still show. The AEADs and the key shares are checked by letting one
 * side undo or match what the other did, and by damaging the input. The tests share no state and
 * can run in any order.
 */
#include "core/kernel/transport/tls13/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/kernel/common/tests/bytes.hpp"

namespace ostrel::transport::tls13 {
namespace {

Bytes Hex(std::string_view s) { return ostrel::testing::Unhex(s); }

// RFC 5869, test case 1.
TEST(Hkdf, Rfc5869Case1) {
  Bytes ikm(22, 0x0b);
  Bytes salt = Hex("000102030405060708090a0b0c");
  Bytes info = Hex("f0f1f2f3f4f5f6f7f8f9");
  // The salt comes before the key material. It is the HMAC key, so swapping the two arguments
  // gives a different result without any error.
  Bytes prk = HkdfExtract(HashKind::kSha256, salt, ikm);
  EXPECT_EQ(prk, Hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // 42 bytes are more than one 32-byte SHA-256 output, so this covers chaining to a second block
  // and cutting it down to 10 bytes.
  EXPECT_EQ(HkdfExpand(HashKind::kSha256, prk, info, 42),
            Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// The key schedule of the simple 1-RTT handshake traced in RFC 8448.
TEST(KeySchedule, Rfc8448Simple1Rtt) {
  const HashKind h = HashKind::kSha256;
  // Stands in for the missing pre-shared key here, and serves again as the input of the last
  // extract step below.
  Bytes zeros(32, 0);
  Bytes early = HkdfExtract(h, {}, zeros);
  EXPECT_EQ(early, Hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  // DeriveSecret takes a transcript hash, not the messages, so even the step without any messages
  // passes a digest.
  Bytes derived = DeriveSecret(h, early, "derived", Digest(h, {}));
  EXPECT_EQ(derived, Hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  Bytes shared = Hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  // Each stage is salted with a value derived from the one before it: early secret, handshake
  // secret, master secret. The ECDHE secret enters here.
  Bytes hsSecret = HkdfExtract(h, derived, shared);
  EXPECT_EQ(hsSecret, Hex("1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca"));
  Bytes helloHash = Hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  Bytes chts = DeriveSecret(h, hsSecret, "c hs traffic", helloHash);
  Bytes shts = DeriveSecret(h, hsSecret, "s hs traffic", helloHash);
  EXPECT_EQ(chts, Hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(shts, Hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));
  // Key and IV lengths are those of AES-128-GCM, 16 and 12 bytes. The finished key below is as
  // long as the hash, 32 bytes.
  EXPECT_EQ(HkdfExpandLabel(h, shts, "key", {}, 16), Hex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(HkdfExpandLabel(h, shts, "iv", {}, 12), Hex("5d313eb2671276ee13000b30"));
  EXPECT_EQ(HkdfExpandLabel(h, chts, "key", {}, 16), Hex("dbfaa693d1762c5b666af5d950258d01"));
  EXPECT_EQ(HkdfExpandLabel(h, chts, "iv", {}, 12), Hex("5bd3c71b836e0b76bb73265f"));
  EXPECT_EQ(HkdfExpandLabel(h, shts, "finished", {}, 32),
            Hex("008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8"));
  // Derived again from the handshake secret itself, not from the traffic secrets, which are side
  // branches of the schedule.
  Bytes derived2 = DeriveSecret(h, hsSecret, "derived", Digest(h, {}));
  EXPECT_EQ(derived2, Hex("43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4"));
  Bytes master = HkdfExtract(h, derived2, zeros);
  EXPECT_EQ(master, Hex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
}

// The three record AEADs open what they seal, and refuse a changed byte in
// the ciphertext, the tag, the nonce or the additional data.
TEST(Aead, SealOpenAndTamper) {
  struct Case {
    AeadKind kind;
    std::size_t keyLen;
  } cases[] = {{AeadKind::kAes128Gcm, 16}, {AeadKind::kAes256Gcm, 32}, {AeadKind::kChaCha20Poly1305, 32}};
  for (const auto& tc : cases) {
    // The additional data has the form of a TLS 1.3 record header: type 23, version 3.3 and length
    // 21, which is the 5 message bytes plus the 16-byte tag.
    Bytes key(tc.keyLen, 0x42), nonce(12, 7), aad = {23, 3, 3, 0, 21};
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Aead seal(tc.kind, key, true), open(tc.kind, key, false);
    Bytes data = msg;
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(seal.Seal(nonce, aad, data, tag));
    EXPECT_NE(data, msg);
    // Fault 0 leaves everything intact and must open; the others flip one bit each. Every round
    // works on fresh copies because opening decrypts in place.
    for (int fault = 0; fault < 5; ++fault) {
      Bytes d = data, n = nonce, a = aad;
      auto t = tag;
      if (fault == 1) d[0] ^= 1;
      if (fault == 2) t[15] ^= 1;
      if (fault == 3) n[11] ^= 1;
      if (fault == 4) a[4] ^= 1;
      bool ok = open.Open(n, a, d, t);
      EXPECT_EQ(ok, fault == 0) << "kind " << static_cast<int>(tc.kind) << " fault " << fault;
      if (fault == 0) { EXPECT_EQ(d, msg); }
    }
  }
}

// RFC 7748's key pairs give their public keys, and both sides agree.
TEST(X25519, Rfc7748KeysAgree) {
  Bytes a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes pa = X25519PublicFromPrivate(a), pb = X25519PublicFromPrivate(b);
  EXPECT_EQ(pa, Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(pb, Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto [s1, e1] = X25519(a, pb);
  auto [s2, e2] = X25519(b, pa);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(s1, s2);
  // A low-order point gives the all-zero secret, which is refused.
  Bytes zero(32, 0);
  EXPECT_TRUE(X25519(a, zero).err());
}

// Every group's client share agrees with the server's answer to it, and a
// share of the wrong size is refused.
TEST(KeyShare, ClientAndServerAgreePerGroup) {
  for (std::uint16_t g : {kGroupX25519, kGroupP256, kGroupX25519MLKEM768, kGroupX25519Kyber768Draft}) {
    auto key = GenerateKeyShare(g);
    ASSERT_TRUE(key) << g;
    // The server needs only the client's public share: it makes its own share and the secret in
    // one step, and the client reaches the same secret from that share afterwards.
    ServerShareResult srv = RespondKeyShare(g, key->Public());
    ASSERT_FALSE(srv.err) << g << ": " << srv.err.Text();
    auto [secret, err] = key->Agree(srv.share);
    ASSERT_FALSE(err) << g;
    EXPECT_EQ(secret, srv.secret) << g;
    // The hybrid groups join two 32-byte secrets, one from the KEM and one from X25519, which
    // gives 64 bytes.
    EXPECT_EQ(secret.size(), g == kGroupX25519MLKEM768 || g == kGroupX25519Kyber768Draft ? 64u : 32u) << g;
    Bytes shortShare(key->Public().begin(), key->Public().end() - 1);
    EXPECT_TRUE(RespondKeyShare(g, shortShare).err) << g;
    Bytes shortReply(srv.share.begin(), srv.share.end() - 1);
    EXPECT_TRUE(key->Agree(shortReply).err()) << g;
    // The hybrid groups carry an X25519 key as well, so P-256 is the only group here without one.
    EXPECT_EQ(key->X25519Private().empty(), g == kGroupP256) << g;
  }
}

}  // namespace
}  // namespace ostrel::transport::tls13
