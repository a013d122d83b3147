/*
 * Turns a bandwidth text into bytes per second. A bare integer is given a megabit unit and sent
 * through the same parser, which reads digits, optional space, an optional scale letter and the
 * bit or byte unit in turn. Text that strays from this order gives 0.
 */
#include "core/kernel/common/utils/mbps.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace ostrel::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// "\s" of the pattern below: no vertical tab.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A whole decimal integer with an optional sign that fits 64 bits.
bool ParseInt(std::string_view s, long long& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (!IsDigit(c)) return false;
  // from_chars accepts a minus but no plus, so a leading plus is dropped first.
  std::string t(s[0] == '+' ? s.substr(1) : s);
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

}  // namespace

std::uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  // This recurses once at most, since the added unit stops the text from parsing as an integer. -5
  // becomes "-5 Mbps", which has no leading digit and so gives 0.
  if (long long n = 0; ParseInt(s, n)) return StringToBps(std::to_string(n) + " Mbps");

  // ^(\d+)\s*([KMGT]?)([Bb])ps$
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  const std::string_view number = s.substr(0, i);
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  std::uint64_t mul = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': mul = 1000ull; ++i; break;
      case 'M': mul = 1000000ull; ++i; break;
      case 'G': mul = 1000000000ull; ++i; break;
      case 'T': mul = 1000000000000ull; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  const bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;

  std::uint64_t n = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), n);
  if (r.ec == std::errc::result_out_of_range) n = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = n * mul;  // wraps like the reference arithmetic
  // "100 Mbps" is 100 * 1000000 / 8 = 12500000, while "10MBps" stays 10000000.
  return bits ? v / 8 : v;
}

}  // namespace ostrel::utils
