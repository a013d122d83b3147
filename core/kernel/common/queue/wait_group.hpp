// Counts tasks started and not finished; Wait returns once the count is 0.
// Waiting works from a thread (Wait) and from a coroutine (AsyncWait).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/kernel/common/queue/chan.hpp"

namespace ostrel::queue {

class WaitGroup {
 public:
  void Add(std::int64_t n) {
    std::vector<std::shared_ptr<Chan<std::monostate>>> wake;
    {
      std::lock_guard lk(mu_);
      count_ += n;
      if (count_ == 0) wake.swap(waiters_);
    }
    for (auto& w : wake) w->Close();
  }
  void Done() { Add(-1); }

  void Wait() {
    if (auto w = Waiter())
      while (w->Receive()) {
      }
  }
  Task<void> AsyncWait() {
    if (auto w = Waiter())
      while (co_await w->AsyncReceive()) {
      }
  }

 private:
  // A signal closed when the count reaches 0, or null when it is 0 now.
  std::shared_ptr<Chan<std::monostate>> Waiter() {
    std::lock_guard lk(mu_);
    if (count_ == 0) return nullptr;
    waiters_.push_back(std::make_shared<Chan<std::monostate>>(0));
    return waiters_.back();
  }

  std::mutex mu_;
  std::int64_t count_ = 0;
  std::vector<std::shared_ptr<Chan<std::monostate>>> waiters_;
};

}  // namespace ostrel::queue
