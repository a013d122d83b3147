/*
 * Checks the colour helpers against worked values, with the edge cases of darkening, and the
 * theme's cached shade by address.
 */
#include <gtest/gtest.h>

#include "client/models/colors.hpp"

namespace talvane::colors {
namespace {

TEST(Colors, HexOpacityDarkenAndBlend) {
  EXPECT_EQ(Hex(QColor(255, 0, 0)), "#FF0000");
  EXPECT_EQ(Hex(QColor(255, 0, 0, 10)), "#FF0000");
  EXPECT_EQ(WithOpacity(QColor(1, 2, 3), Opacity::k10).alpha(), 15);
  // 204 is 0.8 of 255.
  EXPECT_EQ(WithOpacity(QColor(1, 2, 3), Opacity::k80).alpha(), 204);

  const QColor c(40, 120, 200);
  EXPECT_EQ(Darken(c, 0), c);
  EXPECT_EQ(Darken(c, -5), c);
  EXPECT_EQ(Darken(c, 101), QColor(0, 0, 0));
  // A lightness of 0.03 less 5 percent would be below zero, so the result must stop at 0.
  QColor dim = QColor::fromHslF(0.5f, 0.5f, 0.03f);
  EXPECT_FLOAT_EQ(Darken(dim, 5).lightnessF(), 0.0f);
  EXPECT_NEAR(Darken(c, 10).lightnessF(), c.lightnessF() - 0.1f, 0.01f);

  EXPECT_EQ(BlendDarken(QColor(255, 255, 255), Brightness::kDark, 0.2), QColor(255, 255, 255));
  // White loses a fifth on each channel: 255 * 0.8 = 204.
  EXPECT_EQ(BlendDarken(QColor(255, 255, 255), Brightness::kLight, 0.2), QColor(204, 204, 204));

  EXPECT_EQ(LogLevelColor(LogLevel::kInfo), std::nullopt);
  EXPECT_EQ(LogLevelColor(LogLevel::kError), QColor(0xFF, 0x52, 0x52));

  CommonTheme t(Brightness::kLight, QColor(255, 255, 255), QColor(100, 100, 100));
  EXPECT_EQ(t.Darken2SecondaryContainer(), QColor(204, 204, 204));
  // Comparing addresses needs both calls to return a reference to the same stored colour.
  EXPECT_EQ(&t.Darken3PrimaryContainer(), &t.Darken3PrimaryContainer()) << "computed once";
}

}  // namespace
}  // namespace talvane::colors
