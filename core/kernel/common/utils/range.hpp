// One closed interval of unsigned integers.
#pragma once

#include <string>
#include <type_traits>

namespace ostrel::utils {

template <class T>
class Range {
  static_assert(std::is_unsigned_v<T>);

 public:
  Range() = default;
  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T v) const { return start_ <= v && v <= end_; }
  std::string String() const {
    if (start_ == end_) return std::to_string(start_);
    return std::to_string(start_) + "-" + std::to_string(end_);
  }
  friend bool operator==(const Range&, const Range&) = default;

 private:
  template <class U>
  friend Range<U> NewRange(U a, U b);
  template <class U>
  friend class IntRanges;
  T start_ = 0;
  T end_ = 0;
};

// The range from the smaller to the larger bound.
template <class T>
Range<T> NewRange(T a, T b) {
  Range<T> r;
  if (b < a) std::swap(a, b);
  r.start_ = a;
  r.end_ = b;
  return r;
}

}  // namespace ostrel::utils
