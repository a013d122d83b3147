#include "client/models/measure.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvane {
namespace {

TEST(Measure, HeightsFollowTheScaleAndAreMeasuredOnce) {
  struct Case {
    double factor;
    double label, bodySmall, bodyMedium, title;
  } cases[] = {
      {1.0, 16, 16, 20, 20},
      {0.8, 12.8, 12.8, 16, 16},
      {1.4, 22.4, 22.4, 28, 28},
  };
  for (const auto& c : cases) {
    Measure m = Measure::of(nullptr, c.factor);
    EXPECT_EQ(m.cached(), 0u);
    EXPECT_DOUBLE_EQ(m.labelSmallHeight(), c.label) << c.factor;
    EXPECT_DOUBLE_EQ(m.bodySmallHeight(), c.bodySmall) << c.factor;
    EXPECT_DOUBLE_EQ(m.bodyMediumHeight(), c.bodyMedium) << c.factor;
    EXPECT_DOUBLE_EQ(m.titleSmallHeight(), c.title) << c.factor;
    m.titleSmallHeight();
    EXPECT_EQ(m.cached(), 4u);
  }
}

TEST(Measure, DefaultTextScaleIsReadOnceAndThenFixed) {
  ::setenv("GDK_DPI_SCALE", "1.25", 1);
  const double first = defaultTextScaleFactor();
  ::setenv("GDK_DPI_SCALE", "2", 1);
  EXPECT_DOUBLE_EQ(defaultTextScaleFactor(), first);
  ::unsetenv("GDK_DPI_SCALE");
}

}  // namespace
}  // namespace talvane
