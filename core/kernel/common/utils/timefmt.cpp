#include "core/kernel/common/utils/timefmt.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace ostrel::utils {

namespace {

struct SecondCache {
  bool valid = false;
  std::time_t secs = 0;
  long zoneOffset = 0;
  int dst = 0;
  const char* name0 = nullptr;
  const char* name1 = nullptr;
  std::tm tm{};
};

}  // namespace

void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t, bool trimZeros) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Connections opened within one second share the broken-down time: the
  // local-time conversion is most of a stamp's cost. A zone set since (tzset)
  // changes the zone globals, which are part of the key.
  thread_local SecondCache cache;
  if (!cache.valid || cache.secs != secs || cache.zoneOffset != timezone || cache.dst != daylight ||
      cache.name0 != tzname[0] || cache.name1 != tzname[1]) {
    cache.tm = std::tm{};
    localtime_r(&secs, &cache.tm);
    cache.secs = secs;
    cache.zoneOffset = timezone;
    cache.dst = daylight;
    cache.name0 = tzname[0];
    cache.name1 = tzname[1];
    cache.valid = true;
  }
  const std::tm& tm = cache.tm;
  // Built in one buffer, digit by digit: this stamps every connection's record.
  char buf[48];
  std::size_t n = 0;
  auto put = [&](long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    n += static_cast<std::size_t>(width);
  };
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  } else {
    put(year, 4);
    buf[n++] = '-';
    put(tm.tm_mon + 1, 2);
    buf[n++] = '-';
    put(tm.tm_mday, 2);
    buf[n++] = 'T';
    put(tm.tm_hour, 2);
    buf[n++] = ':';
    put(tm.tm_min, 2);
    buf[n++] = ':';
    put(tm.tm_sec, 2);
  }
  int len = 9;
  if (trimZeros) {
    for (long f = frac; len > 0 && f % 10 == 0; f /= 10) --len;
  }
  if (len > 0) {
    buf[n++] = '.';
    long f = frac;
    for (int i = len; i < 9; ++i) f /= 10;
    put(f, len);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    put(off / 3600 % 100, 2);
    buf[n++] = ':';
    put((off % 3600) / 60, 2);
  }
  out.append(buf, n);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool trimZeros) {
  std::string s;
  AppendRFC3339Nano(s, t, trimZeros);
  return s;
}

}  // namespace ostrel::utils
