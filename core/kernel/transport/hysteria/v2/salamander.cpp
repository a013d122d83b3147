/*
 * Masks each packet with a 32-byte key derived from the password and the 8-byte salt at its front.
 * The sender has to write the salt before deriving the key; the receiver reads the same salt back,
 * and the same XOR restores the packet.
 */
#include "core/kernel/transport/hysteria/v2/salamander.hpp"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace ostrel::transport::hysteria2 {

void Salamander::Key(const std::uint8_t* salt, std::uint8_t key[32]) const {
  // BLAKE2b-256; OpenSSL 3.0 offers only the 512-bit digest, whose prefix is
  // a different value.
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password_.data()), password_.size());
  crypto_generichash_update(&st, salt, kSaltLen);
  crypto_generichash_final(&st, key, 32);
}

std::size_t Salamander::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Both directions return 0 when the output is too small; a 1200-byte packet needs 1208 bytes
  // here.
  if (out.size() < in.size() + kSaltLen) return 0;
  RAND_bytes(out.data(), kSaltLen);
  std::uint8_t key[32];
  Key(out.data(), key);
  for (std::size_t i = 0; i < in.size(); ++i) out[kSaltLen + i] = in[i] ^ key[i % 32];
  return in.size() + kSaltLen;
}

std::size_t Salamander::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // A packet of 8 bytes or fewer holds no payload, so it gives 0 as well.
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  std::uint8_t key[32];
  Key(in.data(), key);
  std::size_t n = in.size() - kSaltLen;
  for (std::size_t i = 0; i < n; ++i) out[i] = in[kSaltLen + i] ^ key[i % 32];
  return n;
}

}  // namespace ostrel::transport::hysteria2
