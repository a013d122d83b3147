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
  // The allocator's free count cannot tell pages it gave back from pages a
  // burst has touched again, so the resident set decides: a trim runs once
  // it has grown by more than slack since the last one, and only when the
  // allocator (or the buffer pool's shared idle blocks, which nobody uses)
  // holds at least that much free.
  static std::atomic<std::uint64_t> residentAfter{0};
  struct mallinfo2 mi = ::mallinfo2();
  const std::size_t free = mi.fordblks + pool::SharedIdleBytes();
  auto [now, err] = GetMemoryInfo(static_cast<std::int32_t>(::getpid()));
  if (err) return false;
  const std::uint64_t before = residentAfter.load(std::memory_order_relaxed);
  if (free < slack || now.RSS <= before + slack) {
    // Memory went back by other means: the mark follows it down.
    if (now.RSS < before) residentAfter.store(now.RSS, std::memory_order_relaxed);
    return false;
  }
  pool::DropSharedIdle();
  ::malloc_trim(0);
  auto [after, aerr] = GetMemoryInfo(static_cast<std::int32_t>(::getpid()));
  residentAfter.store(aerr ? now.RSS : after.RSS, std::memory_order_relaxed);
  return true;
}

}  // namespace ostrel::statistic
