/*
 * Keeps a sorted map from the start of each range to its exclusive end, in which ranges neither
 * overlap nor touch. Add merges whatever it meets to keep that true, and Contains relies on it:
 * only the last range starting at or below a value can hold it.
 */
#include "core/kernel/transport/quic/range_set.hpp"

#include <algorithm>

namespace ostrel::transport::quic {

void RangeSet::Add(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = m_.upper_bound(lo);
  if (it != m_.begin()) {
    auto prev = std::prev(it);
    // Touching ranges merge too: [0, 3) and [3, 5) become [0, 5).
    if (prev->second >= lo) {
      lo = prev->first;
      hi = std::max(hi, prev->second);
      it = m_.erase(prev);
    }
  }
  while (it != m_.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    it = m_.erase(it);
  }
  m_.emplace(lo, hi);
}

bool RangeSet::Contains(std::uint64_t v) const {
  auto it = m_.upper_bound(v);
  if (it == m_.begin()) return false;
  return std::prev(it)->second > v;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeSet::PopFront(std::uint64_t n) {
  if (m_.empty()) return std::nullopt;
  auto it = m_.begin();
  std::uint64_t lo = it->first, hi = std::min(it->second, lo + n);
  if (hi == it->second) {
    m_.erase(it);
  } else {
    std::uint64_t end = it->second;
    m_.erase(it);
    m_.emplace(hi, end);
  }
  return std::make_pair(lo, hi);
}

void RangeSet::Remove(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = m_.upper_bound(lo);
  if (it != m_.begin()) --it;
  // Parts outside the cut are put back: removing [3, 5) from [0, 10) leaves [0, 3) and [5, 10).
  while (it != m_.end() && it->first < hi) {
    auto [a, b] = *it;
    if (b <= lo) {
      ++it;
      continue;
    }
    it = m_.erase(it);
    if (a < lo) m_.emplace(a, lo);
    if (b > hi) {
      m_.emplace(hi, b);
      break;
    }
  }
}

void RangeSet::DropBelow(std::uint64_t v) { Remove(0, v); }

void RangeSet::LimitCount(std::size_t n) {
  while (m_.size() > n) m_.erase(m_.begin());
}


}  // namespace ostrel::transport::quic
