// The theme page's own parts: the colour list with adding, deleting and its
// reset, and the text scale (mode, pure black, primary colour and variant
// are the pickers' AppearanceModel). Every change replaces the theme record by a
// copy with that part changed.
#pragma once

#include "client/models/config.hpp"
#include <QtCore/QObject>
#include <QtCore/QString>

#include <vector>

#include "client/viewkit/services.hpp"
#include "client/views/config/settings_page.hpp"

namespace talvane::views {

inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;

// The record's colours are the built-in ones: the default primary colour,
// the default list in its order and the content variant.
bool ColorsAtDefaults(const ThemeProps& t);
// The record after deleting the first occurrence of colour: a deleted
// primary colour falls back to the default blue while the list still holds
// it, else to the system accent colour.
ThemeProps WithoutColor(ThemeProps t, int64_t colour);
// The colours back at their defaults; mode, pure black and scale stay.
ThemeProps WithDefaultColors(ThemeProps t);
// round(100 x scale) followed by "%".
QString ScalePercent(double scale);

// The base is named in full so that QML tooling finds its members.
class ThemeModel : public talvane::views::SettingsPageModel {
  Q_OBJECT
  Q_PROPERTY(bool colorsAtDefaults READ colorsAtDefaults NOTIFY changed)
  Q_PROPERTY(bool textScaleEnabled READ textScaleEnabled NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)
  Q_PROPERTY(QString textScalePercent READ textScalePercent NOTIFY changed)
  Q_PROPERTY(double minTextScale READ minTextScale CONSTANT)
  Q_PROPERTY(double maxTextScale READ maxTextScale CONSTANT)
  Q_PROPERTY(QString accentColor READ accentColor WRITE setAccentColor NOTIFY changed)

 public:
  explicit ThemeModel(ViewServices s, QObject* parent = nullptr);

  bool colorsAtDefaults() const;
  bool textScaleEnabled() const;
  double textScale() const;
  QString textScalePercent() const { return ScalePercent(textScale()); }
  double minTextScale() const { return kMinTextScale; }
  double maxTextScale() const { return kMaxTextScale; }
  // The system accent colour the first tile shows ("#AARRGGBB").
  QString accentColor() const { return accent_; }
  void setAccentColor(const QString& c);

  // Appends "#AARRGGBB"; a colour already in the list only says so.
  Q_INVOKABLE bool addColor(const QString& argb);
  Q_INVOKABLE void deleteColor(const QString& argb);
  Q_INVOKABLE void resetColors();
  Q_INVOKABLE void setTextScaleEnabled(bool on);
  // Clamped to the slider's range; the switch stays as it is.
  Q_INVOKABLE void setTextScale(double scale);
  // "#RRGGBB" of a colour, alpha left out.
  Q_INVOKABLE QString hexOf(const QString& argb) const;

 private:
  ViewServices s_;
  state::Subscription sub_;
  QString accent_ = QStringLiteral("#ff1976d2");
};

}  // namespace talvane::views
