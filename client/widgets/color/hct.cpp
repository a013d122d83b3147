/*
 * Converts between sRGB and hue, chroma and tone. The way in goes from 8-bit channels through
 * linear RGB and XYZ to CAM16 hue and chroma, while tone comes from the luminance Y alone. The way
 * back is a search, because tone fixes Y and not CAM16's lightness J: Solve bisects J for a given
 * chroma and, if sRGB cannot show the result, bisects chroma around that. Linear RGB, XYZ and Y
 * run from 0 to 100 for colours sRGB can show, and both directions share one set of viewing
 * conditions.
 */
#include "client/widgets/color/hct.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace talvane::widgets {
namespace {

using Vec3 = std::array<double, 3>;

// Below this ratio to white, L* is linear instead of a cube root. The two pieces meet at L* 8,
// which is kKappa times kEpsilon.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;
constexpr Vec3 kWhite = {95.047, 100.0, 108.883};

double Linearized(int channel) {
  const double v = channel / 255.0;
  return 100.0 * (v <= 0.040449936 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

int Delinearized(double linear) {
  const double v = linear / 100.0;
  const double d = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  // The clamp absorbs values slightly outside 0 to 100, which InGamut lets through. Negative ones
  // take the linear branch above, so pow never sees them.
  return std::clamp(static_cast<int>(std::lround(d * 255.0)), 0, 255);
}

Argb ArgbFromLinear(const Vec3& rgb) {
  return 0xFF000000u | (Argb(Delinearized(rgb[0])) << 16) | (Argb(Delinearized(rgb[1])) << 8) |
         Argb(Delinearized(rgb[2]));
}

// Alpha is dropped here, and ArgbFromLinear writes it back as opaque.
Vec3 LinearFromArgb(Argb argb) {
  return {Linearized((argb >> 16) & 0xFF), Linearized((argb >> 8) & 0xFF), Linearized(argb & 0xFF)};
}

Vec3 XyzFromLinear(const Vec3& c) {
  return {0.41233895 * c[0] + 0.35762064 * c[1] + 0.18051042 * c[2],
          0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2],
          0.01932141 * c[0] + 0.11916382 * c[1] + 0.95034478 * c[2]};
}

Vec3 LinearFromXyz(const Vec3& x) {
  return {3.2413774792388685 * x[0] - 1.5376652402851851 * x[1] - 0.49885366846268053 * x[2],
          -0.9691452513005321 * x[0] + 1.8758853451067872 * x[1] + 0.04156585616912061 * x[2],
          0.05562093689691305 * x[0] - 0.20395524564742123 * x[1] + 1.0571799111220335 * x[2]};
}

double LabF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0; }
double LabInvF(double ft) {
  const double cube = ft * ft * ft;
  // Tests the cube, which is the value LabF was given, so both functions switch branch at the same
  // point.
  return cube > kEpsilon ? cube : (116.0 * ft - 16.0) / kKappa;
}

double Signum(double v) { return v < 0 ? -1.0 : (v > 0 ? 1.0 : 0.0); }

// The parts of CAM16 that do not depend on the colour. aw is the response of the white point,
// against which J is measured, and rgbD scales each cone channel for adaptation to that white.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;
  Vec3 rgbD;

  static const ViewingConditions& Default() {
    static const ViewingConditions vc = Make();
    return vc;
  }

  static ViewingConditions Make() {
    ViewingConditions vc{};
    // L* 50 has Y of about 18.4, which makes this about 11.7.
    const double adaptingLuminance = (200.0 / std::numbers::pi) * YFromLstar(50.0) / 100.0;
    const double backgroundLstar = 50.0;
    const double surround = 2.0;
    const double rW = kWhite[0] * 0.401288 + kWhite[1] * 0.650173 + kWhite[2] * -0.051461;
    const double gW = kWhite[0] * -0.250268 + kWhite[1] * 1.204414 + kWhite[2] * 0.045854;
    const double bW = kWhite[0] * -0.002079 + kWhite[1] * 0.048952 + kWhite[2] * 0.953127;
    // A surround of 2 gives f = 1, hence c = 0.69 and nc = 1.
    const double f = 0.8 + surround / 10.0;
    vc.c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0) : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    vc.nc = f;
    // With d = 1 each channel of the white would come out at 100. Here d is about 0.85, so the
    // adaptation is partial.
    vc.rgbD = {d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    vc.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    vc.flRoot = std::pow(vc.fl, 0.25);
    vc.n = YFromLstar(backgroundLstar) / kWhite[1];
    vc.z = 1.48 + std::sqrt(vc.n);
    vc.nbb = 0.725 / std::pow(vc.n, 0.2);
    vc.ncb = vc.nbb;
    const Vec3 factors = {std::pow(vc.fl * vc.rgbD[0] * rW / 100.0, 0.42),
                          std::pow(vc.fl * vc.rgbD[1] * gW / 100.0, 0.42),
                          std::pow(vc.fl * vc.rgbD[2] * bW / 100.0, 0.42)};
    Vec3 rgbA{};
    for (int i = 0; i < 3; ++i) rgbA[i] = 400.0 * factors[i] / (factors[i] + 27.13);
    // Same weights as p2 times nbb in CamFromXyz, so the white point itself gets J = 100.
    vc.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * vc.nbb;
    return vc;
  }
};

struct Cam {
  double hue, chroma, j;
};

Cam CamFromXyz(const Vec3& xyz) {
  const auto& vc = ViewingConditions::Default();
  const double rC = 0.401288 * xyz[0] + 0.650173 * xyz[1] - 0.051461 * xyz[2];
  const double gC = -0.250268 * xyz[0] + 1.204414 * xyz[1] + 0.045854 * xyz[2];
  const double bC = -0.002079 * xyz[0] + 0.048952 * xyz[1] + 0.953127 * xyz[2];
  const Vec3 d = {vc.rgbD[0] * rC, vc.rgbD[1] * gC, vc.rgbD[2] * bC};
  Vec3 a3{};
  for (int i = 0; i < 3; ++i) {
    // A saturated colour can have a negative channel, for which pow would give NaN. The magnitude
    // is compressed and the sign put back on the next line.
    const double af = std::pow(vc.fl * std::abs(d[i]) / 100.0, 0.42);
    a3[i] = Signum(d[i]) * 400.0 * af / (af + 27.13);
  }
  const double a = (11.0 * a3[0] - 12.0 * a3[1] + a3[2]) / 11.0;
  const double b = (a3[0] + a3[1] - 2.0 * a3[2]) / 9.0;
  const double u = (20.0 * a3[0] + 20.0 * a3[1] + 21.0 * a3[2]) / 20.0;
  const double p2 = (40.0 * a3[0] + 20.0 * a3[1] + a3[2]) / 20.0;
  const double hue = SanitizeDegrees(std::atan2(b, a) * 180.0 / std::numbers::pi);
  const double ac = p2 * vc.nbb;
  const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  // The wrap does not change the cosine, so LinearFromCam gets the same eHue from the plain hue.
  const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * std::numbers::pi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  // The 0.305 keeps the divisor above zero for black, where a, b and u are all 0.
  const double t = p1 * std::hypot(a, b) / (u + 0.305);
  const double alpha = std::pow(1.64 - std::pow(0.29, vc.n), 0.73) * std::pow(t, 0.9);
  return {hue, alpha * std::sqrt(j / 100.0), j};
}

// Linear sRGB (0..100 per channel) of a CAM16 colour.
Vec3 LinearFromCam(double j, double chroma, double hue) {
  const auto& vc = ViewingConditions::Default();
  // Avoids dividing by zero at J = 0. A zero alpha makes t, and with it a and b, zero.
  const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
  const double hRad = hue * std::numbers::pi / 180.0;
  const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double p2 = ac / vc.nbb;
  const double hSin = std::sin(hRad), hCos = std::cos(hRad);
  // Solves the forward formula for the length of (a, b) along the known hue. Its divisor u itself
  // varies with a and b, which is where the cosine and sine terms come from.
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos, b = gamma * hSin;
  const Vec3 rgbA = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                     (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                     (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  Vec3 f{};
  for (int i = 0; i < 3; ++i) {
    // Inverts x = 400 f / (f + 27.13). A response beyond 400 would turn the quotient negative, so
    // it is held at 0 before pow.
    const double base = std::max(0.0, 27.13 * std::abs(rgbA[i]) / (400.0 - std::abs(rgbA[i])));
    f[i] = Signum(rgbA[i]) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42) / vc.rgbD[i];
  }
  const Vec3 xyz = {1.86206786 * f[0] - 1.01125463 * f[1] + 0.14918677 * f[2],
                    0.38752654 * f[0] + 0.62144744 * f[1] - 0.00897398 * f[2],
                    -0.01584150 * f[0] - 0.03412294 * f[1] + 1.04996444 * f[2]};
  return LinearFromXyz(xyz);
}

double YOfLinear(const Vec3& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// The J at which (J, chroma, hue) has luminance y; Y grows with J.
double FindJ(double chroma, double hue, double y) {
  // A strong chroma may need J above 100 to reach y, so the upper end first grows by half: 100,
  // 150, 225, 337.5, then 506.25 at most.
  double lo = 0.0, hi = 100.0;
  while (YOfLinear(LinearFromCam(hi, chroma, hue)) < y && hi < 400.0) hi *= 1.5;
  // Forty halvings narrow a range of 100 to about 1e-10.
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (YOfLinear(LinearFromCam(mid, chroma, hue)) < y) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2.0;
}

bool InGamut(const Vec3& c) {
  // Without slack, rounding in the matrices would reject colours on the edge of sRGB, such as
  // white.
  constexpr double kSlack = 0.01;
  return std::all_of(c.begin(), c.end(), [](double v) { return v >= -kSlack && v <= 100.0 + kSlack; });
}

Argb GreyFromLstar(double lstar) {
  const double y = YFromLstar(lstar);
  // The luminance weights add up to 1, so equal channels of y have luminance y. Tones outside 0 to
  // 100 end up black or white through the clamp.
  return ArgbFromLinear({y, y, y});
}

}  // namespace

double SanitizeDegrees(double degrees) {
  // fmod keeps the sign of its argument: -410 becomes -50, and then 310.
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

double YFromLstar(double lstar) { return 100.0 * LabInvF((lstar + 16.0) / 116.0); }
double LstarFromY(double y) { return 116.0 * LabF(y / 100.0) - 16.0; }
double LstarFromArgb(Argb argb) { return LstarFromY(XyzFromLinear(LinearFromArgb(argb))[1]); }

std::array<double, 3> LabFromArgb(Argb argb) {
  const Vec3 xyz = XyzFromLinear(LinearFromArgb(argb));
  const double fx = LabF(xyz[0] / kWhite[0]), fy = LabF(xyz[1] / kWhite[1]), fz = LabF(xyz[2] / kWhite[2]);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

Hct Hct::FromArgb(Argb argb) {
  const Vec3 xyz = XyzFromLinear(LinearFromArgb(argb));
  const Cam cam = CamFromXyz(xyz);
  // Tone is L* and not cam.j, so two colours of equal tone have equal luminance whatever their
  // hue.
  return {cam.hue, cam.chroma, LstarFromY(xyz[1])};
}

Argb Hct::Solve(double hue, double chroma, double tone) {
  // Near black, near white or without chroma the hue has no visible effect, so the search is
  // skipped.
  if (chroma < 1e-4 || tone < 1e-4 || tone > 99.9999) return GreyFromLstar(tone);
  hue = SanitizeDegrees(hue);
  const double y = YFromLstar(tone);
  // Finds J anew for each chroma, so that lowering the chroma leaves the tone as it was.
  const auto at = [&](double c) { return LinearFromCam(FindJ(c, hue, y), c, hue); };
  Vec3 best = at(chroma);
  if (!InGamut(best)) {
    // The in-gamut chromas at one hue and tone form an interval from zero.
    double lo = 0.0, hi = chroma;
    // The grey of this tone stands in if none of the chromas tried fits.
    best = {y, y, y};
    // Each round runs a full FindJ. From a chroma of 200, 24 halvings leave an error of about
    // 0.00001.
    for (int i = 0; i < 24; ++i) {
      const double mid = (lo + hi) / 2.0;
      const Vec3 c = at(mid);
      if (InGamut(c)) {
        lo = mid;
        best = c;
      } else {
        hi = mid;
      }
    }
  }
  return ArgbFromLinear(best);
}

}  // namespace talvane::widgets
