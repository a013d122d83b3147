/*
 * Measures how warm a colour is from its L*a*b* hue and chroma, and picks related colours by that
 * measure. The constructor samples the hue wheel at the input's chroma and tone, finds the coldest
 * and warmest colours, and from them the complement. Analogous walks the same samples later, so it
 * relies on the table and both extremes being filled in first.
 */
#include "client/widgets/color/temperature.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvane::widgets {
namespace {

// Tests the arc going upward from `a` to `b`, ends included. When `a` is not below `b` the arc
// passes through 0: from 350 to 20 it holds 355 and 10 but not 180. Equal ends take in the whole
// circle.
bool IsBetween(double angle, double a, double b) {
  if (a < b) return a <= angle && angle <= b;
  return a <= angle || angle <= b;
}

int SanitizeDegreesInt(int degrees) {
  degrees %= 360;
  // The remainder keeps the sign of its operand, so -30 stays -30 and becomes 330 here.
  return degrees < 0 ? degrees + 360 : degrees;
}

}  // namespace

double RawTemperature(Argb argb) {
  const auto lab = LabFromArgb(argb);
  const double hue = SanitizeDegrees(std::atan2(lab[2], lab[1]) * 180.0 / std::numbers::pi);
  const double chroma = std::hypot(lab[1], lab[2]);
  // The cosine peaks at hue 50 and is lowest at 230. A grey with chroma 0 gets -0.5 whatever its
  // hue.
  return -0.5 + 0.02 * std::pow(chroma, 1.07) * std::cos(SanitizeDegrees(hue - 50.0) * std::numbers::pi / 180.0);
}

SolvedHct SolvedHct::Of(double hue, double chroma, double tone) { return FromArgb(Hct::Solve(hue, chroma, tone)); }
SolvedHct SolvedHct::FromArgb(Argb argb) { return {argb, Hct::FromArgb(argb)}; }

TemperatureCache::TemperatureCache(Argb input) : input_(SolvedHct::FromArgb(input)) {
  // Hue 360 has its own entry because hues are rounded to find their index: 359.7 becomes 360 and
  // must still be inside the table.
  byHue_.reserve(361);
  for (int hue = 0; hue <= 360; ++hue) byHue_.push_back(SolvedHct::Of(hue, input_.hct.chroma, input_.hct.tone));

  // The coldest and warmest among the wheel and the input itself; the first
  // of equals wins, as in a sort by temperature.
  const SolvedHct* coldest = &byHue_[0];
  const SolvedHct* warmest = &byHue_[0];
  double coldT = RawTemperature(coldest->argb), warmT = coldT;
  const auto consider = [&](const SolvedHct& c) {
    const double t = RawTemperature(c.argb);
    if (t < coldT) coldest = &c, coldT = t;
    if (t > warmT) warmest = &c, warmT = t;
  };
  for (std::size_t i = 1; i < byHue_.size(); ++i) consider(byHue_[i]);
  // The input's hue may fall between two samples; counting it too keeps its own relative
  // temperature within 0 to 1.
  consider(input_);
  coldestTemp_ = coldT;
  warmestTemp_ = warmT;
  coldestHue_ = coldest->hct.hue;
  warmestHue_ = warmest->hct.hue;

  // The colour across the wheel whose relative temperature is closest to
  // one minus the input's.
  const bool coldToWarm = IsBetween(input_.hct.hue, coldestHue_, warmestHue_);
  // The search runs upward along the arc between the extremes that does not hold the input: an
  // input on the way from coldest to warmest starts it at the warmest.
  const double startHue = coldToWarm ? warmestHue_ : coldestHue_;
  const double endHue = coldToWarm ? coldestHue_ : warmestHue_;
  const double range = warmestTemp_ - coldestTemp_;
  // An input at 0.8 of the range looks for a colour near 0.2.
  const double wanted = 1.0 - RelativeTemperature(input_.argb);
  double smallestError = 1000.0;
  // Remains the answer when all temperatures are equal: 0 / 0 below gives NaN, and no comparison
  // with it is true.
  complement_ = byHue_[std::size_t(std::lround(input_.hct.hue))];
  for (double addend = 0.0; addend <= 360.0; addend += 1.0) {
    const double hue = SanitizeDegrees(startHue + addend);
    if (!IsBetween(hue, startHue, endHue)) continue;
    const SolvedHct& candidate = byHue_[std::size_t(std::lround(hue))];
    const double relative = (RawTemperature(candidate.argb) - coldestTemp_) / range;
    const double error = std::abs(wanted - relative);
    if (error < smallestError) {
      smallestError = error;
      complement_ = candidate;
    }
  }
}

double TemperatureCache::RelativeTemperature(Argb argb) const {
  const double range = warmestTemp_ - coldestTemp_;
  if (range == 0.0) return 0.5;
  return (RawTemperature(argb) - coldestTemp_) / range;
}

std::vector<SolvedHct> TemperatureCache::Analogous(int count, int divisions) const {
  const int startHue = int(std::lround(input_.hct.hue));
  const SolvedHct& start = byHue_[std::size_t(startHue)];
  double lastTemp = RelativeTemperature(start.argb);
  double absoluteTotal = 0.0;
  for (int i = 0; i < 360; ++i) {
    const double temp = RelativeTemperature(byHue_[std::size_t(SanitizeDegreesInt(startHue + i))].argb);
    absoluteTotal += std::abs(temp - lastTemp);
    lastTemp = temp;
  }
  // Changes from degree to degree are added up regardless of sign: a total of 2.4 in 12 divisions
  // makes steps of 0.2.
  const double step = absoluteTotal / divisions;

  std::vector<SolvedHct> all{start};
  double total = 0.0;
  lastTemp = RelativeTemperature(start.argb);
  for (int addend = 1; int(all.size()) < divisions;) {
    const SolvedHct& c = byHue_[std::size_t(SanitizeDegreesInt(startHue + addend))];
    const double temp = RelativeTemperature(c.argb);
    total += std::abs(temp - lastTemp);
    // A hue whose temperature jump covers several steps fills them all
    // (white and black have no other analogues).
    bool satisfied = total >= double(all.size()) * step;
    for (int indexAddend = 1; satisfied && int(all.size()) < divisions; ++indexAddend) {
      all.push_back(c);
      satisfied = total >= double(int(all.size()) + indexAddend) * step;
    }
    lastTemp = temp;
    // After a full turn the last colour fills the places left, so the loop ends even if rounding
    // keeps the total short of a step.
    if (++addend > 360) {
      while (int(all.size()) < divisions) all.push_back(c);
      break;
    }
  }

  const int n = int(all.size());
  // Wraps in both directions: with 12 entries, index -1 gives 11, the last one.
  const auto at = [&](int index) { return all[std::size_t(((index % n) + n) % n)]; };
  std::vector<SolvedHct> answers{input_};
  // A count of 5 puts two colours on each side of the input; a count of 4 puts one before and two
  // after.
  const int before = (count - 1) / 2;
  for (int i = 1; i <= before; ++i) answers.insert(answers.begin(), at(-i));
  for (int i = 1; i <= count - before - 1; ++i) answers.push_back(at(i));
  return answers;
}

// Values are rounded before the test, so hue 89.6 counts as 90, while tone 64.5 becomes 65 and is
// not disliked.
bool IsDisliked(const Hct& hct) {
  const double hue = std::round(hct.hue);
  return hue >= 90.0 && hue <= 111.0 && std::round(hct.chroma) > 16.0 && std::round(hct.tone) < 65.0;
}

SolvedHct FixIfDisliked(const SolvedHct& color) {
  return IsDisliked(color.hct) ? SolvedHct::Of(color.hct.hue, color.hct.chroma, 70.0) : color;
}

}  // namespace talvane::widgets
