// The desktop's keyring (Secret Service, through QtKeychain) as the home of
// the secrets that must not sit in the preference file.
#pragma once

#include <QtCore/QString>

#include <chrono>
#include <optional>
#include <string>

#include "client/panel/secure_preferences.hpp"

namespace talvane::panel {

class KeychainVault : public SecretVault {
 public:
  explicit KeychainVault(QString service, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool Write(const std::string& key, const std::string& value) override;
  std::optional<std::string> Read(const std::string& key) override;
  void Remove(const std::string& key) override;
  // False once the keyring failed to answer; it is not asked again.
  bool available() const { return available_; }

 private:
  void GiveUp(const QString& why);

  QString service_;
  std::chrono::milliseconds limit_;
  bool available_ = true;
};

}  // namespace talvane::panel
