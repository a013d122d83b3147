// The primitives under the Shadowsocks ciphers: AEADs sealed in place, key
// streams, and the key derivations (HKDF-SHA1 subkeys, the MD5 password KDF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::transport::shadowsocks {

using Bytes = std::vector<std::uint8_t>;

// An authenticated cipher under one key. Seal and Open work in place: the
// 16-byte tag follows the data. One object serves one direction of one
// session; it is not shared between threads.
class AEAD {
 public:
  static constexpr std::size_t kTagSize = 16;
  virtual ~AEAD() = default;
  virtual std::size_t NonceSize() const = 0;
  // data[0, n) is replaced by its ciphertext and data[n, n + 16) by the tag.
  virtual void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) = 0;
  // Seals in[0, n) into out[0, n + 16), which does not overlap in. By
  // default copies and seals in place.
  virtual void SealTo(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // data[0, n) is ciphertext followed by its tag (n >= 16); on success the
  // first n - 16 bytes are the plaintext.
  virtual bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) = 0;
  // Opens in[0, n) (ciphertext and tag) into out[0, n - 16), which does not
  // overlap in; in may be used as scratch. On failure out holds nothing of
  // use. By default opens in place and copies.
  virtual bool OpenTo(const std::uint8_t* nonce, std::uint8_t* in, std::size_t n, std::uint8_t* out);
};
using AEADPtr = std::unique_ptr<AEAD>;

namespace detail {
// The framings' short name for the tag length.
inline constexpr std::size_t kTag = AEAD::kTagSize;
}  // namespace detail

enum class AEADKind {
  AESGCM,
  AESCCM,
  ChaCha20Poly1305,
  XChaCha20Poly1305,
  ChaCha8Poly1305,
  XChaCha8Poly1305,
  AESGCMSIV,
  AEGIS128L,
  AEGIS256,
  Ascon128,
  Ascon128a,
  LEAGCM,
  Rabbit128Poly1305,
  AEZ384,
  DeoxysII256,
};
// An AEAD of the kind under key (whose length the caller checked).
AEADPtr NewAEAD(AEADKind kind, std::span<const std::uint8_t> key);

// The kinds from AESGCMSIV on (exotic.cpp); null for the others.
AEADPtr NewExoticAEAD(AEADKind kind, std::span<const std::uint8_t> key);
// The Poly1305 tag of ciphertext ct in the RFC 8439 layout without
// associated data, under the first 32 bytes of polyKey.
void Poly1305AEADTag(const std::uint8_t* polyKey, const std::uint8_t* ct, std::size_t n, std::uint8_t tag[16]);

// A key stream: XORs its stream into data and keeps its position.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual void XOR(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) = 0;
};
using KeyStreamPtr = std::unique_ptr<KeyStream>;

enum class StreamKind { AESCTR, AESCFB, ChaCha20, ChaCha20IETF, XChaCha20, RC4MD5 };
// A key stream of the kind; decrypt matters only for CFB.
KeyStreamPtr NewKeyStream(StreamKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          bool decrypt);

// The ChaCha block function with a round count (8 or 20): 64 bytes of key
// stream for the 16-word input state.
void ChaChaBlock(const std::uint32_t in[16], int rounds, std::uint8_t out[64]);
// HChaCha20 subkey of XChaCha from a 32-byte key and a 16-byte nonce.
void HChaCha20(const std::uint8_t key[32], const std::uint8_t nonce[16], std::uint8_t out[32]);
// The same with a round count (8 for XChaCha8).
void HChaCha(const std::uint8_t key[32], const std::uint8_t nonce[16], int rounds, std::uint8_t out[32]);

// One AES block (16 bytes) under a 16- or 32-byte key, in place: the
// separate headers of the 2022 edition.
class AESBlock {
 public:
  explicit AESBlock(std::span<const std::uint8_t> key);
  ~AESBlock();
  AESBlock(const AESBlock&) = delete;
  AESBlock& operator=(const AESBlock&) = delete;
  void Encrypt(std::uint8_t block[16]) const;
  void Decrypt(std::uint8_t block[16]) const;

 private:
  void* enc_;
  void* dec_;
};

// HKDF (RFC 5869) with SHA-1, out.size() bytes (at most 255 * 20).
void HKDFSHA1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info,
              std::span<std::uint8_t> out);
// The session subkey: HKDF-SHA1 with info "ss-subkey".
inline void HKDFSHA1Subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                           std::span<std::uint8_t> out) {
  HKDFSHA1(key, salt, "ss-subkey", out);
}
// The password to key derivation (EVP_BytesToKey with MD5, one round, no salt).
Bytes Kdf(std::string_view password, std::size_t n);
// MD5 of data.
void MD5(std::span<const std::uint8_t> data, std::uint8_t out[16]);

// Fills p from the system's secure random source.
void RandomBytes(std::span<std::uint8_t> p);

}  // namespace ostrel::transport::shadowsocks
