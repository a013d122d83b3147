/*
 * Reads and writes the language and theme settings in the shared state container and keeps no copy
 * of them. Getters read the current record; setters hand the container a changed copy of it. The
 * constructor passes the stored language to the localisation, then listens to both records and
 * turns their changes into the single `changed` signal, so a change made elsewhere reaches the
 * pickers the same way as one made here.
 */
#include "client/views/appearance_model.hpp"

#include <QtGui/QColor>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

#include "client/l10n/localization.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::views {

namespace {

// Keeps the alpha digits even for opaque colours: 0xFF112233 gives "#ff112233". The cast to QRgb
// keeps the low 32 bits.
QString ColorText(int64_t argb) { return QColor::fromRgba(static_cast<QRgb>(argb)).name(QColor::HexArgb); }

// Replaces the theme record by a copy with one field changed.
template <class F>
void UpdateTheme(state::Container& c, F change) {
  // The change is captured by reference, so it must run before Update returns.
  c.NotifierOf(providers::themeSettingProvider).Update([&change](const ThemeProps& p) {
    ThemeProps copy = p;
    change(copy);
    return std::optional<ThemeProps>(copy);
  });
}

}  // namespace

AppearanceModel::AppearanceModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  auto& c = *s_.container;
  // The screens' localisation scope: the language setting, else the
  // system's languages, resolved now and after every change of either.
  auto& texts = l10n::Localization::instance();
  // The listener below acts on later changes only, so the stored language has to be handed over
  // here once.
  texts.setLanguageSetting(c.Read(providers::appSettingProvider).locale);
  texts.attachScreens();
  subs_.push_back(c.Listen(providers::appSettingProvider, [this](const AppSettingProps& prev, const AppSettingProps& next) {
    // The language is switched before `changed` goes out, so whoever reads texts in answer to the
    // signal gets the new language.
    if (prev.locale != next.locale) l10n::Localization::instance().setLanguageSetting(next.locale);
    Q_EMIT changed();
  }));
  subs_.push_back(
      c.Listen(providers::themeSettingProvider, [this](const ThemeProps&, const ThemeProps&) { Q_EMIT changed(); }));
}

QString AppearanceModel::locale() const {
  return QString::fromStdString(s_.container->Read(providers::appSettingProvider).locale.value_or(""));
}

QStringList AppearanceModel::locales() const {
  return {QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("ru"),
          QStringLiteral("vi"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW")};
}

QString AppearanceModel::themeMode() const {
  return QString::fromUtf8(EnumName(s_.container->Read(providers::themeSettingProvider).themeMode).data());
}

bool AppearanceModel::dark() const {
  switch (s_.container->Read(providers::themeSettingProvider).themeMode) {
    case ThemeMode::kDark: return true;
    case ThemeMode::kLight: return false;
    // Follow-the-system mode judges by the window background, whose lightness runs from 0 to 255:
    // #202020 has 32 and counts as dark, #f0f0f0 has 240 and counts as light.
    default: return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  }
}

bool AppearanceModel::pureBlack() const { return s_.container->Read(providers::themeSettingProvider).pureBlack; }

QVariant AppearanceModel::primaryColor() const {
  const auto& c = s_.container->Read(providers::themeSettingProvider).primaryColor;
  return c ? QVariant(ColorText(*c)) : QVariant();
}

QVariantList AppearanceModel::primaryColors() const {
  QVariantList out;
  // A named copy keeps the colour list alive for the whole loop.
  const auto theme = s_.container->Read(providers::themeSettingProvider);
  for (int64_t c : theme.primaryColors) out << ColorText(c);
  return out;
}

QString AppearanceModel::schemeVariant() const {
  return QString::fromUtf8(EnumName(s_.container->Read(providers::themeSettingProvider).schemeVariant).data());
}

QStringList AppearanceModel::schemeVariants() const {
  QStringList out;
  for (const auto& e : EnumInfo<SchemeVariant>::kEntries) out << QString::fromUtf8(e.name.data(), static_cast<qsizetype>(e.name.size()));
  return out;
}

void AppearanceModel::setLocale(const QString& code) {
  std::optional<std::string> next;
  // An empty code and "system" both leave `next` unset, which clears the setting; locale() then
  // gives "". Other codes are stored as they come, without a check against locales().
  if (!code.isEmpty() && code != QStringLiteral("system")) next = code.toStdString();
  s_.container->NotifierOf(providers::appSettingProvider).Update([next](const AppSettingProps& p) {
    AppSettingProps copy = p;
    copy.locale = next;
    return std::optional<AppSettingProps>(copy);
  });
}

void AppearanceModel::setThemeMode(const QString& mode) {
  const auto m = EnumFromName<ThemeMode>(mode.toStdString());
  // An unknown name leaves the setting as it is.
  if (!m) return;
  UpdateTheme(*s_.container, [m](ThemeProps& copy) { copy.themeMode = *m; });
}

void AppearanceModel::setPureBlack(bool on) {
  UpdateTheme(*s_.container, [on](ThemeProps& copy) { copy.pureBlack = on; });
}

void AppearanceModel::setPrimaryColor(const QString& argb) {
  std::optional<int64_t> next;
  // rgba() is unsigned, so the stored number is never negative. A text without alpha counts as
  // opaque: "#112233" is stored as 0xFF112233.
  if (!argb.isEmpty()) next = static_cast<int64_t>(QColor::fromString(argb).rgba());
  UpdateTheme(*s_.container, [next](ThemeProps& copy) { copy.primaryColor = next; });
}

void AppearanceModel::setSchemeVariant(const QString& variant) {
  const auto v = EnumFromName<SchemeVariant>(variant.toStdString());
  if (!v) return;
  UpdateTheme(*s_.container, [v](ThemeProps& copy) { copy.schemeVariant = *v; });
}

}  // namespace talvane::views
