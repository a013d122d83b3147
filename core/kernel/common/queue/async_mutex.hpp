// Mutual exclusion for tasks: Lock suspends the calling task (not its thread)
// until the mutex is free, so it may be held across co_await. Unlock hands
// the mutex straight to the first waiter, in the order they came, and that
// waiter resumes on its own executor, never inline in the unlocking thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::queue {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the mutex when it is free; never waits.
  bool TryLock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes once the calling task holds the mutex.
  Task<void> Lock() {
    if (TryLock()) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Initiate{this}, asio::use_awaitable);
  }

  // Releases the mutex, or passes it to the first waiter.
  void Unlock() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Resume();
  }

  bool Locked() const {
    std::lock_guard lk(mu_);
    return locked_;
  }

  // Holds the mutex until destroyed (or released).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Release(); }
    void Release() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Lock, with the release tied to the returned guard.
  Task<Guard> Scoped() {
    co_await Lock();
    co_return Guard(this);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };

  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void Resume() override { asio::post(work, [h = std::move(handler)]() mutable { std::move(h)(); }); }
    Handler handler;
    asio::any_io_executor work;
  };

  struct Initiate {
    AsyncMutex* self;
    template <class Handler>
    void operator()(Handler&& h) const {
      auto w = std::make_unique<WaiterOf<std::decay_t<Handler>>>(std::move(h));
      std::unique_lock lk(self->mu_);
      if (!self->locked_) {
        // Released between TryLock and here.
        self->locked_ = true;
        lk.unlock();
        w->Resume();
        return;
      }
      self->waiters_.push_back(std::move(w));
    }
  };

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace ostrel::queue
