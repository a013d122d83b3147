/*
 * Hands out byte blocks from reusable lists, one per power-of-two size class. Get rounds a request
 * up to its class and looks in the calling thread's list, then in the shared list, then calls
 * operator new; Put offers the block to the same two lists and frees it when both are full. Apart
 * from these, each thread keeps a few 256 KiB bulk blocks, and idle GrowBuffers wait in one locked
 * list.
 */
#include "core/kernel/common/pool/pool.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace ostrel::pool {
namespace {

// Each thread keeps a few idle blocks per class; the rest go to a shared list
// per class. A block given back on another thread than the one that took it
// simply moves between lists.
constexpr std::size_t kLocalBytes = 512 * 1024;
constexpr std::size_t kSharedBytes = 32 * 1024 * 1024;

std::size_t ClassSize(int c) { return kMinSize << c; }
// Blocks one thread may hold in class c, kept between 4 and 64: 64-byte blocks would allow 8192
// and are cut to 64, while 64 KiB blocks get 8.
std::size_t LocalLimit(int c) {
  std::size_t n = kLocalBytes / ClassSize(c);
  return n < 4 ? 4 : (n > 64 ? 64 : n);
}
// The byte budget is per class, and the count cap applies first for small blocks: 4096 up to 8
// KiB, then 2048, 1024 and, for 64 KiB, 512.
std::size_t SharedLimit(int c) {
  std::size_t n = kSharedBytes / ClassSize(c);
  return n > 4096 ? 4096 : n;
}

struct Shared {
  std::mutex mu;
  std::vector<std::byte*> idle;
};

std::array<Shared, kClasses>& SharedLists() {
  static auto& lists = *new std::array<Shared, kClasses>;  // never destroyed: threads flush into it at exit
  return lists;
}

struct Local {
  std::array<std::vector<std::byte*>, kClasses> idle;
  bool alive = true;
  Local() {
    for (int c = 0; c < kClasses; ++c) idle[static_cast<std::size_t>(c)].reserve(LocalLimit(c));
  }
  ~Local() {
    alive = false;
    for (int c = 0; c < kClasses; ++c) {
      auto& mine = idle[static_cast<std::size_t>(c)];
      auto& sh = SharedLists()[static_cast<std::size_t>(c)];
      std::lock_guard lk(sh.mu);
      for (std::byte* p : mine) {
        if (sh.idle.size() < SharedLimit(c)) sh.idle.push_back(p);
        else ::operator delete(p);
      }
      mine.clear();
    }
  }
};

Local* ThisThread() {
  thread_local Local local;
  return local.alive ? &local : nullptr;
}

// Only storage fresh from operator new is zeroed; a reused block still holds the bytes of its last
// use.
std::byte* Take(int c) {
  auto uc = static_cast<std::size_t>(c);
  if (Local* l = ThisThread(); l && !l->idle[uc].empty()) {
    std::byte* p = l->idle[uc].back();
    l->idle[uc].pop_back();
    return p;
  }
  auto& sh = SharedLists()[uc];
  {
    std::lock_guard lk(sh.mu);
    if (!sh.idle.empty()) {
      std::byte* p = sh.idle.back();
      sh.idle.pop_back();
      return p;
    }
  }
  auto* p = static_cast<std::byte*>(::operator new(ClassSize(c)));
  std::memset(p, 0, ClassSize(c));
  return p;
}

void Keep(int c, std::byte* p) {
  auto uc = static_cast<std::size_t>(c);
  if (Local* l = ThisThread(); l && l->idle[uc].size() < LocalLimit(c)) {
    l->idle[uc].push_back(p);
    return;
  }
  auto& sh = SharedLists()[uc];
  {
    std::lock_guard lk(sh.mu);
    if (sh.idle.size() < SharedLimit(c)) {
      // A list with no storage, new or emptied by DropSharedIdle, reserves its whole limit at
      // once: at most 4096 pointers.
      if (sh.idle.capacity() == 0) sh.idle.reserve(SharedLimit(c));
      sh.idle.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace

void Block::Free() noexcept {
  if (data_) ::operator delete(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

Block Block::Allocate(std::size_t cap, std::size_t size) {
  Block b;
  if (cap == 0) return b;
  b.data_ = static_cast<std::byte*>(::operator new(cap));
  b.cap_ = cap;
  b.size_ = size <= cap ? size : cap;
  return b;
}

namespace {
constexpr std::size_t kIdleBulk = 4;  // per thread
std::vector<Block>& IdleBulk() {
  thread_local std::vector<Block> v;
  return v;
}
}  // namespace

Block GetBulk() {
  auto& v = IdleBulk();
  if (v.empty()) return Block::Allocate(kBulkSize, kBulkSize);
  Block b = std::move(v.back());
  v.pop_back();
  b.resize(kBulkSize);
  return b;
}

void PutBulk(Block&& b) {
  auto& v = IdleBulk();
  if (b.capacity() == kBulkSize && v.size() < kIdleBulk) v.push_back(std::move(b));
  else b = Block();
}

Block Allocator::Get(std::ptrdiff_t size) {
  if (size < 0) {
    std::fputs("alloc.Get: len out of range\n", stderr);
    std::abort();
  }
  auto n = static_cast<std::size_t>(size);
  if (n == 0) return Block();
  if (n > kMaxSize) {
    // Plain blocks are zero-filled like fresh class blocks.
    Block b = Block::Allocate(n, n);
    std::memset(b.data(), 0, n);
    return b;
  }
  // A request for 100 bytes falls in class 1 and gives a block of size 100 and capacity 128.
  int c = ClassOf(n);
  Block b;
  b.data_ = Take(c);
  b.cap_ = ClassSize(c);
  b.size_ = n;
  return b;
}

Error Allocator::Put(Block&& b) {
  std::size_t c = b.capacity();
  if (c == 0 || c > kMaxSize) {
    b = Block();
    return Error();
  }
  // A power of two shares no bit with the number below it: 128 & 127 is 0, but 96 & 95 is 64. The
  // test above runs first, so a block larger than kMaxSize is freed without an error whatever its
  // capacity.
  if ((c & (c - 1)) != 0) {
    static const Error wrong = Error::New("allocator Put() incorrect buffer size");
    b = Block();
    return wrong;
  }
  if (c < kMinSize) {
    b = Block();
    return Error();
  }
  // Keep takes over the storage, so b is cleared to stop its destructor from freeing the same
  // bytes.
  Keep(ClassOf(c), b.data_);
  b.data_ = nullptr;
  b.size_ = b.cap_ = 0;
  return Error();
}

// Locks one class at a time, so the sum is not a snapshot of one moment while other threads are
// active.
std::size_t SharedIdleBytes() {
  std::size_t n = 0;
  for (int c = 0; c < kClasses; ++c) {
    auto& sh = SharedLists()[static_cast<std::size_t>(c)];
    std::lock_guard lk(sh.mu);
    n += sh.idle.size() * ClassSize(c);
  }
  return n;
}

std::size_t DropSharedIdle() {
  std::size_t n = 0;
  for (int c = 0; c < kClasses; ++c) {
    auto& sh = SharedLists()[static_cast<std::size_t>(c)];
    std::vector<std::byte*> drop;
    {
      std::lock_guard lk(sh.mu);
      // The swap keeps the lock short; the deletes run after it is released.
      drop.swap(sh.idle);
    }
    n += drop.size() * ClassSize(c);
    for (std::byte* p : drop) ::operator delete(p);
  }
  return n;
}

Allocator& Default() {
  // Released from its unique_ptr and not deleted, so it stays usable during static destruction. An
  // Allocator has no fields: all instances share the same lists.
  static Allocator* a = NewAllocator().release();
  return *a;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<Allocator>(); }

std::size_t GrowBuffer::Read(std::span<std::byte> out) noexcept {
  std::size_t n = out.size() < Len() ? out.size() : Len();
  if (n) std::memcpy(out.data(), data_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

namespace {
std::mutex grow_mu;
std::vector<std::unique_ptr<GrowBuffer>>& GrowIdle() {
  static std::vector<std::unique_ptr<GrowBuffer>> idle;
  return idle;
}
}  // namespace

std::unique_ptr<GrowBuffer> GetBuffer() {
  std::lock_guard lk(grow_mu);
  auto& idle = GrowIdle();
  if (idle.empty()) return std::make_unique<GrowBuffer>();
  auto b = std::move(idle.back());
  idle.pop_back();
  return b;
}

void PutBuffer(std::unique_ptr<GrowBuffer> b) {
  if (!b) return;
  b->Reset();
  std::lock_guard lk(grow_mu);
  // With 256 buffers already idle, b is freed when the parameter is destroyed.
  if (GrowIdle().size() < 256) GrowIdle().push_back(std::move(b));
}

}  // namespace ostrel::pool
