// The core log view's state: the page's copy of the application's log,
// refreshed at most every 300 ms, narrowed by a search text and level
// keywords, and the export of the whole log to a file.
#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>

#include <string>
#include <vector>

#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr Millis kLogsThrottle{300};

// The records that pass: every keyword equals the level's name, and the
// query is in the payload or the level's name (both lower-cased).
std::vector<Log> FilterLogs(const std::vector<Log>& logs, const std::vector<std::string>& keywords,
                            const std::string& query);

class LogsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY filterChanged)
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd WRITE setAutoScrollToEnd NOTIFY autoScrollChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { kLevel = Qt::UserRole + 1, kPayload, kDateTime };

  explicit LogsModel(ViewServices s, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString query() const { return QString::fromStdString(query_); }
  void setQuery(const QString& q);
  QStringList keywords() const;
  void setKeywords(const QStringList& k);
  Q_INVOKABLE void addKeyword(const QString& level);
  bool autoScrollToEnd() const { return autoScroll_; }
  void setAutoScrollToEnd(bool on);
  int count() const { return static_cast<int>(shown_.size()); }

  // Saves every record through the log action; true when a file was written.
  Q_INVOKABLE void exportLogs();
  QCoro::Task<bool> Export();

 Q_SIGNALS:
  void filterChanged();
  void autoScrollChanged();
  void countChanged();
  void exported(bool ok, const QString& error);

 private:
  void OnLogs(const std::vector<Log>& next);
  void MovePending();
  void Rebuild();
  // Moves shown_ to next by rows removed and inserted at its ends; false
  // when next is no such step from it.
  bool Advance(const std::vector<Log>& next);

  ViewServices s_;
  Throttler throttler_;
  std::vector<Log> logs_, pending_, shown_;
  std::vector<std::string> keywords_;
  std::string query_;
  bool autoScroll_ = true;
  state::Subscription sub_;
};

}  // namespace talvane::views
