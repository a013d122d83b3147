/*
 * Masks payloads by XOR with a repeating four-byte key, in blocks that shrink from 128 bytes to
 * one, and hashes a handshake key into its accept value with OpenSSL.
 */
#include "core/kernel/common/net/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <bit>
#include <cstring>

namespace ostrel::net {

static_assert(std::endian::native == std::endian::little, "word masking assumes little-endian");

void MaskWebSocket(std::uint32_t key, std::span<std::byte> data) noexcept {
  std::byte* p = data.data();
  std::size_t n = data.size();
  if (n >= 8) {
    const std::uint64_t k64 = (static_cast<std::uint64_t>(key) << 32) | key;
    // Whole words first; the key bytes line up because words start at
    // multiples of 4 from the start of data (little-endian layout).
    auto xor_words = [&](std::size_t step) {
      // Each pass leaves n below step, so the next size starts on a whole key period: 221 bytes go
      // as 128, 64, 16 and 8 here, then 4 and 1 below.
      while (n >= step) {
        for (std::size_t i = 0; i < step; i += 8) {
          std::uint64_t w;
          std::memcpy(&w, p + i, 8);
          w ^= k64;
          std::memcpy(p + i, &w, 8);
        }
        p += step;
        n -= step;
      }
    };
    xor_words(128);
    xor_words(64);
    xor_words(32);
    xor_words(16);
    xor_words(8);
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= key;
    std::memcpy(p, &w, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    *p ^= static_cast<std::byte>(key & 0xff);
    // Brings the next key byte to the bottom for the at most three bytes left.
    key = (key >> 8) | (key << 24);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char input[60] = {};
  std::memcpy(input, key.data(), key.size() < 24 ? key.size() : 24);
  std::memcpy(input + 24, kGuid, 36);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(input, sizeof input, digest);
  unsigned char out[32];
  // The 20 digest bytes become 28 characters; the terminating NUL also written is not counted in
  // len.
  int len = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

}  // namespace ostrel::net
