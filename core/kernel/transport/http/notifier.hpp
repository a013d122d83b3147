// A wake-up for tasks that wait for a condition guarded elsewhere: Notify
// resumes every task waiting now, or lets the next Wait pass at once when none
// waits. Waiters re-check their condition after each wake-up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/kernel/common/net/suspend.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::transport::http::detail {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  void Notify() {
    std::vector<std::function<void(bool)>> run;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) pending_ = true;
      run.swap(waiters_);
    }
    for (auto& r : run) r(true);
  }

  Task<void> Wait() {
    bool ready = false;
    {
      std::lock_guard lk(mu_);
      ready = pending_;
      pending_ = false;
    }
    if (ready) co_return;
    co_await net::detail::Suspend<bool>([this](std::function<void(bool)> resume) {
      std::unique_lock lk(mu_);
      if (pending_) {
        pending_ = false;
        lk.unlock();
        resume(true);
        return;
      }
      waiters_.push_back(std::move(resume));
    });
  }

  // Notifies once at t (on ex), unless the notifier is gone by then.
  void NotifyAt(const Executor& ex, TimePoint t);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::vector<std::function<void(bool)>> waiters_;
};
using NotifierPtr = std::shared_ptr<Notifier>;

// A stream's new read or write deadline: stored under its session's lock,
// then its waiters are woken now (to re-check) and, for a set deadline,
// again when it passes.
inline void SetStreamDeadline(std::mutex& mu, TimePoint& slot, Notifier& n, const Executor& ex, TimePoint t) {
  {
    std::lock_guard lk(mu);
    slot = t;
  }
  if (t != TimePoint{}) n.NotifyAt(ex, t);
  else n.Notify();
}

inline Task<void> notifyLater(std::weak_ptr<Notifier> n, TimePoint t) {
  auto now = Clock::now();
  if (t > now) co_await rt::Sleep(t - now);
  if (auto p = n.lock()) p->Notify();
}

inline void Notifier::NotifyAt(const Executor& ex, TimePoint t) {
  rt::Spawn(ex, notifyLater(weak_from_this(), t), "http.notify");
}

}  // namespace ostrel::transport::http::detail
