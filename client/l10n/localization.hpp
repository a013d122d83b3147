#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/l10n/locale.hpp"

namespace talvane::l10n {

// The client's language: loads the catalogue that the language setting, or
// else the system's preferred languages, chooses. Used on the UI thread; the
// texts themselves may be read anywhere.
class Localization : public QObject {
  Q_OBJECT

 public:
  static Localization& instance();

  // The start-up load, before any screen exists: the setting's locale, else
  // the system's first preferred locale, taken as it is.
  void startUp(const std::optional<std::string>& setting);
  // The screens' scope: resolves the effective locale and loads it when it
  // differs from the one in force. A setting of "system" or empty is unset.
  void setLanguageSetting(const std::optional<std::string>& setting);
  // The system's preferred locales changed (or a test stands in for them).
  void setSystemLocales(std::vector<Locale> locales);
  // The screens' localisation scope is built: the effective locale is loaded,
  // and from then on a locale change that the platform announces to the
  // application re-reads the system's locales.
  void attachScreens();
  // Where the system's preferred locales are read; tests stand in for it.
  void setSystemSource(std::function<std::vector<Locale>()> source);

  std::optional<Locale> effectiveLocale() const { return effective_; }
  const std::vector<Locale>& systemLocales() const { return system_; }

  // QLocale's UI languages as locales; "en" when the system names none.
  static std::vector<Locale> systemPreferredLocales();

 Q_SIGNALS:
  // After every load: every text may have changed.
  void localeChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Localization();
  void resolve();

  std::optional<std::string> setting_;
  std::vector<Locale> system_;
  std::optional<Locale> effective_;
  std::function<std::vector<Locale>()> source_;
  bool watching_ = false;
};

}  // namespace talvane::l10n
