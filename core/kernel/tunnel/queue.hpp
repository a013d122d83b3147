// A bounded queue between tasks that never blocks its producers: a full or
// closed queue refuses the value and the caller disposes of it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::tunnel {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full or closed; v is left to the caller then.
  bool TryPush(const T& v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(v);
    }
    ev_.NotifyAll();
    return true;
  }

  // The next value; nullopt once the queue is closed.
  Task<std::optional<T>> Pop() {
    for (;;) {
      auto key = ev_.Prepare();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return std::nullopt;
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          co_return v;
        }
      }
      co_await ev_.Wait(key);
    }
  }

  // Refuses further values and hands back those still queued.
  std::deque<T> Close() {
    std::deque<T> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.swap(items_);
    }
    ev_.NotifyAll();
    return left;
  }

  std::size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  packet::EventCount ev_;
};

}  // namespace ostrel::tunnel
