// A stand-in for the desktop keyring that answers on a later turn of the
// event loop, as scripted: it takes, refuses, or answers only when the test
// says so, after the caller stopped waiting.
#pragma once

#include <QtCore/QPromise>
#include <qcoro/qcorotimer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/panel/secure_preferences.hpp"

namespace talvane::panel::testing {

class ScriptedVault : public SecretVault {
 public:
  ~ScriptedVault() override { *alive_ = false; }
  QCoro::Task<VaultAnswer> Read(std::string key) override {
    auto alive = alive_;
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (!*alive) co_return VaultAnswer{};  // a call a test left behind
    if (refuseReads) co_return Fail("read: refused");
    if (lateReads) co_return Later(false, key, {});
    auto it = held.find(key);
    if (it == held.end()) co_return VaultAnswer{VaultAnswer::kMissing, {}, {}};
    co_return VaultAnswer{VaultAnswer::kDone, it->second, {}};
  }
  QCoro::Task<VaultAnswer> Write(std::string key, std::string value) override {
    auto alive = alive_;
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (!*alive) co_return VaultAnswer{};  // a call a test left behind
    if (refuseWrites) co_return Fail("write: refused");
    if (lateWrites) co_return Later(true, key, value);
    held[key] = value;
    co_return VaultAnswer{VaultAnswer::kDone, {}, {}};
  }
  QCoro::Task<VaultAnswer> Remove(std::string key) override {
    auto alive = alive_;
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (!*alive) co_return VaultAnswer{};  // a call a test left behind
    held.erase(key);
    co_return VaultAnswer{VaultAnswer::kDone, {}, {}};
  }
  bool available() const override { return !failed_; }

  // Call i, which the vault stopped waiting for, answers now: with took, a
  // write takes and a read gives what is held (and the vault is usable
  // again); else it fails.
  void AnswerLate(size_t i, bool took) {
    Late& call = late.at(i);
    VaultAnswer::Late answer;
    if (took) {
      failed_ = false;
      if (call.write) held[call.key] = call.value;
      auto it = held.find(call.key);
      answer.kind = it == held.end() ? VaultAnswer::kMissing : VaultAnswer::kDone;
      if (!call.write && it != held.end()) answer.value = it->second;
    } else {
      answer.error = call.write ? "write: refused late" : "read: refused late";
    }
    call.answer->addResult(answer);
    call.answer->finish();
  }

  bool refuseWrites = false, refuseReads = false, lateWrites = false, lateReads = false;
  std::map<std::string, std::string> held;
  struct Late {
    bool write = false;
    std::string key, value;
    std::shared_ptr<QPromise<VaultAnswer::Late>> answer;
  };
  std::vector<Late> late;

 private:
  VaultAnswer Fail(std::string why) {
    failed_ = true;
    return VaultAnswer{VaultAnswer::kFailed, {}, std::move(why)};
  }
  VaultAnswer Later(bool write, std::string key, std::string value) {
    auto answer = std::make_shared<QPromise<VaultAnswer::Late>>();
    answer->start();
    late.push_back({write, std::move(key), std::move(value), answer});
    VaultAnswer a = Fail(write ? "write: did not answer in time" : "read: did not answer in time");
    a.late = answer->future();
    return a;
  }
  bool failed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::panel::testing
