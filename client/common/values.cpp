/*
 * Reads the clock into an Instant, rounds it to coarser units and converts it to and from ISO 8601
 * text. The microsecond count alone fixes the moment; the utc flag picks the zone in which
 * calendar fields are written or read. Local texts carry no zone, so reading one back depends on
 * the system's time zone.
 */
#include "client/common/values.hpp"

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QTime>
#include <QtCore/QTimeZone>

#include <chrono>
#include <cstdio>

namespace talvane {

namespace {

// C++ division rounds toward zero; one is taken off when a remainder is left and the signs differ:
// -1500 / 1000 gives -2, not -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Wants exactly n digits and leaves out untouched on failure; the caller moves its own position.
bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Instant Instant::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(now).count(), false};
}

int64_t Instant::Millis() const { return FloorDiv(micros, 1000); }
int64_t Instant::Seconds() const { return FloorDiv(micros, 1000000); }

std::string Instant::ToIso() const {
  const int64_t ms = Millis();
  // Since Millis rounds down, sub stays within 0 to 999 even before 1970: micros = -1 gives ms =
  // -1 and sub = 999.
  const int sub = static_cast<int>(micros - ms * 1000);
  QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, utc ? QTimeZone::utc() : QTimeZone::systemTimeZone());
  const QDate d = t.date();
  const QTime tm = t.time();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year(), d.month(), d.day(), tm.hour(),
                tm.minute(), tm.second(), tm.msec());
  std::string out = buf;
  // These digits directly follow the milliseconds, so they need their leading zeros: 5007
  // microseconds end in ".005007".
  if (sub != 0) {
    std::snprintf(buf, sizeof buf, "%03d", sub);
    out += buf;
  }
  if (utc) out += 'Z';
  return out;
}

std::optional<Instant> Instant::ParseIso(const std::string& s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t p = 0;
  bool negYear = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) negYear = s[p++] == '-';
  if (!Digits(s, p, 4, year)) return std::nullopt;
  p += 4;
  if (negYear) year = -year;
  // Each separator is optional, so "20240305" reads like "2024-03-05".
  if (p < s.size() && s[p] == '-') ++p;
  if (!Digits(s, p, 2, month)) return std::nullopt;
  p += 2;
  if (p < s.size() && s[p] == '-') ++p;
  if (!Digits(s, p, 2, day)) return std::nullopt;
  p += 2;
  int64_t fracMicros = 0;
  bool utc = false;
  int64_t offsetMinutes = 0;
  if (p < s.size() && (s[p] == 'T' || s[p] == 't' || s[p] == ' ')) {
    ++p;
    if (!Digits(s, p, 2, hour)) return std::nullopt;
    p += 2;
    if (p < s.size() && s[p] == ':') ++p;
    if (!Digits(s, p, 2, minute)) return std::nullopt;
    p += 2;
    if (p < s.size() && s[p] == ':') ++p;
    // Seconds may be missing: second then stays 0, and "12:30Z" still reaches the zone check
    // below.
    if (Digits(s, p, 2, second)) {
      p += 2;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        int n = 0;
        int64_t scale = 100000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          // The first digit is worth 100000 microseconds, so ".5" adds 500000. Digits past the
          // sixth are consumed but not counted.
          if (n < 6) fracMicros += (s[p] - '0') * scale, scale /= 10;
          ++p, ++n;
        }
        if (n == 0) return std::nullopt;
      }
    }
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        utc = true;
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh = 0, om = 0;
        if (!Digits(s, p, 2, oh)) return std::nullopt;
        p += 2;
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!Digits(s, p, 2, om)) return std::nullopt;
          p += 2;
        }
        utc = true;
        offsetMinutes = sign * (oh * 60 + om);
      }
    }
  }
  // Leftover text makes the whole parse fail.
  if (p != s.size()) return std::nullopt;
  const QDate date(year, month, day);
  const QTime time(hour, minute, second);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  const QDateTime t(date, time, utc ? QTimeZone::utc() : QTimeZone::systemTimeZone());
  // The fields were read as if in UTC, so the offset is taken off: 12:00+08:00 has 480 minutes and
  // becomes 04:00 UTC.
  int64_t ms = t.toMSecsSinceEpoch() - offsetMinutes * 60000;
  return Instant{ms * 1000 + fracMicros, utc};
}

}  // namespace talvane
