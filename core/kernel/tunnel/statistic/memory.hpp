// The memory use of a process.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::statistic {

struct MemoryInfoStat {
  std::uint64_t RSS = 0;  // resident set, bytes
  std::uint64_t VMS = 0;  // private data and stack, bytes

  // {"rss", "vms"}.
  nlohmann::ordered_json AsJSON() const;
};

// Reads /proc/<pid>/statm.
errors::Result<MemoryInfoStat> GetMemoryInfo(std::int32_t pid);

// Gives the allocator's free pages back to the system once more than `slack`
// bytes have come free, or the resident set has grown by more than that,
// since the last time (a burst of connections or queries ended), so the
// resident set falls back after a burst. Cheap when there is nothing to
// return. True when it returned memory.
bool ReturnFreeMemory(std::size_t slack);

}  // namespace ostrel::statistic
