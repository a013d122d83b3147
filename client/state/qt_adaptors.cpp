/*
 * Turns provider values into what QML can bind to. A provider's change arrives as JSON in Set or
 * SetRows, which compare it with what is held and emit signals for a difference. Views then pull
 * the data back through value() or data(), where rows are converted by JsonToVariant on request.
 */
#include "client/state/qt_adaptors.hpp"

#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace talvane::state {

QVariant JsonToVariant(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    // int64_t is long on some platforms, while QVariant's 64-bit type is qlonglong, hence the
    // cast.
    case Json::value_t::number_integer: return QVariant::fromValue(static_cast<qlonglong>(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return QVariant::fromValue(static_cast<qulonglong>(j.get<uint64_t>()));
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return QString::fromStdString(j.get<std::string>());
    case Json::value_t::array: {
      QVariantList l;
      for (const auto& e : j) l.push_back(JsonToVariant(e));
      return l;
    }
    case Json::value_t::object: {
      QVariantMap m;
      for (const auto& [k, v] : j.items()) m.insert(QString::fromStdString(k), JsonToVariant(v));
      return m;
    }
    // Null ends up here and becomes an invalid QVariant.
    default: return {};
  }
}

// An invalid value is never treated as a repeat, so setting null twice signals twice.
void ProviderObject::Set(QVariant v) {
  if (v == value_ && value_.isValid()) return;
  value_ = std::move(v);
  Q_EMIT valueChanged();
}

int ProviderListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> ProviderListModel::roleNames() const {
  QHash<int, QByteArray> names;
  names.insert(Qt::UserRole, QByteArrayLiteral("modelData"));
  for (size_t i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + static_cast<int>(i), roles_[i]);
  return names;
}

QVariant ProviderListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= rows_.size()) return {};
  const Json& row = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::UserRole || role == Qt::DisplayRole) return JsonToVariant(row);
  // For a role below UserRole + 1 this wraps to a huge index; the role check on the next line
  // rejects it. Role UserRole + 2 gives 1, the second field.
  size_t i = static_cast<size_t>(role - Qt::UserRole - 1);
  if (role <= Qt::UserRole || i >= roles_.size() || !row.is_object()) return {};
  auto it = row.find(roles_[i].toStdString());
  return it == row.end() ? QVariant() : JsonToVariant(*it);
}

void ProviderListModel::SetRows(std::vector<Json> rows) {
  // Roles come from the first row's fields; a list of one record type keeps them.
  std::vector<QByteArray> roles;
  if (!rows.empty() && rows.front().is_object())
    for (const auto& [k, v] : rows.front().items()) roles.push_back(QByteArray::fromStdString(k));
  // An empty list keeps the old roles, so emptying and refilling with the same fields leaves role
  // numbers unchanged.
  if (roles.empty()) roles = roles_;
  // Same length and roles: differing rows are replaced in place and views keep their position.
  // Otherwise the whole model resets.
  if (rows.size() == rows_.size() && roles == roles_) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == rows_[i]) continue;
      rows_[i] = std::move(rows[i]);
      QModelIndex at = index(static_cast<int>(i));
      Q_EMIT dataChanged(at, at);
    }
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  roles_ = std::move(roles);
  endResetModel();
  Q_EMIT countChanged();
}

}  // namespace talvane::state
