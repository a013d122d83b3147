// The size-class buffer pool: freed blocks of eleven power-of-two sizes (64 B
// to 64 KiB) are kept for reuse so per-packet work does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::pool {

inline constexpr std::size_t kMinSize = 64;
inline constexpr std::size_t kMaxSize = 65536;
inline constexpr int kClasses = 11;

// A byte block: `size()` bytes in use of `capacity()` bytes of storage. It owns
// its storage; a block that is never given back frees it when destroyed.
class Block {
 public:
  Block() = default;
  Block(Block&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = o.data_, size_ = o.size_, cap_ = o.cap_;
      o.data_ = nullptr, o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Free(); }

  // A plain block of `cap` bytes of fresh storage, length `size`.
  static Block Allocate(std::size_t cap, std::size_t size);

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::byte> span() const noexcept { return {data_, size_}; }
  // Changes the length within the capacity.
  void resize(std::size_t n) noexcept { size_ = n <= cap_ ? n : cap_; }

 private:
  friend class Allocator;
  void Free() noexcept;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Size class of a request of 1 to 65536 bytes: ceil(log2(size)) - 6, at least 0.
inline int ClassOf(std::size_t size) noexcept {
  if (size <= kMinSize) return 0;
  int m = 63 - __builtin_clzll(static_cast<unsigned long long>(size));
  return m - 6 + ((size & (size - 1)) != 0 ? 1 : 0);
}

class Allocator {
 public:
  // A block of length `size`; sizes above 65536 are plain blocks that no class
  // keeps. A negative size is a programming error and aborts.
  Block Get(std::ptrdiff_t size);
  // Gives a block back; judged by its capacity. An error only for a capacity
  // that is not a power of two.
  Error Put(Block&& b);
};

// The process-wide allocator.
Allocator& Default();
// A fresh allocator; the process-wide one is made with it.
std::unique_ptr<Allocator> NewAllocator();

// Bytes kept in the shared idle lists (not counting each thread's own few).
std::size_t SharedIdleBytes();
// Frees the blocks of the shared idle lists, for example after a burst;
// returns the bytes freed.
std::size_t DropSharedIdle();

inline Block Get(std::ptrdiff_t size) { return Default().Get(size); }
inline Error Put(Block&& b) { return Default().Put(std::move(b)); }

// Blocks for one large read of a socket by a copier, kept by each thread (a
// copy runs on its connection's thread) and held only while bytes flow.
// Their bytes are not cleared.
inline constexpr std::size_t kBulkSize = 1 << 18;
Block GetBulk();
// A block of another size is freed.
void PutBulk(Block&& b);

// A growable byte builder with a read position.
class GrowBuffer {
 public:
  std::size_t Len() const noexcept { return data_.size() - rpos_; }
  std::span<const std::byte> Bytes() const noexcept { return {data_.data() + rpos_, Len()}; }
  void Write(std::span<const std::byte> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void WriteByte(std::byte c) { data_.push_back(c); }
  void WriteString(std::string_view s) {
    auto p = reinterpret_cast<const std::byte*>(s.data());
    data_.insert(data_.end(), p, p + s.size());
  }
  // Consumes up to out.size() bytes; returns how many.
  std::size_t Read(std::span<std::byte> out) noexcept;
  std::size_t Capacity() const noexcept { return data_.capacity(); }
  // Empties the builder and keeps its storage.
  void Reset() noexcept { data_.clear(), rpos_ = 0; }

 private:
  std::vector<std::byte> data_;
  std::size_t rpos_ = 0;
};

std::unique_ptr<GrowBuffer> GetBuffer();
void PutBuffer(std::unique_ptr<GrowBuffer> b);

}  // namespace ostrel::pool
