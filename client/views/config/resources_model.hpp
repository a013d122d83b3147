// The GEO data page: the four database files in the home directory with
// their size and age and their download addresses; one file at a time is
// downloaded again by the core, and an address is changed in the user's
// core patch.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/models/script_ext.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/config/settings_hooks.hpp"
#include "client/views/config/settings_page.hpp"

namespace talvane::views {

struct GeoItem {
  const char* label;     // also the core's GEO type
  const char* key;       // in the JSON form of GeoXUrl
  const char* fileName;  // in the home directory
};
inline constexpr GeoItem kGeoItems[] = {
    {"GEOIP", "geoip", "GEOIP.dat"},
    {"GEOSITE", "geosite", "GEOSITE.dat"},
    {"MMDB", "mmdb", "GEOIP.ostreldb"},
    {"ASN", "asn", "ASN.mmdb"},
};

// Size and last change of the file; none when it cannot be read.
std::optional<FileInfo> ReadFileInfo(const std::string& path);

// The base is named in full so that QML tooling finds its members.
class ResourcesModel : public talvane::views::SettingsPageModel {
  Q_OBJECT
  // {label, key, fileName, fileInfo ("" when the file is missing), url,
  // defaultUrl, busy}; each read looks at the files anew.
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)

 public:
  ResourcesModel(ViewServices s, const SettingsHooks* hooks, QObject* parent = nullptr);

  QVariantList items() const;
  void SetHomeDir(std::string dir) { homeDir_ = std::move(dir); }

  // Has the core download the row's file again; its error is shown.
  Q_INVOKABLE void sync(int index);
  // The edit dialog's answer: nothing for no value or the current one, a
  // message for an address that is not http, https or ftp.
  Q_INVOKABLE void setUrl(int index, const QVariant& value);
  Q_INVOKABLE void refresh() { Q_EMIT changed(); }
  QCoro::Task<void> Sync(int index);

 private:
  std::string UrlOf(const char* key) const;

  ViewServices s_;
  std::string homeDir_;
  std::set<int> busy_;
  state::Subscription sub_;
};

}  // namespace talvane::views
