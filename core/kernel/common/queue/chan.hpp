// A bounded first-in-first-out channel between tasks, in the manner of a Go
// channel: senders wait while it is full, receivers wait while it is empty,
// and closing it lets receivers take what is left and then see the end.
//
// A capacity of 0 makes a hand-over channel: Send returns only once a
// receiver has taken the value.
//
// Receiving works from a plain thread (Receive) and from a coroutine
// (AsyncReceive, which suspends instead of blocking its executor). Send
// blocks the calling thread; TrySend never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::queue {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Puts v at the end, waiting while the channel is full (for a hand-over
  // channel: until a receiver has taken it). False, with v dropped, when the
  // channel is or becomes closed first.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < SlotCount(); });
    if (closed_) return false;
    if (HandToWaiter(lk, v)) return true;
    items_.push_back(std::move(v));
    const std::uint64_t seq = ++pushed_;
    notEmpty_.notify_one();
    if (cap_ != 0) return true;
    notFull_.wait(lk, [&] { return closed_ || popped_ >= seq; });
    if (popped_ >= seq) return true;
    // Closed before anyone took it: a hand-over that did not happen.
    items_.clear();
    return false;
  }

  // Puts v at the end only when that needs no waiting: false, with v left
  // as it was, when the channel is closed or full (a hand-over channel
  // takes it only when a suspended coroutine is waiting for it).
  bool TrySend(T& v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (HandToWaiter(lk, v)) return true;
    if (cap_ == 0 || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    ++pushed_;
    notEmpty_.notify_one();
    return true;
  }

  // Takes the first value, waiting while the channel is empty; nullopt once
  // the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // As Receive, but gives up after d (nullopt; Closed() tells the two apart).
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Takes the first value when there is one, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // Receive for coroutines: suspends the calling task, not its thread.
  Task<std::optional<T>> AsyncReceive() {
    if (auto v = TryReceive()) co_return v;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::optional<T>)>(Initiate{this},
                                                                    asio::use_awaitable);
  }

  // Closes the channel; later calls do nothing. Waiting senders give up,
  // receivers take the values still queued and then see the end.
  void Close() {
    std::deque<std::unique_ptr<Waiter>> waiters;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      waiters.swap(waiters_);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (auto& w : waiters) w->Complete(std::nullopt);
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values queued and not yet taken.
  std::size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  // A suspended coroutine is waiting: hands v straight to it and unlocks.
  // False, with the lock still held, when none waits.
  bool HandToWaiter(std::unique_lock<std::mutex>& lk, T& v) {
    if (waiters_.empty()) return false;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    ++pushed_;
    ++popped_;
    lk.unlock();
    w->Complete(std::optional<T>(std::move(v)));
    return true;
  }

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Complete(std::optional<T> v) = 0;
  };

  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void Complete(std::optional<T> v) override {
      // Always resume through the task's own executor, never inline in the
      // sender's thread.
      asio::post(work, [h = std::move(handler), v = std::move(v)]() mutable {
        std::move(h)(std::move(v));
      });
    }
    Handler handler;
    asio::any_io_executor work;
  };

  struct Initiate {
    Chan* self;
    template <class Handler>
    void operator()(Handler&& h) const {
      auto w = std::make_unique<WaiterOf<std::decay_t<Handler>>>(std::move(h));
      std::unique_lock lk(self->mu_);
      if (self->closed_ || !self->items_.empty()) {
        auto v = self->TakeLocked();
        lk.unlock();
        w->Complete(std::move(v));
        return;
      }
      self->waiters_.push_back(std::move(w));
      // A hand-over sender may be waiting for a taker that is now here.
      self->notFull_.notify_all();
    }
  };

  std::size_t SlotCount() const { return cap_ == 0 ? 1 : cap_; }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    notFull_.notify_all();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  std::deque<std::unique_ptr<Waiter>> waiters_;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
};

// The receiving end of a channel: what a reader holds. Two receivers are
// equal when they read the same channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Chan<T>> ch) : ch_(std::move(ch)) {}

  std::optional<T> Receive() const { return ch_->Receive(); }
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d) const {
    return ch_->ReceiveFor(d);
  }
  std::optional<T> TryReceive() const { return ch_->TryReceive(); }
  // The task keeps the channel alive while it waits.
  Task<std::optional<T>> AsyncReceive() const { return AsyncReceiveOn(ch_); }
  bool Closed() const { return ch_->Closed(); }
  std::size_t Len() const { return ch_->Len(); }
  std::size_t Cap() const { return ch_->Cap(); }

  explicit operator bool() const { return ch_ != nullptr; }
  const Chan<T>* Identity() const { return ch_.get(); }
  friend bool operator==(const Receiver& a, const Receiver& b) { return a.ch_ == b.ch_; }

 private:
  static Task<std::optional<T>> AsyncReceiveOn(std::shared_ptr<Chan<T>> ch) {
    co_return co_await ch->AsyncReceive();
  }

  std::shared_ptr<Chan<T>> ch_;
};

// A new channel and its receiving end.
template <class T>
std::pair<std::shared_ptr<Chan<T>>, Receiver<T>> NewChan(std::size_t capacity) {
  auto ch = std::make_shared<Chan<T>>(capacity);
  return {ch, Receiver<T>(ch)};
}

}  // namespace ostrel::queue

template <class T>
struct std::hash<ostrel::queue::Receiver<T>> {
  std::size_t operator()(const ostrel::queue::Receiver<T>& r) const noexcept {
    return std::hash<const void*>()(r.Identity());
  }
};
