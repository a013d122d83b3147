/*
 * Holds the landing proxies and the id of the active one in memory and mirrors them as one JSON
 * text in the secure preferences. load() fills the store; activating, putting and removing change
 * it, write it back whole through Save() and emit itemsChanged, on which QML reads items() again.
 * Activating, or removing the active item, also restarts the core. makeItem() turns the edit
 * page's fields into the map that put() takes.
 */
#include "client/views/config/landing_proxy_model.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtQml/QQmlEngine>

#include "client/common/qt_text.hpp"
#include "client/common/record.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/views/config/settings_model.hpp"

using namespace Qt::Literals::StringLiterals;

namespace talvane::views::config {
namespace {

std::string FreshId() { return std::to_string(QDateTime::currentMSecsSinceEpoch()); }

struct TypeError {};

// A present key of the wrong type fails the whole read.
std::string TextAt(const Json& o, const char* key, std::string fallback) {
  // An absent key takes the fallback, but a key set to null counts as present and is no string, so
  // it throws and ParseLandingStore() gives an empty store.
  if (!o.contains(key)) return fallback;
  if (!o[key].is_string()) throw TypeError{};
  return o[key].get<std::string>();
}

}  // namespace

// Points into items, so the result holds only until items changes. When two items share an id, the
// first one wins.
const LandingProxy* LandingProxyStore::Active() const {
  if (!activeId) return nullptr;
  for (const auto& p : items)
    if (p.id == *activeId) return &p;
  return nullptr;
}

LandingProxyStore ParseLandingStore(const std::string& text) {
  LandingProxyStore store;
  try {
    const Json j = Json::parse(text);
    if (!j.is_object()) return {};
    if (j.contains("activeId")) {
      const Json& a = j["activeId"];
      // Null is accepted because EncodeLandingStore() writes it when nothing is active. The id is
      // not matched against the items here; Active() does that when asked.
      if (a.is_string()) store.activeId = a.get<std::string>();
      else if (!a.is_null()) return {};
    }
    if (j.contains("items")) {
      if (!j["items"].is_array()) return {};
      for (const Json& o : j["items"]) {
        if (!o.is_object()) return {};
        LandingProxy p;
        p.id = o.contains("id") ? TextAt(o, "id", "") : FreshId();
        p.label = TextAt(o, "label", "");
        p.ip = TextAt(o, "ip", "");
        if (o.contains("port")) {
          if (!o["port"].is_number_integer()) return {};
          p.port = o["port"].get<int64_t>();
        }
        p.username = TextAt(o, "username", "");
        p.password = TextAt(o, "password", "");
        p.protocol = TextAt(o, "protocol", "socks5");
        store.items.push_back(std::move(p));
      }
    }
  } catch (...) {
    return {};
  }
  return store;
}

std::string EncodeLandingStore(const LandingProxyStore& store) {
  // Hand-built so the keys keep their documented order.
  auto text = [](const std::string& s) { return Json(s).dump(); };
  // Each text goes through dump(), so quotes and backslashes in it arrive escaped in the
  // hand-built JSON.
  std::string out = "{\"activeId\":" + (store.activeId ? text(*store.activeId) : std::string("null")) + ",\"items\":[";
  for (size_t i = 0; i < store.items.size(); ++i) {
    const auto& p = store.items[i];
    if (i) out += ",";
    out += "{\"id\":" + text(p.id) + ",\"label\":" + text(p.label) + ",\"ip\":" + text(p.ip) +
           ",\"port\":" + std::to_string(p.port) + ",\"username\":" + text(p.username) +
           ",\"password\":" + text(p.password) + ",\"protocol\":" + text(p.protocol) + "}";
  }
  return out + "]}";
}

QString LandingServerError(const QString& text) {
  return text.trimmed().isEmpty() ? T().landingProxyServerRequired() : QString();
}

QString LandingPortError(const QString& text) {
  // Blank text has its own message; after that only whole numbers from 1 to 65535 pass, so 0 and
  // 65536 both count as invalid.
  if (text.trimmed().isEmpty()) return T().landingProxyPortRequired();
  const std::optional<int64_t> port = ParseWholeNumber(text);
  if (!port || *port < 1 || *port > 65535) return T().landingProxyPortInvalid();
  return {};
}

QString LandingTitle(const LandingProxy& p) {
  return p.label.empty() ? Q(p.ip) + u":"_s + QString::number(p.port) : Q(p.label);
}

QString LandingSubtitle(const LandingProxy& p) {
  QString s = Q(p.protocol).toUpper() + u" · "_s + Q(p.ip) + u":"_s + QString::number(p.port);
  if (!p.username.empty()) s += u" · "_s + T().landingProxyAuth();
  return s;
}

LandingProxyModel::LandingProxyModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  // Keeps the QML engine from garbage-collecting the model once QML has seen it; its C++ owner
  // decides when it goes.
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

QVariantList LandingProxyModel::items() const {
  QVariantList out;
  const LandingProxy* active = store_.Active();
  for (const auto& p : store_.items)
    out.push_back(QVariantMap{{u"id"_s, Q(p.id)},
                              {u"title"_s, LandingTitle(p)},
                              {u"subtitle"_s, LandingSubtitle(p)},
                              {u"active"_s, active == &p},
                              {u"label"_s, Q(p.label)},
                              {u"ip"_s, Q(p.ip)},
                              {u"port"_s, QString::number(p.port)},
                              {u"username"_s, Q(p.username)},
                              {u"password"_s, Q(p.password)},
                              {u"protocol"_s, Q(p.protocol)}});
  return out;
}

// Without secure preferences or a stored text the list starts empty. Call it before any change,
// since Save() writes the in-memory store over the stored text.
void LandingProxyModel::load() {
  std::optional<std::string> text;
  if (s_.secure) text = s_.secure->GetString(kLandingProxyKey);
  store_ = text ? ParseLandingStore(*text) : LandingProxyStore{};
  loaded_ = true;
  Q_EMIT itemsChanged();
}

void LandingProxyModel::Save() {
  if (s_.secure) s_.secure->SetString(kLandingProxyKey, EncodeLandingStore(store_));
}

void LandingProxyModel::activate(const QString& id) { Activate(id.toStdString()); }

// Works as a toggle: with "7" active, Activate("7") clears activeId, while Activate("8") moves it
// to "8". Either way the store is saved and the page told before the restart is awaited.
QCoro::Task<void> LandingProxyModel::Activate(std::string id) {
  const LandingProxy* active = store_.Active();
  if (active && active->id == id) store_.activeId.reset();
  else store_.activeId = id;
  Save();
  Q_EMIT itemsChanged();
  co_await s_.actions->RestartCore();
}

// Expects the full map that makeItem() builds: a missing port would become 0 and a missing
// protocol "", not the defaults of LandingProxy. activeId stays as it is.
void LandingProxyModel::put(const QVariantMap& item) {
  LandingProxy p;
  p.id = item.value(u"id"_s).toString().toStdString();
  p.label = item.value(u"label"_s).toString().toStdString();
  p.ip = item.value(u"ip"_s).toString().toStdString();
  p.port = item.value(u"port"_s).toLongLong();
  p.username = item.value(u"username"_s).toString().toStdString();
  p.password = item.value(u"password"_s).toString().toStdString();
  p.protocol = item.value(u"protocol"_s).toString().toStdString();
  bool replaced = false;
  for (auto& q : store_.items) {
    if (q.id == p.id) {
      q = p;
      replaced = true;
    }
  }
  if (!replaced) store_.items.push_back(p);
  Save();
  Q_EMIT itemsChanged();
}

void LandingProxyModel::remove(const QString& id) { Remove(id.toStdString()); }

QCoro::Task<void> LandingProxyModel::Remove(std::string id) {
  const LandingProxy* active = store_.Active();
  // Worked out before the erase, because active points into items and may dangle afterwards.
  const bool wasActive = active && active->id == id;
  std::erase_if(store_.items, [&](const LandingProxy& p) { return p.id == id; });
  if (wasActive) store_.activeId.reset();
  Save();
  // The model may be destroyed while the restart is awaited, so the signal goes out only if it
  // still exists.
  QPointer<LandingProxyModel> self(this);
  if (wasActive) co_await s_.actions->RestartCore();
  if (self) Q_EMIT itemsChanged();
}

// Names the item by its label or, without one, by its ip alone, leaving out the port that
// LandingTitle() adds. An unknown id gives "".
QString LandingProxyModel::deleteQuestion(const QString& id) const {
  for (const auto& p : store_.items)
    if (Q(p.id) == id) return T().landingProxyDeleteConfirm(p.label.empty() ? Q(p.ip) : Q(p.label));
  return {};
}

QVariantMap LandingProxyModel::makeItem(const QVariantMap& form) const {
  const QString id = form.value(u"id"_s).toString();
  // Text that is no whole number becomes 1080 below. The range is not looked at here;
  // LandingPortError() does that.
  const std::optional<int64_t> port = ParseWholeNumber(form.value(u"port"_s).toString());
  return {{u"id"_s, id.isEmpty() ? Q(FreshId()) : id},
          {u"label"_s, form.value(u"label"_s).toString().trimmed()},
          {u"ip"_s, form.value(u"ip"_s).toString().trimmed()},
          {u"port"_s, static_cast<qlonglong>(port.value_or(1080))},
          {u"username"_s, form.value(u"username"_s).toString().trimmed()},
          {u"password"_s, form.value(u"password"_s).toString().trimmed()},
          {u"protocol"_s, form.value(u"protocol"_s).toString()}};
}

}  // namespace talvane::views::config
