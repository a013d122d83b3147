/*
 * Turns four inputs into a map from role name to colour, and does so lazily. A setter that sees a
 * real change marks the cached map stale and emits both signals; the next read of the colours runs
 * the generator once and keeps the result until another input changes.
 */
#include "client/widgets/color/seed_scheme.hpp"

#include "client/widgets/color/scheme.hpp"

namespace talvane::widgets {

SeedScheme::SeedScheme(QObject* parent) : QObject(parent) { regenerate(); }

void SeedScheme::setSeed(const QColor& seed) {
  if (seed == seed_) return;
  seed_ = seed;
  regenerate();
}

void SeedScheme::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  regenerate();
}

void SeedScheme::setVariant(const QString& variant) {
  if (variant == variant_) return;
  variant_ = variant;
  regenerate();
}

void SeedScheme::setPureBlack(bool on) {
  if (on == pureBlack_) return;
  pureBlack_ = on;
  regenerate();
}

QString SeedScheme::colorToHex(const QColor& color) {
  // The mask drops alpha and the zero fill keeps six digits: 0xFF00000A gives "00000a".
  return QStringLiteral("%1").arg(color.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

void SeedScheme::regenerate() {
  stale_ = true;
  emit inputsChanged();
  emit colorsChanged();
}

QVariantMap SeedScheme::colors() const {
  if (!stale_) return colors_;
  const auto variant = SchemeVariantFromName(variant_.toStdString());
  ColorScheme s = GenerateScheme(seed_.rgba(), dark_, variant);
  // Pure black only alters a dark scheme; with a light one the flag is kept but leaves the roles
  // as generated.
  if (dark_ && pureBlack_) s = ToPureBlack(s);
  QVariantMap colors;
#define TALVANE_ROLE_ENTRY(name, palette, light, dark) colors.insert(QStringLiteral(#name), QColor::fromRgba(s.name));
  TALVANE_COLOR_ROLES(TALVANE_ROLE_ENTRY)
#undef TALVANE_ROLE_ENTRY
  colors_ = colors;
  stale_ = false;
  return colors_;
}

}  // namespace talvane::widgets
