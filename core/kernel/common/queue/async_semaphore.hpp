// A counting semaphore for tasks: Acquire suspends the calling task (not its
// thread) until a permit is free. Release hands the permit straight to the
// first waiter, in the order they came, and that waiter resumes on its own
// executor, never inline in the releasing thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::queue {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes a permit when one is free; never waits.
  bool TryAcquire() {
    std::lock_guard lk(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }

  // Completes once the calling task holds a permit.
  Task<void> Acquire() {
    if (TryAcquire()) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Initiate{this}, asio::use_awaitable);
  }

  // Gives a permit back, or passes it to the first waiter.
  void Release() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Resume();
  }

  std::size_t Available() const {
    std::lock_guard lk(mu_);
    return free_;
  }

  // Holds one permit until destroyed (or released).
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { Release(); }
    void Release() {
      if (s_) std::exchange(s_, nullptr)->Release();
    }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  // Acquire, with the release tied to the returned permit.
  Task<Permit> Scoped() {
    co_await Acquire();
    co_return Permit(this);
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
    AsyncSemaphore* self;
    template <class Handler>
    void operator()(Handler&& h) const {
      auto w = std::make_unique<WaiterOf<std::decay_t<Handler>>>(std::move(h));
      std::unique_lock lk(self->mu_);
      if (self->free_ > 0) {
        // Released between TryAcquire and here.
        --self->free_;
        lk.unlock();
        w->Resume();
        return;
      }
      self->waiters_.push_back(std::move(w));
    }
  };

  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace ostrel::queue
