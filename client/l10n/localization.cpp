/*
 * Keeps the language setting and the system's locales, and loads a catalogue when the locale they
 * lead to changes. startUp loads its locale directly, without matching it to the supported ones;
 * the later entry points go through resolve, which compares the outcome with effective_ and emits
 * localeChanged after a load. attachScreens also starts listening for the platform's locale
 * changes.
 */
#include "client/l10n/localization.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>

#include "client/l10n/lookup.hpp"

namespace talvane::l10n {

namespace {

// Without this, localeForSetting would take "system" for a language code.
std::optional<std::string> Normalised(const std::optional<std::string>& setting) {
  if (!setting || setting->empty() || *setting == "system") return std::nullopt;
  return setting;
}

}  // namespace

Localization::Localization() : system_(systemPreferredLocales()), source_(&Localization::systemPreferredLocales) {}

Localization& Localization::instance() {
  static Localization* one = new Localization();  // lives as long as the process
  return *one;
}

std::vector<Locale> Localization::systemPreferredLocales() {
  std::vector<Locale> out;
  const QStringList tags = QLocale::system().uiLanguages();
  for (const QString& tag : tags)
    if (auto l = localeForSystemTag(tag.toStdString())) out.push_back(*l);
  if (out.empty()) out.push_back(Locale::make("en"));
  return out;
}

void Localization::startUp(const std::optional<std::string>& setting) {
  setting_ = Normalised(setting);
  auto locale = localeForSetting(setting_);
  if (!locale) locale = system_.empty() ? Locale::make("en") : system_.front();
  AppLocalizationDelegate::load(*locale);
  effective_.reset();  // the screens' first resolution always loads
  emit localeChanged();
}

void Localization::setLanguageSetting(const std::optional<std::string>& setting) {
  setting_ = Normalised(setting);
  resolve();
}

void Localization::setSystemLocales(std::vector<Locale> locales) {
  system_ = std::move(locales);
  // With a setting in force the new list is only stored; it takes effect once the setting is
  // cleared.
  if (!setting_) resolve();
}

void Localization::attachScreens() {
  // Without an application object watching_ stays false, so a later call can still install the
  // filter.
  if (!watching_ && QCoreApplication::instance()) {
    QCoreApplication::instance()->installEventFilter(this);
    watching_ = true;
  }
  resolve();
}

void Localization::setSystemSource(std::function<std::vector<Locale>()> source) {
  source_ = source ? std::move(source) : std::function<std::vector<Locale>()>(&Localization::systemPreferredLocales);
}

bool Localization::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application also sees events sent to other objects, so the check on watched
  // keeps one change from being handled repeatedly. Returning false lets the event travel on.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) setSystemLocales(source_());
  return false;
}

void Localization::resolve() {
  auto requested = requestedLocales(setting_, system_);
  Locale next = resolveEffectiveLocale(requested);
  if (effective_ && *effective_ == next && !AppLocalizationDelegate::shouldReload()) return;
  effective_ = next;
  if (AppLocalizationDelegate::isSupported(next)) AppLocalizationDelegate::load(next);
  emit localeChanged();
}

}  // namespace talvane::l10n
