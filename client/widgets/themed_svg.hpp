// The empty-state pictures: SVG assets whose four placeholder colours take
// the theme's colours.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

struct SvgColors {
  QColor secondaryContainer, primary, surface, outlineVariant;
};

// Replaces "#E8DEF8", "#6750A4", "#FDF7FF" and "#C4C7C5" (exact case), in
// this order, by the given colours.
QString RecolorSvg(QString svg, const SvgColors& colors);

class ThemedSvg : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // A data address of the recoloured asset ("assets/images/empty/log.svg"),
  // or an empty text when the asset cannot be read.
  Q_INVOKABLE QString source(const QString& assetPath, const QColor& secondaryContainer, const QColor& primary,
                             const QColor& surface, const QColor& outlineVariant) const;
};

}  // namespace talvane::widgets
