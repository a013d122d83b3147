/*
 * Lists the rows of kGeoItems with what is on disk and the address configured for each, has the
 * core download a file again, and stores a changed address. items() is built from scratch on each
 * read, so emitting changed() is enough to refresh the page. Sync() marks its row in busy_ while
 * the core works. setUrl() writes the shared config, and the listener set up in the constructor
 * then emits changed().
 */
#include "client/views/config/resources_model.hpp"

#include <QtCore/QFileInfo>
#include <QtCore/QPointer>

#include <iterator>

#include "client/common/app_path.hpp"
#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::views {

namespace {

// kGeoItems has four entries, so rows 0 to 3 pass and -1 or 4 is refused.
bool ValidRow(int index) { return index >= 0 && index < static_cast<int>(std::size(kGeoItems)); }

std::string AgeText(const utils::RelativeAge& a) {
  const l10n::AppLocalizations t;
  const int n = static_cast<int>(a.count);
  // A key not listed here reads as just now.
  const QString text = a.key == "yearsAgo"    ? t.yearsAgo(n)
                       : a.key == "monthsAgo" ? t.monthsAgo(n)
                       : a.key == "daysAgo"   ? t.daysAgo(n)
                       : a.key == "hoursAgo"  ? t.hoursAgo(n)
                       : a.key == "minutesAgo" ? t.minutesAgo(n)
                                               : t.justNow();
  return text.toStdString();
}
}  // namespace

std::optional<FileInfo> ReadFileInfo(const std::string& path) {
  const QFileInfo f(Q(path));
  // A directory under that name counts as missing.
  if (!f.exists() || !f.isFile()) return std::nullopt;
  FileInfo out;
  out.size = f.size();
  out.lastModified = Instant::FromMillis(f.lastModified().toMSecsSinceEpoch());
  return out;
}

ResourcesModel::ResourcesModel(ViewServices s, const SettingsHooks*, QObject* parent)
    : SettingsPageModel(parent),
      s_(s),
      homeDir_(AppPath::Instance().HomeDirPath()),
      sub_(s.container->Listen(providers::patchVortaConfigProvider, [this](const VortaConfig& a, const VortaConfig& b) {
        // Other edits of the config are passed over, which spares the page a rebuild of items()
        // and its look at the disk.
        if (!(a.geoXUrl == b.geoXUrl)) Q_EMIT changed();
      })) {}

// Finds the address by name in the JSON form of GeoXUrl, and gives "" when the key is absent or
// holds no text.
std::string ResourcesModel::UrlOf(const char* key) const {
  const Json j = ToJson(s_.container->Read(providers::patchVortaConfigProvider).geoXUrl);
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

QVariantList ResourcesModel::items() const {
  const Json defaults = ToJson(GeoXUrl{});
  const int64_t now = Instant::Now().Millis();
  QVariantList out;
  for (int i = 0; i < static_cast<int>(std::size(kGeoItems)); ++i) {
    const GeoItem& g = kGeoItems[i];
    const auto info = ReadFileInfo(homeDir_ + "/" + g.fileName);
    out << QVariantMap{{QStringLiteral("label"), QString::fromLatin1(g.label)},
                       {QStringLiteral("key"), QString::fromLatin1(g.key)},
                       {QStringLiteral("fileName"), QString::fromLatin1(g.fileName)},
                       {QStringLiteral("fileInfo"), info ? Q(FileInfoDesc(*info, AgeText, now)) : QString()},
                       {QStringLiteral("url"), Q(UrlOf(g.key))},
                       {QStringLiteral("defaultUrl"), Q(defaults.value(g.key, std::string()))},
                       {QStringLiteral("busy"), busy_.count(i) > 0}};
  }
  return out;
}

void ResourcesModel::sync(int index) { [[maybe_unused]] auto t = Sync(index); }

QCoro::Task<void> ResourcesModel::Sync(int index) {
  // busy_ is kept per row: a second call for a row in progress does nothing, while another row may
  // start alongside it.
  if (!ValidRow(index) || busy_.count(index) || !s_.core) co_return;
  const GeoItem g = kGeoItems[index];
  busy_.insert(index);
  Q_EMIT changed();
  QPointer<ResourcesModel> self(this);
  auto updating = s_.core->CheckedUpdateGeoData(g.label, g.fileName);
  const std::optional<pipe::Outcome> reply = co_await std::move(updating);
  // The model may be gone by the time the core answers; busy_ and the signals belong to it and
  // must not be touched then.
  if (!self) co_return;
  busy_.erase(index);
  // A core that never answered did not update the file either: saying
  // nothing would pass for success.
  const std::string error = reply ? reply->error()
                                  : (l10n::AppLocalizations().core() + QStringLiteral(": ") +
                                     l10n::AppLocalizations().disconnected())
                                        .toStdString();
  Q_EMIT changed();
  if (error.empty()) co_return;
  CommonPrint::Instance().Log(std::string(g.label) + " ===> " + error, LogLevel::kWarning);
  Q_EMIT message(QString(), Q(error));
}

void ResourcesModel::setUrl(int index, const QVariant& value) {
  if (!ValidRow(index) || !value.isValid() || value.isNull()) return;
  const GeoItem& g = kGeoItems[index];
  const std::string url = value.toString().toStdString();
  // Compared before the address is validated, so confirming the dialog without an edit gives no
  // message, whatever is stored.
  if (url == UrlOf(g.key)) return;
  if (!utils::IsUrl(url)) {
    Q_EMIT message(QString::fromLatin1(g.label), QStringLiteral("Invalid url"));
    return;
  }
  const std::string key = g.key;
  s_.container->NotifierOf(providers::patchVortaConfigProvider).Update([&](const VortaConfig& p) {
    VortaConfig next = p;
    // Goes through JSON so that the row's key can pick the field: row 2, for instance, replaces
    // "mmdb".
    Json j = ToJson(p.geoXUrl);
    j[key] = url;
    next.geoXUrl = FromJson<GeoXUrl>(j);
    return std::optional<VortaConfig>(next);
  });
}

}  // namespace talvane::views
