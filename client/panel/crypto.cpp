/*
 * Wraps OpenSSL in functions that take and return std::string as raw byte buffers. The cipher
 * functions check key sizes first and run their EVP steps as one short-circuit chain, so a caller
 * gets a whole result or none. GcmSeal draws its nonce from RandomBytes and stores it in front,
 * which lets GcmOpen work from the key and the blob alone. No state is shared between calls.
 */
#include "client/panel/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace talvane::panel::crypto {

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
constexpr size_t kNonce = 12, kTag = 16;
}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("secure random generator failed");
  return out;
}

// Gives the 32 raw digest bytes, not hex text.
std::string Sha256(const std::string& data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::optional<std::string> GcmSeal(const std::string& key, const std::string& plain) {
  if (key.size() != 32) return std::nullopt;
  std::string nonce;
  try {
    // GCM must not see a nonce twice under one key, so each seal draws a new one; a generator
    // failure becomes an empty result instead of an exception.
    nonce = RandomBytes(kNonce);
  } catch (...) {
    return std::nullopt;
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  // Five plain bytes give 12 + 5 + 16 = 33: nonce at 0, ciphertext at 12, tag at 17.
  out.resize(kNonce + plain.size() + kTag);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The nonce length is set between the two init calls, because it has to be known before the
  // nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, U(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> GcmOpen(const std::string& key, const std::string& blob) {
  // A blob of exactly 28 bytes passes and stands for an empty plaintext.
  if (key.size() != 32 || blob.size() < kNonce + kTag) return std::nullopt;
  const size_t n = blob.size() - kNonce - kTag;
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  std::string tag = blob.substr(kNonce + n);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The final call compares the tag, so the tag must be set before it. Until then the bytes in out
  // are unverified, and they are returned only after the whole chain passes.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(blob)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(blob) + kNonce, int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1)
    return std::nullopt;
  return out;
}

namespace {
std::optional<std::string> Cbc(bool enc, const std::string& key, const std::string& iv, const std::string& data) {
  if (key.size() != 16 || iv.size() != 16) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  // One spare block, since padding adds 1 to 16 bytes: 16 bytes of input encrypt to 32.
  std::string out(data.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, U(key), U(iv), enc ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &len, U(data), int(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len, &fin) != 1)
    return std::nullopt;
  out.resize(size_t(len + fin));
  return out;
}
}  // namespace

std::optional<std::string> CbcDecrypt(const std::string& k, const std::string& iv, const std::string& d) {
  return Cbc(false, k, iv, d);
}
std::optional<std::string> CbcEncrypt(const std::string& k, const std::string& iv, const std::string& d) {
  return Cbc(true, k, iv, d);
}

std::string Base64Encode(const std::string& data, bool urlSafe) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after the text and n leaves out: one
  // byte of data reserves 5 and keeps 4.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(data), int(data.size()));
  out.resize(size_t(n));
  if (urlSafe)
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string t = text;
  size_t pad = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char& c = t[i];
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and nothing else may follow it.
      if (i + 2 < t.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad) {
      return std::nullopt;
    }
  }
  if (t.empty()) return std::string();
  std::string out(t.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(t), int(t.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts pad characters as zero bytes: "TQ==" gives n = 3, and taking off pad =
  // 2 leaves the single byte M.
  out.resize(size_t(n) - pad);
  return out;
}

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    // n is the number of continuation bytes the lead byte announces: 0xE2 >> 4 is 14, so two must
    // follow. A stray continuation byte or 0xFF fits no form and fails, as does a sequence cut off
    // by the end of the string.
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : SIZE_MAX;
    if (n == SIZE_MAX || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace talvane::panel::crypto
