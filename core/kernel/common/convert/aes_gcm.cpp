/*
 * Opens text stored as Base64 of nonce, ciphertext and tag, sealed with AES-256-GCM.
 * DecodeAESGCMBase64 gets the password from configPassword, hashes it into the key and decrypts;
 * when a step fails the input comes back unchanged, so a caller can't tell a failure from plain
 * text. The password and alphabet overrides share one state behind a mutex, filled from the
 * environment on first use and replaceable through SetConfigSecrets.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/decrypt.hpp"

namespace ostrel::convert {

namespace {

// The key text, masked so that it never stands in the program as it is.
constexpr unsigned char kKeyMask = 0xA7;
constexpr std::array<unsigned char, 16> kMaskedKey = {0xf3, 0xd1, 0x9e, 0x84, 0xd6, 0xeb, 0x95, 0xe7,
                                                      0xdf, 0xf5, 0x90, 0x86, 0xca, 0xec, 0x93, 0x83};

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

struct Secrets {
  std::mutex mu;
  bool loaded = false;
  std::string keyText;   // empty: the built-in one
  std::string alphabet;  // empty: the built-in one
};

Secrets& State() {
  static Secrets s;
  return s;
}

// Needs 64 distinct bytes, since a repeated symbol would make decoding ambiguous; padding, line
// breaks and the space are refused as symbols.
bool ValidAlphabet(std::string_view a) {
  if (a.size() != 64) return false;
  std::array<bool, 256> seen{};
  for (unsigned char c : a) {
    if (seen[c] || c == '=' || c == '\r' || c == '\n' || c == ' ') return false;
    seen[c] = true;
  }
  return true;
}

// Reads the overrides from the environment once.
void LoadLocked(Secrets& s) {
  if (s.loaded) return;
  // The caller holds mu. Set even if a variable is absent or refused, so the environment is read
  // once; an invalid alphabet is dropped without an error.
  s.loaded = true;
  if (const char* k = std::getenv("TALVANE_CONFIG_KEY"); k && *k) s.keyText = k;
  if (const char* a = std::getenv("TALVANE_CONFIG_ALPHABET"); a && ValidAlphabet(a)) s.alphabet = a;
}

constexpr std::string_view kOwnAlphabet = "YdmU+qAvn8KrTDZNsLXb92Mzu1p7WB0y/4cJkeal6GxPCS3FQjEOwI5iVohgRfHt";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool SetConfigSecrets(std::string keyText, std::string alphabet) {
  // Checked before the state is touched, so a refused call changes nothing.
  if (!alphabet.empty() && !ValidAlphabet(alphabet)) return false;
  Secrets& s = State();
  std::lock_guard lk(s.mu);
  // Loading first matters: a later first load would overwrite the values set here with those of
  // the environment.
  LoadLocked(s);
  if (!keyText.empty()) {
    SecureZero(s.keyText);
    s.keyText = std::move(keyText);
  }
  if (!alphabet.empty()) s.alphabet = std::move(alphabet);
  return true;
}

namespace detail {

std::string configPassword() {
  Secrets& s = State();
  std::lock_guard lk(s.mu);
  LoadLocked(s);
  if (!s.keyText.empty()) return s.keyText;
  std::string text(kMaskedKey.size(), '\0');
  for (std::size_t i = 0; i < kMaskedKey.size(); ++i) text[i] = static_cast<char>(kMaskedKey[i] ^ kKeyMask);
  return text;
}

// SHA-256 yields the 32 bytes that AES-256 needs, whatever the password's length.
std::string deriveConfigKey(std::string& password) {
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
         reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::string configAlphabet() {
  Secrets& s = State();
  std::lock_guard lk(s.mu);
  LoadLocked(s);
  return s.alphabet.empty() ? std::string(kOwnAlphabet) : s.alphabet;
}

}  // namespace detail

std::string DecodeAESGCMBase64(std::string_view data) {
  if (data.empty()) return std::string(data);
  std::string raw;
  if (tryDecodeBase64(data, raw)) return std::string(data);
  // Fewer than 12 + 16 = 28 bytes can't hold nonce and tag, and ctLen below would wrap around.
  if (raw.size() < kNonceLen + kTagLen) return std::string(data);

  std::string password = detail::configPassword();
  std::string key = detail::deriveConfigKey(password);
  SecureZero(password);
  // The key is wiped on every way out.
  struct Wipe {
    // A reference, so key itself is wiped; wipe is declared after key and is therefore destroyed
    // before it.
    std::string& k;
    ~Wipe() { SecureZero(k); }
  } wipe{key};

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::string(data);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  // The nonce length has to be set between choosing the cipher and giving key and nonce, hence two
  // init calls.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, in) != 1)
    return std::string(data);

  // For 40 raw bytes this is 40 - 12 - 16 = 12, starting at offset 12.
  const std::size_t ctLen = raw.size() - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  int outLen = 0;
  if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLen,
                                     in + kNonceLen, static_cast<int>(ctLen)) != 1)
    return std::string(data);
  unsigned char tag[kTagLen];
  std::copy(in + kNonceLen + ctLen, in + raw.size(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1)
    return std::string(data);
  int finLen = 0;
  // The tag is checked here; until then plain is unauthenticated and must not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outLen, &finLen) != 1) {
    SecureZero(plain);
    return std::string(data);
  }
  plain.resize(static_cast<std::size_t>(outLen + finLen));
  // An authentic but empty text also returns the input.
  if (plain.empty()) return std::string(data);
  return plain;
}

}  // namespace ostrel::convert
