/*
 * Holds the map's non-template helpers: the cap on resize helpers and the fatal exit.
 */
#include "core/kernel/common/xsync/map.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::xsync::detail {

std::int64_t ResizeWorkerLimit() {
  static const std::int64_t limit = [] {
    long p = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) p = CPU_COUNT(&set);
    if (p <= 0) p = static_cast<long>(std::thread::hardware_concurrency());
    // With 8 usable CPUs the limit is 7; 31 is what the five-bit worker count can hold.
    return std::clamp<std::int64_t>(p - 1, 1, 31);
  }();
  return limit;
}

void Fatal(const std::string& text) {
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  std::abort();
}

}  // namespace ostrel::xsync::detail
