// One-line heights of the text styles the screens size their rows by, under
// the user's text scale.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <QtCore/QSizeF>
#include <QtGui/QColor>

class QObject;

namespace talvane {

// A linear text scaler: every font size and line height times factor.
struct TextScaler {
  double factor = 1.0;
  double Scale(double px) const { return px * factor; }
};

// The parts of a text style that measuring and the variants below touch.
// Sizes are logical pixels; height is the line height as a multiple of the
// font size (none: the font's own line spacing).
struct TextStyle {
  std::optional<std::string> fontFamily;
  std::optional<double> fontSize;
  std::optional<int> fontWeight;  // 100 to 900
  std::optional<QColor> color;
  std::optional<double> height;
  bool operator==(const TextStyle&) const = default;
};

// Rules and code-like texts.
TextStyle ToJetBrainsMono(TextStyle s);
// The colour at alpha 204 or 153; a style without colour stays as it is.
TextStyle ToLight(TextStyle s);
TextStyle ToLighter(TextStyle s);
TextStyle ToBold(TextStyle s);
// Throws std::invalid_argument for a style without a font size.
TextStyle AdjustSize(TextStyle s, double by = 1);

enum class TextDirection { kLtr, kRtl };

// A text as a screen shows it.
struct TextElement {
  std::string text;
  TextStyle style;
  std::optional<int> maxLines;
  std::optional<TextDirection> direction;  // none: left to right
};

// The size of the text laid out without a width limit: one line per line
// break, cut at maxLines.
QSizeF ComputeTextSize(const TextElement& element, const TextScaler& scaler);

class Measure {
 public:
  QSizeF computeTextSize(const TextElement& element) const { return ComputeTextSize(element, scaler_); }

  // The helper for a screen context and a text scale factor, with an empty
  // cache. The theme makes a new one whenever it rebuilds.
  static Measure of(QObject* context, double textScaleFactor);

  double labelSmallHeight() { return height("labelSmallHeight", kLabelSmall); }
  double bodySmallHeight() { return height("bodySmallHeight", kBodySmall); }
  double bodyMediumHeight() { return height("bodyMediumHeight", kBodyMedium); }
  double titleSmallHeight() { return height("titleSmallHeight", kTitleSmall); }

  QObject* context() const { return context_; }
  const TextScaler& scaler() const { return scaler_; }
  // How many heights were measured so far (each name once).
  std::size_t cached() const { return cache_.size(); }

 private:
  // The Material type scale's line heights, in logical pixels: a style that
  // sets its line height lays out one line at exactly that height.
  static constexpr double kLabelSmall = 16, kBodySmall = 16, kBodyMedium = 20, kTitleSmall = 20;

  Measure(QObject* context, double factor) : context_(context), scaler_{factor} {}
  double height(const std::string& name, double lineHeight);

  QObject* context_;
  TextScaler scaler_;
  std::map<std::string, double> cache_;
};

// The desktop's text scale factor, read once at first use and then fixed for
// the life of the process: GDK_DPI_SCALE, the factor Linux desktops set for
// text only; 1 when unset or not a positive number.
double defaultTextScaleFactor();

}  // namespace talvane
