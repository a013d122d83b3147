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

nlohmann::ordered_json MemoryInfoStat::AsJSON() const {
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
  // Two marks from the last trim. The allocator's free count rises when
  // memory in use is let go (a burst ends); the resident set rises when a
  // burst touches again the pages a trim gave back, which the free count
  // cannot see, since it counts those pages as free all along. Either one
  // rising by slack starts a trim, given that at least that much is free
  // (the buffer pool's shared idle blocks count as free: nobody uses them).
  static std::atomic<std::size_t> freeAfter{0};
  static std::atomic<std::uint64_t> residentAfter{0};
  struct mallinfo2 mi = ::mallinfo2();
  const std::size_t free = mi.fordblks + pool::SharedIdleBytes();
  auto [now, err] = GetMemoryInfo(static_cast<std::int32_t>(::getpid()));
  const std::uint64_t resident = err ? 0 : now.RSS;
  const std::size_t freeMark = freeAfter.load(std::memory_order_relaxed);
  const std::uint64_t residentMark = residentAfter.load(std::memory_order_relaxed);
  if (free < slack || (free <= freeMark + slack && resident <= residentMark + slack)) {
    // Memory was taken again or went back by other means: the marks follow.
    if (free < freeMark) freeAfter.store(free, std::memory_order_relaxed);
    if (resident < residentMark) residentAfter.store(resident, std::memory_order_relaxed);
    return false;
  }
  pool::DropSharedIdle();
  ::malloc_trim(0);
  freeAfter.store(::mallinfo2().fordblks, std::memory_order_relaxed);
  auto [after, aerr] = GetMemoryInfo(static_cast<std::int32_t>(::getpid()));
  residentAfter.store(aerr ? resident : after.RSS, std::memory_order_relaxed);
  return true;
}

}  // namespace ostrel::statistic
