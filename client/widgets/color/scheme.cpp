#include "client/widgets/color/scheme.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "client/widgets/color/temperature.hpp"

namespace talvane::widgets {

SchemeVariant SchemeVariantFromName(std::string_view name, SchemeVariant fallback) {
  static constexpr std::pair<std::string_view, SchemeVariant> kNames[] = {
      {"tonalSpot", SchemeVariant::TonalSpot},   {"fidelity", SchemeVariant::Fidelity},
      {"monochrome", SchemeVariant::Monochrome}, {"neutral", SchemeVariant::Neutral},
      {"vibrant", SchemeVariant::Vibrant},       {"expressive", SchemeVariant::Expressive},
      {"content", SchemeVariant::Content},       {"rainbow", SchemeVariant::Rainbow},
      {"fruitSalad", SchemeVariant::FruitSalad}};
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return fallback;
}

const TonalPalette& Palettes::Of(Palette p) const {
  switch (p) {
    case Palette::Primary: return primary;
    case Palette::Secondary: return secondary;
    case Palette::Tertiary: return tertiary;
    case Palette::Neutral: return neutral;
    case Palette::NeutralVariant: return neutralVariant;
    case Palette::Error: break;
  }
  return error;
}

namespace {

// The temperature search solves a colour per degree of hue, so the last
// answers are kept: a scheme is made in light and dark from the same seed.
TonalPalette TemperatureTertiary(Argb seed, bool complement) {
  struct Entry {
    Argb seed;
    bool complement;
    TonalPalette palette;
  };
  thread_local std::vector<Entry> recent;
  for (const auto& e : recent)
    if (e.seed == seed && e.complement == complement) return e.palette;
  const TemperatureCache temps(seed);
  const SolvedHct tertiary = FixIfDisliked(complement ? temps.Complement() : temps.Analogous(3, 6).back());
  const TonalPalette palette{SanitizeDegrees(tertiary.hct.hue), tertiary.hct.chroma};
  if (recent.size() >= 8) recent.erase(recent.begin());
  recent.push_back({seed, complement, palette});
  return palette;
}

}  // namespace

double RotatedHue(double sourceHue, std::span<const double> hues, std::span<const double> rotations) {
  if (rotations.size() == 1) return SanitizeDegrees(sourceHue + rotations[0]);
  for (std::size_t i = 0; i + 1 < hues.size() && i < rotations.size(); ++i)
    if (hues[i] < sourceHue && sourceHue < hues[i + 1]) return SanitizeDegrees(sourceHue + rotations[i]);
  // Exactly on a boundary hue: no rotation.
  return sourceHue;
}

Palettes PalettesFor(Argb seed, SchemeVariant variant) {
  const Hct source = Hct::FromArgb(seed);
  const double h = source.hue;
  const double c = source.chroma;
  const auto at = [](double hue, double chroma) { return TonalPalette{SanitizeDegrees(hue), chroma}; };
  Palettes p;
  p.error = at(25.0, 84.0);
  switch (variant) {
    case SchemeVariant::Monochrome:
      p.primary = p.secondary = p.tertiary = p.neutral = p.neutralVariant = at(h, 0.0);
      break;
    case SchemeVariant::Neutral:
      p.primary = at(h, 12.0);
      p.secondary = at(h, 8.0);
      p.tertiary = at(h, 16.0);
      p.neutral = at(h, 2.0);
      p.neutralVariant = at(h, 2.0);
      break;
    case SchemeVariant::Fidelity:
    case SchemeVariant::Content: {
      // The seed's own chroma; the tertiary is the seed's complement
      // (fidelity) or its third analogous colour in six (content).
      p.primary = at(h, c);
      p.secondary = at(h, std::max(c - 32.0, c * 0.5));
      p.tertiary = TemperatureTertiary(seed, variant == SchemeVariant::Fidelity);
      p.neutral = at(h, c / 8.0);
      p.neutralVariant = at(h, c / 8.0 + 4.0);
      break;
    }
    case SchemeVariant::Vibrant: {
      static constexpr double kHues[] = {0, 41, 61, 101, 131, 181, 251, 301, 360};
      static constexpr double kSecondary[] = {18, 15, 10, 12, 15, 18, 15, 12, 12};
      static constexpr double kTertiary[] = {35, 30, 20, 25, 30, 35, 30, 25, 25};
      p.primary = at(h, 200.0);
      p.secondary = at(RotatedHue(h, kHues, kSecondary), 24.0);
      p.tertiary = at(RotatedHue(h, kHues, kTertiary), 32.0);
      p.neutral = at(h, 10.0);
      p.neutralVariant = at(h, 12.0);
      break;
    }
    case SchemeVariant::Expressive: {
      static constexpr double kHues[] = {0, 21, 51, 121, 151, 191, 271, 321, 360};
      static constexpr double kSecondary[] = {45, 95, 45, 20, 45, 90, 45, 45, 45};
      static constexpr double kTertiary[] = {120, 120, 20, 45, 20, 15, 20, 120, 120};
      p.primary = at(h + 240.0, 40.0);
      p.secondary = at(RotatedHue(h, kHues, kSecondary), 24.0);
      p.tertiary = at(RotatedHue(h, kHues, kTertiary), 32.0);
      p.neutral = at(h + 15.0, 8.0);
      p.neutralVariant = at(h + 15.0, 12.0);
      break;
    }
    case SchemeVariant::Rainbow:
      p.primary = at(h, 48.0);
      p.secondary = at(h, 16.0);
      p.tertiary = at(h + 60.0, 24.0);
      p.neutral = at(h, 0.0);
      p.neutralVariant = at(h, 0.0);
      break;
    case SchemeVariant::FruitSalad:
      p.primary = at(h - 50.0, 48.0);
      p.secondary = at(h - 50.0, 36.0);
      p.tertiary = at(h, 36.0);
      p.neutral = at(h, 10.0);
      p.neutralVariant = at(h, 16.0);
      break;
    case SchemeVariant::TonalSpot:
      p.primary = at(h, 36.0);
      p.secondary = at(h, 16.0);
      p.tertiary = at(h + 60.0, 24.0);
      p.neutral = at(h, 6.0);
      p.neutralVariant = at(h, 8.0);
      break;
  }
  return p;
}

ColorScheme GenerateScheme(Argb seed, bool dark, SchemeVariant variant) {
  const Palettes p = PalettesFor(seed, variant);
  ColorScheme s;
#define TALVANE_ROLE_TONE(name, palette, light, darkTone) \
  s.name = p.Of(Palette::palette).Tone(dark ? (darkTone) : (light));
  TALVANE_COLOR_ROLES(TALVANE_ROLE_TONE)
#undef TALVANE_ROLE_TONE
  return s;
}

ColorScheme ToPureBlack(ColorScheme scheme) {
  const auto darken = [](Argb c) {
    const auto ch = [&](int shift) { return Argb(std::max(0, int((c >> shift) & 0xFF) - 13)) << shift; };
    return (c & 0xFF000000u) | ch(16) | ch(8) | ch(0);
  };
  scheme.surfaceContainer = darken(scheme.surfaceContainer);
  scheme.surface = 0xFF000000u;
  return scheme;
}

}  // namespace talvane::widgets
