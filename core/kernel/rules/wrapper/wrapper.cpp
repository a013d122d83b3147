#include "core/kernel/rules/wrapper/wrapper.hpp"

#include <cstdint>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/timefmt.hpp"

namespace ostrel::rules::wrapper {

namespace {

std::int64_t ToNanos(AtomicTime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

AtomicTime::TimePoint FromNanos(std::int64_t ns) {
  return AtomicTime::TimePoint(
      std::chrono::duration_cast<AtomicTime::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

AtomicTime::TimePoint AtomicTime::Load() const noexcept { return FromNanos(ns_.load(std::memory_order_relaxed)); }

void AtomicTime::Store(TimePoint t) noexcept { ns_.store(ToNanos(t), std::memory_order_relaxed); }

AtomicTime::TimePoint AtomicTime::Swap(TimePoint t) noexcept {
  return FromNanos(ns_.exchange(ToNanos(t), std::memory_order_relaxed));
}

std::string AtomicTime::MarshalText() const { return utils::FormatRFC3339Nano(Load(), true); }

Error AtomicTime::UnmarshalText(std::string_view text) {
  TimePoint t;
  if (Error err = ParseRFC3339(text, t)) return err;
  Store(t);
  return Error();
}

Error ParseRFC3339(std::string_view s, AtomicTime::TimePoint& out) {
  const Error bad = Errorf("parsing time %q: not an RFC 3339 time", s);
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') || !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, second))
    return bad;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return bad;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return bad;
      nanos = nanos * 10 + (s[pos++] - '0');
    }
    if (digits == 0) return bad;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59) return bad;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  const std::int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The atomic word holds nanoseconds: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return Errorf("parsing time %q: year out of range", s);
  out = FromNanos(secs * 1'000'000'000 + nanos);
  return Error();
}

constant::RuleMatch RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  if (IsDisabled()) return {false, {}};
  constant::RuleMatch r = rule_->Match(metadata, helper);
  if (r.Matched) {
    hitCount_.fetch_add(1, std::memory_order_relaxed);
    hitAt_.Store(std::chrono::system_clock::now());
  } else {
    missCount_.fetch_add(1, std::memory_order_relaxed);
    missAt_.Store(std::chrono::system_clock::now());
  }
  return r;
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace ostrel::rules::wrapper
