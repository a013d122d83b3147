// A double-ended queue on a ring whose size is a power of two: it doubles
// when full and halves when a quarter full, never below 8 slots. Vacated
// slots are reset to T{} so that no removed item stays referenced.
//
// Not safe for concurrent use: its user serialises access.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::deque {

struct DequePeer;

template <class T>
class Deque {
 public:
  void PushBack(T item) {
    growIfFull();
    buf_[static_cast<std::size_t>(tail_)] = std::move(item);
    tail_ = next(tail_);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) throw std::out_of_range("deque: PopFront() called on empty queue");
    T v = std::move(buf_[static_cast<std::size_t>(head_)]);
    buf_[static_cast<std::size_t>(head_)] = T{};
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return v;
  }

  T PopBack() {
    if (count_ <= 0) throw std::out_of_range("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T v = std::move(buf_[static_cast<std::size_t>(tail_)]);
    buf_[static_cast<std::size_t>(tail_)] = T{};
    --count_;
    shrinkIfExcess();
    return v;
  }

  // The first and last items; the deque must not be empty.
  const T& Front() const { return buf_[static_cast<std::size_t>(head_)]; }
  const T& Back() const { return buf_[static_cast<std::size_t>(prev(tail_))]; }

  // Exchanges the items at positions i and j (0 = front).
  void Swap(std::int64_t i, std::int64_t j) {
    checkRange(i);
    checkRange(j);
    if (i == j) return;
    const std::int64_t mask = Cap() - 1;
    std::swap(buf_[static_cast<std::size_t>((head_ + i) & mask)], buf_[static_cast<std::size_t>((head_ + j) & mask)]);
  }

  // Removes every item; the ring keeps its capacity.
  void Clear() {
    if (count_ == 0) return;
    const std::int64_t oldHead = head_, oldTail = tail_;
    count_ = head_ = tail_ = 0;
    if (oldHead >= oldTail) {
      for (std::int64_t k = oldHead; k < Cap(); ++k) buf_[static_cast<std::size_t>(k)] = T{};
      for (std::int64_t k = 0; k < oldTail; ++k) buf_[static_cast<std::size_t>(k)] = T{};
    } else {
      for (std::int64_t k = oldHead; k < oldTail; ++k) buf_[static_cast<std::size_t>(k)] = T{};
    }
  }

  std::int64_t Len() const { return count_; }
  std::int64_t Cap() const { return static_cast<std::int64_t>(buf_.size()); }

 private:
  friend struct DequePeer;

  std::int64_t next(std::int64_t i) const { return (i + 1) & (Cap() - 1); }
  std::int64_t prev(std::int64_t i) const { return (i - 1) & (Cap() - 1); }

  void growIfFull() {
    if (count_ != Cap()) return;
    if (Cap() == 0) {
      if (minCap_ == 0) minCap_ = 8;
      buf_.assign(static_cast<std::size_t>(minCap_), T{});
      return;
    }
    resize(Cap() * 2);
  }

  void shrinkIfExcess() {
    if (Cap() > minCap_ && count_ * 4 == Cap()) resize(Cap() / 2);
  }

  void resize(std::int64_t n) {
    std::vector<T> nb(static_cast<std::size_t>(n));
    std::int64_t k = 0;
    for (std::int64_t i = 0, at = head_; i < count_; ++i, at = next(at)) nb[static_cast<std::size_t>(k++)] = std::move(buf_[static_cast<std::size_t>(at)]);
    buf_.swap(nb);
    head_ = 0;
    tail_ = count_ & (n - 1);
  }

  void checkRange(std::int64_t i) const {
    if (i < 0 || i >= count_)
      throw std::out_of_range("deque: index out of range " + std::to_string(i) + " with length " +
                              std::to_string(count_));
  }

  std::vector<T> buf_;
  std::int64_t head_ = 0;
  std::int64_t tail_ = 0;
  std::int64_t count_ = 0;
  std::int64_t minCap_ = 0;
};

}  // namespace ostrel::deque
