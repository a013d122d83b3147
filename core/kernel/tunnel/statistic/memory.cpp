#include "core/kernel/tunnel/statistic/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/pool/pool.hpp"

namespace ostrel::statistic {

nlohmann::ordered_json MemoryInfoStat::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rss"] = RSS;
  j["vms"] = VMS;
  return j;
}

errors::Result<MemoryInfoStat> GetMemoryInfo(std::int32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  std::ifstream in(path);
  if (!in) return Errorf("open %s: no such process", path);
  // size resident shared text lib data dt, in pages
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  if (!(in >> size >> resident >> shared >> text >> lib >> data)) return Errorf("read %s: malformed", path);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  MemoryInfoStat out;
  out.RSS = resident * page;
  out.VMS = data * page;
  return {out, Error()};
}

bool ReturnFreeMemory(std::size_t slack) {
  // What stays free inside the allocator after a trim (chunks too small or
  // too scattered to hand back) is the new base line.
  // The buffer pool's shared idle blocks count as free too: nobody uses them.
  static std::atomic<std::size_t> baseline{0};
  struct mallinfo2 mi = ::mallinfo2();
  const std::size_t free = mi.fordblks + pool::SharedIdleBytes();
  if (free <= baseline.load(std::memory_order_relaxed) + slack) {
    // Memory was taken again: the base line follows it down.
    if (free < baseline.load(std::memory_order_relaxed)) baseline.store(free, std::memory_order_relaxed);
    return false;
  }
  pool::DropSharedIdle();
  ::malloc_trim(0);
  baseline.store(::mallinfo2().fordblks, std::memory_order_relaxed);
  return true;
}

}  // namespace ostrel::statistic
