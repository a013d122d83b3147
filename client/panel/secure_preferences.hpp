// Sensitive preference values kept encrypted ("enc1:" + URL-safe Base64 of
// IV, AES-256-GCM ciphertext and tag), and the writer of the wrapped core
// configuration that the core's reader unwraps.
//
// The preference key is the install's own: 32 random bytes in a key file
// readable only by the user (made at first use). Values sealed with the
// built-in key by older builds still open and are sealed again with the
// install key. The login password is never stored.
#pragma once

#include <QtCore/QFuture>

#include <optional>
#include <string>

#include "client/common/preferences.hpp"

namespace talvane::panel {

class PrefsCipher {
 public:
  // Loads or makes the key file; when neither works the built-in key is used.
  explicit PrefsCipher(std::string keyFilePath);
  std::optional<std::string> Encrypt(const std::string& plain) const;
  // Texts without "enc1:" come back unchanged; a text that does not open
  // gives the reason in error.
  std::optional<std::string> Decrypt(const std::string& stored, std::string* error = nullptr,
                                     bool* sealedWithBuiltIn = nullptr) const;
  bool UsesInstallKey() const { return installKey_; }

 private:
  std::string key_;
  bool installKey_ = false;
};

class SecurePreferences {
 public:
  SecurePreferences(Preferences& prefs, const PrefsCipher& cipher) : prefs_(prefs), cipher_(cipher) {}

  static bool IsSensitiveKey(const std::string& key);
  // Keys whose values are never written at all.
  static bool IsRefusedKey(const std::string& key) { return key == "password"; }

  QFuture<bool> SetString(const std::string& key, const std::string& value);
  std::optional<std::string> GetString(const std::string& key);
  QFuture<bool> Remove(const std::string& key) { return prefs_.Remove(key); }
  // Seals every sensitive value still stored in plain text; drops a stored
  // password.
  void MigrateLegacyPlaintext();

  Preferences& plain() { return prefs_; }

 private:
  bool WriteEncrypted(const std::string& key, const std::string& value);

  Preferences& prefs_;
  const PrefsCipher& cipher_;
};

// The 32-byte configuration key shared with the core's reader (built-in text,
// or TALVANE_CONFIG_KEY).
std::string ConfigEncryptionKey();
// The wrapped configuration: Base64 of nonce, AES-256-GCM ciphertext and tag;
// the substituted Base64 form only when sealing fails; "" stays "".
std::string EncryptConfig(const std::string& text);
// The substituted Base64 form (exposed for tests of the fallback).
std::string EncryptConfigObfuscated(const std::string& text);

}  // namespace talvane::panel
