// Mutual exclusion for tasks: Lock suspends the calling task (not its thread)
// until the mutex is free, so it may be held across co_await. Unlock hands
// the mutex straight to the first waiter, in the order they came, and that
// waiter resumes on its own executor, never inline in the unlocking thread.
#pragma once

#include "core/kernel/common/queue/async_semaphore.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::queue {

// A semaphore of one permit.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the mutex when it is free; never waits.
  bool TryLock() { return sem_.TryAcquire(); }

  // Completes once the calling task holds the mutex.
  Task<void> Lock() { return sem_.Acquire(); }

  // Releases the mutex, or passes it to the first waiter.
  void Unlock() { sem_.Release(); }

  bool Locked() const { return sem_.Available() == 0; }

  // Holds the mutex until destroyed (or released).
  using Guard = AsyncSemaphore::Permit;

  // Lock, with the release tied to the returned guard.
  Task<Guard> Scoped() { return sem_.Scoped(); }

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace ostrel::queue
