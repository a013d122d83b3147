// The primitives the TLS 1.3 engine builds on: hashes and the transcript,
// HKDF with TLS labels, record AEADs, key exchange groups and handshake
// signatures. libcrypto stays inside crypto.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ostrel::transport::tls13 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Constant-time equality of two byte strings of the same length.
bool SecretEqual(ByteView a, ByteView b);
// Fills out with cryptographically strong random bytes.
void RandomBytes(std::span<std::uint8_t> out);

enum class HashKind { kSha256, kSha384 };
std::size_t HashSize(HashKind h);
Bytes Digest(HashKind h, ByteView data);

// The running hash of the handshake messages.
class Transcript {
 public:
  explicit Transcript(HashKind h);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void Update(ByteView data);
  // The hash of everything so far; the transcript goes on.
  Bytes Sum() const;
  HashKind Kind() const { return kind_; }

 private:
  HashKind kind_;
  EVP_MD_CTX* ctx_;
};

Bytes Hmac(HashKind h, ByteView key, ByteView data);
Bytes HkdfExtract(HashKind h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(HashKind h, ByteView prk, ByteView info, std::size_t length);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(HashKind h, ByteView secret, std::string_view label, ByteView context, std::size_t length);
Bytes DeriveSecret(HashKind h, ByteView secret, std::string_view label, ByteView transcriptHash);

// TLS 1.3 cipher suites.
inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChaCha20Poly1305Sha256 = 0x1303;

struct SuiteInfo {
  std::uint16_t id;
  HashKind hash;
  std::size_t keyLen;
};
// The suite's parameters, null for a suite this engine does not run.
const SuiteInfo* FindSuite(std::uint16_t id);

enum class AeadKind { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// One direction's AEAD with its key set once; the nonce is given per call.
class Aead {
 public:
  static constexpr std::size_t kTagSize = 16;
  Aead(AeadKind kind, ByteView key, bool seal);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Encrypts data in place and writes the tag.
  bool Seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag);
  // Encrypts in into out (the same size, or in itself).
  bool SealTo(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::span<std::uint8_t, kTagSize> tag);
  // Encrypts in followed by one trailer byte into out (in.size() + 1 bytes).
  bool SealTo2(ByteView nonce, ByteView aad, ByteView in, std::uint8_t trailer, std::uint8_t* out,
               std::span<std::uint8_t, kTagSize> tag);
  // Decrypts in into out; false when the tag does not match (out then holds
  // nothing usable).
  bool OpenTo(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::span<const std::uint8_t, kTagSize> tag);
  // Decrypts in into out, all but its last byte, which goes to trailer.
  bool OpenTo2(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t& trailer,
               std::span<const std::uint8_t, kTagSize> tag);
  // Decrypts data in place; false when the tag does not match.
  bool Open(ByteView nonce, ByteView aad, std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagSize> tag);

 private:
  EVP_CIPHER_CTX* ctx_;
  bool seal_;
};

// Named groups.
inline constexpr std::uint16_t kGroupP256 = 23;
inline constexpr std::uint16_t kGroupP384 = 24;
inline constexpr std::uint16_t kGroupX25519 = 29;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 4588;
inline constexpr std::uint16_t kGroupX25519Kyber768Draft = 0x6399;
inline constexpr std::uint16_t kGroupFfdhe2048 = 256;
inline constexpr std::uint16_t kGroupFfdhe3072 = 257;
inline constexpr std::uint16_t kGroupP521 = 25;

// Whether this engine can run the group's key exchange.
bool GroupSupported(std::uint16_t group);

// The client's half of a key exchange: its public share and, later, the
// secret agreed with the server's share.
class KeyShareKey {
 public:
  virtual ~KeyShareKey() = default;
  virtual std::uint16_t Group() const = 0;
  virtual const Bytes& Public() const = 0;
  virtual errors::Result<Bytes> Agree(ByteView serverShare) const = 0;
  // The X25519 private key inside the share (plain or hybrid), empty when the
  // group has none.
  virtual Bytes X25519Private() const { return {}; }
};
std::unique_ptr<KeyShareKey> GenerateKeyShare(std::uint16_t group);

// The server's half: its share for the client's and the agreed secret.
struct ServerShareResult {
  Bytes share;
  Bytes secret;
  Error err;
};
ServerShareResult RespondKeyShare(std::uint16_t group, ByteView clientShare);

// X25519 of a raw private key and a peer's public key.
errors::Result<Bytes> X25519(ByteView privateKey, ByteView peerPublic);
Bytes X25519PublicFromPrivate(ByteView privateKey);

// Signature schemes of CertificateVerify.
inline constexpr std::uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr std::uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr std::uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr std::uint16_t kEcdsaP256Sha256 = 0x0403;
inline constexpr std::uint16_t kEcdsaP384Sha384 = 0x0503;
inline constexpr std::uint16_t kEcdsaP521Sha512 = 0x0603;
inline constexpr std::uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kEd25519 = 0x0807;
inline constexpr std::uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr std::uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr std::uint16_t kRsaPssPssSha512 = 0x080b;

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The public key of a DER certificate, null when it does not parse.
PKey PublicKeyOfCertificate(ByteView der);
// Whether scheme fits the key's type (and curve) for TLS 1.3 (pkcs1 schemes
// only when allowPkcs1, for TLS 1.2).
bool SchemeFitsKey(std::uint16_t scheme, EVP_PKEY* key, bool allowPkcs1 = false);
Error VerifySignature(std::uint16_t scheme, EVP_PKEY* key, ByteView message, ByteView signature);
errors::Result<Bytes> Sign(std::uint16_t scheme, EVP_PKEY* key, ByteView message);

// A certificate chain (DER, leaf first) with its private key.
struct Certificate {
  std::vector<Bytes> chain;
  std::shared_ptr<EVP_PKEY> key;
};
// Loads a chain and key from PEM texts.
errors::Result<Certificate> LoadCertificate(std::string_view certPem, std::string_view keyPem);
// The same from DER certificates (leaf first) and a DER private key.
errors::Result<Certificate> CertificateFromDer(std::vector<Bytes> chain, ByteView derKey);

}  // namespace ostrel::transport::tls13
