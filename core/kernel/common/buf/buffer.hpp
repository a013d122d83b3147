// Managed buffers: bytes with front headroom, readable bytes between start and
// end, and free space up to the usable capacity. A managed buffer's storage
// comes from the buffer pool and goes back when the buffer is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/pool/pool.hpp"

namespace ostrel::buf {

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { MoveFrom(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Drop();
      MoveFrom(o);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // The storage is given back when the buffer dies, whatever its count.
  ~Buffer() { Drop(); }

  bool IsNull() const noexcept { return data_ == nullptr && cap_ == 0; }
  bool IsManaged() const noexcept { return managed_; }

  // Readable bytes.
  std::span<std::byte> Bytes() const noexcept { return {data_ + start_, end_ - start_}; }
  std::string_view String() const noexcept {
    return {reinterpret_cast<const char*>(data_ + start_), end_ - start_};
  }
  std::size_t Len() const noexcept { return end_ - start_; }
  bool IsEmpty() const noexcept { return end_ == start_; }
  // Free space after the readable bytes.
  std::span<std::byte> FreeBytes() const noexcept { return {data_ + end_, cap_ - end_}; }
  std::size_t FreeLen() const noexcept { return cap_ - end_; }
  std::size_t Cap() const noexcept { return cap_; }
  std::size_t Start() const noexcept { return start_; }
  std::size_t End() const noexcept { return end_; }
  bool IsFull() const noexcept { return end_ == cap_; }

  // Writes as much of b as fits; ShortBuffer when there was no room at all.
  IoResult Write(std::span<const std::byte> b) noexcept {
    if (b.empty()) return {};
    if (end_ == cap_) return {0, errors::ShortBuffer()};
    std::size_t n = b.size() < cap_ - end_ ? b.size() : cap_ - end_;
    std::memcpy(data_ + end_, b.data(), n);
    end_ += n;
    return {n, {}};
  }
  IoResult WriteString(std::string_view s) noexcept {
    return Write({reinterpret_cast<const std::byte*>(s.data()), s.size()});
  }
  // Marks n more bytes of the free space as written.
  void Extend(std::size_t n) noexcept { end_ = end_ + n <= cap_ ? end_ + n : cap_; }
  // Consumes n bytes from the front.
  void Advance(std::size_t n) noexcept { start_ = start_ + n <= end_ ? start_ + n : end_; }
  // Drops readable bytes beyond n.
  void Truncate(std::size_t n) noexcept { end_ = start_ + n <= end_ ? start_ + n : end_; }
  void Reset() noexcept { start_ = end_ = 0; }
  // Sets start and end (within the capacity).
  void Resize(std::size_t start, std::size_t end) noexcept {
    start_ = start <= cap_ ? start : cap_;
    end_ = end >= start_ && end <= cap_ ? end : start_;
  }
  // Room before start, for headers written later.
  std::size_t FrontHeadroom() const noexcept { return start_; }
  // Prepends n bytes in the front headroom and returns them.
  std::span<std::byte> ExtendHeader(std::size_t n) noexcept {
    if (n > start_) return {};
    start_ -= n;
    return {data_ + start_, n};
  }
  // Keeps n bytes at the rear out of the usable capacity, and gives them back.
  void Reserve(std::size_t n) noexcept {
    if (n <= cap_ - end_) cap_ -= n, reserved_ += n;
  }
  void OverCap(std::size_t n) noexcept {
    if (n <= reserved_) cap_ += n, reserved_ -= n;
  }

  void IncRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DecRef() noexcept { refs_.fetch_sub(1, std::memory_order_acq_rel); }
  std::int32_t Refs() const noexcept { return refs_.load(std::memory_order_relaxed); }

  // Gives a managed buffer's block back when no reference holds it; the
  // buffer then reads as empty. Unmanaged or referenced buffers are left alone.
  void Release() noexcept;

  // Internal: constructors.
  static Buffer Managed(pool::Block block, std::size_t usable);
  static Buffer Unmanaged(std::byte* data, std::size_t cap, std::size_t start, std::size_t end);
  static Buffer OwnedPlain(pool::Block block);

 private:
  void Drop() noexcept;
  void MoveFrom(Buffer& o) noexcept {
    block_ = std::move(o.block_);
    data_ = o.data_, start_ = o.start_, end_ = o.end_, cap_ = o.cap_, reserved_ = o.reserved_;
    refs_.store(o.refs_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    managed_ = o.managed_;
    o.data_ = nullptr, o.start_ = o.end_ = o.cap_ = o.reserved_ = 0, o.managed_ = false;
    o.refs_.store(0, std::memory_order_relaxed);
  }

  pool::Block block_;  // owned storage, empty for views
  std::byte* data_ = nullptr;
  std::size_t start_ = 0, end_ = 0, cap_ = 0, reserved_ = 0;
  std::atomic<std::int32_t> refs_{0};
  bool managed_ = false;
};

inline constexpr std::size_t kPacketSize = 16384;
inline constexpr std::size_t kStreamChunk = 32768;

// A managed buffer for one datagram (16384 bytes).
Buffer NewPacket();
// n = 0: no storage; 1..65535: managed, usable capacity n; larger: unmanaged
// over fresh storage of n bytes.
Buffer NewSize(std::size_t n);
// Unmanaged buffer over existing bytes, all readable.
Buffer As(std::span<std::byte> bytes);
inline Buffer As(std::span<const std::byte> bytes) {
  return As(std::span<std::byte>(const_cast<std::byte*>(bytes.data()), bytes.size()));
}
// Unmanaged, empty buffer over existing storage, to be written into.
Buffer With(std::span<std::byte> storage);
void ReleaseMulti(std::vector<Buffer>& list);
// Aborts on the first error that is not nil.
void Must(std::initializer_list<Error> errs);

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace ostrel::buf
