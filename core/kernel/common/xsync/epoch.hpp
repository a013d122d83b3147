// Epoch-based memory reclamation for the lock-free readers of the concurrent
// containers.
//
// A reader holds a Guard while it follows shared pointers; a writer that
// unlinks a record hands it to Retire instead of deleting it. A retired
// record is deleted once every thread that held a guard at the time of the
// retirement has left it: the global epoch advances only when every active
// thread has seen the current one, and a record retired in epoch e is freed
// when the epoch has reached e + 2.
//
// Entering a guard costs one store to a thread-private cache line; guards
// nest. Every thread that uses a guard registers itself once, on first use.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel::xsync::epoch {

struct alignas(64) ThreadRecord {
  // 0 while outside every guard, else the epoch seen on entry.
  std::atomic<std::uint64_t> active{0};
  std::atomic<bool> inUse{false};
  ThreadRecord* next = nullptr;  // the registry's list; never unlinked
  unsigned nesting = 0;          // touched by the owning thread only
};

namespace detail {
extern std::atomic<std::uint64_t> globalEpoch;
ThreadRecord* RegisterThread();
inline thread_local ThreadRecord* current = nullptr;

inline ThreadRecord* Self() {
  ThreadRecord* r = current;
  return r ? r : RegisterThread();
}
}  // namespace detail

class Guard {
 public:
  Guard() : rec_(detail::Self()) {
    if (rec_->nesting++ == 0) {
      // Publish the epoch before reading anything shared (sequentially
      // consistent, so no reader's load can move above it).
      rec_->active.store(detail::globalEpoch.load(), std::memory_order_seq_cst);
    }
  }
  ~Guard() {
    if (--rec_->nesting == 0) rec_->active.store(0, std::memory_order_release);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ThreadRecord* rec_;
};

// Schedules deleter(p) for when no guard that might see p remains.
void Retire(void* p, void (*deleter)(void*));

template <class T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Advances the epoch as far as the active threads allow and frees what has
// become safe, from this thread's list and from lists of exited threads.
// Retire does this on its own every so often; tests call it to settle.
void Collect();

}  // namespace ostrel::xsync::epoch
