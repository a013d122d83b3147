#include "client/widgets/color/scheme.hpp"

#include <algorithm>
#include <utility>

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
      p.tertiary = at(h + 60.0, 16.0);
      p.neutral = at(h, 2.0);
      p.neutralVariant = at(h, 2.0);
      break;
    case SchemeVariant::Fidelity:
    case SchemeVariant::Content:
      // The seed's own chroma; the tertiary sits a sixth of the wheel away.
      p.primary = at(h, c);
      p.secondary = at(h, std::max(c - 32.0, c * 0.5));
      p.tertiary = at(h + 60.0, std::max(c - 32.0, c * 0.5));
      p.neutral = at(h, c / 8.0);
      p.neutralVariant = at(h, c / 8.0 + 4.0);
      break;
    case SchemeVariant::Vibrant:
      p.primary = at(h, 200.0);
      p.secondary = at(h + 18.0, 24.0);
      p.tertiary = at(h + 48.0, 32.0);
      p.neutral = at(h, 10.0);
      p.neutralVariant = at(h, 12.0);
      break;
    case SchemeVariant::Expressive:
      p.primary = at(h + 240.0, 40.0);
      p.secondary = at(h + 30.0, 24.0);
      p.tertiary = at(h + 120.0, 32.0);
      p.neutral = at(h + 15.0, 8.0);
      p.neutralVariant = at(h + 15.0, 12.0);
      break;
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
