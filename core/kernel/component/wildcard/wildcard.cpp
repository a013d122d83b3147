#include "core/kernel/component/wildcard/wildcard.hpp"

#include <cstddef>

namespace ostrel::wildcard {

bool Match(std::string_view pattern, std::string_view subject) noexcept {
  if (pattern.empty()) return subject.empty();
  if (pattern == "*" || pattern == subject) return true;

  // Only the last "*" is ever retried: an earlier one can take no more than
  // the later one can, so the scan never backtracks past it.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t i = 0;
  std::size_t k = 0;
  std::size_t star = kNone;
  std::size_t mark = 0;
  while (i < subject.size()) {
    if (k < pattern.size() && pattern[k] == '*') {
      star = k++;
      mark = i;
    } else if (k < pattern.size() && (pattern[k] == '?' || pattern[k] == subject[i])) {
      ++i;
      ++k;
    } else if (star == kNone) {
      return false;
    } else {
      i = ++mark;
      k = star + 1;
    }
  }
  while (k < pattern.size() && pattern[k] == '*') ++k;
  return k == pattern.size();
}

}  // namespace ostrel::wildcard
