/*
 * Adds one process-wide offset to the system clock; SetOffset replaces it and Now reads it on
 * every call.
 */
#include "core/kernel/common/clock/clock.hpp"

#include <atomic>
#include <cstdint>

namespace ostrel::clock {

namespace {
// Relaxed access is enough, as the offset is a lone value that guards no other data.
std::atomic<std::int64_t> offsetNs{0};
}

void SetOffset(std::chrono::nanoseconds offset) { offsetNs.store(offset.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds GetOffset() { return std::chrono::nanoseconds(offsetNs.load(std::memory_order_relaxed)); }

WallTime Now() {
  WallTime now = WallClock::now();
  std::int64_t off = offsetNs.load(std::memory_order_relaxed);
  if (off == 0) return now;
  return now + std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(off));
}

}  // namespace ostrel::clock
