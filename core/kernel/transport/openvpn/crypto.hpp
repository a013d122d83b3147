// The libcrypto pieces the OpenVPN code keys once and uses per packet.
#pragma once

#include <memory>
#include <string_view>

#include "core/kernel/transport/openvpn/packet.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ostrel::transport::openvpn::detail {

// A keyed HMAC, re-initialised for every message. Not locked.
class Mac {
 public:
  Mac(std::string_view digest, ByteView key);
  ~Mac();
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  std::size_t Size() const noexcept { return size_; }
  void Begin();
  void Update(ByteView data);
  // Writes Size() bytes.
  void Finish(std::uint8_t* out);

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  std::size_t size_ = 0;
};

// HMAC-SHA256 of a then b in one call.
std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView a, ByteView b);

// An AEAD (AES-GCM or ChaCha20-Poly1305) or AES-CBC cipher keyed for one
// direction. Not locked.
class Cipher {
 public:
  // name: an OpenSSL cipher name ("AES-128-GCM", "ChaCha20-Poly1305",
  // "AES-256-CBC", ...).
  static std::unique_ptr<Cipher> New(std::string_view name, ByteView key, bool encrypt);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // AEAD: in to out (same length) and the 16-byte tag.
  bool Seal(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag);
  bool Open(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, const std::uint8_t* tag);
  // CBC without padding, in place; data a multiple of 16 bytes.
  bool Cbc(ByteView iv, std::span<std::uint8_t> data);

 private:
  Cipher() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = false;
};

}  // namespace ostrel::transport::openvpn::detail
