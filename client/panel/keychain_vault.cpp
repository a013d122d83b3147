#include "client/panel/keychain_vault.hpp"

#include <QtCore/QDebug>
#include <QtCore/QPromise>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace talvane::panel {

KeychainVault::KeychainVault(QString service, std::chrono::milliseconds limit)
    : service_(std::move(service)), limit_(limit) {}

KeychainVault::~KeychainVault() { *alive_ = false; }

namespace {

// What a finished job says, in time or late.
VaultAnswer::Late Outcome(QKeychain::Job* job, const char* what) {
  VaultAnswer::Late out;
  if (job->error() == QKeychain::NoError) {
    out.kind = VaultAnswer::kDone;
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) out.value = read->binaryData().toStdString();
  } else if (job->error() == QKeychain::EntryNotFound) {
    out.kind = VaultAnswer::kMissing;
  } else {
    out.error = std::string(what) + ": " + job->errorString().toStdString();
  }
  return out;
}

}  // namespace

QCoro::Task<VaultAnswer> KeychainVault::Run(QKeychain::Job* job, const char* what) {
  if (!available_) {
    delete job;
    co_return VaultAnswer{VaultAnswer::kFailed, {}, "keyring unavailable"};
  }
  auto alive = alive_;
  // A job that never ends is left behind: it deletes itself if it ever does.
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  auto finished = qCoro(job, &QKeychain::Job::finished, limit_);
  // A keyring that is only slow (busy, or waiting on an unlock prompt) still
  // answers; that answer is passed on, and any answer but a failure makes it
  // usable again.
  auto late = std::make_shared<QPromise<VaultAnswer::Late>>();
  auto waitingLate = std::make_shared<bool>(false);
  QObject::connect(job, &QKeychain::Job::finished, job, [this, alive, late, waitingLate, what](QKeychain::Job* j) {
    if (!*waitingLate) return;
    VaultAnswer::Late answer = Outcome(j, what);
    if (answer.kind != VaultAnswer::kFailed && *alive) {
      available_ = true;
      qInfo("the keyring answered after all (%s)", what);
    }
    late->addResult(std::move(answer));
    late->finish();
  });
  job->start();
  const std::optional<QKeychain::Job*> done = co_await std::move(finished);
  if (!*alive) co_return VaultAnswer{VaultAnswer::kFailed, {}, "keyring closed"};
  VaultAnswer answer;
  if (!done) {
    answer.error = std::string(what) + ": the keyring did not answer in time";
    *waitingLate = true;
    late->start();
    answer.late = late->future();
  } else {
    VaultAnswer::Late out = Outcome(*done, what);
    answer.kind = out.kind;
    answer.value = std::move(out.value);
    answer.error = std::move(out.error);
  }
  if (answer.kind == VaultAnswer::kFailed) {
    // Jobs run one after another; one that hangs holds up every later one,
    // so none is started until a late answer shows the keyring moves again.
    available_ = false;
    qWarning("keyring unavailable (%s); secrets stay sealed in the preference file", answer.error.c_str());
  }
  co_return answer;
}

QCoro::Task<VaultAnswer> KeychainVault::Read(std::string key) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(QString::fromStdString(key));
  co_return co_await Run(job, "read");
}

QCoro::Task<VaultAnswer> KeychainVault::Write(std::string key, std::string value) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setKey(QString::fromStdString(key));
  job->setBinaryData(QByteArray::fromStdString(value));
  co_return co_await Run(job, "write");
}

QCoro::Task<VaultAnswer> KeychainVault::Remove(std::string key) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(QString::fromStdString(key));
  VaultAnswer answer = co_await Run(job, "delete");
  if (answer.kind == VaultAnswer::kMissing) answer.kind = VaultAnswer::kDone;
  co_return answer;
}

}  // namespace talvane::panel
