// Derived colours shared by the screens.
#pragma once

#include <QtGui/QColor>

#include <optional>
#include <string>

#include "client/models/enums.hpp"
#include "client/models/runtime.hpp"

namespace talvane::colors {

// The colour with alpha 0, 15, 38, 77, 97, 128, 153 or 204.
enum class Opacity { k0, k10, k15, k30, k38, k50, k60, k80 };
QColor WithOpacity(const QColor& c, Opacity o);

// "#RRGGBB", upper-case, alpha left out.
std::string Hex(const QColor& c);
// HSL lightness lowered by amount percent; below 1 unchanged, above 100 black.
QColor Darken(const QColor& c, double amount = 10);
// Towards white in a dark scheme, towards black in a light one.
QColor BlendDarken(const QColor& c, Brightness scheme, double fraction);

// The colour of a log line's level; none for info (the default text colour).
std::optional<QColor> LogLevelColor(LogLevel level);

// The two cached container colours of the common theme.
class CommonTheme {
 public:
  CommonTheme(Brightness brightness, QColor secondaryContainer, QColor primaryContainer)
      : brightness_(brightness), secondary_(secondaryContainer), primary_(primaryContainer) {}
  const QColor& Darken2SecondaryContainer();
  const QColor& Darken3PrimaryContainer();

 private:
  Brightness brightness_;
  QColor secondary_, primary_;
  std::optional<QColor> darken2_, darken3_;
};

}  // namespace talvane::colors
