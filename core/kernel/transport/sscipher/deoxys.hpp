// Deoxys-II-256-128, the nonce-misuse-resistant AEAD behind the
// "deoxys-ii-256-128" method, on the tweakable block cipher Deoxys-BC-384.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::shadowsocks::deoxys {

using Block = std::array<std::uint8_t, 16>;

// The tweakey schedule's pieces: the byte permutation and the two LFSRs.
Block H(const Block& in);
std::uint8_t LFSR2(std::uint8_t x);
std::uint8_t LFSR3(std::uint8_t x);

// Deoxys-BC-384 encryption under a 32-byte key.
class BC384 {
 public:
  explicit BC384(std::span<const std::uint8_t> key);
  ~BC384();
  BC384(const BC384&) = delete;
  BC384& operator=(const BC384&) = delete;
  // Sub-tweakey i (0 to 16) under tweak.
  Block SubTweakey(const Block& tweak, int i) const;
  Block Encrypt(const Block& tweak, const Block& plain) const;

 private:
  Block key_[17];  // TK2, TK3 and the round constant of each round
};

// The AEAD with a 15-byte nonce and a 16-byte tag after the data.
class AEADCipher {
 public:
  static constexpr std::size_t kNonce = 15;
  explicit AEADCipher(std::span<const std::uint8_t> key) : bc_(key) {}
  // data[0, n) becomes its ciphertext and data[n, n + 16) the tag.
  void Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t n) const;
  // data[0, n) is ciphertext and tag; on success its first n - 16 bytes are
  // the plaintext, on failure they are zeros.
  bool Open(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t n) const;

 private:
  Block Tag(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, const std::uint8_t* m, std::size_t n) const;
  void Ctr(const std::uint8_t* nonce, const Block& tag, std::uint8_t* data, std::size_t n) const;
  BC384 bc_;
};

// The Shadowsocks form: no associated data.
AEADPtr NewAEAD(std::span<const std::uint8_t> key);

}  // namespace ostrel::transport::shadowsocks::deoxys
