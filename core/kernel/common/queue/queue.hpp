// A first-in-first-out list guarded by a read-write lock; its users keep a
// bounded history with it (put, then pop while over the bound).
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace ostrel::queue {

template <class T>
class Queue {
 public:
  explicit Queue(std::int64_t hint = 0) {
    (void)hint;  // nothing is taken before the first item
  }

  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(Items) > 0) {
      std::unique_lock lk(lock_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }

  // The oldest item, removed; T{} when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.erase(items_.begin());
    return v;
  }

  // The newest item; T{} when empty.
  T Last() const {
    std::shared_lock lk(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // All items, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  std::int64_t Len() const {
    std::shared_lock lk(lock_);
    return static_cast<std::int64_t>(items_.size());
  }

 private:
  // Short lists (a proxy's last delays): a vector costs nothing while
  // empty, where a deque takes its first block at once, for each of the
  // many proxies never tested.
  std::vector<T> items_;
  mutable std::shared_mutex lock_;
};

template <class T>
Queue<T> New(std::int64_t hint) {
  return Queue<T>(hint);
}

}  // namespace ostrel::queue
