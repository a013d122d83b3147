// The settings item pattern, C++ half: one field of one settings record,
// named by the record and the field's JSON key path ("dns/fallback-filter/
// geoip"). A field shows the record's current value of that key and a write
// replaces the whole record by a copy in which only that field differs; what
// follows (saving, the core update, the system proxy, the tray) comes from
// the providers that watch the records.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <optional>
#include <string>
#include <vector>

#include "client/common/record.hpp"
#include "client/state/container.hpp"

namespace talvane::views::config {

// The records a settings item may write, by the name QML uses.
inline const QStringList kSettingRecords = {QStringLiteral("patchVortaConfig"), QStringLiteral("networkProps"),
                                            QStringLiteral("vpnProps"),         QStringLiteral("appSettingProps"),
                                            QStringLiteral("themeProps"),       QStringLiteral("overrideDns")};

// The value at the key path of a record's JSON form; none for a key the
// record does not have. An empty path is the whole record.
std::optional<Json> ReadSetting(state::Container& c, const std::string& record, const std::vector<std::string>& path);
// Replaces the record by a copy with the field at path set to value. False,
// and nothing written, when the record, the key or the value's form do not
// fit. A copy equal to the current record tells no one.
bool WriteSetting(state::Container& c, const std::string& record, const std::vector<std::string>& path,
                  const Json& value);
// Calls f whenever the record changes; the subscription ends the watch.
state::Subscription WatchSetting(state::Container& c, const std::string& record, std::function<void()> f);

// "a/b/c" -> {"a", "b", "c"}; "" -> {}.
std::vector<std::string> SplitPath(const QString& path);

// JSON and the values QML hands over: objects become maps, lists lists.
QVariant ToVariant(const Json& j);
Json FromVariant(const QVariant& v);

// One field as a QML object: `value` follows the record and changes only
// when the field's value does; `entries` is a map field's content in its
// stored order as [{key, value}].
class SettingField : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
  Q_PROPERTY(QVariantList entries READ entries NOTIFY valueChanged)
  Q_PROPERTY(QString record READ record CONSTANT)
  Q_PROPERTY(QString path READ path CONSTANT)

 public:
  SettingField(state::Container& c, QString record, QString path, QObject* parent = nullptr);

  QVariant value() const;
  QVariantList entries() const;
  QString record() const { return record_; }
  QString path() const { return path_; }

  // Writes the value as the field's new content: a list of {key, value}
  // writes a map in that order; undefined writes the absent value. False
  // when the value does not fit the field.
  Q_INVOKABLE bool write(const QVariant& value);
  // A whole number parsed from text (blanks around it allowed); false, and
  // nothing written, for other text.
  Q_INVOKABLE bool writeNumber(const QString& text);

 Q_SIGNALS:
  void valueChanged();

 private:
  void Refresh();

  state::Container& c_;
  QString record_;
  QString path_;
  std::vector<std::string> keys_;
  Json current_;
  state::Subscription sub_;
};

}  // namespace talvane::views::config
