/*
 * Reads, writes and watches one setting, addressed by a record name and a path of field keys, as
 * JSON that QML sees as variants. WithRecord turns the name into a provider, and the path is then
 * followed through the record's field list down to a value that its codec converts. SettingField
 * keeps the last JSON it read. A write goes to the provider alone and comes back through the
 * listener, where Refresh() updates that copy and emits valueChanged.
 */
#include "client/views/config/setting_field.hpp"

#include <cmath>
#include <span>

#include "client/providers/settings_providers.hpp"

namespace talvane::views::config {

namespace {

using Keys = std::span<const std::string>;

// Declared ahead because the record and value templates call each other, once for each level of
// the path.
template <class T>
std::optional<Json> ReadValue(const T& v, Keys path);
template <class T>
bool WriteValue(T& v, Keys path, const Json& value);

// The member under path[0] of a record, then the rest of the path in it.
template <Record R>
std::optional<Json> ReadRecord(const R& r, Keys path) {
  // An empty path stands for the whole record.
  if (path.empty()) return Codec<R>::Write(r);
  std::optional<Json> out;
  // Compares each field's key with path[0] and passes the rest of the path on: for "first/second"
  // the member keyed "first" is searched for "second". An unknown key leaves the result empty.
  std::apply(
      [&](const auto&... f) {
        ((f.key == path[0] ? (void)(out = ReadValue(r.*f.member, path.subspan(1))) : (void)0), ...);
      },
      R::Fields());
  return out;
}

template <Record R>
bool WriteRecord(R& r, Keys path, const Json& value) {
  if (path.empty()) {
    try {
      // The codec builds the complete record before the assignment, so a ReadError leaves the old
      // one as it was.
      r = Codec<R>::Read(value);
      return true;
    } catch (const ReadError&) {
      return false;
    }
  }
  bool ok = false;
  std::apply(
      [&](const auto&... f) {
        ((f.key == path[0] ? (void)(ok = WriteValue(r.*f.member, path.subspan(1), value)) : (void)0), ...);
      },
      R::Fields());
  return ok;
}

template <class T>
std::optional<Json> ReadValue(const T& v, Keys path) {
  if constexpr (Record<T>) {
    return ReadRecord(v, path);
  } else {
    // A value that is no record, lists and maps included, is read only as a whole; a path leading
    // further into it finds nothing.
    if (!path.empty()) return std::nullopt;
    return Codec<T>::Write(v);
  }
}

template <class T>
bool WriteValue(T& v, Keys path, const Json& value) {
  if constexpr (Record<T>) {
    return WriteRecord(v, path, value);
  } else {
    if (!path.empty()) return false;
    try {
      v = Codec<T>::Read(value);
      return true;
    } catch (const ReadError&) {
      return false;
    }
  }
}

template <class T>
std::optional<Json> ReadProvider(state::Container& c, const providers::ValueProvider<T>& p, Keys path) {
  return ReadValue(c.Read(p), path);
}

template <class T>
bool WriteProvider(state::Container& c, const providers::ValueProvider<T>& p, Keys path, const Json& value) {
  bool ok = false;
  c.NotifierOf(p).Update([&](const T& old) -> std::optional<T> {
    // The change is made on a copy, so a failed write hands Update no new value. ok is set from
    // inside the callback, so it relies on Update running that before it returns.
    T copy = old;
    ok = WriteValue(copy, path, value);
    if (!ok) return std::nullopt;
    return copy;
  });
  return ok;
}

template <class T>
state::Subscription WatchProvider(state::Container& c, const providers::ValueProvider<T>& p,
                                  std::function<void()> f) {
  return c.Listen(p, [f = std::move(f)](const T&, const T&) { f(); });
}

// Runs op on the provider that holds the named record.
template <class Op>
auto WithRecord(const std::string& record, Op&& op) {
  using namespace providers;
  // The providers hold different types, so op has to be generic, yet it must return the same type
  // for each of them. An unknown name gives that type's default: no value, false or an empty
  // subscription.
  if (record == "patchVortaConfig") return op(patchVortaConfigProvider);
  if (record == "networkProps") return op(networkSettingProvider);
  if (record == "vpnProps") return op(vpnSettingProvider);
  if (record == "appSettingProps") return op(appSettingProvider);
  if (record == "themeProps") return op(themeSettingProvider);
  if (record == "overrideDns") return op(overrideDnsProvider);
  return decltype(op(overrideDnsProvider)){};
}

}  // namespace

std::optional<Json> ReadSetting(state::Container& c, const std::string& record, const std::vector<std::string>& path) {
  return WithRecord(record, [&](const auto& p) { return ReadProvider(c, p, path); });
}

bool WriteSetting(state::Container& c, const std::string& record, const std::vector<std::string>& path,
                  const Json& value) {
  return WithRecord(record, [&](const auto& p) { return WriteProvider(c, p, path, value); });
}

state::Subscription WatchSetting(state::Container& c, const std::string& record, std::function<void()> f) {
  // Moving f is fine here because WithRecord runs op for one provider at most.
  return WithRecord(record, [&](const auto& p) { return WatchProvider(c, p, std::move(f)); });
}

std::vector<std::string> SplitPath(const QString& path) {
  std::vector<std::string> out;
  // Empty parts are skipped, so "/first//second/" gives two keys and an empty path gives none,
  // which addresses the whole record.
  for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) out.push_back(part.toStdString());
  return out;
}

QVariant ToVariant(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  // Has to come before is_number(), which is true for integers as well and would turn them into
  // doubles.
  if (j.is_number_integer()) return QVariant::fromValue(static_cast<qint64>(j.get<int64_t>()));
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return QString::fromStdString(j.get<std::string>());
  if (j.is_array()) {
    QVariantList out;
    // ToVariant returns a QVariant, so a nested list is added as one element and not flattened.
    for (const auto& e : j) out << ToVariant(e);
    return out;
  }
  if (j.is_object()) {
    // QVariantMap sorts by key. Where the stored order matters, entries() walks the JSON object
    // instead.
    QVariantMap out;
    for (const auto& [k, v] : j.items()) out.insert(QString::fromStdString(k), ToVariant(v));
    return out;
  }
  return {};
}

namespace {

// A list of {key, value} maps: a map in that order.
bool IsEntryList(const QVariantList& list) {
  // An empty list could be either kind, so it counts as a plain one; write() settles that case by
  // the field's current value.
  if (list.isEmpty()) return false;
  for (const QVariant& e : list) {
    if (e.typeId() != QMetaType::QVariantMap) return false;
    const auto m = e.toMap();
    if (m.size() != 2 || !m.contains(QStringLiteral("key")) || !m.contains(QStringLiteral("value"))) return false;
  }
  return true;
}

}  // namespace

Json FromVariant(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return nullptr;
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return static_cast<int64_t>(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      // A whole number may arrive from QML as a double, so 2.0 is stored as the integer 2 while
      // 2.5 stays a double. The bound lies just below 2^53, up to which a double holds every
      // integer exactly.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
      return d;
    }
    case QMetaType::QString: return v.toString().toStdString();
    case QMetaType::QStringList: {
      Json a = Json::array();
      for (const QString& s : v.toStringList()) a.push_back(s.toStdString());
      return a;
    }
    case QMetaType::QVariantList: {
      const QVariantList list = v.toList();
      if (IsEntryList(list)) {
        Json o = Json::object();
        for (const QVariant& e : list) {
          const auto m = e.toMap();
          // [{key: "x", value: 1}, {key: "y", value: 2}] becomes {"x": 1, "y": 2}. A later entry
          // with the same key replaces the earlier value.
          o[m.value(QStringLiteral("key")).toString().toStdString()] = FromVariant(m.value(QStringLiteral("value")));
        }
        return o;
      }
      Json a = Json::array();
      for (const QVariant& e : list) a.push_back(FromVariant(e));
      return a;
    }
    case QMetaType::QVariantMap: {
      Json o = Json::object();
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) o[it.key().toStdString()] = FromVariant(it.value());
      return o;
    }
    default: break;
  }
  // Other list-like types are converted and sent through once more. The new variant is a
  // QVariantList, so the call ends in the case above.
  if (v.canConvert<QVariantList>()) return FromVariant(QVariant(v.toList()));
  return v.toString().toStdString();
}

// keys_ is split from path_ because the parameter has been moved from by then. This needs path_ to
// be declared before keys_ in the class.
SettingField::SettingField(state::Container& c, QString record, QString path, QObject* parent)
    : QObject(parent), c_(c), record_(std::move(record)), path_(std::move(path)), keys_(SplitPath(path_)) {
  current_ = ReadSetting(c_, record_.toStdString(), keys_).value_or(Json());
  sub_ = WatchSetting(c_, record_.toStdString(), [this] { Refresh(); });
}

// Runs for a change anywhere in the record, so changes to other fields stop at the comparison.
void SettingField::Refresh() {
  Json next = ReadSetting(c_, record_.toStdString(), keys_).value_or(Json());
  // Order counts: a reordered map is shown anew.
  if (next.dump() == current_.dump()) return;
  current_ = std::move(next);
  Q_EMIT valueChanged();
}

QVariant SettingField::value() const { return ToVariant(current_); }

QVariantList SettingField::entries() const {
  QVariantList out;
  if (!current_.is_object()) return out;
  for (const auto& [k, v] : current_.items())
    out << QVariantMap{{QStringLiteral("key"), QString::fromStdString(k)}, {QStringLiteral("value"), ToVariant(v)}};
  return out;
}

bool SettingField::write(const QVariant& value) {
  Json j = FromVariant(value);
  // An empty list handed for a map field is an empty map.
  if (current_.is_object() && j.is_array() && j.empty()) j = Json::object();
  return WriteSetting(c_, record_.toStdString(), keys_, j);
}

// Surrounding spaces are allowed, but "1.5" or an empty text is refused and the setting stays as
// it is.
bool SettingField::writeNumber(const QString& text) {
  bool ok = false;
  const qlonglong n = text.trimmed().toLongLong(&ok);
  if (!ok) return false;
  return WriteSetting(c_, record_.toStdString(), keys_, static_cast<int64_t>(n));
}

}  // namespace talvane::views::config
