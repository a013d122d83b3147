// The desktop's keyring (Secret Service, through QtKeychain) as the home of
// the secrets that must not sit in the preference file. Every answer comes
// back on the event loop; a keyring that does not answer within the limit
// counts as failed, passes on the answer it gives late, and is not asked
// again unless that answer shows it moves again.
#pragma once

#include <QtCore/QString>

#include <chrono>
#include <memory>

#include "client/panel/secure_preferences.hpp"

namespace QKeychain {
class Job;
}

namespace talvane::panel {

class KeychainVault : public SecretVault {
 public:
  explicit KeychainVault(QString service, std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~KeychainVault() override;
  QCoro::Task<VaultAnswer> Read(std::string key) override;
  QCoro::Task<VaultAnswer> Write(std::string key, std::string value) override;
  QCoro::Task<VaultAnswer> Remove(std::string key) override;
  bool available() const override { return available_; }

 private:
  QCoro::Task<VaultAnswer> Run(QKeychain::Job* job, const char* what);

  QString service_;
  std::chrono::milliseconds limit_;
  bool available_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::panel
