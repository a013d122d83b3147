// A windowed best-of filter over round trips with three estimates (best,
// second and third best), as the BBR senders keep it.
#pragma once

#include <cstdint>

namespace ostrel::transport::quic::congestion {

// Better(a, b) answers a ≥ b for a maximum filter. ResetOnZeroSample: the
// first estimate counts as empty when its sample is the zero value (the BBRv2
// form) rather than when its time is 0 (the BBRv1 form).
template <class T, class Better, bool ResetOnZeroSample>
class WindowedFilter {
 public:
  struct Sample {
    T sample{};
    std::uint64_t time = 0;
  };
  explicit WindowedFilter(std::uint64_t windowLength, Better better = {}) : window_(windowLength), better_(better) {}

  void Update(T sample, std::uint64_t time) {
    bool empty = ResetOnZeroSample ? IsZero(e_[0].sample) : e_[0].time == 0;
    if (empty || better_(sample, e_[0].sample) || time - e_[2].time > window_) {
      Reset(sample, time);
      return;
    }
    if (better_(sample, e_[1].sample)) {
      e_[1] = {sample, time};
      e_[2] = e_[1];
    } else if (better_(sample, e_[2].sample)) {
      e_[2] = {sample, time};
    }
    if (time - e_[0].time > window_) {
      e_[0] = e_[1];
      e_[1] = e_[2];
      e_[2] = {sample, time};
      if (time - e_[0].time > window_) {
        e_[0] = e_[1];
        e_[1] = e_[2];
      }
      return;
    }
    if (Same(e_[1], e_[0]) && time - e_[1].time > (window_ >> 2)) {
      e_[1] = e_[2] = {sample, time};
      return;
    }
    if (Same(e_[2], e_[1]) && time - e_[2].time > (window_ >> 1)) e_[2] = {sample, time};
  }
  void Reset(T sample, std::uint64_t time) { e_[0] = e_[1] = e_[2] = {sample, time}; }
  void Clear() { e_[0] = e_[1] = e_[2] = Sample{}; }
  T GetBest() const { return e_[0].sample; }
  T GetSecondBest() const { return e_[1].sample; }
  T GetThirdBest() const { return e_[2].sample; }

 private:
  static bool IsZero(const T& v) { return !Better{}.Positive(v); }
  bool Same(const Sample& a, const Sample& b) const {
    return a.time == b.time && better_(a.sample, b.sample) && better_(b.sample, a.sample);
  }
  std::uint64_t window_;
  Better better_;
  Sample e_[3];
};

template <class T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
  bool Positive(const T& v) const { return v != T{}; }
};

}  // namespace ostrel::transport::quic::congestion
