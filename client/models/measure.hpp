// One-line heights of the text styles the screens size their rows by, under
// the user's text scale.
#pragma once

#include <map>
#include <string>

class QObject;

namespace talvane {

// A linear text scaler: every font size and line height times factor.
struct TextScaler {
  double factor = 1.0;
  double Scale(double px) const { return px * factor; }
};

class Measure {
 public:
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
