/*
 * Derives the theme values the screens bind to from the theme settings, the system brightness and
 * the accent colour. The constructor listens to both states and runs Apply once, so the values are
 * filled before the first read. Later changes run Apply again, which recomputes them together and
 * then emits one signal.
 */
#include "client/app/theme_manager.hpp"

#include <algorithm>

#include "client/app/shell_providers.hpp"
#include "client/models/measure.hpp"

namespace talvane::app {

double EffectiveTextScale(const TextScale& setting, double systemFactor) {
  // The limits bind both sources: a system factor of 2.0 becomes 1.4, and an enabled setting of
  // 0.5 becomes 0.8.
  return std::clamp(setting.enable ? setting.scale : systemFactor, kMinTextScale, kMaxTextScale);
}

ThemeManager::ThemeManager(state::Container& c, QColor accent, QObject* parent)
    : QObject(parent), c_(c), accent_(accent) {
  themeSub_ = c_.Listen(providers::themeSettingProvider, [this](const ThemeProps&, const ThemeProps&) { Apply(); });
  brightnessSub_ = c_.Listen(systemBrightnessProvider, [this](const Brightness&, const Brightness&) { Apply(); });
  Apply();
}

void ThemeManager::Apply() {
  const ThemeProps& t = c_.Read(providers::themeSettingProvider);
  seed_ = t.primaryColor ? QColor::fromRgba(static_cast<QRgb>(*t.primaryColor)) : accent_;
  dark_ = t.themeMode == ThemeMode::kDark ||
          (t.themeMode == ThemeMode::kSystem && c_.Read(systemBrightnessProvider) == Brightness::kDark);
  variant_ = QString::fromUtf8(EnumName(t.schemeVariant).data(), static_cast<int>(EnumName(t.schemeVariant).size()));
  pureBlack_ = t.pureBlack;
  textScale_ = EffectiveTextScale(t.textScale, defaultTextScaleFactor());
  Q_EMIT changed();
}

void ThemeManager::updateViewSize(double width, double height) {
  // An empty or negative size is dropped, so the last usable size stays in the state.
  if (width <= 0 || height <= 0) return;
  c_.NotifierOf(viewSizeProvider).Set({width, height});
}

}  // namespace talvane::app
