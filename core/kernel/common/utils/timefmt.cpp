#include "core/kernel/common/utils/timefmt.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace ostrel::utils {

namespace {

// The texts of one second in the local zone: the date and time, and the zone.
struct SecondCache {
  bool valid = false;
  std::time_t secs = 0;
  long zoneOffset = 0;
  int dst = 0;
  const char* name0 = nullptr;
  const char* name1 = nullptr;
  char date[40];
  std::size_t dateLen = 0;
  char zone[8];
  std::size_t zoneLen = 0;
};

// Writes v in width digits, zero-padded.
void Put(char* buf, std::size_t& n, long v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  n += static_cast<std::size_t>(width);
}

void Fill(SecondCache& c, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::size_t n = 0;
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    n = std::strftime(c.date, sizeof c.date, "%Y-%m-%dT%H:%M:%S", &tm);
  } else {
    Put(c.date, n, year, 4);
    c.date[n++] = '-';
    Put(c.date, n, tm.tm_mon + 1, 2);
    c.date[n++] = '-';
    Put(c.date, n, tm.tm_mday, 2);
    c.date[n++] = 'T';
    Put(c.date, n, tm.tm_hour, 2);
    c.date[n++] = ':';
    Put(c.date, n, tm.tm_min, 2);
    c.date[n++] = ':';
    Put(c.date, n, tm.tm_sec, 2);
  }
  c.dateLen = n;
  n = 0;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    c.zone[n++] = 'Z';
  } else {
    c.zone[n++] = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    Put(c.zone, n, off / 3600 % 100, 2);
    c.zone[n++] = ':';
    Put(c.zone, n, (off % 3600) / 60, 2);
  }
  c.zoneLen = n;
  c.secs = secs;
  // Read after the conversion, which sets them up on first use.
  c.zoneOffset = timezone;
  c.dst = daylight;
  c.name0 = tzname[0];
  c.name1 = tzname[1];
  c.valid = true;
}

}  // namespace

void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t, bool trimZeros) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Connections opened within one second share its texts: the local-time
  // conversion is most of a stamp's cost. A zone set since (tzset) changes
  // the zone globals, which are part of the key.
  thread_local SecondCache cache;
  if (!cache.valid || cache.secs != secs || cache.zoneOffset != timezone || cache.dst != daylight ||
      cache.name0 != tzname[0] || cache.name1 != tzname[1])
    Fill(cache, secs);
  char buf[64];
  std::memcpy(buf, cache.date, cache.dateLen);
  std::size_t n = cache.dateLen;
  int len = 9;
  if (trimZeros) {
    for (long f = frac; len > 0 && f % 10 == 0; f /= 10) --len;
  }
  if (len > 0) {
    buf[n++] = '.';
    long f = frac;
    for (int i = len; i < 9; ++i) f /= 10;
    Put(buf, n, f, len);
  }
  std::memcpy(buf + n, cache.zone, cache.zoneLen);
  n += cache.zoneLen;
  out.append(buf, n);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool trimZeros) {
  std::string s;
  AppendRFC3339Nano(s, t, trimZeros);
  return s;
}

}  // namespace ostrel::utils
