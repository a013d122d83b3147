// A one-shot event that coroutines on any executor can wait for.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::net::detail {

class AsyncEvent {
 public:
  // Wakes every waiter; later waits complete at once.
  void Set();
  bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }
  // Completes once the event is set, on the waiter's own executor.
  Task<void> Wait();

 private:
  std::mutex mu_;
  std::atomic<bool> set_{false};
  // The first waiter, usually the only one, is kept inline: no vector to
  // grow for it.
  std::function<void(bool)> first_;
  std::vector<std::function<void(bool)>> waiters_;
};

}  // namespace ostrel::net::detail
