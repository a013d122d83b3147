// QUIC packet protection: key derivation from TLS secrets, the initial
// secrets, payload AEAD and header protection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/kernel/transport/quic/wire.hpp"

struct evp_cipher_ctx_st;

namespace ostrel::transport::quic {

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSampleLen = 16;

enum class Suite : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

std::size_t SuiteKeyLen(Suite s);
std::size_t SuiteHashLen(Suite s);

// HKDF-Expand-Label of TLS 1.3 with the suite's hash.
std::vector<std::uint8_t> ExpandLabel(Suite s, Bytes secret, std::string_view label, std::size_t len);
// HKDF-Extract with SHA-256.
std::vector<std::uint8_t> ExtractSha256(Bytes salt, Bytes ikm);

// The keys of one direction of one encryption level.
class PacketKey {
 public:
  PacketKey();
  PacketKey(Suite suite, Bytes secret);
  PacketKey(PacketKey&&) noexcept;
  PacketKey& operator=(PacketKey&&) noexcept;
  ~PacketKey();

  bool valid() const { return aead_ != nullptr; }
  Suite suite() const { return suite_; }
  const std::vector<std::uint8_t>& secret() const { return secret_; }
  const std::vector<std::uint8_t>& key() const { return key_; }
  const std::vector<std::uint8_t>& iv() const { return iv_; }
  const std::vector<std::uint8_t>& hp() const { return hp_; }

  // Encrypts payload in place and writes the tag right behind it (the buffer
  // must have kTagLen bytes of room there).
  bool Seal(std::uint64_t pn, Bytes aad, MutBytes payload, std::uint8_t* tag) const;
  // Decrypts ciphertext-with-tag in place; the plaintext is the first
  // size - kTagLen bytes. False when the tag does not match.
  bool Open(std::uint64_t pn, Bytes aad, MutBytes sealed) const;
  // The five header-protection mask bytes for a sample of 16 bytes.
  std::array<std::uint8_t, 5> Mask(const std::uint8_t* sample) const;

  // The key of the next key phase: new secret, key and IV; the header
  // protection key stays.
  PacketKey Next() const;

 private:
  struct Ctx;
  bool SetNonce(evp_cipher_ctx_st* c, const std::uint8_t* nonce, bool seal) const;
  void Init(Suite suite, std::vector<std::uint8_t> secret, const std::vector<std::uint8_t>* hp);
  Suite suite_ = Suite::Aes128Gcm;
  std::vector<std::uint8_t> secret_, key_, iv_, hp_;
  std::unique_ptr<Ctx> aead_;
};

struct KeyPair {
  PacketKey read, write;
};

// The initial keys of RFC 9001 for a client's first destination connection
// ID, from the side of `client` (true: write with the client key).
KeyPair InitialKeys(Bytes dcid, bool client);

// The Retry integrity tag over the pseudo packet (original DCID + the Retry
// packet without tag).
std::array<std::uint8_t, 16> RetryTag(Bytes odcid, Bytes retryWithoutTag);

// Applies (or removes: the same operation) header protection. pnOffset is
// where the packet number starts; for removal pnLen is read from the
// unmasked first byte. Returns the packet number length, 0 when the packet
// is too short to sample.
std::size_t ProtectHeader(const PacketKey& k, MutBytes packet, std::size_t pnOffset, std::size_t pnLen);
std::size_t UnprotectHeader(const PacketKey& k, MutBytes packet, std::size_t pnOffset);

}  // namespace ostrel::transport::quic
