#include "client/panel/keychain_vault.hpp"

#include <QtCore/QDebug>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <qt6keychain/keychain.h>

#include <functional>

namespace talvane::panel {

namespace {

// Runs the job to its end (or the limit) and gives its error, or nothing when
// the limit passed first. The job deletes itself when it ends.
std::optional<QKeychain::Error> Finish(QKeychain::Job* job, std::chrono::milliseconds limit,
                                       const std::function<void(QKeychain::Job*)>& onDone = {}) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  QEventLoop loop;
  std::optional<QKeychain::Error> error;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
    error = j->error();
    if (onDone) onDone(j);
    loop.quit();
  });
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  job->start();
  if (!error) loop.exec();
  return error;
}

}  // namespace

KeychainVault::KeychainVault(QString service, std::chrono::milliseconds limit)
    : service_(std::move(service)), limit_(limit) {}

void KeychainVault::GiveUp(const QString& why) {
  available_ = false;
  qWarning().noquote() << "keyring unavailable (" << why << "); secrets stay sealed in the preference file";
}

bool KeychainVault::Write(const std::string& key, const std::string& value) {
  if (!available_) return false;
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setKey(QString::fromStdString(key));
  job->setBinaryData(QByteArray::fromStdString(value));
  const auto error = Finish(job, limit_);
  if (error == QKeychain::NoError) return true;
  GiveUp(error ? QStringLiteral("write failed") : QStringLiteral("no answer"));
  return false;
}

std::optional<std::string> KeychainVault::Read(const std::string& key) {
  if (!available_) return std::nullopt;
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(QString::fromStdString(key));
  std::optional<std::string> value;
  const auto error = Finish(job, limit_, [&value](QKeychain::Job* j) {
    if (j->error() == QKeychain::NoError)
      value = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData().toStdString();
  });
  if (error == QKeychain::NoError) return value;
  if (error != QKeychain::EntryNotFound) GiveUp(error ? QStringLiteral("read failed") : QStringLiteral("no answer"));
  return std::nullopt;
}

void KeychainVault::Remove(const std::string& key) {
  if (!available_) return;
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(QString::fromStdString(key));
  const auto error = Finish(job, limit_);
  if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
    GiveUp(error ? QStringLiteral("delete failed") : QStringLiteral("no answer"));
}

}  // namespace talvane::panel
