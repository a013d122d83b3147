/*
 * Asks gsettings for the accent name, strips the quotes from the answer and looks the name up in a
 * fixed table. Any step that fails ends in none, so callers have a single case to handle.
 */
#include "client/app/linux/accent.hpp"

#include <array>
#include <utility>

#include "client/app/linux/program.hpp"

namespace talvane::app {

// The match is exact and case-sensitive, so the caller must pass the bare name.
std::optional<QColor> GnomeAccentColour(const std::string& name) {
  // GNOME's published accent palette.
  static constexpr std::array<std::pair<const char*, QRgb>, 9> kAccents{{
      {"blue", 0xFF3584E4},
      {"teal", 0xFF2190A4},
      {"green", 0xFF3A944A},
      {"yellow", 0xFFC88800},
      {"orange", 0xFFED5B00},
      {"red", 0xFFE62D42},
      {"pink", 0xFFD56199},
      {"purple", 0xFF9141AC},
      {"slate", 0xFF6F8396},
  }};
  for (const auto& [n, rgb] : kAccents)
    if (name == n) return QColor::fromRgba(rgb);
  return std::nullopt;
}

QCoro::Task<std::optional<QColor>> SystemAccentColour() {
  QStringList args;
  args << QStringLiteral("get") << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("accent-color");
  ProgramResult r = co_await RunProgram("gsettings", std::move(args), std::chrono::milliseconds(2000));
  if (!r.Ok()) co_return std::nullopt;
  // A GVariant string: 'teal'.
  std::string value = QString::fromUtf8(r.out).trimmed().toStdString();
  // The quoted 'teal' has 6 characters, so substr(1, 4) leaves teal. The size check keeps a lone
  // quote from counting as both ends.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
  co_return GnomeAccentColour(value);
}

}  // namespace talvane::app
