// Waiting primitives for coroutines on any executor: an event count (an async
// condition variable without lost wake-ups) and an async mutex built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::packet {

// A waiter takes a key, checks its condition, and waits with that key; any
// NotifyAll after the key was taken wakes it, so a change that lands between
// the check and the wait is never missed. Waiters are resumed by posting to
// their own executors: NotifyAll never runs a waiter inline and may be called
// with the caller's own locks held.
class EventCount {
 public:
  using Key = std::uint64_t;

  EventCount();
  ~EventCount();
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  Key Prepare() const noexcept { return seq_.load(); }
  // Completes once NotifyAll has run after `key` was taken (at once when it
  // already has).
  Task<void> Wait(Key key);
  void NotifyAll();

 private:
  struct Waiter;
  std::mutex mu_;
  std::atomic<Key> seq_{0};
  std::vector<Waiter> waiters_;
};

// A mutex that may be held across co_await. Not fair: woken waiters race.
class AsyncMutex {
 public:
  Task<void> Lock();
  bool TryLock() noexcept { return !locked_.exchange(true); }
  void Unlock();

 private:
  std::atomic<bool> locked_{false};
  EventCount ev_;
};

// Unlocks on scope exit, also when the holding coroutine is destroyed.
class AsyncUnlock {
 public:
  explicit AsyncUnlock(AsyncMutex& m) noexcept : m_(&m) {}
  AsyncUnlock(const AsyncUnlock&) = delete;
  AsyncUnlock& operator=(const AsyncUnlock&) = delete;
  ~AsyncUnlock() { m_->Unlock(); }

 private:
  AsyncMutex* m_;
};

}  // namespace ostrel::packet
