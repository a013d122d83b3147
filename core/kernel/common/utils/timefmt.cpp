#include "core/kernel/common/utils/timefmt.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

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
  // Built in one buffer: this stamps every connection's record.
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09ld", frac);
  std::size_t len = 9;
  if (trimZeros)
    while (len > 0 && digits[len - 1] == '0') --len;
  if (len > 0) {
    buf[n++] = '.';
    std::memcpy(buf + n, digits, len);
    n += len;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    n += static_cast<std::size_t>(
        std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60));
  }
  return std::string(buf, n);
}

}  // namespace ostrel::utils
