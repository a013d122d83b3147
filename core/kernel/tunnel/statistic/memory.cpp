#include "core/kernel/tunnel/statistic/memory.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::statistic {

nlohmann::ordered_json MemoryInfoStat::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rss"] = RSS;
  j["vms"] = VMS;
  return j;
}

Error GetMemoryInfo(std::int32_t pid, MemoryInfoStat& out) {
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  std::ifstream in(path);
  if (!in) return Errorf("open %s: no such process", path);
  // size resident shared text lib data dt, in pages
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  if (!(in >> size >> resident >> shared >> text >> lib >> data)) return Errorf("read %s: malformed", path);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  out.RSS = resident * page;
  out.VMS = data * page;
  return {};
}

}  // namespace ostrel::statistic
