// The landing (chain) proxies: the store under the secure preference
// "landing_proxy" (read and written whole), the list page's activate, add,
// edit and delete, and the edit page's checks. Changing which one is
// active restarts the core, whose next configuration chains every node
// through it.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <optional>
#include <string>
#include <vector>

#include "client/viewkit/services.hpp"

namespace talvane::views::config {

inline constexpr const char* kLandingProxyKey = "landing_proxy";

struct LandingProxy {
  std::string id;
  std::string label;
  std::string ip;
  int64_t port = 1080;
  std::string username;
  std::string password;
  std::string protocol = "socks5";
  bool operator==(const LandingProxy&) const = default;
};

struct LandingProxyStore {
  std::optional<std::string> activeId;
  std::vector<LandingProxy> items;
  bool operator==(const LandingProxyStore&) const = default;
  // The active item, none when activeId names no item.
  const LandingProxy* Active() const;
};

// The stored text read leniently: missing keys take their defaults (an item
// without an id gets a fresh one), any wrong type gives an empty store.
LandingProxyStore ParseLandingStore(const std::string& text);
// activeId (null when none), items; each item's keys in their fixed order.
std::string EncodeLandingStore(const LandingProxyStore& store);

// The edit page's messages, "" when the text passes.
QString LandingServerError(const QString& text);
QString LandingPortError(const QString& text);
// The name a card shows, and the one the delete question names.
QString LandingTitle(const LandingProxy& p);
QString LandingSubtitle(const LandingProxy& p);

class LandingProxyModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY itemsChanged)
  // [{id, title, subtitle, active, label, ip, port, username, password,
  //   protocol}] in the user's order.
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)

 public:
  explicit LandingProxyModel(ViewServices s, QObject* parent = nullptr);

  bool loaded() const { return loaded_; }
  QVariantList items() const;

  // The page opened: the store read once.
  Q_INVOKABLE void load();
  // Enables the item, or disables it when it is the active one; restarts.
  Q_INVOKABLE void activate(const QString& id);
  // The edit page's answer: appended when its id is new, else replaced in
  // place. No restart.
  Q_INVOKABLE void put(const QVariantMap& item);
  Q_INVOKABLE void remove(const QString& id);
  Q_INVOKABLE QString deleteQuestion(const QString& id) const;
  Q_INVOKABLE QString serverError(const QString& text) const { return LandingServerError(text); }
  Q_INVOKABLE QString portError(const QString& text) const { return LandingPortError(text); }
  // The edit page's fields made into an item: trimmed texts, the port as a
  // number (1080 when unreadable), a fresh id when id is "".
  Q_INVOKABLE QVariantMap makeItem(const QVariantMap& form) const;

  const LandingProxyStore& Store() const { return store_; }
  QCoro::Task<void> Activate(std::string id);
  QCoro::Task<void> Remove(std::string id);

 Q_SIGNALS:
  void itemsChanged();

 private:
  void Save();
  ViewServices s_;
  LandingProxyStore store_;
  bool loaded_ = false;
};

}  // namespace talvane::views::config
