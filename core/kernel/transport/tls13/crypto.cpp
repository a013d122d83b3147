#include "core/kernel/transport/tls13/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/kernel/transport/tls13/mlkem.hpp"

namespace ostrel::transport::tls13 {

bool SecretEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

namespace {
const EVP_MD* Md(HashKind h) { return h == HashKind::kSha256 ? EVP_sha256() : EVP_sha384(); }
}  // namespace

std::size_t HashSize(HashKind h) { return h == HashKind::kSha256 ? 32 : 48; }

Bytes Digest(HashKind h, ByteView data) {
  Bytes out(HashSize(h));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, Md(h), nullptr);
  return out;
}

Transcript::Transcript(HashKind h) : kind_(h), ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, Md(h), nullptr); }
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }
void Transcript::Update(ByteView data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
Bytes Transcript::Sum() const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(c, ctx_);
  Bytes out(HashSize(kind_));
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

Bytes Hmac(HashKind h, ByteView key, ByteView data) {
  Bytes out(HashSize(h));
  unsigned n = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(Md(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(),
       data.size(), out.data(), &n);
  return out;
}

Bytes HkdfExtract(HashKind h, ByteView salt, ByteView ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(HashSize(h), 0);
    salt = zeros;
  }
  return Hmac(h, salt, ikm);
}

Bytes HkdfExpand(HashKind h, ByteView prk, ByteView info, std::size_t length) {
  Bytes out;
  Bytes t;
  Bytes block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(h, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes HkdfExpandLabel(HashKind h, ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(h, secret, info, length);
}

Bytes DeriveSecret(HashKind h, ByteView secret, std::string_view label, ByteView transcriptHash) {
  return HkdfExpandLabel(h, secret, label, transcriptHash, HashSize(h));
}

const SuiteInfo* FindSuite(std::uint16_t id) {
  static const SuiteInfo kSuites[] = {
      {kAes128GcmSha256, HashKind::kSha256, 16},
      {kAes256GcmSha384, HashKind::kSha384, 32},
      {kChaCha20Poly1305Sha256, HashKind::kSha256, 32},
  };
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Aead::Aead(AeadKind kind, ByteView key, bool seal) : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
  const EVP_CIPHER* c = kind == AeadKind::kAes128Gcm   ? EVP_aes_128_gcm()
                        : kind == AeadKind::kAes256Gcm ? EVP_aes_256_gcm()
                                                       : EVP_chacha20_poly1305();
  if (seal)
    EVP_EncryptInit_ex(ctx_, c, nullptr, key.data(), nullptr);
  else
    EVP_DecryptInit_ex(ctx_, c, nullptr, key.data(), nullptr);
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::SealTo(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::span<std::uint8_t, kTagSize> tag) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!in.empty() && EVP_EncryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx_, out + in.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) == 1;
}

bool Aead::SealTo2(ByteView nonce, ByteView aad, ByteView in, std::uint8_t trailer, std::uint8_t* out,
                   std::span<std::uint8_t, kTagSize> tag) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!in.empty() && EVP_EncryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, out + in.size(), &n, &trailer, 1) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx_, out + in.size() + 1, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) == 1;
}

bool Aead::OpenTo(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out,
                  std::span<const std::uint8_t, kTagSize> tag) {
  int n = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!in.empty() && EVP_DecryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx_, out + in.size(), &n) == 1;
}

bool Aead::OpenTo2(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t& trailer,
                   std::span<const std::uint8_t, kTagSize> tag) {
  if (in.empty()) return false;
  const int head = static_cast<int>(in.size() - 1);
  int n = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (head > 0 && EVP_DecryptUpdate(ctx_, out, &n, in.data(), head) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, &trailer, &n, in.data() + head, 1) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  std::uint8_t end[16];
  return EVP_DecryptFinal_ex(ctx_, end, &n) == 1;
}

bool Aead::Seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag) {
  return SealTo(nonce, aad, data, data.data(), tag);
}

bool Aead::Open(ByteView nonce, ByteView aad, std::span<std::uint8_t> data,
                std::span<const std::uint8_t, kTagSize> tag) {
  return OpenTo(nonce, aad, data, data.data(), tag);
}

void PKeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

Bytes RawPublic(EVP_PKEY* k) {
  std::size_t n = 0;
  EVP_PKEY_get_raw_public_key(k, nullptr, &n);
  Bytes out(n);
  EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  return out;
}

errors::Result<Bytes> Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(own, nullptr);
  Bytes out;
  std::size_t n = 0;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, nullptr, &n) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  if (!ok) return {{}, Error::New("tls: invalid server key share")};
  // An all-zero X25519 result means a low-order peer point.
  std::uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return {{}, Error::New("tls: invalid server key share")};
  return {out, {}};
}

errors::Result<Bytes> X25519Agree(EVP_PKEY* own, ByteView peerPub) {
  if (peerPub.size() != 32) return {{}, Error::New("tls: invalid server key share")};
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
  if (!peer) return {{}, Error::New("tls: invalid server key share")};
  return Derive(own, peer.get());
}

PKey NewP256() { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

Bytes EcPublic(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  std::size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

errors::Result<Bytes> P256Agree(EVP_PKEY* own, ByteView peerPub) {
  if (peerPub.size() != 65 || peerPub[0] != 4) return {{}, Error::New("tls: invalid server key share")};
  PKey peer(EVP_PKEY_new());
  if (EVP_PKEY_copy_parameters(peer.get(), own) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), peerPub.data(), peerPub.size()) != 1)
    return {{}, Error::New("tls: invalid server key share")};
  return Derive(own, peer.get());
}

class X25519Key final : public KeyShareKey {
 public:
  X25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")), pub_(RawPublic(key_.get())) {}
  std::uint16_t Group() const override { return kGroupX25519; }
  const Bytes& Public() const override { return pub_; }
  errors::Result<Bytes> Agree(ByteView s) const override { return X25519Agree(key_.get(), s); }
  Bytes X25519Private() const override {
    Bytes out(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &n);
    return out;
  }
  EVP_PKEY* Raw() const { return key_.get(); }

 private:
  PKey key_;
  Bytes pub_;
};

class P256Key final : public KeyShareKey {
 public:
  P256Key() : key_(NewP256()), pub_(EcPublic(key_.get())) {}
  std::uint16_t Group() const override { return kGroupP256; }
  const Bytes& Public() const override { return pub_; }
  errors::Result<Bytes> Agree(ByteView s) const override { return P256Agree(key_.get(), s); }

 private:
  PKey key_;
  Bytes pub_;
};

// The ML-KEM part comes first in both shares and in the secret.
class HybridKey final : public KeyShareKey {
 public:
  HybridKey() : kem_(mlkem768::GenerateKey()) {
    pub_ = kem_.encapsulationKey;
    pub_.insert(pub_.end(), x_.Public().begin(), x_.Public().end());
  }
  std::uint16_t Group() const override { return kGroupX25519MLKEM768; }
  const Bytes& Public() const override { return pub_; }
  errors::Result<Bytes> Agree(ByteView s) const override {
    if (s.size() != mlkem768::kCiphertextSize + 32) return {{}, Error::New("tls: invalid server key share")};
    Bytes secret = mlkem768::Decapsulate(kem_.decapsulationKey, s.first(mlkem768::kCiphertextSize));
    auto [xs, err] = x_.Agree(s.subspan(mlkem768::kCiphertextSize));
    if (err) return {{}, err};
    secret.insert(secret.end(), xs.begin(), xs.end());
    return {secret, {}};
  }
  Bytes X25519Private() const override { return x_.X25519Private(); }

 private:
  mlkem768::KeyPair kem_;
  X25519Key x_;
  Bytes pub_;
};

// The draft group puts X25519 first.
class DraftHybridKey final : public KeyShareKey {
 public:
  DraftHybridKey() : kem_(kyber768draft::GenerateKey()) {
    pub_ = x_.Public();
    pub_.insert(pub_.end(), kem_.encapsulationKey.begin(), kem_.encapsulationKey.end());
  }
  std::uint16_t Group() const override { return kGroupX25519Kyber768Draft; }
  const Bytes& Public() const override { return pub_; }
  errors::Result<Bytes> Agree(ByteView s) const override {
    if (s.size() != 32 + mlkem768::kCiphertextSize) return {{}, Error::New("tls: invalid server key share")};
    auto [secret, err] = x_.Agree(s.first(32));
    if (err) return {{}, err};
    Bytes k = kyber768draft::Decapsulate(kem_.decapsulationKey, s.subspan(32));
    secret.insert(secret.end(), k.begin(), k.end());
    return {secret, {}};
  }
  Bytes X25519Private() const override { return x_.X25519Private(); }

 private:
  mlkem768::KeyPair kem_;
  X25519Key x_;
  Bytes pub_;
};

}  // namespace

bool GroupSupported(std::uint16_t g) {
  return g == kGroupX25519 || g == kGroupP256 || g == kGroupX25519MLKEM768 || g == kGroupX25519Kyber768Draft;
}

std::unique_ptr<KeyShareKey> GenerateKeyShare(std::uint16_t group) {
  switch (group) {
    case kGroupX25519: return std::make_unique<X25519Key>();
    case kGroupP256: return std::make_unique<P256Key>();
    case kGroupX25519MLKEM768: return std::make_unique<HybridKey>();
    case kGroupX25519Kyber768Draft: return std::make_unique<DraftHybridKey>();
    default: return nullptr;
  }
}

ServerShareResult RespondKeyShare(std::uint16_t group, ByteView clientShare) {
  ServerShareResult r;
  if (group == kGroupX25519) {
    X25519Key k;
    auto [s, err] = k.Agree(clientShare);
    r.share = k.Public();
    r.secret = std::move(s);
    r.err = err;
  } else if (group == kGroupP256) {
    P256Key k;
    auto [s, err] = k.Agree(clientShare);
    r.share = k.Public();
    r.secret = std::move(s);
    r.err = err;
  } else if (group == kGroupX25519MLKEM768) {
    if (clientShare.size() != mlkem768::kEncapsulationKeySize + 32) {
      r.err = Error::New("tls: invalid client key share");
      return r;
    }
    auto enc = mlkem768::Encapsulate(clientShare.first(mlkem768::kEncapsulationKeySize));
    if (enc.err) {
      r.err = enc.err;
      return r;
    }
    X25519Key k;
    auto [xs, err] = k.Agree(clientShare.subspan(mlkem768::kEncapsulationKeySize));
    r.share = enc.ciphertext;
    r.share.insert(r.share.end(), k.Public().begin(), k.Public().end());
    r.secret = enc.sharedSecret;
    r.secret.insert(r.secret.end(), xs.begin(), xs.end());
    r.err = err;
  } else if (group == kGroupX25519Kyber768Draft) {
    if (clientShare.size() != 32 + mlkem768::kEncapsulationKeySize) {
      r.err = Error::New("tls: invalid client key share");
      return r;
    }
    auto enc = kyber768draft::Encapsulate(clientShare.subspan(32));
    if (enc.err) {
      r.err = enc.err;
      return r;
    }
    X25519Key k;
    auto [xs, err] = k.Agree(clientShare.first(32));
    r.share = k.Public();
    r.share.insert(r.share.end(), enc.ciphertext.begin(), enc.ciphertext.end());
    r.secret = xs;
    r.secret.insert(r.secret.end(), enc.sharedSecret.begin(), enc.sharedSecret.end());
    r.err = err;
  } else {
    r.err = Error::New("tls: unsupported key exchange group");
  }
  if (r.err) r.err = Error::New("tls: invalid client key share");
  return r;
}

errors::Result<Bytes> X25519(ByteView privateKey, ByteView peerPublic) {
  if (privateKey.size() != 32) return {{}, Error::New("x25519: bad private key length")};
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  if (!own) return {{}, Error::New("x25519: bad private key")};
  auto r = X25519Agree(own.get(), peerPublic);
  if (r.err()) r.err() = Error::New("x25519: bad input point: low order point");
  return r;
}

Bytes X25519PublicFromPrivate(ByteView privateKey) {
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!own) return {};
  return RawPublic(own.get());
}

PKey PublicKeyOfCertificate(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  PKey k(X509_get_pubkey(x));
  X509_free(x);
  return k;
}

namespace {

struct SchemeInfo {
  std::uint16_t id;
  int type;         // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519, EVP_PKEY_RSA_PSS
  const char* curve;  // EC only
  const EVP_MD* (*md)();
  bool pss;
};

const SchemeInfo* FindScheme(std::uint16_t id) {
  static const SchemeInfo kSchemes[] = {
      {kEcdsaP256Sha256, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
      {kEcdsaP384Sha384, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
      {kEcdsaP521Sha512, EVP_PKEY_EC, "secp521r1", EVP_sha512, false},
      {kRsaPssRsaeSha256, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
      {kRsaPssRsaeSha384, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
      {kRsaPssRsaeSha512, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
      {kRsaPssPssSha256, EVP_PKEY_RSA_PSS, nullptr, EVP_sha256, true},
      {kRsaPssPssSha384, EVP_PKEY_RSA_PSS, nullptr, EVP_sha384, true},
      {kRsaPssPssSha512, EVP_PKEY_RSA_PSS, nullptr, EVP_sha512, true},
      {kEd25519, EVP_PKEY_ED25519, nullptr, nullptr, false},
      {kRsaPkcs1Sha256, EVP_PKEY_RSA, nullptr, EVP_sha256, false},
      {kRsaPkcs1Sha384, EVP_PKEY_RSA, nullptr, EVP_sha384, false},
      {kRsaPkcs1Sha512, EVP_PKEY_RSA, nullptr, EVP_sha512, false},
  };
  for (const auto& s : kSchemes)
    if (s.id == id) return &s;
  return nullptr;
}

bool IsPkcs1(std::uint16_t id) { return id == kRsaPkcs1Sha256 || id == kRsaPkcs1Sha384 || id == kRsaPkcs1Sha512; }

}  // namespace

bool SchemeFitsKey(std::uint16_t scheme, EVP_PKEY* key, bool allowPkcs1) {
  const SchemeInfo* s = FindScheme(scheme);
  if (!s || !key) return false;
  if (IsPkcs1(scheme) && !allowPkcs1) return false;
  if (EVP_PKEY_get_base_id(key) != s->type) return false;
  if (s->curve) {
    char name[64] = {};
    std::size_t n = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) return false;
    return std::strcmp(name, s->curve) == 0 ||
           (std::strcmp(s->curve, "prime256v1") == 0 && std::strcmp(name, "P-256") == 0);
  }
  return true;
}

namespace {
bool SetupPss(EVP_PKEY_CTX* pctx, const SchemeInfo* s) {
  if (!s->pss) {
    if (s->type == EVP_PKEY_RSA) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    return true;
  }
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}
}  // namespace

Error VerifySignature(std::uint16_t scheme, EVP_PKEY* key, ByteView message, ByteView signature) {
  const SchemeInfo* s = FindScheme(scheme);
  if (!s) return Error::New("tls: unsupported signature algorithm");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(c, &pctx, s->md ? s->md() : nullptr, nullptr, key) == 1 && SetupPss(pctx, s) &&
            EVP_DigestVerify(c, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

errors::Result<Bytes> Sign(std::uint16_t scheme, EVP_PKEY* key, ByteView message) {
  const SchemeInfo* s = FindScheme(scheme);
  if (!s) return {{}, Error::New("tls: unsupported signature algorithm")};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig;
  std::size_t n = 0;
  bool ok = EVP_DigestSignInit(c, &pctx, s->md ? s->md() : nullptr, nullptr, key) == 1 && SetupPss(pctx, s) &&
            EVP_DigestSign(c, nullptr, &n, message.data(), message.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(c, sig.data(), &n, message.data(), message.size()) == 1;
    sig.resize(n);
  }
  EVP_MD_CTX_free(c);
  if (!ok) return {{}, Error::New("tls: failed to sign handshake")};
  return {sig, {}};
}

errors::Result<Certificate> LoadCertificate(std::string_view certPem, std::string_view keyPem) {
  Certificate out;
  BIO* b = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    int n = i2d_X509(x, nullptr);
    Bytes der(n > 0 ? n : 0);
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    out.chain.push_back(std::move(der));
    X509_free(x);
  }
  BIO_free(b);
  if (out.chain.empty()) return {{}, Error::New("tls: failed to find any PEM data in certificate input")};
  b = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return {{}, Error::New("tls: failed to find any PEM data in key input")};
  out.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  PKey pub = PublicKeyOfCertificate(out.chain.front());
  if (!pub || EVP_PKEY_eq(pub.get(), k) != 1) return {{}, Error::New("tls: private key does not match public key")};
  return {out, {}};
}

errors::Result<Certificate> CertificateFromDer(std::vector<Bytes> chain, ByteView pkcs8Key) {
  if (chain.empty()) return {{}, Error::New("tls: no certificate")};
  const unsigned char* p = pkcs8Key.data();
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8Key.size()));
  if (!k) return {{}, Error::New("tls: failed to parse private key")};
  Certificate out;
  out.chain = std::move(chain);
  out.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  PKey pub = PublicKeyOfCertificate(out.chain.front());
  if (!pub || EVP_PKEY_eq(pub.get(), k) != 1) return {{}, Error::New("tls: private key does not match public key")};
  return {std::move(out), {}};
}

}  // namespace ostrel::transport::tls13
