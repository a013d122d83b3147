// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and the AES-GCM and ChaCha20-Poly1305 AEADs: what Encrypted Client Hello
// uses.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::tls13::hpke {

inline constexpr std::uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr std::uint16_t kKdfSha256 = 0x0001;
inline constexpr std::uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr std::uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr std::uint16_t kAeadChaCha20Poly1305 = 0x0003;

bool Supported(std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead);

// The private key DeriveKeyPair gives for ikm.
Bytes DeriveKeyPair(ByteView ikm);

// One direction of an HPKE context.
class Context {
 public:
  Context(std::uint16_t aead, ByteView key, ByteView baseNonce, Bytes exporterSecret, bool seal);
  Bytes Seal(ByteView aad, ByteView plaintext);
  // Empty optional-like: ok false when the tag does not match.
  std::pair<Bytes, bool> Open(ByteView aad, ByteView ciphertext);
  const Bytes& ExporterSecret() const { return exporter_; }
  const Bytes& Key() const { return key_; }
  const Bytes& BaseNonce() const { return nonce_; }

 private:
  Bytes key_, nonce_, exporter_;
  std::unique_ptr<Aead> aead_;
  std::uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Bytes sharedSecret;
  std::unique_ptr<Context> ctx;
  Error err;
};
// ephemeralPrivate fixes the sender's key (known answers); empty draws one.
SenderSetup SetupBaseS(std::uint16_t aead, ByteView recipientPublic, ByteView info, ByteView ephemeralPrivate = {});

struct RecipientSetup {
  std::unique_ptr<Context> ctx;
  Error err;
};
RecipientSetup SetupBaseR(std::uint16_t aead, ByteView enc, ByteView recipientPrivate, ByteView info);

}  // namespace ostrel::transport::tls13::hpke
