/*
 * Builds buffers over pool blocks, plain allocations or borrowed memory, and hands pooled storage
 * back. NewSize picks the kind of storage and the factories set the fields. Release and the
 * destructor both end in Drop, the one place that returns a block to the pool and clears every
 * field.
 */
#include "core/kernel/common/buf/buffer.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrel::buf {

Buffer Buffer::Managed(pool::Block block, std::size_t usable) {
  Buffer b;
  // Pointer and capacity are read before block is moved from; cap_ is clamped so that it cannot
  // exceed the storage.
  b.data_ = block.data();
  b.cap_ = usable <= block.capacity() ? usable : block.capacity();
  b.block_ = std::move(block);
  b.managed_ = true;
  return b;
}

Buffer Buffer::Unmanaged(std::byte* data, std::size_t cap, std::size_t start, std::size_t end) {
  Buffer b;
  b.data_ = data;
  b.cap_ = cap;
  b.start_ = start;
  b.end_ = end;
  return b;
}

Buffer Buffer::OwnedPlain(pool::Block block) {
  Buffer b;
  b.data_ = block.data();
  b.cap_ = block.capacity();
  b.block_ = std::move(block);
  return b;
}

void Buffer::Release() noexcept {
  // The acquire load pairs with the release half of DecRef, so the last holder's writes are
  // visible before the block goes back.
  if (!managed_ || refs_.load(std::memory_order_acquire) > 0) return;
  Drop();
}

void Buffer::Drop() noexcept {
  // A moved-from buffer has managed_ false, so its block is not returned twice.
  if (managed_ && block_.capacity() != 0) {
    Error e = pool::Put(std::move(block_));
    if (e) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      std::abort();
    }
  }
  block_ = pool::Block();
  data_ = nullptr;
  start_ = end_ = cap_ = reserved_ = 0;
  managed_ = false;
  refs_.store(0, std::memory_order_relaxed);
}

Buffer NewPacket() { return NewSize(kPacketSize); }

Buffer NewSize(std::size_t n) {
  if (n == 0) return Buffer();
  if (n < pool::kMaxSize) return Buffer::Managed(pool::Get(static_cast<std::ptrdiff_t>(n)), n);
  return Buffer::OwnedPlain(pool::Block::Allocate(n, n));
}

Buffer As(std::span<std::byte> bytes) { return Buffer::Unmanaged(bytes.data(), bytes.size(), 0, bytes.size()); }

Buffer With(std::span<std::byte> storage) { return Buffer::Unmanaged(storage.data(), storage.size(), 0, 0); }

void ReleaseMulti(std::vector<Buffer>& list) {
  for (auto& b : list) b.Release();
}

void Must(std::initializer_list<Error> errs) {
  for (const auto& e : errs) {
    if (e) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      std::abort();
    }
  }
}

}  // namespace ostrel::buf
