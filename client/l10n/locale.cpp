/*
 * Parses language settings, system tags and catalogue names, and picks the supported locale to
 * show. Both parsers build through Locale::make, requestedLocales puts the setting before the
 * system's list, and resolveEffectiveLocale matches that list against a fixed table whose order
 * settles ties. The three name functions at the end work on plain strings and give matchLocale its
 * candidates. The tables never change once built, so no mutable state is shared.
 */
#include "client/l10n/locale.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace talvane::l10n {

namespace {

// Deprecated subtags and their preferred values (IANA Language Subtag Registry).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLanguageAliases{{
    {"iw", "he"}, {"in", "id"}, {"mo", "ro"}, {"ji", "yi"}, {"jw", "jv"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCountryAliases{{
    {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
}};

// The comparison is exact, case included: "iw" becomes "he", but "IW" stays as it is.
template <std::size_t N>
std::string Preferred(std::string_view code,
                      const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
  for (const auto& [old, now] : table)
    if (code == old) return std::string(now);
  return std::string(code);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The parts are views into s, whose characters must outlive them. An empty s gives one empty part,
// and "zh_" gives "zh" and "", so the result is never empty.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    // For the last part the count wraps to a huge number, which substr cuts to the end of s.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Index of a "-" or "_" at position 2, else 3; npos without one.
std::size_t SeparatorAt(std::string_view name) {
  for (std::size_t i : {std::size_t{2}, std::size_t{3}})
    if (name.size() > i && (name[i] == '-' || name[i] == '_')) return i;
  return std::string_view::npos;
}

// The first entry is the last resort of resolveEffectiveLocale. As zh_CN stands before zh_TW, a
// bare "zh" resolves to zh_CN.
const std::vector<Locale>& Supported() {
  static const std::vector<Locale> list{
      Locale::make("en"), Locale::make("ja"), Locale::make("ko"), Locale::make("ru"),
      Locale::make("vi"), Locale::make("zh", {}, "CN"), Locale::make("zh", {}, "TW"),
  };
  return list;
}

}  // namespace

Locale Locale::make(std::string_view language, std::optional<std::string_view> script,
                    std::optional<std::string_view> country) {
  Locale l;
  l.language = Preferred(language, kLanguageAliases);
  if (script) l.script = std::string(*script);
  if (country) l.country = Preferred(*country, kCountryAliases);
  return l;
}

std::string Locale::fullName() const {
  std::string name = language;
  if (script && !script->empty()) name += "_" + *script;
  if (country && !country->empty()) name += "_" + *country;
  return name;
}

std::optional<Locale> localeForSetting(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return std::nullopt;
  auto parts = Split(*setting, '_');
  switch (parts.size()) {
    case 1: return Locale::make(parts[0]);
    case 2: return Locale::make(parts[0], {}, parts[1]);
    case 3: return Locale::make(parts[0], parts[1], parts[2]);
    default: return std::nullopt;
  }
}

std::optional<Locale> localeForSystemTag(std::string_view tag) {
  std::string norm(tag);
  std::replace(norm.begin(), norm.end(), '-', '_');
  auto parts = Split(norm, '_');
  if (parts.empty() || parts[0].empty()) return std::nullopt;
  std::optional<std::string_view> script, country;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto p = parts[i];
    // A script counts only before the country, so the four-character variant in "de-CH-1996" is
    // passed over. Three characters starting with a digit are a numeric region, as in "es-419".
    if (p.size() == 4 && !script && !country)
      script = p;
    else if ((p.size() == 2 || (p.size() == 3 && std::isdigit(static_cast<unsigned char>(p[0])))) &&
             !country)
      country = p;
    // variants and extensions do not take part in the choice of a language
  }
  // These strings own the recased text that the views given to make point at, so they must live
  // until it returns.
  std::string sc, co;
  if (script) sc = Upper(script->substr(0, 1)) + Lower(script->substr(1));
  if (country) co = Upper(*country);
  return Locale::make(Lower(parts[0]), script ? std::optional<std::string_view>(sc) : std::nullopt,
                      country ? std::optional<std::string_view>(co) : std::nullopt);
}

std::span<const Locale> supportedLocales() { return Supported(); }

std::vector<Locale> requestedLocales(const std::optional<std::string>& setting,
                                     std::span<const Locale> system) {
  if (auto l = localeForSetting(setting)) return {*l};
  return {system.begin(), system.end()};
}

// Closer matches are tried before looser ones for each request in turn. "zh-Hans-CN" fails the
// exact test, since no supported entry has a script, and gets zh_CN by language and country.
Locale resolveEffectiveLocale(std::span<const Locale> requested) {
  const auto& supported = Supported();
  if (requested.empty()) return supported.front();
  const Locale* languageMatch = nullptr;
  const Locale* countryMatch = nullptr;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const Locale& want = requested[i];
    for (const auto& s : supported)
      if (s.language == want.language && s.script == want.script && s.country == want.country)
        return want;
    if (want.script)
      for (const auto& s : supported)
        if (s.language == want.language && s.script == want.script) return s;
    if (want.country)
      for (const auto& s : supported)
        if (s.language == want.language && s.country == want.country) return s;
    // An earlier request matched by language alone and this one found nothing closer. zh_HK then
    // zh_TW gives zh_TW above, while zh_HK then zh_MO gives zh_CN here.
    if (languageMatch) return *languageMatch;
    for (const auto& s : supported) {
      if (s.language != want.language) continue;
      languageMatch = &s;
      // Waiting can only pay off when the next request has the same language, so zh_HK followed by
      // en ends here with zh_CN.
      if (i == 0 && (i + 1 == requested.size() || requested[i + 1].language != want.language))
        return s;
      break;
    }
    // A shared country is the weakest match, used only when no request matches by language: de_TW
    // alone gives zh_TW.
    if (!countryMatch && want.country)
      for (const auto& s : supported)
        if (s.country == want.country) {
          countryMatch = &s;
          break;
        }
  }
  if (languageMatch) return *languageMatch;
  if (countryMatch) return *countryMatch;
  return supported.front();
}

// "zh-cn" becomes "zh_CN", while in "zh_Hans_CN" the rest is longer than three characters and
// keeps its case.
std::string canonicalName(std::string_view name) {
  if (name.size() <= 4) return std::string(name);
  auto at = SeparatorAt(name);
  if (at == std::string_view::npos) return std::string(name);
  auto rest = name.substr(at + 1);
  return std::string(name.substr(0, at)) + "_" + (rest.size() <= 3 ? Upper(rest) : std::string(rest));
}

std::string shortName(std::string_view name) {
  if (name.size() < 2) return std::string(name);
  auto at = SeparatorAt(name);
  if (at != std::string_view::npos) return Lower(name.substr(0, at));
  return name.size() > 3 ? std::string(name) : Lower(name);
}

// Whole names are compared, in both directions: "iw" and "he" give each other, but "iw_IL" comes
// back unchanged.
std::string deprecatedTwin(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTwins{{
      {"iw", "he"}, {"fil", "tl"}, {"id", "in"}, {"no", "nb"},
  }};
  for (const auto& [a, b] : kTwins) {
    if (name == a) return std::string(b);
    if (name == b) return std::string(a);
  }
  return std::string(name);
}

}  // namespace talvane::l10n
