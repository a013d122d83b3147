/*
 * Implements the ciphers behind the Shadowsocks methods, partly through OpenSSL and libsodium and
 * partly by hand, along with the key derivation, hashing and random bytes they need. NewAEAD and
 * NewKeyStream pick the class for a kind, and the caller then works through the base class. An
 * AEAD takes a nonce for each message and puts the tag right behind the text. A key stream
 * remembers its position, so the bytes of one direction have to pass through one object in order.
 * A tag that does not match makes Open return false, while setup failures in OpenSSL abort the
 * process.
 */
#include "core/kernel/transport/sscipher/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::transport::shadowsocks {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Failures here mean a broken library or a caller's bug, never bad input.
[[noreturn]] void Fatal() { std::abort(); }

// Mode 0 is GCM, 1 CCM, 2 CTR and anything else CFB. A key length other than 16 or 24 selects
// AES-256, so the caller must then bring 32 bytes, as OpenSSL reads the key by the cipher's
// length.
const EVP_CIPHER* AESCipher(std::size_t keyLen, int mode) {
  switch (mode) {
    case 0: return keyLen == 16 ? EVP_aes_128_gcm() : keyLen == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    case 1: return keyLen == 16 ? EVP_aes_128_ccm() : keyLen == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
    case 2: return keyLen == 16 ? EVP_aes_128_ctr() : keyLen == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    default: return keyLen == 16 ? EVP_aes_128_cfb128() : keyLen == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
  }
}

// GCM and ChaCha20-Poly1305 through OpenSSL: the key is set once per
// context, each seal or open only changes the nonce.
class EvpAEAD final : public AEAD {
 public:
  EvpAEAD(const EVP_CIPHER* c, std::span<const std::uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    if (!enc_ || !dec_) Fatal();
    if (EVP_EncryptInit_ex(enc_.get(), c, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_.get(), c, nullptr, key.data(), nullptr) != 1)
      Fatal();
  }
  std::size_t NonceSize() const override { return 12; }
  // In place is the one overlap OpenSSL allows.
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override { SealTo(nonce, data, n, data); }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override { return OpenTo(nonce, data, n, data); }
  // Null for cipher and key keeps the ones already set. out needs n + kTagSize bytes. The final
  // step adds no text in these modes, but the tag can be read only after it. An empty message
  // skips the update and yields just a tag.
  void SealTo(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) override {
    int len = 0;
    if (EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        (n && EVP_EncryptUpdate(enc_.get(), out, &len, in, static_cast<int>(n)) != 1) ||
        EVP_EncryptFinal_ex(enc_.get(), out + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) != 1)
      Fatal();
  }
  // The tag is the last kTagSize bytes: with a 16-byte tag, 50 bytes of input hold 34 of text.
  // Text is written to out before the final step checks the tag, so after false the contents of
  // out must not be used.
  bool OpenTo(const std::uint8_t* nonce, std::uint8_t* in, std::size_t n, std::uint8_t* out) override {
    if (n < kTagSize) return false;
    std::size_t m = n - kTagSize;
    int len = 0;
    if (EVP_DecryptInit_ex(dec_.get(), nullptr, nullptr, nullptr, nonce) != 1) Fatal();
    if (EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, in + m) != 1) Fatal();
    if (m && EVP_DecryptUpdate(dec_.get(), out, &len, in, static_cast<int>(m)) != 1) return false;
    return EVP_DecryptFinal_ex(dec_.get(), out + m, &len) == 1;
  }

 private:
  CtxPtr enc_, dec_;
};

// CCM needs its lengths before each message, so the context is keyed anew.
class CcmAEAD final : public AEAD {
 public:
  explicit CcmAEAD(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()), c_(AESCipher(key.size(), 1)), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) Fatal();
  }
  ~CcmAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return 12; }
  // The order is fixed: cipher, nonce and tag lengths, key and nonce, total length (the update
  // with null buffers), then all data in a single update. A 12-byte nonce leaves CCM 3 bytes for
  // the length, so n must stay below 2^24, or 16777216 bytes.
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    int len = 0;
    EVP_CIPHER_CTX* x = ctx_.get();
    if (EVP_EncryptInit_ex(x, c_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(x, nullptr, nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(x, nullptr, &len, nullptr, static_cast<int>(n)) != 1 ||
        EVP_EncryptUpdate(x, data, &len, data, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(x, data + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + n) != 1)
      Fatal();
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTagSize) return false;
    std::size_t m = n - kTagSize;
    int len = 0;
    EVP_CIPHER_CTX* x = ctx_.get();
    if (EVP_DecryptInit_ex(x, c_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + m) != 1 ||
        EVP_DecryptInit_ex(x, nullptr, nullptr, key_.data(), nonce) != 1 ||
        EVP_DecryptUpdate(x, nullptr, &len, nullptr, static_cast<int>(m)) != 1)
      Fatal();
    // CCM checks the tag in the update that carries the data.
    return EVP_DecryptUpdate(x, data, &len, data, static_cast<int>(m)) == 1;
  }

 private:
  Bytes key_;
  const EVP_CIPHER* c_;
  CtxPtr ctx_;
};

// XChaCha20-Poly1305 from libsodium. The detached calls are given data + n for the tag, which
// yields the same layout as the other classes: text, then tag. The key must be 32 bytes, as the
// constructor copies that many whatever the span holds.
class XchachaAEAD final : public AEAD {
 public:
  explicit XchachaAEAD(std::span<const std::uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~XchachaAEAD() override { sodium_memzero(key_, sizeof key_); }
  std::size_t NonceSize() const override { return 24; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data, data + n, nullptr, data, n, nullptr, 0, nullptr, nonce,
                                                        key_);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTagSize) return false;
    std::size_t m = n - kTagSize;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data, nullptr, data, m, data + m, nullptr, 0, nonce,
                                                               key_) == 0;
  }

 private:
  std::uint8_t key_[32];
};

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v), p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16), p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
}

// Each pass does two rounds, first down the columns and then along the diagonals of the 4 by 4
// state, so rounds has to be even: 8 means four passes, 20 means ten.
void Rounds(std::uint32_t* x, int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    QuarterRound(x, 0, 4, 8, 12), QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14), QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15), QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13), QuarterRound(x, 3, 4, 9, 14);
  }
}

void InitState(std::uint32_t s[16], const std::uint8_t key[32]) {
  s[0] = 0x61707865, s[1] = 0x3320646e, s[2] = 0x79622d32, s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
}

// ChaCha key stream with a 64-bit (original) or 32-bit (IETF) block counter;
// the counter carries on past its end rather than stopping the stream.
class ChachaStream final : public KeyStream {
 public:
  // The nonce length picks the layout. With 12 bytes, word 12 is the counter and 13 to 15 the
  // nonce; otherwise words 12 and 13 form the counter and 14 and 15 take 8 nonce bytes.
  ChachaStream(const std::uint8_t key[32], std::span<const std::uint8_t> nonce, int rounds, std::uint32_t counter = 0)
      : rounds_(rounds), ietf_(nonce.size() == 12) {
    InitState(s_, key);
    s_[12] = counter;
    if (ietf_) {
      for (int i = 0; i < 3; ++i) s_[13 + i] = Load32(nonce.data() + 4 * i);
    } else {
      s_[13] = 0;
      s_[14] = Load32(nonce.data()), s_[15] = Load32(nonce.data() + 4);
    }
  }
  ~ChachaStream() override { sodium_memzero(s_, sizeof s_), sodium_memzero(ks_, sizeof ks_); }
  // off_ counts the used bytes of ks_ and carries over between calls, so how the data is split
  // does not matter. A first call of 100 bytes takes 64 and then 36; a next call of 40 takes the
  // remaining 28 and 12 of a new block.
  void XOR(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) override {
    while (n) {
      if (off_ == 64) Next();
      std::size_t k = std::min<std::size_t>(n, 64 - off_);
      for (std::size_t i = 0; i < k; ++i) dst[i] = src[i] ^ ks_[off_ + i];
      off_ += k, dst += k, src += k, n -= k;
    }
  }

 private:
  void Next() {
    ChaChaBlock(s_, rounds_, ks_);
    // The carry goes to word 13 just in the 64-bit layout; in the IETF layout that word belongs to
    // the nonce and must not change.
    if (++s_[12] == 0 && !ietf_) ++s_[13];
    off_ = 0;
  }
  std::uint32_t s_[16];
  std::uint8_t ks_[64];
  std::size_t off_ = 64;
  int rounds_;
  bool ietf_;
};

// ChaCha8 with Poly1305 in the RFC 8439 layout (no associated data).
class ChachaPolyAEAD final : public AEAD {
 public:
  ChachaPolyAEAD(std::span<const std::uint8_t> key, int rounds) : rounds_(rounds) { std::memcpy(key_, key.data(), 32); }
  ~ChachaPolyAEAD() override { sodium_memzero(key_, sizeof key_); }
  std::size_t NonceSize() const override { return 12; }
  // Block 0 of the stream is spent on the Poly1305 key: XOR over zeros gives the raw stream bytes,
  // and taking all 64 makes the text start at block 1. The tag covers the ciphertext, so it is
  // computed after the encryption; the caller must leave room for it at data + n.
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    ChachaStream s(key_, {nonce, 12}, rounds_);
    std::uint8_t polyKey[64] = {};
    s.XOR(polyKey, polyKey, 64);
    s.XOR(data, data, n);
    Poly1305AEADTag(polyKey, data, n, data + n);
    sodium_memzero(polyKey, sizeof polyKey);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTagSize) return false;
    std::size_t m = n - kTagSize;
    ChachaStream s(key_, {nonce, 12}, rounds_);
    std::uint8_t polyKey[64] = {};
    s.XOR(polyKey, polyKey, 64);
    std::uint8_t tag[16];
    Poly1305AEADTag(polyKey, data, m, tag);
    sodium_memzero(polyKey, sizeof polyKey);
    // Compared in constant time and before any decryption, so a message that fails keeps its bytes
    // as they came.
    if (sodium_memcmp(tag, data + m, 16) != 0) return false;
    s.XOR(data, data, m);
    return true;
  }

 private:
  std::uint8_t key_[32];
  int rounds_;
};

// XChaCha8: an HChaCha8 subkey from the first 16 nonce bytes, then
// ChaCha8-Poly1305 under the last 8.
class Xchacha8AEAD final : public AEAD {
 public:
  explicit Xchacha8AEAD(std::span<const std::uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~Xchacha8AEAD() override { sodium_memzero(key_, sizeof key_); }
  std::size_t NonceSize() const override { return 24; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    std::uint8_t inner[12];
    ChachaPolyAEAD a = Sub(nonce, inner);
    a.Seal(inner, data, n);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    std::uint8_t inner[12];
    ChachaPolyAEAD a = Sub(nonce, inner);
    return a.Open(inner, data, n);
  }

 private:
  // Made on the caller's stack (no allocation per datagram); the subkey's
  // copy here is wiped.
  ChachaPolyAEAD Sub(const std::uint8_t* nonce, std::uint8_t inner[12]) const {
    std::uint8_t sub[32];
    HChaCha(key_, nonce, 8, sub);
    std::memset(inner, 0, 4);
    std::memcpy(inner + 4, nonce + 16, 8);
    struct Wipe {
      std::uint8_t* p;
      ~Wipe() { sodium_memzero(p, 32); }
    } wipe{sub};
    // The returned object copies the subkey in its constructor, which runs before the destructor
    // of wipe clears sub.
    return ChachaPolyAEAD(std::span<const std::uint8_t>(sub, 32), 8);
  }
  std::uint8_t key_[32];
};

// AES-CTR and AES-CFB through OpenSSL. The context keeps the position in the stream, and each
// update gives as many bytes as it took, so no final step is needed.
class EvpStream final : public KeyStream {
 public:
  EvpStream(const EVP_CIPHER* c, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, bool decrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), c, nullptr, key.data(), iv.data(), decrypt ? 0 : 1) != 1) Fatal();
  }
  void XOR(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) override {
    while (n) {
      int k = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int len = 0;
      if (EVP_CipherUpdate(ctx_.get(), dst, &len, src, k) != 1) Fatal();
      dst += k, src += k, n -= static_cast<std::size_t>(k);
    }
  }

 private:
  CtxPtr ctx_;
};

// RC4, with the usual key schedule in the constructor. The key must not be empty, as its length is
// a divisor there. The indices are 8-bit, so their sums wrap modulo 256 as the cipher requires.
class Rc4Stream final : public KeyStream {
 public:
  explicit Rc4Stream(std::span<const std::uint8_t> key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
    std::uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = static_cast<std::uint8_t>(j + s_[k] + key[static_cast<std::size_t>(k) % key.size()]);
      std::swap(s_[k], s_[j]);
    }
  }
  ~Rc4Stream() override { sodium_memzero(s_, sizeof s_); }
  void XOR(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) override {
    for (std::size_t k = 0; k < n; ++k) {
      i_ = static_cast<std::uint8_t>(i_ + 1);
      j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      dst[k] = src[k] ^ s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
    }
  }

 private:
  std::uint8_t s_[256];
  std::uint8_t i_ = 0, j_ = 0;
};

}  // namespace

// The tag input is the ciphertext, zeros up to a multiple of 16, then two 64-bit little-endian
// lengths, the first zero for the absent associated data. For n = 300 that is 4 bytes of padding
// and a second length that begins 2c 01. The first 32 bytes of polyKey must serve one message
// only.
void Poly1305AEADTag(const std::uint8_t* polyKey, const std::uint8_t* ct, std::size_t n, std::uint8_t tag[16]) {
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, polyKey);
  crypto_onetimeauth_poly1305_update(&st, ct, n);
  static const std::uint8_t zeros[16] = {};
  if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
  std::uint8_t lens[16] = {};
  for (int i = 0; i < 8; ++i) lens[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, tag);
}

// Works on a copy and adds the input back at the end, without which the rounds could be run
// backwards. The counter in the input stays as it is; the caller advances it.
void ChaChaBlock(const std::uint32_t in[16], int rounds, std::uint8_t out[64]) {
  std::uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  Rounds(x, rounds);
  for (int i = 0; i < 16; ++i) Store32(out + 4 * i, x[i] + in[i]);
}

void HChaCha20(const std::uint8_t key[32], const std::uint8_t nonce[16], std::uint8_t out[32]) {
  HChaCha(key, nonce, 20, out);
}

// The 16 nonce bytes take the places of counter and nonce. Unlike ChaChaBlock it does not add the
// input back, and outputs words 0 to 3 and 12 to 15 as the 32-byte subkey.
void HChaCha(const std::uint8_t key[32], const std::uint8_t nonce[16], int rounds, std::uint8_t out[32]) {
  std::uint32_t x[16];
  InitState(x, key);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce + 4 * i);
  Rounds(x, rounds);
  for (int i = 0; i < 4; ++i) Store32(out + 4 * i, x[i]), Store32(out + 16 + 4 * i, x[12 + i]);
}

// Fallback for classes that seal only in place. out must hold n + kTagSize bytes and must not
// overlap in, because of the memcpy.
void AEAD::SealTo(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (n) std::memcpy(out, in, n);
  Seal(nonce, out, n);
}

// The text is opened inside in, which is therefore overwritten, and copied to out only after the
// tag matched.
bool AEAD::OpenTo(const std::uint8_t* nonce, std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (!Open(nonce, in, n)) return false;
  if (n > kTagSize) std::memcpy(out, in, n - kTagSize);
  return true;
}

AEADPtr NewAEAD(AEADKind kind, std::span<const std::uint8_t> key) {
  switch (kind) {
    case AEADKind::AESGCM: return std::make_unique<EvpAEAD>(AESCipher(key.size(), 0), key);
    case AEADKind::AESCCM: return std::make_unique<CcmAEAD>(key);
    case AEADKind::ChaCha20Poly1305: return std::make_unique<EvpAEAD>(EVP_chacha20_poly1305(), key);
    case AEADKind::XChaCha20Poly1305: return std::make_unique<XchachaAEAD>(key);
    case AEADKind::ChaCha8Poly1305: return std::make_unique<ChachaPolyAEAD>(key, 8);
    case AEADKind::XChaCha8Poly1305: return std::make_unique<Xchacha8AEAD>(key);
    default: return NewExoticAEAD(kind, key);
  }
  return nullptr;
}

KeyStreamPtr NewKeyStream(StreamKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          bool decrypt) {
  switch (kind) {
    // Counter mode does the same in both directions, so decrypt is not passed on; CFB feeds
    // ciphertext back and needs to know which side that is.
    case StreamKind::AESCTR: return std::make_unique<EvpStream>(AESCipher(key.size(), 2), key, iv, false);
    case StreamKind::AESCFB: return std::make_unique<EvpStream>(AESCipher(key.size(), 3), key, iv, decrypt);
    case StreamKind::ChaCha20:
    case StreamKind::ChaCha20IETF: return std::make_unique<ChachaStream>(key.data(), iv, 20);
    case StreamKind::XChaCha20: {
      std::uint8_t sub[32];
      HChaCha20(key.data(), iv.data(), sub);
      auto s = std::make_unique<ChachaStream>(sub, iv.subspan(16, 8), 20);
      sodium_memzero(sub, sizeof sub);
      return s;
    }
    case StreamKind::RC4MD5: {
      Bytes kv(key.begin(), key.end());
      kv.insert(kv.end(), iv.begin(), iv.end());
      std::uint8_t k[16];
      MD5(kv, k);
      auto s = std::make_unique<Rc4Stream>(std::span<const std::uint8_t>(k, 16));
      sodium_memzero(k, sizeof k);
      return s;
    }
  }
  return nullptr;
}

void HKDFSHA1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info,
              std::span<std::uint8_t> out) {
  std::uint8_t prk[20];
  std::size_t len = 0;
  static const std::uint8_t noSalt[20] = {};
  // Extract, then expand T(i) = HMAC(PRK, T(i-1) | info | i).
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt.empty() ? noSalt : salt.data(),
                 salt.empty() ? sizeof noSalt : salt.size(), key.data(), key.size(), prk, sizeof prk, &len))
    Fatal();
  Bytes t;
  std::size_t done = 0;
  // t holds the previous block, empty at first, and gets info and the counter appended. For 48
  // bytes of output the three blocks give 20, 20 and 8. The counter is one byte, so out can be at
  // most 255 * 20 = 5100 bytes.
  for (unsigned i = 1; done < out.size(); ++i) {
    t.insert(t.end(), info.begin(), info.end());
    t.push_back(static_cast<std::uint8_t>(i));
    std::uint8_t block[20];
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, prk, sizeof prk, t.data(), t.size(), block,
                   sizeof block, &len))
      Fatal();
    std::size_t k = std::min<std::size_t>(20, out.size() - done);
    std::memcpy(out.data() + done, block, k);
    done += k;
    t.assign(block, block + 20);
  }
  OPENSSL_cleanse(prk, sizeof prk);
}

AESBlock::AESBlock(std::span<const std::uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
  auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
  if (!e || !d || EVP_EncryptInit_ex(e, c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(d, c, nullptr, key.data(), nullptr) != 1)
    Fatal();
  // The blocks are whole and no final step is run. With padding on, decryption would hold the last
  // block back, and the length check in Decrypt would abort.
  EVP_CIPHER_CTX_set_padding(e, 0);
  EVP_CIPHER_CTX_set_padding(d, 0);
}

AESBlock::~AESBlock() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

void AESBlock::Encrypt(std::uint8_t block[16]) const {
  int len = 0;
  if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(enc_), block, &len, block, 16) != 1 || len != 16) Fatal();
}

void AESBlock::Decrypt(std::uint8_t block[16]) const {
  int len = 0;
  if (EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(dec_), block, &len, block, 16) != 1 || len != 16) Fatal();
}

void MD5(std::span<const std::uint8_t> data, std::uint8_t out[16]) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1) Fatal();
}

// Chains MD5: the first digest is of the password, each later one of the previous digest followed
// by the password. For n = 24 it takes two digests, 32 bytes, and cuts off the last 8; n = 0 gives
// no bytes.
Bytes Kdf(std::string_view password, std::size_t n) {
  Bytes out, prev;
  while (out.size() < n) {
    Bytes in = prev;
    in.insert(in.end(), password.begin(), password.end());
    std::uint8_t d[16];
    MD5(in, d);
    prev.assign(d, d + 16);
    out.insert(out.end(), d, d + 16);
  }
  out.resize(n);
  return out;
}

// An empty span is left alone. When the generator fails the process aborts, since going on would
// leave the buffer without random bytes.
void RandomBytes(std::span<std::uint8_t> p) {
  if (!p.empty() && RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) Fatal();
}

}  // namespace ostrel::transport::shadowsocks
