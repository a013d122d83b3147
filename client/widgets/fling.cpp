#include "client/widgets/fling.hpp"

#include <algorithm>
#include <cmath>

namespace talvane::widgets {

namespace {

// The exponent of the spline: ln 0.78 / ln 0.9.
const double kDecelerationRate = std::log(0.78) / std::log(0.9);
// Where the spline turns from the accelerating part to the decelerating one.
constexpr double kInflexion = 0.35;
// 0.84 g in logical pixels per second squared (160 pixels to the inch).
constexpr double kPhysicalCoeff = 9.80665 * 39.37 * 160.0 * 0.84;

}  // namespace

double ClampingFling::Duration() const {
  if (velocity == 0) return 0;
  const double referenceVelocity = friction * kPhysicalCoeff / kInflexion;
  const double splineDuration = std::pow(std::abs(velocity) / referenceVelocity, 1.0 / (kDecelerationRate - 1.0));
  // Shorter than the spline's own duration so that the distance travelled
  // by the power curve below is the spline's distance.
  return kDecelerationRate * kInflexion * splineDuration;
}

double ClampingFling::Distance() const { return velocity * Duration() / kDecelerationRate; }

double ClampingFling::Offset(double t) const {
  const double duration = Duration();
  if (duration <= 0) return 0;
  const double f = std::clamp(t / duration, 0.0, 1.0);
  return Distance() * (1.0 - std::pow(1.0 - f, kDecelerationRate));
}

double ClampingFling::Speed(double t) const {
  const double duration = Duration();
  if (duration <= 0) return 0;
  const double f = std::clamp(t / duration, 0.0, 1.0);
  return velocity * std::pow(1.0 - f, kDecelerationRate - 1.0);
}

}  // namespace talvane::widgets
