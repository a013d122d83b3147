/*
 * Checks HPKE base mode against a published key schedule and ciphertext for one suite, then by
 * round trips and wrong inputs for three AEADs. Both tests set up a sender, pass its enc to a
 * recipient and open what was sealed. A context keeps a sequence number, so the order of calls on
 * it matters.
 */
#include "core/kernel/transport/tls13/hpke.hpp"

#include <gtest/gtest.h>

namespace ostrel::transport::tls13::hpke {
namespace {

// An odd last digit is dropped; std::stoi throws where it finds no hex number.
Bytes Hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 9180, A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM,
// base mode.
TEST(Hpke, Rfc9180BaseX25519Aes128Gcm) {
  Bytes info = Hex("4f6465206f6e2061204772656369616e2055726e");
  Bytes skEm = DeriveKeyPair(Hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  EXPECT_EQ(skEm, Hex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736"));
  Bytes skRm = DeriveKeyPair(Hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
  EXPECT_EQ(skRm, Hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8"));
  Bytes pkRm = X25519PublicFromPrivate(skRm);
  // Passing skEm fixes the ephemeral key, so enc and the values derived from it are repeatable.
  SenderSetup s = SetupBaseS(kAeadAes128Gcm, pkRm, info, skEm);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.enc, Hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431"));
  EXPECT_EQ(s.sharedSecret, Hex("fe03340bc6000a724932d44832fc8a166231d80bebd7d1fd33b4ef0edd3985f2"));
  EXPECT_EQ(s.ctx->Key(), Hex("4531685d41d65f03dc48f6b8302c05b0"));
  EXPECT_EQ(s.ctx->BaseNonce(), Hex("56d890e5accaaf011cff4b7d"));
  EXPECT_EQ(s.ctx->ExporterSecret(), Hex("45fa57b0b4bb2bfac11df3b8b598214d8dbc7b670ba73d20be92ef4f57cc53d9"));
  Bytes pt = Hex("4265617574792069732074727574682c20747275746820626561757479");
  Bytes ct = s.ctx->Seal(Hex("436f756e742d30"), pt);
  // 29 bytes of text and a 16-byte GCM tag make 45.
  EXPECT_EQ(ct, Hex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"));

  RecipientSetup r = SetupBaseR(kAeadAes128Gcm, s.enc, skRm, info);
  ASSERT_FALSE(r.err);
  auto [back, ok] = r.ctx->Open(Hex("436f756e742d30"), ct);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back, pt);
  // The sequence moved on: the same ciphertext no longer opens.
  EXPECT_FALSE(r.ctx->Open(Hex("436f756e742d30"), ct).second);
}

TEST(Hpke, EveryAeadRoundTripsAndRefusesWrongInfo) {
  Bytes skR(32, 3);
  Bytes pkR = X25519PublicFromPrivate(skR);
  for (std::uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
    SenderSetup s = SetupBaseS(aead, pkR, View("info"));
    ASSERT_FALSE(s.err);
    Bytes ct = s.ctx->Seal(View("aad"), View("secret hello"));
    // A new recipient for every Open starts the sequence at zero, where Seal was, so a refusal in
    // the next two lines comes from the changed info or associated data and not from a moved
    // sequence.
    EXPECT_TRUE(SetupBaseR(aead, s.enc, skR, View("info")).ctx->Open(View("aad"), ct).second) << aead;
    EXPECT_FALSE(SetupBaseR(aead, s.enc, skR, View("other")).ctx->Open(View("aad"), ct).second) << aead;
    EXPECT_FALSE(SetupBaseR(aead, s.enc, skR, View("info")).ctx->Open(View("dad"), ct).second) << aead;
  }
}

}  // namespace
}  // namespace ostrel::transport::tls13::hpke
