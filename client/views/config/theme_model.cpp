/*
 * Edits the theme's colour list, selected colour and text scale, which live in the provider
 * container rather than in this model. Getters read the container afresh, and edits go through
 * Update, which hands the notifier a changed copy of the settings. The constructor's subscription
 * turns provider notifications into changed(), so those setters do not emit it themselves. The
 * accent colour is the exception: it is held in the model, which signals its change directly.
 */
#include "client/views/config/theme_model.hpp"

#include <QtGui/QColor>

#include <algorithm>
#include <cmath>

#include "client/l10n/app_localizations.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::views {

namespace {

// QRgb is unsigned, so widening to 64 bits keeps opaque colours positive: "#ff0000ff" gives
// 4278190335, not a negative number.
std::optional<int64_t> ParseColor(const QString& argb) {
  const QColor c = QColor::fromString(argb);
  if (!c.isValid()) return std::nullopt;
  return static_cast<int64_t>(c.rgba());
}

template <class F>
void Update(state::Container& c, F change) {
  c.NotifierOf(providers::themeSettingProvider).Update([&change](const ThemeProps& p) {
    return std::optional<ThemeProps>(change(p));
  });
}

}  // namespace

bool ColorsAtDefaults(const ThemeProps& t) {
  const ThemeProps d;
  // List equality includes order, so removing the first of several default colours and adding it
  // again still counts as changed.
  return t.primaryColor == kDefaultPrimaryColor && t.primaryColors == d.primaryColors &&
         t.schemeVariant == d.schemeVariant;
}

ThemeProps WithoutColor(ThemeProps t, int64_t colour) {
  auto it = std::find(t.primaryColors.begin(), t.primaryColors.end(), colour);
  if (it == t.primaryColors.end()) return t;
  t.primaryColors.erase(it);
  if (t.primaryColor == colour) {
    // Searched after the erase, so deleting the selected default colour itself leaves no selection
    // unless a duplicate remains.
    const bool blueLeft =
        std::find(t.primaryColors.begin(), t.primaryColors.end(), kDefaultPrimaryColor) != t.primaryColors.end();
    t.primaryColor = blueLeft ? std::optional<int64_t>(kDefaultPrimaryColor) : std::nullopt;
  }
  return t;
}

ThemeProps WithDefaultColors(ThemeProps t) {
  const ThemeProps d;
  t.primaryColor = kDefaultPrimaryColor;
  t.primaryColors = d.primaryColors;
  t.schemeVariant = d.schemeVariant;
  return t;
}

// Rounding matters because 1.15 * 100 falls just below 115 in binary and truncation would show
// 114%.
QString ScalePercent(double scale) { return QString::number(std::lround(scale * 100)) + QStringLiteral("%"); }

ThemeModel::ThemeModel(ViewServices s, QObject* parent)
    : SettingsPageModel(parent),
      s_(s),
      sub_(s.container->Listen(providers::themeSettingProvider,
                               [this](const ThemeProps&, const ThemeProps&) { Q_EMIT changed(); })) {}

bool ThemeModel::colorsAtDefaults() const { return ColorsAtDefaults(s_.container->Read(providers::themeSettingProvider)); }

bool ThemeModel::textScaleEnabled() const { return s_.container->Read(providers::themeSettingProvider).textScale.enable; }

double ThemeModel::textScale() const { return s_.container->Read(providers::themeSettingProvider).textScale.scale; }

void ThemeModel::setAccentColor(const QString& c) {
  if (c == accent_) return;
  accent_ = c;
  Q_EMIT changed();
}

bool ThemeModel::addColor(const QString& argb) {
  const auto colour = ParseColor(argb);
  if (!colour) return false;
  const auto& list = s_.container->Read(providers::themeSettingProvider).primaryColors;
  if (std::find(list.begin(), list.end(), *colour) != list.end()) {
    Q_EMIT notify(l10n::AppLocalizations().existsTip(l10n::AppLocalizations().colorSchemes()));
    return false;
  }
  // Appends without touching primaryColor, so the new colour is not selected.
  Update(*s_.container, [&](ThemeProps t) {
    t.primaryColors.push_back(*colour);
    return t;
  });
  return true;
}

void ThemeModel::deleteColor(const QString& argb) {
  const auto colour = ParseColor(argb);
  if (!colour) return;
  Update(*s_.container, [&](const ThemeProps& t) { return WithoutColor(t, *colour); });
}

void ThemeModel::resetColors() {
  Update(*s_.container, [](const ThemeProps& t) { return WithDefaultColors(t); });
}

void ThemeModel::setTextScaleEnabled(bool on) {
  Update(*s_.container, [on](ThemeProps t) {
    t.textScale.enable = on;
    return t;
  });
}

void ThemeModel::setTextScale(double scale) {
  // NaN would pass through std::clamp unchanged, since its comparisons are all false.
  if (!std::isfinite(scale)) return;
  const double v = std::clamp(scale, kMinTextScale, kMaxTextScale);
  Update(*s_.container, [v](ThemeProps t) {
    t.textScale.scale = v;
    return t;
  });
}

// Alpha is dropped, so "#80ff0000" gives "#FF0000"; unparsable input gives an empty string.
QString ThemeModel::hexOf(const QString& argb) const {
  const QColor c = QColor::fromString(argb);
  return c.isValid() ? c.name(QColor::HexRgb).toUpper() : QString();
}

}  // namespace talvane::views
