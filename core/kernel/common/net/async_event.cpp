/*
 * Lets coroutines wait for a flag that is set once. Wait queues a resume callback under the mutex;
 * Set raises the flag, takes the queue and runs it after unlocking.
 */
#include "core/kernel/common/net/async_event.hpp"

#include "core/kernel/common/net/suspend.hpp"

namespace ostrel::net::detail {

void AsyncEvent::Set() {
  std::function<void(bool)> first;
  std::vector<std::function<void(bool)>> run;
  {
    std::lock_guard lk(mu_);
    if (set_.load(std::memory_order_relaxed)) return;
    set_.store(true, std::memory_order_release);
    first.swap(first_);
    run.swap(waiters_);
  }
  if (first) first(true);
  for (auto& w : run) w(true);
}

Task<void> AsyncEvent::Wait() {
  if (IsSet()) co_return;
  co_await Suspend<bool>([this](std::function<void(bool)> resume) {
    std::unique_lock lk(mu_);
    // Set may have run since the unlocked check; without this second look the waiter would queue
    // after the only wake-up.
    if (set_.load(std::memory_order_relaxed)) {
      lk.unlock();
      resume(true);
      return;
    }
    // Inline only while it is the oldest: waiters wake in the order they came.
    if (!first_ && waiters_.empty()) first_ = std::move(resume);
    else waiters_.push_back(std::move(resume));
  });
}

}  // namespace ostrel::net::detail
