// Colour temperature on the hue wheel (warm oranges to cold blues) as the
// Material colour utilities define it, and the colours it picks: the
// complement and the analogous colours of a seed at the seed's chroma and
// tone. Also the "disliked" dark yellow-greens and their fix.
#pragma once

#include <vector>

#include "client/widgets/color/hct.hpp"

namespace talvane::widgets {

// -0.5 + 0.02 * chroma^1.07 * cos(hue - 50 degrees), in L*a*b* terms.
double RawTemperature(Argb argb);

struct SolvedHct {
  Argb argb = 0;
  Hct hct;
  static SolvedHct Of(double hue, double chroma, double tone);
  static SolvedHct FromArgb(Argb argb);
};

class TemperatureCache {
 public:
  explicit TemperatureCache(Argb input);

  const SolvedHct& Complement() const { return complement_; }
  // `count` colours centred on the input, the wheel cut in `divisions`
  // steps of equal temperature change.
  std::vector<SolvedHct> Analogous(int count = 5, int divisions = 12) const;
  double RelativeTemperature(Argb argb) const;

 private:
  SolvedHct input_;
  std::vector<SolvedHct> byHue_;  // hues 0..360, one per degree
  double coldestTemp_ = 0, warmestTemp_ = 0, coldestHue_ = 0, warmestHue_ = 0;
  SolvedHct complement_;
};

bool IsDisliked(const Hct& hct);
// A disliked colour moved to tone 70; others unchanged.
SolvedHct FixIfDisliked(const SolvedHct& color);

}  // namespace talvane::widgets
