#include "client/panel/secure_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDebug>

#include <array>
#include <cstdlib>

#include "client/panel/crypto.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

namespace {

constexpr const char* kPrefix = "enc1:";

// The built-in key text, masked so it never stands in the program as it is;
// it must match the core's configuration reader.
constexpr unsigned char kKeyMask = 0xA7;
constexpr std::array<unsigned char, 16> kMaskedKey = {0xf3, 0xd1, 0x9e, 0x84, 0xd6, 0xeb, 0x95, 0xe7,
                                                      0xdf, 0xf5, 0x90, 0x86, 0xca, 0xec, 0x93, 0x83};
constexpr const char* kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kOwnAlphabet = "YdmU+qAvn8KrTDZNsLXb92Mzu1p7WB0y/4cJkeal6GxPCS3FQjEOwI5iVohgRfHt";

std::string ConfigPassword() {
  if (const char* k = std::getenv("TALVANE_CONFIG_KEY"); k && *k) return k;
  std::string text(kMaskedKey.size(), '\0');
  for (size_t i = 0; i < kMaskedKey.size(); ++i) text[i] = char(kMaskedKey[i] ^ kKeyMask);
  return text;
}

std::string ConfigAlphabet() {
  const char* a = std::getenv("TALVANE_CONFIG_ALPHABET");
  if (!a || std::string(a).size() != 64) return kOwnAlphabet;
  std::array<bool, 256> seen{};
  for (unsigned char c : std::string(a)) {
    if (seen[c] || c == '=' || c == ' ' || c == '\n' || c == '\r') return kOwnAlphabet;
    seen[c] = true;
  }
  return a;
}

// Reads 32 bytes from path, or makes the file (0600) with fresh ones.
std::optional<std::string> LoadOrMakeKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);
    std::string key(32, '\0');
    const ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (n == 32) return key;
    return std::nullopt;
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  std::string key;
  try {
    key = crypto::RandomBytes(32);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::nullopt;
  }
  const bool ok = ::write(fd, key.data(), key.size()) == 32 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return key;
}

}  // namespace

std::string ConfigEncryptionKey() { return crypto::Sha256(ConfigPassword()); }

PrefsCipher::PrefsCipher(std::string keyFilePath) {
  if (auto k = LoadOrMakeKey(keyFilePath)) {
    key_ = *k;
    installKey_ = true;
  } else {
    qWarning("preference key file unusable; sensitive values use the built-in key");
    key_ = ConfigEncryptionKey();
  }
}

std::optional<std::string> PrefsCipher::Encrypt(const std::string& plain) const {
  auto blob = crypto::GcmSeal(key_, plain);
  if (!blob) return std::nullopt;
  return kPrefix + crypto::Base64Encode(*blob, true);
}

std::optional<std::string> PrefsCipher::Decrypt(const std::string& stored, std::string* error,
                                                bool* sealedWithBuiltIn) const {
  if (sealedWithBuiltIn) *sealedWithBuiltIn = false;
  if (stored.rfind(kPrefix, 0) != 0) return stored;
  const auto blob = crypto::Base64Decode(stored.substr(5));
  if (!blob) {
    if (error) *error = "prefs cipher blob is not Base64";
    return std::nullopt;
  }
  if (blob->size() < 13) {
    if (error) *error = "prefs cipher blob too short";
    return std::nullopt;
  }
  auto plain = crypto::GcmOpen(key_, *blob);
  if (!plain && installKey_) {
    plain = crypto::GcmOpen(ConfigEncryptionKey(), *blob);
    if (plain && sealedWithBuiltIn) *sealedWithBuiltIn = true;
  }
  if (!plain) {
    if (error) *error = "prefs cipher authentication failed";
    return std::nullopt;
  }
  return QString::fromUtf8(plain->data(), qsizetype(plain->size())).toStdString();
}

bool SecurePreferences::IsSensitiveKey(const std::string& key) {
  static const char* const kKeys[] = {"auth_token",       "email",                 "password",
                                      "api_base_url",     "cached_user_info",      "cached_subscribe_info",
                                      "cached_remote_config",
                                      "landing_proxy"};
  for (const char* k : kKeys)
    if (key == k) return true;
  for (const char* p : {"chatwoot_conversation_", "crisp_chat_state_", "customer_service_cache_"})
    if (key.rfind(p, 0) == 0) return true;
  return false;
}

bool SecurePreferences::WriteEncrypted(const std::string& key, const std::string& value) {
  auto sealed = cipher_.Encrypt(value);
  if (!sealed) return false;
  prefs_.SetString(key, *sealed);
  return prefs_.IsInit();
}

QFuture<bool> SecurePreferences::SetString(const std::string& key, const std::string& value) {
  if (vault_ && IsVaultKey(key)) {
    if (value.empty()) return Remove(key);
    const uint64_t turn = ++turns_[key];
    kept_[key] = value;
    // Until the vault confirms, the file holds the value sealed (never the
    // password) and the flag points at the file; an older value's write no
    // longer counts.
    prefs_.Remove(VaultFlag(key));
    prefs_.Remove(PendingFlag(key));
    unkept_.erase(key);
    const bool inFile = !IsRefusedKey(key) && WriteEncrypted(key, value);
    if (IsRefusedKey(key)) prefs_.Remove(key);
    if (!vault_->available()) {
      // A vault that is only silent gets the value once it answers again.
      if (Busy() || readingLate_) prefs_.SetBool(PendingFlag(key), true);
      return QtFuture::makeReadyFuture(inFile);
    }
    return Share(Keep(key, value, turn));
  }
  if (IsRefusedKey(key)) {
    prefs_.Remove(key);
    return QtFuture::makeReadyFuture(false);
  }
  if (!IsSensitiveKey(key)) return prefs_.SetString(key, value);
  if (value.empty()) return prefs_.Remove(key);
  auto sealed = cipher_.Encrypt(value);
  if (!sealed) return QtFuture::makeReadyFuture(false);
  return prefs_.SetString(key, *sealed);
}

QCoro::Task<bool> SecurePreferences::Keep(std::string key, std::string value, uint64_t turn) {
  auto alive = alive_;
  ++writing_[key];
  // A quit before the answer leaves the mark behind for the next start.
  prefs_.SetBool(PendingFlag(key), true);
  const VaultAnswer answer = co_await vault_->Write(key, value);
  if (!*alive) co_return false;
  if (answer.kind == VaultAnswer::kDone) {
    Confirm(key, turn);
    EndWrite(key);
    co_return true;
  }
  if (answer.late) {
    Settle(key, turn, *answer.late);
  } else {
    if (turns_[key] == turn) prefs_.Remove(PendingFlag(key));
    EndWrite(key);
  }
  if (IsRefusedKey(key))
    qWarning("the remembered password is held in memory only until the keyring takes it; it is never written to the file");
  co_return !IsRefusedKey(key) && prefs_.GetString(key).has_value();
}

void SecurePreferences::Confirm(const std::string& key, uint64_t turn) {
  if (turns_[key] != turn) return;
  prefs_.SetBool(VaultFlag(key), true);
  prefs_.Remove(PendingFlag(key));
  // A copy left in the file would outlive the one in the keyring.
  prefs_.Remove(key);
}

SecurePreferences::~SecurePreferences() {
  *alive_ = false;
  // A quit waiting on the vault goes on without it.
  for (auto& w : idleWaiters_) w->finish();
}

bool SecurePreferences::Busy() const {
  for (const auto& [k, n] : writing_)
    if (n > 0) return true;
  return false;
}

void SecurePreferences::EndWrite(const std::string& key) {
  --writing_[key];
  if (Busy()) return;
  auto waiters = std::move(idleWaiters_);
  idleWaiters_.clear();
  for (auto& w : waiters) w->finish();
}

QCoro::Task<void> SecurePreferences::WritesDone() {
  auto alive = alive_;
  while (*alive && Busy()) {
    auto idle = std::make_shared<QPromise<void>>();
    idle->start();
    idleWaiters_.push_back(idle);
    co_await idle->future();
  }
}

QCoro::Task<void> SecurePreferences::Settle(std::string key, uint64_t turn, QFuture<VaultAnswer::Late> late) {
  auto alive = alive_;
  co_await QFuture<void>(late);
  if (!*alive) co_return;
  const bool took = !late.isCanceled() && late.resultCount() > 0 && late.result().kind == VaultAnswer::kDone;
  if (took) Confirm(key, turn);
  else if (turns_[key] == turn) prefs_.Remove(PendingFlag(key));
  EndWrite(key);
  if (took) CatchUp();
}

void SecurePreferences::CatchUp() {
  if (!VaultUsable()) return;
  for (const char* k : {"auth_token", "password"}) {
    const std::string key = k;
    if (writing_[key] > 0 || prefs_.GetBool(VaultFlag(key)).value_or(false)) continue;
    // A value kept in memory goes in; a removed one, or one a late write
    // put there after it was replaced, goes out.
    if (auto it = kept_.find(key); it != kept_.end()) Keep(key, it->second, turns_[key]);
    else vault_->Remove(key);
  }
}

QFuture<bool> SecurePreferences::Remove(const std::string& key) {
  if (vault_ && IsVaultKey(key)) {
    ++turns_[key];
    kept_.erase(key);
    // The cleared flags disown whatever the vault still holds, even when
    // its removal fails.
    prefs_.Remove(VaultFlag(key));
    prefs_.Remove(PendingFlag(key));
    unkept_.erase(key);
    if (vault_->available()) vault_->Remove(key);
  }
  return prefs_.Remove(key);
}

QFuture<std::string> SecurePreferences::LoadVault() {
  if (!load_) {
    auto inTime = std::make_shared<QPromise<std::string>>();
    inTime->start();
    load_ = inTime->future();
    settled_ = Share(ReadVault(inTime));
  }
  // Once the vault's last word is in, a later caller (the login page shown
  // again) hears that instead of the answer given at the limit.
  if (settled_->isFinished()) return *settled_;
  return *load_;
}

QFuture<std::string> SecurePreferences::VaultSettled() {
  LoadVault();
  return *settled_;
}

bool SecurePreferences::Unkept(const std::string& key) {
  return unkept_.count(key) && !kept_.count(key) && !prefs_.GetString(key);
}

bool SecurePreferences::NeedsRead(const std::string& key) {
  if (prefs_.GetBool(VaultFlag(key)).value_or(false)) return true;
  // A write a quit cut short: the vault may have taken it after all.
  return prefs_.GetBool(PendingFlag(key)).value_or(false) && !prefs_.GetString(key);
}

bool SecurePreferences::TakeRead(const std::string& key, const VaultAnswer& answer) {
  if (answer.kind == VaultAnswer::kDone) {
    kept_[key] = answer.value;
    prefs_.Remove(key);
    prefs_.SetBool(VaultFlag(key), true);
    prefs_.Remove(PendingFlag(key));
  } else if (answer.kind == VaultAnswer::kMissing) {
    // A pending mark stays until the value is set again: it was never kept.
    if (prefs_.GetBool(PendingFlag(key)).value_or(false)) unkept_.insert(key);
    prefs_.Remove(VaultFlag(key));
  }
  return answer.kind != VaultAnswer::kFailed;
}

QCoro::Task<std::string> SecurePreferences::ReadVault(std::shared_ptr<QPromise<std::string>> inTime) {
  auto tell = [inTime](const std::string& text) {
    if (inTime->future().isFinished()) return;
    inTime->addResult(text);
    inTime->finish();
  };
  if (!vault_) {
    tell({});
    co_return std::string();
  }
  auto alive = alive_;
  // Whoever still waits after the store went hears so.
  const std::string closed = "the preference store closed";
  std::string failure;
  bool late = false;
  static constexpr const char* kVaultKeys[] = {"auth_token", "password"};
  for (const char* k : kVaultKeys) {
    const std::string key = k;
    if (!NeedsRead(key)) continue;
    const uint64_t turn = turns_[key];
    VaultAnswer answer = co_await vault_->Read(key);
    if (!*alive) {
      tell(closed);
      co_return closed;
    }
    if (answer.late) {
      // The start goes on without the value; it still counts when it comes.
      tell(answer.error);
      late = true;
      readingLate_ = true;
      QFuture<VaultAnswer::Late> later = *answer.late;
      co_await QFuture<void>(later);
      if (!*alive) co_return closed;
      readingLate_ = false;
      if (!later.isCanceled() && later.resultCount() > 0) {
        VaultAnswer::Late got = later.result();
        answer.kind = got.kind;
        answer.value = std::move(got.value);
        if (!got.error.empty()) answer.error = std::move(got.error);
      }
    }
    if (turns_[key] != turn) continue;
    if (!TakeRead(key, answer)) {
      failure = answer.error;
      break;
    }
  }
  // A token sealed in the file while no keyring answered moves into it; the
  // file keeps it until the keyring confirms.
  if (failure.empty() && vault_->available() && !prefs_.GetBool(VaultFlag("auth_token")).value_or(false)) {
    const auto sealed = GetString("auth_token");
    if (sealed && !sealed->empty() && !kept_.count("auth_token")) {
      kept_["auth_token"] = *sealed;
      Keep("auth_token", *sealed, ++turns_["auth_token"]);
    }
  }
  // What changed while the vault was silent goes to it now.
  if (late && failure.empty()) CatchUp();
  tell(failure);
  co_return failure;
}

std::optional<std::string> SecurePreferences::GetString(const std::string& key) {
  if (vault_ && IsVaultKey(key)) {
    if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  }
  auto stored = prefs_.GetString(key);
  if (!stored) return std::nullopt;
  if (stored->empty() || !IsSensitiveKey(key)) return stored;
  if (stored->rfind(kPrefix, 0) == 0) {
    bool builtIn = false;
    auto plain = cipher_.Decrypt(*stored, nullptr, &builtIn);
    if (plain && builtIn) WriteEncrypted(key, *plain);
    return plain;
  }
  WriteEncrypted(key, *stored);
  return stored;
}

void SecurePreferences::MigrateLegacyPlaintext() {
  if (!prefs_.IsInit()) return;
  // An older build's stored password moves into the vault, or goes.
  const auto password = prefs_.GetString("password");
  const auto plainPassword = password ? cipher_.Decrypt(*password) : std::nullopt;
  if (plainPassword && !plainPassword->empty() && VaultUsable()) SetString("password", *plainPassword);
  else prefs_.Remove("password");
  for (const char* key : {"auth_token", "email", "api_base_url", "cached_user_info", "cached_subscribe_info",
                          "cached_remote_config"}) {
    auto v = prefs_.GetString(key);
    if (v && !v->empty() && v->rfind(kPrefix, 0) != 0) WriteEncrypted(key, *v);
  }
}

std::string EncryptConfigObfuscated(const std::string& text) {
  const std::string alphabet = ConfigAlphabet();
  std::array<char, 256> map{};
  for (size_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kStdAlphabet[i])] = alphabet[i];
  std::string b64 = crypto::Base64Encode(text);
  for (auto& c : b64)
    if (char m = map[static_cast<unsigned char>(c)]) c = m;
  return b64;
}

std::string EncryptConfig(const std::string& text) {
  if (text.empty()) return text;
  if (auto blob = crypto::GcmSeal(ConfigEncryptionKey(), text)) return crypto::Base64Encode(*blob);
  return EncryptConfigObfuscated(text);
}

}  // namespace talvane::panel
