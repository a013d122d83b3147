// Replaces the program's global operator new and delete with ones that call
// OnOperatorNew before each allocation, for tests that count what a path
// allocates. The including file defines OnOperatorNew; a test file that
// includes this header is built as a program of its own. Sanitizers bring
// their own allocator, so there nothing is replaced and
// OSTREL_COUNT_ALLOCATIONS is 0.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define OSTREL_COUNT_ALLOCATIONS 0
#else
#define OSTREL_COUNT_ALLOCATIONS 1
#endif

void OnOperatorNew() noexcept;

#if OSTREL_COUNT_ALLOCATIONS

// glibc's own aligned allocation: a test may replace aligned_alloc itself.
extern "C" void* __libc_memalign(std::size_t align, std::size_t size);

static void* CountedNew(std::size_t n) {
  OnOperatorNew();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
static void* CountedNewAligned(std::size_t n, std::align_val_t a) {
  OnOperatorNew();
  const auto al = static_cast<std::size_t>(a);
  const std::size_t size = (n + al - 1) / al * al;
  if (void* p = __libc_memalign(al, size ? size : al)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t n) { return CountedNew(n); }
void* operator new[](std::size_t n) { return CountedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return CountedNewAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return CountedNewAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif
