// Unwrapping of configuration files that the client stores wrapped: the AES
// form (Base64 of nonce, AES-256-GCM ciphertext and tag) and the substituted
// Base64 form. Plain configuration text passes through. Nothing here fails:
// what cannot be unwrapped comes back trimmed for the YAML reader to judge.
//
// The key text and the substitution alphabet are built in; the environment
// variables TALVANE_CONFIG_KEY and TALVANE_CONFIG_ALPHABET (64 distinct
// characters) replace them, and so does SetConfigSecrets. The client's
// writer must use the same values.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::convert {

std::string DecryptConfig(std::string_view data);
// The plaintext of the AES form, or the input unchanged.
std::string DecodeAESGCMBase64(std::string_view data);
// The decoded substituted form when it looks like a configuration, or the
// input unchanged.
std::string DecodeObfuscatedBase64(std::string_view data);

// Any of the first five configuration markers in the first 512 bytes (and
// at least 10 bytes in all).
bool isYAMLConfig(std::string_view data);
// Any of the eight markers anywhere, or framed by {} or [].
bool isValidConfig(std::string_view data);

// Overwrites the buffer with zeros in a way the compiler keeps.
void SecureZero(void* p, std::size_t n);
inline void SecureZero(std::string& s) {
  if (!s.empty()) SecureZero(s.data(), s.size());
}

// Replaces the key text and the substitution alphabet (empty keeps the
// current one). False, with nothing changed, for an alphabet that is not 64
// distinct characters.
bool SetConfigSecrets(std::string keyText, std::string alphabet);

namespace detail {
// The key text in force (built at run time from the masked bytes unless
// replaced) and its SHA-256 digest. Callers wipe both with SecureZero.
std::string configPassword();
std::string deriveConfigKey(std::string& password);
// The substitution alphabet in force, position i standing for the i-th
// character of the standard Base64 alphabet.
std::string configAlphabet();
}  // namespace detail

// Removes leading and trailing white space, Unicode white space included.
std::string_view TrimSpace(std::string_view s);

}  // namespace ostrel::convert
