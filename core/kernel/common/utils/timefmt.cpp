#include "core/kernel/common/utils/timefmt.hpp"

#include <ctime>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::utils {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool trimZeros) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  std::string f = Sprintf("%09d", frac);
  if (trimZeros)
    while (!f.empty() && f.back() == '0') f.pop_back();
  if (!f.empty()) s += "." + f;
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return s + Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace ostrel::utils
