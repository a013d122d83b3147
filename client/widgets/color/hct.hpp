// Hue, chroma and tone: CAM16 hue and chroma with CIE L* as tone, under the
// default viewing conditions (D65, background L* 50, average surround).
#pragma once

#include <array>
#include <cstdint>

namespace talvane::widgets {

using Argb = std::uint32_t;

double LstarFromArgb(Argb argb);
double YFromLstar(double lstar);
double LstarFromY(double y);
// CIE L*a*b* under D65.
std::array<double, 3> LabFromArgb(Argb argb);

struct Hct {
  double hue = 0;
  double chroma = 0;
  double tone = 0;

  static Hct FromArgb(Argb argb);
  // The colour of this hue and tone with the largest chroma up to `chroma`
  // that sRGB can show.
  static Argb Solve(double hue, double chroma, double tone);
};

// Sanitised hue in [0, 360).
double SanitizeDegrees(double degrees);

}  // namespace talvane::widgets
