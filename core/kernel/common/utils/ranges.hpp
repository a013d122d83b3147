// Lists of unsigned ranges with their text grammar: "80/443,8000-9000",
// "[200-299]", at most 28 parts; the empty list ("*") means any value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/range.hpp"

namespace ostrel::utils {

// The error every too-long range text wraps.
const Error& ErrIntRanges();

namespace detail {
// Parses one part into 64-bit bounds (start, end).
errors::Result<std::pair<std::uint64_t, std::uint64_t>> ParseRangePart(std::string_view part);
// Splits a range text into its parts; none for an empty text or "*" (any
// value). Fails past 28 parts.
errors::Result<std::vector<std::string>> SplitRanges(std::string_view text);
}  // namespace detail

template <class T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> r) : ranges_(std::move(r)) {}

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  std::size_t Len() const { return ranges_.size(); }

  // True when the list is empty or a range contains v.
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [v](const utils::Range<T>& r) { return r.Contains(v); });
  }

  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string s;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      if (i) s += '/';
      s += ranges_[i].String();
    }
    return s;
  }

  // Visits every value in list order until f returns false.
  void Range(const std::function<bool(T)>& f) const {
    for (const auto& r : ranges_) {
      for (T v = r.start_;; ++v) {
        if (!f(v)) return;
        if (v == r.end_) break;  // no wrap past the largest value
      }
    }
  }

  // Sorts and joins overlapping or touching ranges, in place.
  IntRanges& Merge() {
    if (ranges_.empty()) return *this;
    std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.start_ < b.start_; });
    std::size_t last = 0;
    for (std::size_t i = 1; i < ranges_.size(); ++i) {
      auto& p = ranges_[last];
      const auto& r = ranges_[i];
      if (p.end_ < std::numeric_limits<T>::max() && p.end_ + 1 < r.start_) {
        ranges_[++last] = r;
      } else {
        p.end_ = std::max(p.end_, r.end_);
      }
    }
    ranges_.resize(last + 1);
    return *this;
  }

  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

template <class T>
errors::Result<IntRanges<T>> NewIntRangesFromList(const std::vector<std::string>& list) {
  std::vector<Range<T>> out;
  for (const auto& part : list) {
    if (part.empty()) continue;
    auto [bounds, err] = detail::ParseRangePart(part);
    if (err) return {IntRanges<T>(), err};
    const auto [a, b] = bounds;
    // A value the element type cannot hold would wrap (70000 becoming 4464).
    if (a > std::numeric_limits<T>::max() || b > std::numeric_limits<T>::max())
      return {IntRanges<T>(), Errorf("invalid range: %s", part)};
    out.push_back(NewRange(static_cast<T>(a), static_cast<T>(b)));
  }
  return {IntRanges<T>(std::move(out)), Error()};
}

// For 8- and 16-bit lists.
template <class T>
errors::Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto [parts, err] = detail::SplitRanges(text);
  if (err) return {IntRanges<T>(), err};
  if (parts.empty()) return {IntRanges<T>(), Error()};
  return NewIntRangesFromList<T>(parts);
}

// 16-bit, from a list of texts: no limit on the count, no "*".
inline errors::Result<IntRanges<std::uint16_t>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  return NewIntRangesFromList<std::uint16_t>(list);
}

// One 64-bit range.
errors::Result<Range<std::uint64_t>> NewUnsignedRange(std::string_view text);

}  // namespace ostrel::utils
