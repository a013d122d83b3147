// A bounded first-in-first-out queue of idle, reusable objects with an idle
// age limit and an eviction callback. Taking and returning never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::connpool {

template <class T>
class Pool {
 public:
  using Factory = std::function<Task<errors::Result<T>>(ContextPtr ctx)>;
  using Evict = std::function<void(T)>;
  using Now = std::function<TimePoint()>;

  explicit Pool(Factory factory, Now now = [] { return Clock::now(); })
      : factory_(std::move(factory)), now_(std::move(now)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Every idle object still queued goes to evict.
  ~Pool() {
    std::deque<Entry> rest;
    {
      std::lock_guard lk(mu_);
      rest.swap(ch_);
    }
    for (auto& e : rest) Drop(std::move(e.elm));
  }

  // An idle object, oldest first, skipping (and evicting) those idle longer
  // than the age limit; else a new one from the factory.
  Task<errors::Result<T>> GetContext(ContextPtr ctx) {
    for (;;) {
      Entry e;
      {
        std::lock_guard lk(mu_);
        if (ch_.empty()) break;
        e = std::move(ch_.front());
        ch_.pop_front();
      }
      if (maxAge_ > 0) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - e.time).count();
        if (idle > maxAge_) {
          Drop(std::move(e.elm));
          continue;
        }
      }
      co_return errors::Result<T>{std::move(e.elm), {}};
    }
    co_return co_await factory_(ctx);
  }

  Task<errors::Result<T>> Get() { return GetContext(Context::Background()); }

  // Queues item as idle; a full queue evicts it instead.
  void Put(T item) {
    {
      std::lock_guard lk(mu_);
      if (ch_.size() < size_) {
        ch_.push_back(Entry{std::move(item), now_()});
        return;
      }
    }
    Drop(std::move(item));
  }

  // Option setters, applied by New in order.
  void SetSize(std::size_t n) { size_ = n; }
  void SetAge(std::int64_t ms) { maxAge_ = ms; }
  void SetEvict(Evict fn) { evict_ = std::move(fn); }

 private:
  struct Entry {
    T elm{};
    TimePoint time{};
  };

  void Drop(T item) {
    if (evict_) evict_(std::move(item));
  }

  Factory factory_;
  Now now_;
  Evict evict_;
  std::int64_t maxAge_ = 0;  // milliseconds; 0: none
  std::size_t size_ = 10;
  std::mutex mu_;
  std::deque<Entry> ch_;
};

template <class T>
using Option = std::function<void(Pool<T>&)>;

template <class T>
Option<T> WithSize(std::size_t n) {
  return [n](Pool<T>& p) { p.SetSize(n); };
}
template <class T>
Option<T> WithAge(std::int64_t ms) {
  return [ms](Pool<T>& p) { p.SetAge(ms); };
}
template <class T>
Option<T> WithEvict(typename Pool<T>::Evict fn) {
  return [fn = std::move(fn)](Pool<T>& p) { p.SetEvict(fn); };
}

template <class T>
std::shared_ptr<Pool<T>> New(typename Pool<T>::Factory factory, const std::vector<Option<T>>& options = {}) {
  auto p = std::make_shared<Pool<T>>(std::move(factory));
  for (const auto& o : options) o(*p);
  return p;
}

}  // namespace ostrel::connpool
