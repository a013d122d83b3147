/*
 * Checks text measurement at three levels: the cached line heights of Measure, the functions that
 * derive one TextStyle from another, and ComputeTextSize, which lays out real text. The layout
 * tests mostly compare one measured size with another instead of fixed pixel values, so they
 * depend on relations between sizes more than on exact font metrics. The default text scale is
 * held for the whole process, so its test can rely only on what the first read returned.
 */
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
  // Each expected height is the height at scale 1 times the factor: 16 * 0.8 = 12.8 and 20 * 1.4 =
  // 28.
  for (const auto& c : cases) {
    Measure m = Measure::of(nullptr, c.factor);
    // Nothing is measured on construction; entries appear as heights are asked for.
    EXPECT_EQ(m.cached(), 0u);
    EXPECT_DOUBLE_EQ(m.labelSmallHeight(), c.label) << c.factor;
    EXPECT_DOUBLE_EQ(m.bodySmallHeight(), c.bodySmall) << c.factor;
    EXPECT_DOUBLE_EQ(m.bodyMediumHeight(), c.bodyMedium) << c.factor;
    EXPECT_DOUBLE_EQ(m.titleSmallHeight(), c.title) << c.factor;
    // Asking again for a height already held must not add an entry, so the count stays at the four
    // asked for above.
    m.titleSmallHeight();
    EXPECT_EQ(m.cached(), 4u);
  }
}

TEST(Measure, DefaultTextScaleIsReadOnceAndThenFixed) {
  ::setenv("GDK_DPI_SCALE", "1.25", 1);
  // Later reads are compared with this value and not with 1.25, since an earlier call in the same
  // process would already have fixed the scale.
  const double first = defaultTextScaleFactor();
  ::setenv("GDK_DPI_SCALE", "2", 1);
  EXPECT_DOUBLE_EQ(defaultTextScaleFactor(), first);
  ::unsetenv("GDK_DPI_SCALE");
}

}  // namespace
}  // namespace talvane

namespace talvane {
namespace {

TEST(TextStyleVariants, ChangeOnlyTheirOwnPart) {
  const TextStyle plain{"Noto Sans", 14.0, 400, QColor(10, 20, 30), 1.2};
  TextStyle want = plain;
  want.fontFamily = "JetBrainsMono";
  EXPECT_EQ(ToJetBrainsMono(plain), want);
  want = plain;
  want.fontWeight = 700;
  EXPECT_EQ(ToBold(plain), want);
  want = plain;
  want.fontSize = 15.0;
  // Without an amount the size grows by one, 14 to 15; a negative amount shrinks it, 14 - 2 = 12.
  EXPECT_EQ(AdjustSize(plain), want);
  want.fontSize = 12.0;
  EXPECT_EQ(AdjustSize(plain, -2), want);

  // The alphas are shares of 255: 204 is 80 percent and 153 is 60 percent.
  const std::pair<TextStyle (*)(TextStyle), int> alphas[] = {{&ToLight, 204}, {&ToLighter, 153}};
  for (auto [variant, alpha] : alphas) {
    TextStyle s = variant(plain);
    ASSERT_TRUE(s.color);
    EXPECT_EQ(s.color->alpha(), alpha);
    // QColor::rgb() leaves the alpha out, so this compares only red, green and blue.
    EXPECT_EQ(s.color->rgb(), plain.color->rgb());
    TextStyle uncoloured = plain;
    uncoloured.color.reset();
    // With no colour there is nothing to fade, and the style must come back unchanged instead of
    // gaining a colour.
    EXPECT_EQ(variant(uncoloured), uncoloured);
  }
  TextStyle sizeless = plain;
  sizeless.fontSize.reset();
  // There is no size to add to, and the call reports that instead of assuming one.
  EXPECT_THROW(AdjustSize(sizeless), std::invalid_argument);
}

// Fixed fonts from the system, so the layouts are the same on every run.
const TextStyle kSans{"DejaVu Sans", 20.0, std::nullopt, std::nullopt, std::nullopt};
const TextStyle kMono{"DejaVu Sans Mono", 20.0, std::nullopt, std::nullopt, std::nullopt};

QSizeF Size(std::string text, TextStyle style, std::optional<int> maxLines = std::nullopt, double scale = 1,
            std::optional<TextDirection> dir = std::nullopt) {
  return ComputeTextSize({std::move(text), std::move(style), maxLines, dir}, TextScaler{scale});
}

TEST(ComputeTextSize, LinesMaxLinesAndScale) {
  QSizeF one = Size("X", kSans);
  // Stops the test if the font gives no usable size, as the comparisons below would mean little
  // between values near zero.
  ASSERT_GT(one.height(), 15);
  ASSERT_GT(one.width(), 5);
  // An empty text still takes one line.
  EXPECT_DOUBLE_EQ(Size("", kSans).height(), one.height());
  EXPECT_DOUBLE_EQ(Size("", kSans).width(), 0);

  // Heights add up over the lines, while the width is that of the widest line.
  QSizeF two = Size("X\nXXXX", kSans);
  EXPECT_NEAR(two.height(), 2 * one.height(), 1);
  EXPECT_NEAR(two.width(), Size("XXXX", kSans).width(), 0.01);
  // A line cut off by the limit counts for neither height nor width, even though it is the wider
  // one here.
  QSizeF cut = Size("X\nXXXX", kSans, 1);
  EXPECT_DOUBLE_EQ(cut.height(), one.height());
  EXPECT_DOUBLE_EQ(cut.width(), one.width());
  EXPECT_EQ(Size("a\nb\nc", kSans, 5), Size("a\nb\nc", kSans));

  // No width limit: a long text stays on one line.
  std::string longText(400, 'W');
  EXPECT_DOUBLE_EQ(Size(longText, kSans).height(), one.height());
  EXPECT_GT(Size(longText, kSans).width(), 100 * one.width());

  QSizeF doubled = Size("Xy", kSans, std::nullopt, 2);
  QSizeF base = Size("Xy", kSans);
  // Glyph metrics at twice the font size need not be exactly doubled, hence the tolerance.
  EXPECT_NEAR(doubled.width(), 2 * base.width(), 1.5);
  EXPECT_NEAR(doubled.height(), 2 * base.height(), 1.5);

  // The style's line height replaces the font's own spacing.
  TextStyle spaced = kSans;
  spaced.height = 1.5;
  // Two lines of 20 * 1.5 = 30 make 60; a text scale of 2 doubles that to 120.
  EXPECT_DOUBLE_EQ(Size("X\nX", spaced).height(), 60);
  EXPECT_DOUBLE_EQ(Size("X\nX", spaced, std::nullopt, 2).height(), 120);
}

TEST(ComputeTextSize, FontWeightFamilyAndDirection) {
  // The mono font sets every letter on the same advance; the sans font does not.
  EXPECT_NEAR(Size("iiii", kMono).width(), Size("WWWW", kMono).width(), 0.01);
  EXPECT_LT(Size("iiii", kSans).width(), Size("WWWW", kSans).width());
  EXPECT_GT(Size("Talvane", ToBold(kSans)).width(), Size("Talvane", kSans).width());
  EXPECT_GT(Size("X", AdjustSize(kSans, 10)).height(), Size("X", kSans).height());
  EXPECT_EQ(Size("abc 123", kSans, std::nullopt, 1, TextDirection::kRtl), Size("abc 123", kSans));
}

}  // namespace
}  // namespace talvane
