/*
 * Checks the colour temperature code and the scheme variants built on it. The first tests compare
 * temperatures, complements and analogous colours with fixed tables, then the rule that moves
 * disliked colours to a lighter tone. The later ones derive whole palettes from a seed and compare
 * their hues, as turns from the seed's hue or as picks from TemperatureCache, and their chroma.
 * Hues are circular, so differences are taken the short way round.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "client/widgets/color/scheme.hpp"
#include "client/widgets/color/temperature.hpp"

namespace talvane::widgets {
namespace {

// Published values of the Material colour utilities' temperature tests.
TEST(Temperature, RawTemperatureOfThePrimaries) {
  // White and black have no colour of their own, and both land on the same -0.5.
  const std::pair<Argb, double> cases[] = {
      {0xFF0000FF, -1.393}, {0xFFFF0000, 2.351}, {0xFF00FF00, -0.267}, {0xFFFFFFFF, -0.5}, {0xFF000000, -0.5}};
  for (const auto& [argb, t] : cases) EXPECT_NEAR(RawTemperature(argb), t, 0.001) << std::hex << argb;
}

TEST(Temperature, ComplementAndAnalogousColours) {
  struct Case {
    Argb seed, complement;
    Argb analogous[5];
  };
  // The five analogous colours are in order around the wheel with the seed itself in the middle,
  // at index 2. Black and white have no hue to turn, so each pick is the seed again.
  const Case cases[] = {
      {0xFF0000FF, 0xFF9D0002, {0xFF00590C, 0xFF00564E, 0xFF0000FF, 0xFF6700CC, 0xFF81009F}},
      {0xFFFF0000, 0xFF007BFC, {0xFFF60082, 0xFFFC004C, 0xFFFF0000, 0xFFD95500, 0xFFAF7200}},
      {0xFF00FF00, 0xFFFFD2C9, {0xFFCEE900, 0xFF92EB00, 0xFF00FF00, 0xFF00FD6F, 0xFF00FAB3}},
      {0xFF000000, 0xFF000000, {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}},
      {0xFFFFFFFF, 0xFFFFFFFF, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.seed);
    const TemperatureCache temps(c.seed);
    const double tone = Hct::FromArgb(c.seed).tone;
    // Our solver may land one step away in 8 bits at the edge of sRGB, so
    // the picks are compared by hue; every pick keeps the seed's tone.
    const auto same = [&](const SolvedHct& got, Argb want) {
      SCOPED_TRACE(testing::Message() << "got " << std::hex << got.argb << " want " << want);
      const Hct w = Hct::FromArgb(want);
      // A near-grey has no dependable hue, so below this chroma the colour itself must match
      // exactly.
      if (w.chroma > 5.0) {
        const double d = std::abs(got.hct.hue - w.hue);
        // Hues 359 and 1 differ by 358 as numbers but by 2 on the wheel; the smaller of d and 360
        // - d is the real gap.
        EXPECT_LT(std::min(d, 360.0 - d), 1.5);
      } else {
        EXPECT_EQ(got.argb, want);
      }
      EXPECT_NEAR(got.hct.tone, tone, 0.6);
    };
    same(temps.Complement(), c.complement);
    const auto got = temps.Analogous();
    // The size must hold before the loop below indexes five entries.
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) same(got[i], c.analogous[i]);
  }
}

TEST(Temperature, DislikedAreDarkYellowGreensAndMoveToTone70) {
  struct Case {
    Hct hct;
    bool disliked;
  };
  // The near misses show that values are rounded before the limits apply. Hue 110.6 counts as 111
  // and is in, while 111.6 and 89.4 are out; chroma 16.4 counts as 16 and is out; tone 64.6 counts
  // as 65 and is out, though 64 is in.
  const Case cases[] = {
      {{100.0, 50.0, 50.0}, true},   {{90.0, 17.0, 64.0}, true},    {{110.6, 50.0, 50.0}, true},
      {{89.4, 50.0, 50.0}, false},   {{111.6, 50.0, 50.0}, false},  {{100.0, 16.4, 50.0}, false},
      {{100.0, 50.0, 64.6}, false},  {{200.0, 50.0, 50.0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hct.hue << "/" << c.hct.chroma << "/" << c.hct.tone);
    EXPECT_EQ(IsDisliked(c.hct), c.disliked);
  }
  const SolvedHct olive = SolvedHct::Of(100.0, 40.0, 40.0);
  ASSERT_TRUE(IsDisliked(olive.hct));
  const SolvedHct fixed = FixIfDisliked(olive);
  EXPECT_NEAR(fixed.hct.tone, 70.0, 0.5);
  EXPECT_NEAR(fixed.hct.hue, olive.hct.hue, 1.5);
  const SolvedHct blue = SolvedHct::FromArgb(0xFF0000FF);
  // A colour that is not disliked must come back bit for bit, without another trip through the
  // solver.
  EXPECT_EQ(FixIfDisliked(blue).argb, blue.argb);
}

// Both hues are first brought into one turn, so a caller may pass a sum such as 283 + 240 = 523,
// which is compared as 163.
double HueGap(double a, double b) {
  const double d = std::abs(SanitizeDegrees(a) - SanitizeDegrees(b));
  return std::min(d, 360.0 - d);
}

TEST(SchemeVariants, RotatedHueByRange) {
  static constexpr double kVibrantHues[] = {0, 41, 61, 101, 131, 181, 251, 301, 360};
  static constexpr double kVibrantSecondary[] = {18, 15, 10, 12, 15, 18, 15, 12, 12};
  struct Case {
    double hue, want;
  };
  // A hue strictly between two neighbouring limits turns by the entry at the lower one's index: 20
  // lies between 0 and 41 and becomes 20 + 18 = 38, while 350 becomes 350 + 12 = 362, so 2. A hue
  // exactly on a limit, such as 41 or 301, is not turned.
  const Case cases[] = {{20, 38}, {50, 65}, {41, 41}, {0, 0}, {350, 2}, {200, 218}, {300.5, 315.5}, {301, 301}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RotatedHue(c.hue, kVibrantHues, kVibrantSecondary), c.want) << c.hue;
  // A single rotation applies whatever the range: 330 + 60 = 390, which wraps to 30.
  const double single[] = {60};
  EXPECT_DOUBLE_EQ(RotatedHue(330, kVibrantHues, single), 30);
}

// Secondary and tertiary hues of the rotating variants for seeds in
// different hue ranges, and the neutral variant's tertiary on the seed hue.
TEST(SchemeVariants, PalettesOfTheRotatingAndNeutralVariants) {
  struct Case {
    Argb seed;
    SchemeVariant variant;
    double secondaryTurn, tertiaryTurn, secondaryChroma, tertiaryChroma;
  };
  // The turns follow from the seed's range: red at hue 27 lies between 0 and 41 and gets Vibrant's
  // 18, blue at 283 lies between 251 and 301 and gets 15.
  const Case cases[] = {
      {0xFFFF0000, SchemeVariant::Vibrant, 18, 35, 24, 32},    // hue 27
      {0xFF0000FF, SchemeVariant::Vibrant, 15, 30, 24, 32},    // hue 283
      {0xFF00FF00, SchemeVariant::Vibrant, 15, 30, 24, 32},    // hue 142
      {0xFFFF0000, SchemeVariant::Expressive, 95, 120, 24, 32},
      {0xFF0000FF, SchemeVariant::Expressive, 45, 20, 24, 32},
      {0xFF00FF00, SchemeVariant::Expressive, 20, 45, 24, 32},
      {0xFF1976D2, SchemeVariant::Neutral, 0, 0, 8, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.seed << std::dec << " variant " << int(c.variant));
    const double h = Hct::FromArgb(c.seed).hue;
    const Palettes p = PalettesFor(c.seed, c.variant);
    EXPECT_LT(HueGap(p.secondary.hue, h + c.secondaryTurn), 1e-9);
    EXPECT_LT(HueGap(p.tertiary.hue, h + c.tertiaryTurn), 1e-9);
    EXPECT_DOUBLE_EQ(p.secondary.chroma, c.secondaryChroma);
    EXPECT_DOUBLE_EQ(p.tertiary.chroma, c.tertiaryChroma);
  }
  const double h = Hct::FromArgb(0xFF0000FF).hue;
  const Palettes expressive = PalettesFor(0xFF0000FF, SchemeVariant::Expressive);
  // Expressive also turns the primary and the neutral palette, which the table above does not
  // cover.
  EXPECT_LT(HueGap(expressive.primary.hue, h + 240), 1e-9);
  EXPECT_LT(HueGap(expressive.neutral.hue, h + 15), 1e-9);
}

// Content takes the seed's nearest warmer/colder analogue for its tertiary,
// fidelity the seed's complement, both at the seed's chroma and tone.
TEST(SchemeVariants, ContentAndFidelityTertiaryFromTemperature) {
  for (Argb seed : {0xFF0000FFu, 0xFFFF0000u, 0xFF1976D2u, 0xFF795548u}) {
    SCOPED_TRACE(testing::Message() << std::hex << seed);
    const TemperatureCache temps(seed);
    struct Case {
      SchemeVariant variant;
      SolvedHct want;
    };
    // Analogous(3, 6) asks for three neighbours on a wheel of six steps, and the last one is used.
    // Both picks go through FixIfDisliked because a disliked one changes tone, and the expected
    // colour has to include that.
    const Case cases[] = {{SchemeVariant::Content, FixIfDisliked(temps.Analogous(3, 6).back())},
                          {SchemeVariant::Fidelity, FixIfDisliked(temps.Complement())}};
    for (const auto& c : cases) {
      const Palettes p = PalettesFor(seed, c.variant);
      EXPECT_LT(HueGap(p.tertiary.hue, c.want.hct.hue), 1e-9);
      EXPECT_DOUBLE_EQ(p.tertiary.chroma, c.want.hct.chroma);
      // The palette gives the picked colour back at its tone.
      EXPECT_EQ(p.tertiary.Tone(c.want.hct.tone), c.want.argb);
    }
  }
  // Blue's complement is a deep red, not a hue a sixth of the wheel away.
  const Palettes fidelity = PalettesFor(0xFF0000FF, SchemeVariant::Fidelity);
  EXPECT_LT(HueGap(fidelity.tertiary.hue, Hct::FromArgb(0xFF9D0002).hue), 1.5);
}

}  // namespace
}  // namespace talvane::widgets
