// AEZ v5, the wide-block cipher behind the "aez-384" method: it enciphers
// the message followed by tau zero bytes, and a ciphertext opens only when
// those bytes come back as zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::shadowsocks::aez {

using Block = std::array<std::uint8_t, 16>;

// k times x in GF(2^128) for a small k (XOR of the doublings of x).
Block Mul(unsigned k, const Block& x);

class Cipher {
 public:
  // Any key length: 48 bytes are used as they are, others through BLAKE2b
  // with a 48-byte digest.
  explicit Cipher(std::span<const std::uint8_t> key);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // The extracted key I, J, L.
  std::array<std::uint8_t, 48> Extracted() const;
  Block AES4(const Block& x) const;
  Block AES10(const Block& x) const;
  // The hash of the block [tau]_128 and the strings of list, in order (the
  // nonce is the first of them).
  Block Hash(std::uint64_t tau, const std::vector<std::span<const std::uint8_t>>& list) const;
  // The first out.size() bytes of the pseudo-random function at delta.
  void Prf(const Block& delta, std::span<std::uint8_t> out) const;

  // AEZ-Encrypt with tau authenticator bytes: |m| + tau bytes.
  Bytes Encrypt(std::span<const std::uint8_t> nonce, const std::vector<std::span<const std::uint8_t>>& ad,
                std::size_t tau, std::span<const std::uint8_t> m) const;
  // AEZ-Decrypt; nothing when c does not open.
  std::optional<Bytes> Decrypt(std::span<const std::uint8_t> nonce,
                               const std::vector<std::span<const std::uint8_t>>& ad, std::size_t tau,
                               std::span<const std::uint8_t> c) const;

  // In place over x[0, n): encipher (decipher false) or decipher.
  void Encipher(const Block& delta, std::uint8_t* x, std::size_t n, bool decipher) const;

 private:
  struct Keys;
  Block E(unsigned j, std::size_t i, Block x) const;
  Block HashOne(unsigned j, std::span<const std::uint8_t> s) const;
  void Tiny(const Block& delta, std::uint8_t* x, std::size_t n, bool decipher) const;
  void Core(const Block& delta, std::uint8_t* x, std::size_t n, bool decipher) const;
  std::unique_ptr<Keys> k_;
};

// The Shadowsocks form: 16-byte nonce, 16-byte tag, no associated data.
AEADPtr NewAEAD(std::span<const std::uint8_t> key);

}  // namespace ostrel::transport::shadowsocks::aez
