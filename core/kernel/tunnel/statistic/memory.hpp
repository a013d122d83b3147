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
  nlohmann::ordered_json MarshalJSON() const;
};

// Reads /proc/<pid>/statm.
Error GetMemoryInfo(std::int32_t pid, MemoryInfoStat& out);

}  // namespace ostrel::statistic
