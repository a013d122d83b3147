#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string_view>

#include "client/widgets/color/hct.hpp"
#include "client/widgets/color/scheme.hpp"
#include "client/widgets/color/temperature.hpp"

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
  PaletteKind palette;
  double light, dark;
};

const RoleTone kRoles[] = {
#define TALVANE_ROLE_ROW(name, palette, light, dark) {#name, &ColorScheme::name, PaletteKind::palette, light, dark},
    TALVANE_COLOR_ROLES(TALVANE_ROLE_ROW)
#undef TALVANE_ROLE_ROW
};

// Every role has the tone of its table row and the hue and chroma of its
// palette, so a role wired to the wrong palette or tone shows up here. In
// content and fidelity the accent groups take their tones from the seed
// (checked below); their palettes still hold.
TEST(Scheme, RolesHaveTheirTonesAndPalettesForEverySeed) {
  for (Argb seed : {0xFF6750A4u, 0xFF1976D2u, 0xFF795548u, 0xFFFFFF00u, 0xFFABD397u, 0xFFFF0000u}) {
    for (auto variant :
         {SchemeVariant::TonalSpot, SchemeVariant::Content, SchemeVariant::Neutral, SchemeVariant::Fidelity}) {
      const bool seedTones = variant == SchemeVariant::Content || variant == SchemeVariant::Fidelity;
      const Palettes palettes = PalettesFor(seed, variant);
      for (bool dark : {false, true}) {
        const ColorScheme scheme = GenerateScheme(seed, dark, variant);
        for (const auto& role : kRoles) {
          SCOPED_TRACE(testing::Message() << std::hex << seed << std::dec << " variant " << int(variant) << " "
                                          << role.name << (dark ? " dark" : " light"));
          const Hct got = Hct::FromArgb(scheme.*role.field);
          const double tone = dark ? role.dark : role.light;
          const bool accent = role.palette == PaletteKind::Primary || role.palette == PaletteKind::Secondary ||
                              role.palette == PaletteKind::Tertiary;
          if (!(seedTones && accent && std::string_view(role.name) != "inversePrimary")) {
            EXPECT_NEAR(got.tone, tone, 0.6);
          }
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

// Fidelity and content at standard contrast: the primary container keeps
// the seed's tone (moved out of 50..60, where neither black nor white text
// reads well), the primary stays 10 tones farther from the surface than it
// and at 4.5:1 against the surface (dim 87, bright 24), texts reach 7:1. The
// tones are worked out from those rules with the WCAG luminance of each
// tone; the tertiary group follows the same rules.
TEST(Scheme, FidelityAndContentTonesFollowTheSeedTone) {
  struct Case {
    Argb seed;
    bool dark;
    double primary, onPrimary, container, onContainer;
  };
  const Case cases[] = {
      {0xFF0000FF, false, 22.30, 100, 32.30, 92.33},  // dark seed: primary goes darker still
      {0xFF0000FF, true, 80, 20, 32.30, 92.33},
      {0xFF6750A4, false, 30.08, 100, 40.08, 100},
      {0xFFFF0000, false, 39, 100, 49, 100},  // tone 53.2: container to 49
      {0xFFFF0000, true, 80, 20, 60, 0},      // ... or to 60, with black text
      {0xFF00A86B, false, 40, 100, 60.84, 0},
      {0xFFFFFF00, false, 40, 100, 97.14, 35.52},
      {0xFFFFFF00, true, 100, 20, 90, 30.51},  // no room above: container pushed down
      {0xFF795548, true, 80, 20, 39.63, 100},
      {0xFFB3E5FC, true, 98.28, 20, 88.28, 29.25},
  };
  for (const auto& c : cases) {
    for (auto variant : {SchemeVariant::Fidelity, SchemeVariant::Content}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.seed << std::dec << (c.dark ? " dark" : " light")
                                      << " variant " << int(variant));
      const ColorScheme s = GenerateScheme(c.seed, c.dark, variant);
      const Palettes p = PalettesFor(c.seed, variant);
      EXPECT_NEAR(LstarFromArgb(s.primary), c.primary, 0.6);
      EXPECT_NEAR(LstarFromArgb(s.onPrimary), c.onPrimary, 0.6);
      EXPECT_NEAR(LstarFromArgb(s.primaryContainer), c.container, 0.6);
      EXPECT_NEAR(LstarFromArgb(s.onPrimaryContainer), c.onContainer, 0.6);
      EXPECT_EQ(s.primaryContainer, p.primary.Tone(LstarFromArgb(s.primaryContainer)));
      // A disliked tertiary container is lifted to tone 70 (accent 40 or 80,
      // text 12.43); any other starts at the seed's tone like the primary.
      const bool disliked = IsDisliked(Hct::FromArgb(p.tertiary.Tone(Hct::FromArgb(c.seed).tone)));
      const std::array<double, 4> tertiary = disliked ? std::array{c.dark ? 80.0 : 40.0, c.dark ? 20.0 : 100.0, 70.0, 12.43}
                                                      : std::array{c.primary, c.onPrimary, c.container, c.onContainer};
      EXPECT_NEAR(LstarFromArgb(s.tertiary), tertiary[0], 0.8);
      EXPECT_NEAR(LstarFromArgb(s.onTertiary), tertiary[1], 0.8);
      EXPECT_NEAR(LstarFromArgb(s.tertiaryContainer), tertiary[2], 0.8);
      EXPECT_NEAR(LstarFromArgb(s.onTertiaryContainer), tertiary[3], 0.8);
      // Roles outside the accent groups keep the table.
      EXPECT_EQ(s.surface, p.neutral.Tone(c.dark ? 6 : 98));
      EXPECT_EQ(s.inversePrimary, p.primary.Tone(c.dark ? 40 : 80));
      EXPECT_EQ(s.error, GenerateScheme(c.seed, c.dark, SchemeVariant::TonalSpot).error);
    }
  }
}

// The secondary container looks for the tone where the secondary palette
// shows its chroma, from 90 downwards in light and from 30 upwards in dark,
// stopping where the reachable chroma begins to fall.
TEST(Scheme, FidelitySecondaryContainerSearchesItsChroma) {
  for (Argb seed : {0xFF0000FF, 0xFF6750A4, 0xFFFF0000, 0xFF795548, 0xFF00A86B}) {
    const Palettes p = PalettesFor(seed, SchemeVariant::Fidelity);
    for (bool dark : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << seed << (dark ? " dark" : " light"));
      const ColorScheme s = GenerateScheme(seed, dark, SchemeVariant::Fidelity);
      const double start = dark ? 30.0 : 90.0;
      const double tone = LstarFromArgb(s.secondaryContainer);
      const double chroma = Hct::FromArgb(s.secondaryContainer).chroma;
      const double startChroma = Hct::FromArgb(p.secondary.Tone(start)).chroma;
      if (startChroma >= p.secondary.chroma) {
        EXPECT_NEAR(tone, start, 0.6);
      } else {
        EXPECT_TRUE(dark ? tone > start - 0.6 : tone < start + 0.6);
        EXPECT_GE(chroma, startChroma - 0.5);
      }
      // Its text has 7:1 against it, or as much as black or white can give.
      const double best = std::max(ContrastOfTones(tone, 0), ContrastOfTones(tone, 100));
      EXPECT_GE(ContrastOfTones(tone, LstarFromArgb(s.onSecondaryContainer)), std::min(7.0, best) - 0.1);
    }
  }
}

TEST(Scheme, ForegroundToneReachesTheRatioOnThePreferredSide) {
  struct Case {
    double background, ratio, tone;
  };
  // Below tone 60 text prefers light; where light cannot reach the ratio
  // but dark can, dark is taken.
  const Case cases[] = {{53.233, 4.5, 7.15}, {49, 7, 100}, {60, 7, 0}, {90, 7, 30.51}, {30, 4.5, 73.66}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.background);
    EXPECT_NEAR(ForegroundTone(c.background, c.ratio), c.tone, 0.1);
  }
  EXPECT_NEAR(ContrastOfTones(100, 0), 21.0, 1e-9);
  EXPECT_NEAR(ContrastOfTones(40, 40), 1.0, 1e-9);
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
    if (role.palette == PaletteKind::Error) continue;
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
