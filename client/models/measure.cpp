/*
 * Measures text under a text scale and derives variants of text styles. ComputeTextSize scales the
 * style's font size, converts it to points for Qt and adds up the lines of a layout, while
 * Measure::height keeps scaled line heights by name. The default scale is read from the
 * environment once per process. Qt needs a QGuiApplication to exist before fonts are used.
 */
#include "client/models/measure.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QTextLayout>

namespace talvane {

Measure Measure::of(QObject* context, double textScaleFactor) { return Measure(context, textScaleFactor); }

double Measure::height(const std::string& name, double lineHeight) {
  auto it = cache_.find(name);
  // The name alone is the key: a later call with another lineHeight still gets the first result,
  // so a name must stand for one line height.
  if (it != cache_.end()) return it->second;
  return cache_.emplace(name, scaler_.Scale(lineHeight)).first->second;
}

TextStyle ToJetBrainsMono(TextStyle s) {
  s.fontFamily = "JetBrainsMono";
  return s;
}

namespace {

TextStyle WithAlpha(TextStyle s, int alpha) {
  if (s.color) s.color->setAlpha(alpha);
  return s;
}

}  // namespace

// 204 of 255 is 80 percent opacity, and 153 below is 60 percent. The alpha is replaced, not
// multiplied; a style without a color stays as it is.
TextStyle ToLight(TextStyle s) { return WithAlpha(std::move(s), 204); }
TextStyle ToLighter(TextStyle s) { return WithAlpha(std::move(s), 153); }

TextStyle ToBold(TextStyle s) {
  s.fontWeight = 700;
  return s;
}

TextStyle AdjustSize(TextStyle s, double by) {
  if (!s.fontSize) throw std::invalid_argument("adjustSize needs a style with a font size");
  *s.fontSize += by;
  return s;
}

namespace {

// The toolkit's default body size, for styles that set none.
constexpr double kDefaultFontSize = 14;
// Well inside the layout's fixed-point range.
constexpr double kUnlimitedWidth = 1e7;

// Logical pixels to points on the screen's logical resolution, so that
// fractional sizes under a text scale stay fractional.
double PixelsToPoints(double px) {
  QScreen* screen = QGuiApplication::primaryScreen();
  double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  // At 96 dots per inch, 14 pixels become 10.5 points.
  return px * 72.0 / dpi;
}

}  // namespace

QSizeF ComputeTextSize(const TextElement& element, const TextScaler& scaler) {
  const TextStyle& style = element.style;
  double px = scaler.Scale(style.fontSize.value_or(kDefaultFontSize));
  QFont font;
  if (style.fontFamily) font.setFamily(QString::fromStdString(*style.fontFamily));
  font.setPointSizeF(PixelsToPoints(px));
  if (style.fontWeight) font.setWeight(static_cast<QFont::Weight>(std::clamp(*style.fontWeight, 100, 900)));

  QString text = QString::fromStdString(element.text);
  // QTextLayout breaks lines at the separator character, not at a newline.
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(element.direction == TextDirection::kRtl ? Qt::RightToLeft : Qt::LeftToRight);
  layout.setTextOption(option);

  double width = 0, height = 0;
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The line just created is left out of the size; a maxLines of 0 gives a size of 0 by 0.
    if (element.maxLines && lines == *element.maxLines) break;
    // Lines do not wrap; a width is still needed before a line has a size.
    line.setLineWidth(kUnlimitedWidth);
    ++lines;
    width = std::max(width, line.horizontalAdvance());
    // With px at 14 and a style height of 1.5, each line adds 21.
    height += style.height ? *style.height * px : line.height();
  }
  layout.endLayout();
  return {width, height};
}

namespace {

double ReadTextScale() {
  const char* v = std::getenv("GDK_DPI_SCALE");
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  // Turns away "abc", "1.5x", 0 and negative numbers; written as !(f > 0), the test also catches
  // NaN.
  if (end == v || *end != '\0' || !(f > 0)) return 1.0;
  return f;
}

}  // namespace

double defaultTextScaleFactor() {
  static const double factor = ReadTextScale();
  return factor;
}

}  // namespace talvane
