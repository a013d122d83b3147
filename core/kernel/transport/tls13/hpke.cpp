#include "core/kernel/transport/tls13/hpke.hpp"

#include <cstring>

namespace ostrel::transport::tls13::hpke {

namespace {

constexpr HashKind kH = HashKind::kSha256;

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes I2osp(std::uint64_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

Bytes LabeledExtract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  return HkdfExtract(kH, salt, Cat({View("HPKE-v1"), suite, View(label), ikm}));
}

Bytes LabeledExpand(ByteView suite, ByteView prk, std::string_view label, ByteView info, std::size_t len) {
  return HkdfExpand(kH, prk, Cat({I2osp(len, 2), View("HPKE-v1"), suite, View(label), info}), len);
}

Bytes KemSuite() { return Cat({View("KEM"), I2osp(kKemX25519Sha256, 2)}); }

std::size_t KeyLen(std::uint16_t aead) { return aead == kAeadAes128Gcm ? 16 : 32; }

AeadKind KindOf(std::uint16_t aead) {
  return aead == kAeadAes128Gcm   ? AeadKind::kAes128Gcm
         : aead == kAeadAes256Gcm ? AeadKind::kAes256Gcm
                                  : AeadKind::kChaCha20Poly1305;
}

Bytes SharedSecret(ByteView dh, ByteView kemContext) {
  Bytes suite = KemSuite();
  Bytes prk = LabeledExtract(suite, {}, "eae_prk", dh);
  return LabeledExpand(suite, prk, "shared_secret", kemContext, 32);
}

std::unique_ptr<Context> KeySchedule(std::uint16_t aead, ByteView shared, ByteView info, bool seal) {
  Bytes suite = Cat({View("HPKE"), I2osp(kKemX25519Sha256, 2), I2osp(kKdfSha256, 2), I2osp(aead, 2)});
  Bytes pskIdHash = LabeledExtract(suite, {}, "psk_id_hash", {});
  Bytes infoHash = LabeledExtract(suite, {}, "info_hash", info);
  Bytes ctx = Cat({I2osp(0, 1), pskIdHash, infoHash});
  Bytes secret = LabeledExtract(suite, shared, "secret", {});
  Bytes key = LabeledExpand(suite, secret, "key", ctx, KeyLen(aead));
  Bytes nonce = LabeledExpand(suite, secret, "base_nonce", ctx, 12);
  Bytes exp = LabeledExpand(suite, secret, "exp", ctx, 32);
  return std::make_unique<Context>(aead, key, nonce, std::move(exp), seal);
}

}  // namespace

bool Supported(std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead) {
  return kem == kKemX25519Sha256 && kdf == kKdfSha256 &&
         (aead == kAeadAes128Gcm || aead == kAeadAes256Gcm || aead == kAeadChaCha20Poly1305);
}

Bytes DeriveKeyPair(ByteView ikm) {
  Bytes suite = KemSuite();
  Bytes prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  return LabeledExpand(suite, prk, "sk", {}, 32);
}

Context::Context(std::uint16_t aead, ByteView key, ByteView baseNonce, Bytes exporterSecret, bool seal)
    : key_(key.begin(), key.end()),
      nonce_(baseNonce.begin(), baseNonce.end()),
      exporter_(std::move(exporterSecret)),
      aead_(std::make_unique<Aead>(KindOf(aead), key, seal)) {}

Bytes Context::Seal(ByteView aad, ByteView plaintext) {
  Bytes nonce = nonce_;
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (8 * (7 - i)));
  Bytes out(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + Aead::kTagSize);
  aead_->SealTo(nonce, aad, plaintext, out.data(),
                std::span<std::uint8_t, Aead::kTagSize>(out.data() + plaintext.size(), Aead::kTagSize));
  ++seq_;
  return out;
}

std::pair<Bytes, bool> Context::Open(ByteView aad, ByteView ct) {
  if (ct.size() < Aead::kTagSize) return {{}, false};
  Bytes nonce = nonce_;
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (8 * (7 - i)));
  std::size_t n = ct.size() - Aead::kTagSize;
  Bytes out(n);
  if (!aead_->OpenTo(nonce, aad, ct.first(n), out.data(),
                     std::span<const std::uint8_t, Aead::kTagSize>(ct.data() + n, Aead::kTagSize)))
    return {{}, false};
  ++seq_;
  return {out, true};
}

SenderSetup SetupBaseS(std::uint16_t aead, ByteView pkR, ByteView info, ByteView ephemeralPrivate) {
  SenderSetup s;
  Bytes skE(ephemeralPrivate.begin(), ephemeralPrivate.end());
  if (skE.empty()) {
    skE.resize(32);
    RandomBytes(skE);
  }
  auto [dh, err] = X25519(skE, pkR);
  if (err) {
    s.err = Error::New("hpke: invalid recipient key");
    return s;
  }
  s.enc = X25519PublicFromPrivate(skE);
  s.sharedSecret = SharedSecret(dh, Cat({s.enc, pkR}));
  s.ctx = KeySchedule(aead, s.sharedSecret, info, true);
  return s;
}

RecipientSetup SetupBaseR(std::uint16_t aead, ByteView enc, ByteView skR, ByteView info) {
  RecipientSetup r;
  auto [dh, err] = X25519(skR, enc);
  if (err) {
    r.err = Error::New("hpke: invalid encapsulated key");
    return r;
  }
  Bytes pkR = X25519PublicFromPrivate(skR);
  Bytes shared = SharedSecret(dh, Cat({enc, pkR}));
  r.ctx = KeySchedule(aead, shared, info, false);
  return r;
}

}  // namespace ostrel::transport::tls13::hpke
