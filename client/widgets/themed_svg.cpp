/*
 * Turns an SVG resource into a data address in the theme's colours: the file is read once, its
 * placeholders are replaced on a copy for each call, and the result is encoded.
 */
#include "client/widgets/themed_svg.hpp"

#include <QFile>
#include <QHash>

#include "client/widgets/color/seed_scheme.hpp"

namespace talvane::widgets {

QString RecolorSvg(QString svg, const SvgColors& colors) {
  const std::pair<const char*, QColor> order[] = {{"#E8DEF8", colors.secondaryContainer},
                                                  {"#6750A4", colors.primary},
                                                  {"#FDF7FF", colors.surface},
                                                  {"#C4C7C5", colors.outlineVariant}};
  // Each placeholder contains a capital letter and the new colours are written in lower case, so a
  // later round cannot match an earlier result.
  for (const auto& [literal, color] : order)
    svg.replace(QLatin1String(literal), QLatin1Char('#') + SeedScheme::colorToHex(color), Qt::CaseSensitive);
  return svg;
}

QString ThemedSvg::source(const QString& assetPath, const QColor& secondaryContainer, const QColor& primary,
                          const QColor& surface, const QColor& outlineVariant) const {
  // Holds the untouched text, so a theme change recolours from the placeholders again. A failed
  // read is not stored and is tried anew.
  static QHash<QString, QString> loaded;
  auto it = loaded.find(assetPath);
  if (it == loaded.end()) {
    QFile f(QStringLiteral(":/talvane/") + assetPath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    it = loaded.insert(assetPath, QString::fromUtf8(f.readAll()));
  }
  const QString svg = RecolorSvg(*it, {secondaryContainer, primary, surface, outlineVariant});
  return QStringLiteral("data:image/svg+xml;base64,") + QString::fromLatin1(svg.toUtf8().toBase64());
}

}  // namespace talvane::widgets
