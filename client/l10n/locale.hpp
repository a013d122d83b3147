#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::l10n {

// A language code with optional script and country codes. Codes are kept in
// their current form: deprecated subtags are replaced when a Locale is made
// through Locale::make.
struct Locale {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;

  static Locale make(std::string_view language, std::optional<std::string_view> script = {},
                     std::optional<std::string_view> country = {});

  // language, then "_" script and "_" country where present and not empty.
  std::string fullName() const;
  bool operator==(const Locale&) const = default;
};

// The stored language setting as a locale: split at "_", one part is the
// language, two are language and country, three language, script and
// country. Unset, empty or any other number of parts give none.
std::optional<Locale> localeForSetting(const std::optional<std::string>& setting);

// A system language tag such as "zh-Hans-CN" or "en_US" as a locale; none
// for an empty tag.
std::optional<Locale> localeForSystemTag(std::string_view tag);

// The locales with a catalogue, in the order that decides ties.
std::span<const Locale> supportedLocales();

// Turns the requested locales (the setting's alone, or the system's in order)
// into the supported locale the screens use.
Locale resolveEffectiveLocale(std::span<const Locale> requested);

// The requested list for a setting and the system's preferred locales.
std::vector<Locale> requestedLocales(const std::optional<std::string>& setting,
                                     std::span<const Locale> system);

// Locale-name forms used when matching a name against the catalogues.
std::string canonicalName(std::string_view name);
std::string shortName(std::string_view name);
std::string deprecatedTwin(std::string_view name);

}  // namespace talvane::l10n
