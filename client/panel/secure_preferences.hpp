// Sensitive preference values kept encrypted ("enc1:" + URL-safe Base64 of
// IV, AES-256-GCM ciphertext and tag), and the writer of the wrapped core
// configuration that the core's reader unwraps.
//
// The preference key is the install's own: 32 random bytes in a key file
// readable only by the user (made at first use). Values sealed with the
// built-in key by older builds still open and are sealed again with the
// install key. The session token and the remembered password live in the
// desktop's keyring when one answers; without one the token is sealed here
// and the password is not kept on disk at all.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

struct VaultAnswer {
  enum Kind { kDone, kMissing, kFailed };
  // What the store behind the vault said after the vault stopped waiting.
  struct Late {
    Kind kind = kFailed;
    std::string value;
    std::string error;
  };
  Kind kind = kFailed;
  std::string value;  // what a read found
  std::string error;  // why it failed; never holds a secret
  // Set when the vault stopped waiting for the store behind it: completes
  // with that store's answer, if it ever gives one.
  std::optional<QFuture<Late>> late = std::nullopt;
};

// A store outside the preference file for the most sensitive values; its
// answers arrive on the event loop, in the order the calls were made.
class SecretVault {
 public:
  virtual ~SecretVault() = default;
  virtual QCoro::Task<VaultAnswer> Read(std::string key) = 0;
  virtual QCoro::Task<VaultAnswer> Write(std::string key, std::string value) = 0;
  virtual QCoro::Task<VaultAnswer> Remove(std::string key) = 0;
  // False once it failed; it is not asked again until a late answer shows
  // that the store behind it moves again.
  virtual bool available() const = 0;
};

class SecurePreferences {
 public:
  SecurePreferences(Preferences& prefs, const PrefsCipher& cipher, SecretVault* vault = nullptr)
      : prefs_(prefs), cipher_(cipher), vault_(vault) {}
  ~SecurePreferences();
  SecurePreferences(const SecurePreferences&) = delete;
  SecurePreferences& operator=(const SecurePreferences&) = delete;

  static bool IsSensitiveKey(const std::string& key);
  // Keys kept in the vault when there is one.
  static bool IsVaultKey(const std::string& key) { return key == "auth_token" || key == "password"; }
  // Keys never written to the preference file.
  static bool IsRefusedKey(const std::string& key) { return key == "password"; }
  // The plain flag that says the vault, not the file, holds the key's value.
  static std::string VaultFlag(const std::string& key) { return "keyring_holds_" + key; }
  // The plain flag of a value given to the vault whose answer never came: it
  // outlives a quit, so a later start asks the vault what became of it.
  static std::string PendingFlag(const std::string& key) { return "keyring_takes_" + key; }

  QFuture<bool> SetString(const std::string& key, const std::string& value);
  // Vault keys answer from what LoadVault read, else from the file.
  std::optional<std::string> GetString(const std::string& key);
  QFuture<bool> Remove(const std::string& key);
  // Reads the vault's values into memory, once; every caller shares the one
  // load. Completes with the failure's text, or "" when nothing failed; at
  // the limit when the vault is silent, and with its last word once it came.
  QFuture<std::string> LoadVault();
  // The same load's last word: after a late answer of the vault, what that
  // answer and the reads after it gave ("" when all of them succeeded);
  // else LoadVault's answer.
  QFuture<std::string> VaultSettled();
  // A value was given to the vault, the answer never came before a quit, and
  // the vault does not hold it now: it is lost, and what it was kept for has
  // to ask for it again. False until the load has read the key.
  bool Unkept(const std::string& key);
  // Completes once no write waits on the vault any more.
  QCoro::Task<void> WritesDone();
  // Seals every sensitive value still stored in plain text; a stored
  // password moves into the vault, or is dropped without one.
  void MigrateLegacyPlaintext();

  Preferences& plain() { return prefs_; }

 private:
  bool WriteEncrypted(const std::string& key, const std::string& value);
  bool VaultUsable() const { return vault_ && vault_->available(); }
  QCoro::Task<bool> Keep(std::string key, std::string value, uint64_t turn);
  // The vault holds the key's value of that turn.
  void Confirm(const std::string& key, uint64_t turn);
  QCoro::Task<void> Settle(std::string key, uint64_t turn, QFuture<VaultAnswer::Late> late);
  // Gives the vault, answering again, what changed while it was silent.
  void CatchUp();
  QCoro::Task<std::string> ReadVault(std::shared_ptr<QPromise<std::string>> inTime);
  // Keeps what one read of the vault found; false when the read failed.
  bool TakeRead(const std::string& key, const VaultAnswer& answer);
  bool NeedsRead(const std::string& key);
  void EndWrite(const std::string& key);
  bool Busy() const;

  Preferences& prefs_;
  const PrefsCipher& cipher_;
  SecretVault* vault_;
  // The vault's values as last written or read, and a count per key so a
  // late answer never undoes a newer change.
  std::map<std::string, std::string> kept_;
  std::map<std::string, uint64_t> turns_;
  // Writes per key whose answer, in time or late, has not come yet.
  std::map<std::string, int> writing_;
  bool readingLate_ = false;
  // Keys whose pending value this start did not find in the vault.
  std::set<std::string> unkept_;
  std::optional<QFuture<std::string>> load_, settled_;
  std::vector<std::shared_ptr<QPromise<void>>> idleWaiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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
