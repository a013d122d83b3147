/*
 * Keeps keyed OpenSSL contexts alive and restarts them for later messages by passing null in place
 * of the key. Cipher::New and the Mac constructor do the keying; Seal, Open and Cbc then set a
 * fresh nonce or IV, while a Mac goes through Begin, Update and Finish. The destructors free the
 * contexts, so a New that fails can simply drop its half-built object.
 */
#include "core/kernel/transport/openvpn/crypto.hpp"

#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace ostrel::transport::openvpn::detail {

Mac::Mac(std::string_view digest, ByteView key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ctx_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  // Length 0 below makes OpenSSL measure the name with strlen, so the view is first copied into a
  // NUL-terminated string.
  std::string d(digest);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, d.data(), 0), OSSL_PARAM_END};
  // This also starts the first message, which is why HmacSha256 can update without calling Begin.
  EVP_MAC_init(ctx_, key.data(), key.size(), params);
  size_ = EVP_MAC_CTX_get_mac_size(ctx_);
}

Mac::~Mac() { EVP_MAC_CTX_free(ctx_); }

void Mac::Begin() { EVP_MAC_init(ctx_, nullptr, 0, nullptr); }
void Mac::Update(ByteView data) { EVP_MAC_update(ctx_, data.data(), data.size()); }
void Mac::Finish(std::uint8_t* out) {
  std::size_t n = 0;
  EVP_MAC_final(ctx_, out, &n, size_);
}

std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView a, ByteView b) {
  Mac m("SHA256", key);
  m.Update(a);
  m.Update(b);
  std::array<std::uint8_t, 32> out{};
  m.Finish(out.data());
  return out;
}

std::unique_ptr<Cipher> Cipher::New(std::string_view name, ByteView key, bool encrypt) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, std::string(name).c_str(), nullptr);
  if (!c) return nullptr;
  std::unique_ptr<Cipher> out(new Cipher());
  out->encrypt_ = encrypt;
  out->ctx_ = EVP_CIPHER_CTX_new();
  // OpenSSL reads as many key bytes as the cipher needs, whatever the span holds, so the length is
  // compared before the init call runs.
  const bool ok = static_cast<int>(key.size()) == EVP_CIPHER_get_key_length(c) &&
                  EVP_CipherInit_ex2(out->ctx_, c, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
  EVP_CIPHER_free(c);
  if (!ok) return nullptr;
  EVP_CIPHER_CTX_set_padding(out->ctx_, 0);
  return out;
}

Cipher::~Cipher() { EVP_CIPHER_CTX_free(ctx_); }

bool Cipher::Seal(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag) {
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // An empty payload skips this step and yields a tag over aad alone.
  if (!in.empty() && EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx_, out + in.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

bool Cipher::Open(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, const std::uint8_t* tag) {
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!in.empty() && EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  // The final call compares the tag. By then out already holds unverified plaintext, so a caller
  // must discard it on false.
  return EVP_DecryptFinal_ex(ctx_, out + in.size(), &len) == 1;
}

bool Cipher::Cbc(ByteView iv, std::span<std::uint8_t> data) {
  int len = 0;
  // Setting the IV again restarts the chain, so nothing carries over from the previous packet.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), encrypt_ ? 1 : 0, nullptr) != 1) return false;
  if (EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) return false;
  return EVP_CipherFinal_ex(ctx_, data.data() + len, &len) == 1;
}

}  // namespace ostrel::transport::openvpn::detail
