/*
 * Hands the offset and the current time through to the clock module, which holds the shared state,
 * and formats durations as text. DurationString picks the unit by size and leaves the digits after
 * the point to fraction.
 */
#include "core/kernel/ntp/time.hpp"

#include <cstdint>

#include "core/kernel/common/clock/clock.hpp"

namespace ostrel::ntp {

namespace {
// The fraction digits of v / 10^prec without trailing zeros, "." first.
std::string fraction(std::uint64_t v, int prec) {
  // Filling from the right keeps leading zeros: 4000000 with nine digits becomes "004000000", then
  // ".004".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string{} : "." + digits;
}
}  // namespace

void SetOffset(std::chrono::nanoseconds offset) { clock::SetOffset(offset); }

std::chrono::nanoseconds GetOffset() { return clock::GetOffset(); }

WallTime Now() { return clock::Now(); }

std::string DurationString(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 before negating avoids overflow for the smallest 64-bit value; -2 gives 1 + 1 = 2.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + fraction(u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + fraction(u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000;
  std::string out = std::to_string(secs % 60) + fraction(u % 1000000000, 9) + "s";
  std::uint64_t mins = secs / 60;
  // Larger units are put in front and lower ones stay even at zero: 90.5 s gives "30.5s", then
  // "1m30.5s", and one hour gives "1h0m0s".
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    std::uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

}  // namespace ostrel::ntp
