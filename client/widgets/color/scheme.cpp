/*
 * Builds a full colour scheme from one seed colour. PalettesFor turns the seed's hue and chroma
 * into six palettes by variant, and GenerateScheme takes a light or dark tone from them for each
 * role in the table. For fidelity and content, the primary, secondary and tertiary groups are then
 * overwritten with tones that follow the seed and are moved until they meet contrast ratios.
 * Contrast is computed from tones alone, because a tone fixes the luminance whatever the hue.
 * ToPureBlack is a separate step on a finished scheme.
 */
#include "client/widgets/color/scheme.hpp"

#include <algorithm>
#include <cmath>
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
  // The match is exact and case-sensitive: "Vibrant" yields the fallback.
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return fallback;
}

const TonalPalette& Palettes::Of(PaletteKind p) const {
  switch (p) {
    case PaletteKind::Primary: return primary;
    case PaletteKind::Secondary: return secondary;
    case PaletteKind::Tertiary: return tertiary;
    case PaletteKind::Neutral: return neutral;
    case PaletteKind::NeutralVariant: return neutralVariant;
    // Leaves the switch, so that a value outside the enum also ends at the return below.
    case PaletteKind::Error: break;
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
  // One list per thread, so no lock is needed, at the price of each thread doing its own first
  // search.
  thread_local std::vector<Entry> recent;
  for (const auto& e : recent)
    if (e.seed == seed && e.complement == complement) return e.palette;
  const TemperatureCache temps(seed);
  const SolvedHct tertiary = FixIfDisliked(complement ? temps.Complement() : temps.Analogous(3, 6).back());
  // Keeps only hue and chroma, since the tone is chosen later for each role.
  const TonalPalette palette{SanitizeDegrees(tertiary.hct.hue), tertiary.hct.chroma};
  // Drops the entry added first. A hit does not move an entry back, so this goes by age and not by
  // last use.
  if (recent.size() >= 8) recent.erase(recent.begin());
  recent.push_back({seed, complement, palette});
  return palette;
}

}  // namespace

// Adds the rotation of the interval the hue falls in. The hues must ascend. With the vibrant
// secondary table, hue 50 lies between 41 and 61 and becomes 65. Nine hues make eight intervals,
// so the ninth rotation in those tables is not reached. A single rotation applies to any hue.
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
  // Wraps the hue, so the cases below can add or subtract freely: 300 + 240 becomes 180, and 20 -
  // 50 becomes 330.
  const auto at = [](double hue, double chroma) { return TonalPalette{SanitizeDegrees(hue), chroma}; };
  Palettes p;
  // The error palette does not depend on the seed or the variant.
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
      // The two terms cross at chroma 64: a seed of 80 gives 48 by subtraction, a seed of 40 gives
      // 20 by halving.
      p.secondary = at(h, std::max(c - 32.0, c * 0.5));
      p.tertiary = TemperatureTertiary(seed, variant == SchemeVariant::Fidelity);
      p.neutral = at(h, c / 8.0);
      // A seed of chroma 48 gives the neutrals 6 and 10, so surfaces keep a faint tint of it.
      p.neutralVariant = at(h, c / 8.0 + 4.0);
      break;
    }
    case SchemeVariant::Vibrant: {
      static constexpr double kHues[] = {0, 41, 61, 101, 131, 181, 251, 301, 360};
      static constexpr double kSecondary[] = {18, 15, 10, 12, 15, 18, 15, 12, 12};
      static constexpr double kTertiary[] = {35, 30, 20, 25, 30, 35, 30, 25, 25};
      // More chroma than sRGB can show, so the gamut sets the limit at each tone.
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
      // The primary is deliberately far from the seed: a seed hue of 30 gives a primary hue of
      // 270.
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

// The WCAG contrast ratio with Y on a scale of 0 to 100, so its 0.05 becomes 5. Tones 100 and 0
// give 105 / 5 = 21, and the order of the arguments does not matter.
double ContrastOfTones(double a, double b) {
  const double ya = YFromLstar(std::clamp(a, 0.0, 100.0));
  const double yb = YFromLstar(std::clamp(b, 0.0, 100.0));
  return (std::max(ya, yb) + 5.0) / (std::min(ya, yb) + 5.0);
}

namespace {

// The tone lighter (or darker) than `tone` by `ratio`, nudged 0.4 further
// for rounding; below 0 when there is none.
double LighterTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double darkY = YFromLstar(tone);
  // The contrast formula solved for the lighter Y. Tone 50 has Y of about 18.4, so a ratio of 4.5
  // needs about 100.4, which is beyond white, and the result is -1.
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double real = (lightY + 5.0) / (darkY + 5.0);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1.0;
  const double t = LstarFromY(lightY) + 0.4;
  return t < 0.0 || t > 100.0 ? -1.0 : t;
}

// The mirror of LighterTone, with the nudge downwards. Tone 50 at a ratio of 4.5 needs Y of about
// 0.2, which is tone 1.8, and 1.4 after the nudge.
double DarkerTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double lightY = YFromLstar(tone);
  const double darkY = (lightY + 5.0) / ratio - 5.0;
  const double real = (lightY + 5.0) / (darkY + 5.0);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1.0;
  const double t = LstarFromY(darkY) - 0.4;
  return t < 0.0 || t > 100.0 ? -1.0 : t;
}

}  // namespace

double ForegroundTone(double background, double ratio) {
  const double lighterFound = LighterTone(background, ratio);
  const double darkerFound = DarkerTone(background, ratio);
  // Where no tone reaches the ratio, white or black stands in as the farthest one available, and
  // its real contrast is compared below.
  const double lighter = lighterFound < 0 ? 100.0 : lighterFound;
  const double darker = darkerFound < 0 ? 0.0 : darkerFound;
  const double lighterRatio = ContrastOfTones(lighter, background);
  const double darkerRatio = ContrastOfTones(darker, background);
  // Darker backgrounds prefer light text and fall back to dark text only where it does better. At
  // a ratio of 4.5, tone 49 still gets light text of about 99, while at tone 50 white reaches only
  // 4.48 and dark text wins. If both miss by nearly the same amount, light is kept.
  if (std::round(background) < 60.0) {
    const bool negligible =
        std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighter : darker;
  }
  // From tone 60 up the preference is reversed: dark text wins when it meets the ratio or at least
  // equals the light one.
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darker : lighter;
}

namespace {

// Contrast the roles keep at standard contrast: accents against the
// highest surface, text against what it sits on. Containers need none.
constexpr double kAccentContrast = 4.5;
constexpr double kTextContrast = 7.0;
// Two tones have a ratio of at least 1, so WithContrast returns a container's tone unchanged.
constexpr double kContainerContrast = 1.0;
// An accent is this many tones farther from the surface than its container.
constexpr double kAccentDelta = 10.0;

// Keeps a tone that already suffices. Otherwise the new tone is derived from the background alone
// and may lie on its other side.
double WithContrast(double tone, double background, double ratio) {
  return ContrastOfTones(background, tone) >= ratio ? tone : ForegroundTone(background, ratio);
}

// From `tone` towards the light (or dark) end, the first tone at which the
// palette's hue reaches its chroma, or the one nearest to it before the
// reachable chroma starts falling again.
double ToneForChroma(const TonalPalette& palette, double tone, bool byDecreasingTone) {
  // Measures the colour actually produced, since sRGB may not hold the palette's chroma at this
  // tone.
  const auto chromaAt = [&](double t) { return Hct::FromArgb(palette.Tone(t)).chroma; };
  double answer = tone;
  double closest = chromaAt(tone);
  if (closest >= palette.chroma) return answer;
  double peak = closest;
  // Walks in whole tones. Chroma shrinks towards black and white, so the check for a fall below
  // the peak also ends the walk when the palette's chroma is out of reach.
  while (closest < palette.chroma) {
    answer += byDecreasingTone ? -1.0 : 1.0;
    const double potential = chromaAt(answer);
    if (peak > potential) break;
    // Close enough counts as reached; otherwise rounding to 8-bit channels could push the walk
    // past the right tone.
    if (std::abs(potential - palette.chroma) < 0.4) break;
    if (std::abs(potential - palette.chroma) < std::abs(closest - palette.chroma)) closest = potential;
    peak = std::max(peak, potential);
  }
  return answer;
}

struct GroupTones {
  double accent, onAccent, container, onContainer;
};

// One accent with its container and their texts. The container starts at
// `containerTone`, the accent at the table's tone; the accent then keeps its
// distance from the container, and neither may sit in the tones 50 to 60,
// whose text contrast is poor either way.
GroupTones ResolveGroup(double containerTone, bool dark) {
  const double surface = dark ? 24.0 : 87.0;  // surface bright, surface dim
  // Points away from the surface, so (far - near) * direction is positive when the accent lies
  // beyond its container.
  const double direction = dark ? 1.0 : -1.0;
  double near = WithContrast(containerTone, surface, kContainerContrast);
  // Both starting tones already meet 4.5: 40 on 87 gives about 4.6, and 80 on 24 about 6.8.
  double far = WithContrast(dark ? 80.0 : 40.0, surface, kAccentContrast);
  // The accent gives way first, and the container only when the accent hits the end of the scale.
  // In light mode, a container at 35 moves the accent from 40 to 25; one at 5 sends the accent to
  // 0 and is itself moved to 10.
  if ((far - near) * direction < kAccentDelta) {
    far = std::clamp(near + kAccentDelta * direction, 0.0, 100.0);
    if ((far - near) * direction < kAccentDelta) near = std::clamp(far - kAccentDelta * direction, 0.0, 100.0);
  }
  // Both tones move in the same direction, so the distance survives. In light mode a container at
  // 55 goes to 49, and an accent at 40 to 39.
  if (near >= 50.0 && near < 60.0) {
    if (direction > 0) {
      near = 60.0;
      far = std::max(far, near + kAccentDelta * direction);
    } else {
      near = 49.0;
      far = std::min(far, near + kAccentDelta * direction);
    }
  } else if (far >= 50.0 && far < 60.0) {
    // Moves the accent away from the container, so their distance can only grow.
    far = direction > 0 ? 60.0 : 49.0;
  }
  GroupTones g;
  g.accent = far;
  g.container = near;
  g.onAccent = WithContrast(dark ? 20.0 : 100.0, g.accent, kTextContrast);
  // Starts from the text tone that suits the container as requested, then checks it against the
  // container's final tone, which may have moved since.
  g.onContainer = WithContrast(ForegroundTone(containerTone, 4.5), g.container, kTextContrast);
  return g;
}

}  // namespace

ColorScheme GenerateScheme(Argb seed, bool dark, SchemeVariant variant) {
  const Palettes p = PalettesFor(seed, variant);
  ColorScheme s;
// Expanded for each entry of the role table, so a role's palette and its two tones are stated
// there and not repeated here.
#define TALVANE_ROLE_TONE(name, palette, light, darkTone) \
  s.name = p.Of(PaletteKind::palette).Tone(dark ? (darkTone) : (light));
  TALVANE_COLOR_ROLES(TALVANE_ROLE_TONE)
#undef TALVANE_ROLE_TONE
  if (variant != SchemeVariant::Fidelity && variant != SchemeVariant::Content) return s;
  // Only fidelity and content get this far. Roles outside the three groups below keep the tones
  // just taken from the table.
  const double sourceTone = Hct::FromArgb(seed).tone;
  const auto apply = [](const TonalPalette& palette, const GroupTones& g, Argb& accent, Argb& onAccent,
                        Argb& container, Argb& onContainer) {
    accent = palette.Tone(g.accent);
    onAccent = palette.Tone(g.onAccent);
    container = palette.Tone(g.container);
    onContainer = palette.Tone(g.onContainer);
  };
  // The container starts at the seed's own tone, and the primary palette has its hue and chroma,
  // so the container shows the seed itself unless ResolveGroup has to move it.
  apply(p.primary, ResolveGroup(sourceTone, dark), s.primary, s.onPrimary, s.primaryContainer,
        s.onPrimaryContainer);
  // Searches from 30 upwards in dark and from 90 downwards in light, towards the middle tones,
  // where more chroma is available.
  apply(p.secondary, ResolveGroup(ToneForChroma(p.secondary, dark ? 30.0 : 90.0, !dark), dark), s.secondary,
        s.onSecondary, s.secondaryContainer, s.onSecondaryContainer);
  // Only the tone is used from this colour; hue and chroma still come from the palette.
  const double tertiaryTone = FixIfDisliked(SolvedHct::Of(p.tertiary.hue, p.tertiary.chroma, sourceTone)).hct.tone;
  apply(p.tertiary, ResolveGroup(tertiaryTone, dark), s.tertiary, s.onTertiary, s.tertiaryContainer,
        s.onTertiaryContainer);
  return s;
}

// Works on its own copy of the scheme and changes two roles, the surface and its container.
ColorScheme ToPureBlack(ColorScheme scheme) {
  const auto darken = [](Argb c) {
    // Takes 13 off a channel and stops at 0, so a small value cannot wrap round: 29 becomes 16,
    // and 8 becomes 0.
    const auto ch = [&](int shift) { return Argb(std::max(0, int((c >> shift) & 0xFF) - 13)) << shift; };
    return (c & 0xFF000000u) | ch(16) | ch(8) | ch(0);
  };
  scheme.surfaceContainer = darken(scheme.surfaceContainer);
  scheme.surface = 0xFF000000u;
  return scheme;
}

}  // namespace talvane::widgets
