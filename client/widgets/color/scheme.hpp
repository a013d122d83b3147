// Material colour roles generated from one seed colour: five tonal palettes
// chosen by the scheme variant, and one tone per role for each brightness.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "client/widgets/color/hct.hpp"

namespace talvane::widgets {

// role, palette, light tone, dark tone
#define TALVANE_COLOR_ROLES(X)                                   \
  X(primary, Primary, 40, 80)                                    \
  X(onPrimary, Primary, 100, 20)                                 \
  X(primaryContainer, Primary, 90, 30)                           \
  X(onPrimaryContainer, Primary, 10, 90)                         \
  X(inversePrimary, Primary, 80, 40)                             \
  X(secondary, Secondary, 40, 80)                                \
  X(onSecondary, Secondary, 100, 20)                             \
  X(secondaryContainer, Secondary, 90, 30)                       \
  X(onSecondaryContainer, Secondary, 10, 90)                     \
  X(tertiary, Tertiary, 40, 80)                                  \
  X(onTertiary, Tertiary, 100, 20)                               \
  X(tertiaryContainer, Tertiary, 90, 30)                         \
  X(onTertiaryContainer, Tertiary, 10, 90)                       \
  X(error, Error, 40, 80)                                        \
  X(onError, Error, 100, 20)                                     \
  X(errorContainer, Error, 90, 30)                               \
  X(onErrorContainer, Error, 10, 90)                             \
  X(background, Neutral, 98, 6)                                  \
  X(onBackground, Neutral, 10, 90)                               \
  X(surface, Neutral, 98, 6)                                     \
  X(onSurface, Neutral, 10, 90)                                  \
  X(surfaceDim, Neutral, 87, 6)                                  \
  X(surfaceBright, Neutral, 98, 24)                              \
  X(surfaceContainerLowest, Neutral, 100, 4)                     \
  X(surfaceContainerLow, Neutral, 96, 10)                        \
  X(surfaceContainer, Neutral, 94, 12)                           \
  X(surfaceContainerHigh, Neutral, 92, 17)                       \
  X(surfaceContainerHighest, Neutral, 90, 22)                    \
  X(inverseSurface, Neutral, 20, 90)                             \
  X(onInverseSurface, Neutral, 95, 20)                           \
  X(shadow, Neutral, 0, 0)                                       \
  X(scrim, Neutral, 0, 0)                                        \
  X(surfaceVariant, NeutralVariant, 90, 30)                      \
  X(onSurfaceVariant, NeutralVariant, 30, 80)                    \
  X(outline, NeutralVariant, 50, 60)                             \
  X(outlineVariant, NeutralVariant, 80, 30)

enum class PaletteKind { Primary, Secondary, Tertiary, Neutral, NeutralVariant, Error };

enum class SchemeVariant { TonalSpot, Fidelity, Monochrome, Neutral, Vibrant, Expressive, Content, Rainbow, FruitSalad };

// The variant named as in the theme settings ("tonalSpot", "content", ...);
// an unknown name gives `fallback`.
SchemeVariant SchemeVariantFromName(std::string_view name, SchemeVariant fallback = SchemeVariant::Content);

struct TonalPalette {
  double hue = 0;
  double chroma = 0;
  Argb Tone(double tone) const { return Hct::Solve(hue, chroma, tone); }
};

struct Palettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
  const TonalPalette& Of(PaletteKind p) const;
};

Palettes PalettesFor(Argb seed, SchemeVariant variant);

// The source hue turned by the rotation of the hue range it falls strictly
// inside (`hues` ascending from 0 to 360); a hue on a range boundary stays.
double RotatedHue(double sourceHue, std::span<const double> hues, std::span<const double> rotations);

struct ColorScheme {
#define TALVANE_ROLE_FIELD(name, palette, light, dark) Argb name = 0;
  TALVANE_COLOR_ROLES(TALVANE_ROLE_FIELD)
#undef TALVANE_ROLE_FIELD
};

// Fidelity and content keep the seed's own tone in the primary and tertiary
// containers and search the secondary container's tone for its chroma; the
// accents and the text on them then move to keep their contrast. Other
// variants use the fixed tones of the role table.
ColorScheme GenerateScheme(Argb seed, bool dark, SchemeVariant variant = SchemeVariant::TonalSpot);

// WCAG contrast ratio of two tones (L*), 1 to 21.
double ContrastOfTones(double a, double b);
// The tone nearest to `background` with at least `ratio` contrast to it, on
// the side that text prefers (light below tone 60); the other side, or the
// extreme tone, when that side cannot reach it.
double ForegroundTone(double background, double ratio);

// Black surface; the surface container darkened by 5 tones' worth of value.
ColorScheme ToPureBlack(ColorScheme scheme);

}  // namespace talvane::widgets
