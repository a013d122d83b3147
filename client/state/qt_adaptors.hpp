// QML's view of the container: a QObject whose "value" property follows one
// provider, and a list model whose rows follow a provider of a list of
// records (one role per record field, plus "modelData" for the whole row).
#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QVariant>

#include "client/state/container.hpp"

namespace talvane::state {

// JSON as QML sees it: maps, lists, texts, numbers, booleans, undefined.
QVariant JsonToVariant(const Json& j);

template <class T>
Json ValueToJson(const T& v) {
  if constexpr (requires { Codec<T>::Write(v); }) return Codec<T>::Write(v);
  else return Json(v);
}

class ProviderObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)

 public:
  // Follows p for as long as the object lives (and keeps p alive).
  template <class P>
  static ProviderObject* Make(Container& c, const P& p, QObject* parent = nullptr) {
    auto* o = new ProviderObject(parent);
    using T = typename P::ValueType;
    o->sub_ = c.Listen(
        p, [o](const T&, const T& next) { o->Set(JsonToVariant(ValueToJson(next))); }, true);
    return o;
  }
  QVariant value() const { return value_; }

 Q_SIGNALS:
  void valueChanged();

 private:
  explicit ProviderObject(QObject* parent) : QObject(parent) {}
  void Set(QVariant v);
  QVariant value_;
  Subscription sub_;
};

class ProviderListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // P's value is a list (std::vector or FixedList) of records.
  template <class P>
  static ProviderListModel* Make(Container& c, const P& p, QObject* parent = nullptr) {
    using T = typename P::ValueType;
    auto* m = new ProviderListModel(parent);
    m->sub_ = c.Listen(
        p, [m](const T&, const T& next) { m->SetRows(Rows(next)); }, true);
    return m;
  }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

 Q_SIGNALS:
  void countChanged();

 private:
  explicit ProviderListModel(QObject* parent) : QAbstractListModel(parent) {}
  template <class L>
  static std::vector<Json> Rows(const L& list) {
    std::vector<Json> rows;
    if constexpr (requires { list.List(); }) {
      for (const auto& r : list.List()) rows.push_back(ValueToJson(r));
    } else {
      for (const auto& r : list) rows.push_back(ValueToJson(r));
    }
    return rows;
  }
  void SetRows(std::vector<Json> rows);

  std::vector<Json> rows_;
  std::vector<QByteArray> roles_;  // role Qt::UserRole + 1 + i
  Subscription sub_;
};

}  // namespace talvane::state
