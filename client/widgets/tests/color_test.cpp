#include <gtest/gtest.h>

#include <cmath>

#include "client/widgets/color/hct.hpp"
#include "client/widgets/color/scheme.hpp"

namespace talvane::widgets {
namespace {

double HueDistance(double a, double b) {
  const double d = std::abs(SanitizeDegrees(a) - SanitizeDegrees(b));
  return std::min(d, 360.0 - d);
}

TEST(Hct, PublishedValuesOfThePrimaries) {
  struct Case {
    Argb argb;
    double hue, chroma, tone;
  };
  const Case cases[] = {
      {0xFFFF0000, 27.408, 113.357, 53.241},
      {0xFF00FF00, 142.139, 108.410, 87.737},
      {0xFF0000FF, 282.788, 87.230, 32.302},
      {0xFFFFFFFF, 209.492, 2.869, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.argb);
    const Hct hct = Hct::FromArgb(c.argb);
    EXPECT_NEAR(hct.hue, c.hue, 0.01);
    EXPECT_NEAR(hct.chroma, c.chroma, 0.01);
    EXPECT_NEAR(hct.tone, c.tone, 0.01);
  }
  EXPECT_NEAR(Hct::FromArgb(0xFF000000).chroma, 0.0, 1e-6);
  EXPECT_NEAR(Hct::FromArgb(0xFF000000).tone, 0.0, 1e-6);
}

TEST(Hct, SolvingAColoursOwnValuesGivesTheColourBack) {
  for (Argb argb : {0xFF6750A4u, 0xFF1976D2u, 0xFF795548u, 0xFFD8C0C3u, 0xFFFFFF00u, 0xFFBBC9CCu, 0xFFABD397u,
                    0xFF665390u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF123456u, 0xFF808080u}) {
    const Hct hct = Hct::FromArgb(argb);
    EXPECT_EQ(Hct::Solve(hct.hue, hct.chroma, hct.tone), argb) << std::hex << argb;
  }
}

TEST(Hct, OutOfGamutChromaIsReducedButToneAndHueStay) {
  // Yellow cannot be dark and vivid at once.
  const Argb c = Hct::Solve(100.0, 150.0, 30.0);
  const Hct back = Hct::FromArgb(c);
  EXPECT_NEAR(back.tone, 30.0, 0.5);
  EXPECT_NEAR(HueDistance(back.hue, 100.0), 0.0, 2.0);
  EXPECT_LT(back.chroma, 150.0);
  EXPECT_EQ(Hct::Solve(100.0, 150.0, 100.0), 0xFFFFFFFFu);
  EXPECT_EQ(Hct::Solve(100.0, 150.0, 0.0), 0xFF000000u);
}

struct RoleTone {
  const char* name;
  Argb ColorScheme::*field;
  Palette palette;
  double light, dark;
};

const RoleTone kRoles[] = {
#define TALVANE_ROLE_ROW(name, palette, light, dark) {#name, &ColorScheme::name, Palette::palette, light, dark},
    TALVANE_COLOR_ROLES(TALVANE_ROLE_ROW)
#undef TALVANE_ROLE_ROW
};

// Every role has the tone of its table row and the hue and chroma of its
// palette, so a role wired to the wrong palette or tone shows up here.
TEST(Scheme, RolesHaveTheirTonesAndPalettesForEverySeed) {
  for (Argb seed : {0xFF6750A4u, 0xFF1976D2u, 0xFF795548u, 0xFFFFFF00u, 0xFFABD397u, 0xFFFF0000u}) {
    for (auto variant : {SchemeVariant::TonalSpot, SchemeVariant::Content, SchemeVariant::Neutral}) {
      const Palettes palettes = PalettesFor(seed, variant);
      for (bool dark : {false, true}) {
        const ColorScheme scheme = GenerateScheme(seed, dark, variant);
        for (const auto& role : kRoles) {
          SCOPED_TRACE(testing::Message() << std::hex << seed << std::dec << " variant " << int(variant) << " "
                                          << role.name << (dark ? " dark" : " light"));
          const Hct got = Hct::FromArgb(scheme.*role.field);
          const double tone = dark ? role.dark : role.light;
          EXPECT_NEAR(got.tone, tone, 0.6);
          const TonalPalette& p = palettes.Of(role.palette);
          EXPECT_LE(got.chroma, p.chroma + 1.5);
          // Hue is only meaningful once there is colour to speak of; 8-bit
          // rounding moves it most in the darkest tones.
          if (got.chroma > 10.0) {
            EXPECT_LT(HueDistance(got.hue, p.hue), got.tone < 20.0 ? 5.0 : 3.0);
          }
        }
      }
    }
  }
}

TEST(Scheme, TonalSpotPalettesFollowTheSeedHue) {
  const double seedHue = Hct::FromArgb(0xFF1976D2).hue;
  const Palettes p = PalettesFor(0xFF1976D2, SchemeVariant::TonalSpot);
  struct Case {
    const TonalPalette& palette;
    double hue, chroma;
  };
  const Case cases[] = {{p.primary, seedHue, 36},  {p.secondary, seedHue, 16},     {p.tertiary, seedHue + 60, 24},
                        {p.neutral, seedHue, 6},   {p.neutralVariant, seedHue, 8}, {p.error, 25, 84}};
  for (const auto& c : cases) {
    EXPECT_NEAR(HueDistance(c.palette.hue, c.hue), 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(c.palette.chroma, c.chroma);
    // Chroma 36 at tone 50 is within sRGB for this hue: the palette reaches it.
    EXPECT_NEAR(Hct::FromArgb(c.palette.Tone(50)).chroma, c.chroma, 1.0);
  }
}

TEST(Scheme, MonochromeIsGreyAndPureBlackDarkensTheSurface) {
  const ColorScheme mono = GenerateScheme(0xFF1976D2, false, SchemeVariant::Monochrome);
  for (const auto& role : kRoles) {
    if (role.palette == Palette::Error) continue;
    const Argb c = mono.*role.field;
    EXPECT_TRUE(((c >> 16) & 0xFF) == (c & 0xFF) && ((c >> 8) & 0xFF) == (c & 0xFF)) << role.name;
  }
  const ColorScheme dark = GenerateScheme(0xFF1976D2, true);
  const ColorScheme black = ToPureBlack(dark);
  EXPECT_EQ(black.surface, 0xFF000000u);
  EXPECT_LT(LstarFromArgb(black.surfaceContainer), LstarFromArgb(dark.surfaceContainer));
  EXPECT_EQ(black.primary, dark.primary);
}

TEST(Scheme, VariantNames) {
  EXPECT_EQ(SchemeVariantFromName("tonalSpot"), SchemeVariant::TonalSpot);
  EXPECT_EQ(SchemeVariantFromName("fruitSalad"), SchemeVariant::FruitSalad);
  EXPECT_EQ(SchemeVariantFromName("TonalSpot"), SchemeVariant::Content);
  EXPECT_EQ(SchemeVariantFromName(""), SchemeVariant::Content);
}

}  // namespace
}  // namespace talvane::widgets
