/*
 * Derives display colours by setting alpha, lowering HSL lightness or mixing linearly towards
 * white or black. The free functions keep no state between calls. CommonTheme runs the mix once
 * per container colour, on first request, and returns the kept result afterwards.
 */
#include "client/models/colors.hpp"

#include <algorithm>
#include <cstdio>

namespace talvane::colors {

QColor WithOpacity(const QColor& c, Opacity o) {
  // Indexed by the enumerator's position, so this table and Opacity must keep the same order: k50
  // is sixth and gives 128.
  static constexpr int alpha[] = {0, 15, 38, 77, 97, 128, 153, 204};
  QColor out = c;
  out.setAlpha(alpha[static_cast<int>(o)]);
  return out;
}

std::string Hex(const QColor& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.red(), c.green(), c.blue());
  return buf;
}

QColor Darken(const QColor& c, double amount) {
  if (amount < 1) return c;
  if (amount > 100) return QColor(0, 0, 0, c.alpha());
  float h = 0, s = 0, l = 0, a = 0;
  c.getHslF(&h, &s, &l, &a);
  // With amount 10, lightness 0.63 becomes 0.53; the clamp stops at black.
  l = std::clamp(l - static_cast<float>(amount / 100), 0.0f, 1.0f);
  return QColor::fromHslF(h, s, l, a);
}

QColor BlendDarken(const QColor& c, Brightness scheme, double f) {
  const double target = scheme == Brightness::kDark ? 1.0 : 0.0;
  // With f 0.2, a channel at 0.5 becomes 0.6 in a dark scheme and 0.4 in a light one.
  auto mix = [&](double v) { return v + (target - v) * f; };
  return QColor::fromRgbF(static_cast<float>(mix(c.redF())), static_cast<float>(mix(c.greenF())),
                          static_cast<float>(mix(c.blueF())), c.alphaF());
}

std::optional<QColor> LogLevelColor(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return QColor(0xBD, 0xBD, 0xBD);           // grey 400
    case LogLevel::kInfo: return std::nullopt;
    case LogLevel::kWarning: return Darken(QColor(0xFF, 0xAB, 0x40));  // orange accent
    case LogLevel::kError: return QColor(0xFF, 0x52, 0x52);           // red accent
    case LogLevel::kSilent: return QColor(0x61, 0x61, 0x61);          // grey 700
  }
  return std::nullopt;
}

const QColor& CommonTheme::Darken2SecondaryContainer() {
  if (!darken2_) darken2_ = BlendDarken(secondary_, brightness_, 0.2);
  return *darken2_;
}

const QColor& CommonTheme::Darken3PrimaryContainer() {
  if (!darken3_) darken3_ = BlendDarken(primary_, brightness_, 0.3);
  return *darken3_;
}

}  // namespace talvane::colors
