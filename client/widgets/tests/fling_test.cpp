#include "client/widgets/fling.hpp"

#include <gtest/gtest.h>

namespace talvane::widgets {
namespace {

// Durations and distances of Android's spline fling (friction 0.015, 0.84 g,
// 160 pixels to the inch): distance = friction * g' * (v / v_ref)^(r / (r - 1))
// with v_ref = friction * g' / 0.35 and r = ln 0.78 / ln 0.9.
TEST(Fling, DurationAndDistanceForAnInitialVelocity) {
  struct Case {
    double velocity, seconds, pixels;
  };
  const Case cases[] = {
      {100, 0.084104, 3.5664},     {1000, 0.458231, 194.3136},   {2500, 0.899652, 953.7479},
      {4000, 1.271632, 2156.9521}, {8000, 2.118362, 7186.3628}, {-3000, 1.028900, -1308.9210},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velocity);
    const ClampingFling fling{c.velocity};
    EXPECT_NEAR(fling.Duration(), c.seconds, 1e-5);
    EXPECT_NEAR(fling.Distance(), c.pixels, 1e-3);
    // It starts at the given speed, ends still, and covers the distance.
    EXPECT_DOUBLE_EQ(fling.Speed(0), c.velocity);
    EXPECT_DOUBLE_EQ(fling.Offset(0), 0);
    EXPECT_NEAR(fling.Offset(fling.Duration()), c.pixels, 1e-3);
    EXPECT_DOUBLE_EQ(fling.Offset(fling.Duration() + 1), fling.Offset(fling.Duration()));
    EXPECT_NEAR(fling.Speed(fling.Duration()), 0, 1e-9);
    // Not a constant deceleration: halfway in time, well over three quarters
    // of the way (1 - 0.5^2.358 = 0.805).
    EXPECT_NEAR(fling.Offset(fling.Duration() / 2) / c.pixels, 0.8050, 1e-3);
  }
  EXPECT_EQ(ClampingFling{0}.Duration(), 0);
  EXPECT_EQ(ClampingFling{0}.Offset(1), 0);
}

}  // namespace
}  // namespace talvane::widgets
