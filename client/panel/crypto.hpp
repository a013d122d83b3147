// The few cipher steps the panel client needs, on OpenSSL: AES-256-GCM for
// stored values and the wrapped core configuration, AES-128-CBC for the
// operator's remote documents, SHA-256, Base64 in both alphabets.
#pragma once

#include <optional>
#include <string>

namespace talvane::panel::crypto {

std::string RandomBytes(size_t n);  // throws when the system generator fails
std::string Sha256(const std::string& data);

// nonce + ciphertext + tag; nothing on failure.
std::optional<std::string> GcmSeal(const std::string& key32, const std::string& plain);
std::optional<std::string> GcmOpen(const std::string& key32, const std::string& blob);
// Decrypts with the cipher's own PKCS#7 pad removed and checked.
std::optional<std::string> CbcDecrypt(const std::string& key16, const std::string& iv16, const std::string& data);
std::optional<std::string> CbcEncrypt(const std::string& key16, const std::string& iv16, const std::string& data);

std::string Base64Encode(const std::string& data, bool urlSafe = false);
// Strict: padded to a multiple of four; "-" and "_" accepted for "+" and "/".
std::optional<std::string> Base64Decode(const std::string& text);

bool IsValidUtf8(const std::string& s);

}  // namespace talvane::panel::crypto
