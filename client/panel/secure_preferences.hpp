// Sensitive preference values kept encrypted ("enc1:" + URL-safe Base64 of
// IV, AES-256-GCM ciphertext and tag), and the writer of the wrapped core
// configuration that the core's reader unwraps.
//
// The preference key is the install's own: 32 random bytes in a key file
// readable only by the user (made at first use). Values sealed with the
// built-in key by older builds still open and are sealed again with the
// install key. The session token and the remembered password live in the
// desktop's keyring when one answers; without one the token is sealed here
// and the password is not stored at all.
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

// A store outside the preference file for the most sensitive values.
class SecretVault {
 public:
  virtual ~SecretVault() = default;
  // False when the store did not take the value.
  virtual bool Write(const std::string& key, const std::string& value) = 0;
  // Nothing when the key is missing or the store did not answer.
  virtual std::optional<std::string> Read(const std::string& key) = 0;
  virtual void Remove(const std::string& key) = 0;
};

class SecurePreferences {
 public:
  SecurePreferences(Preferences& prefs, const PrefsCipher& cipher, SecretVault* vault = nullptr)
      : prefs_(prefs), cipher_(cipher), vault_(vault) {}

  static bool IsSensitiveKey(const std::string& key);
  // Keys kept in the vault when there is one.
  static bool IsVaultKey(const std::string& key) { return key == "auth_token" || key == "password"; }
  // Keys never written to the preference file.
  static bool IsRefusedKey(const std::string& key) { return key == "password"; }

  QFuture<bool> SetString(const std::string& key, const std::string& value);
  std::optional<std::string> GetString(const std::string& key);
  QFuture<bool> Remove(const std::string& key);
  // Seals every sensitive value still stored in plain text; drops a stored
  // password.
  void MigrateLegacyPlaintext();

  Preferences& plain() { return prefs_; }

 private:
  bool WriteEncrypted(const std::string& key, const std::string& value);

  Preferences& prefs_;
  const PrefsCipher& cipher_;
  SecretVault* vault_;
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
