/*
 * Feeds the log page's list from the logs provider. A change lands in pending_, MovePending copies
 * it to logs_ when the throttler runs it, and Rebuild filters logs_ into shown_, the list that the
 * rows are read from. shown_ runs from oldest to newest while the rows run from newest to oldest,
 * so each step between the two mirrors the index. A new query or keyword filters logs_ at once,
 * without the throttle. Export is handed the whole container, so the filter does not reach it.
 */
#include "client/views/logs_model.hpp"

#include <algorithm>
#include <cctype>

#include "client/common/app_path.hpp"
#include "client/common/log_mask.hpp"
#include "client/common/utils.hpp"
#include "client/manager/logs_action.hpp"
#include "client/providers/runtime_providers.hpp"

namespace talvane::views {

namespace {

std::string LevelName(LogLevel l) { return std::string(EnumName(l)); }

// The views' save answer as the dialog the log action asks; the views pick
// the starting folder themselves.
class SaveThroughActions : public FileDialogs {
 public:
  // Keeps a reference, so the actions must outlive this object.
  explicit SaveThroughActions(AppActions& actions) : actions_(actions) {}
  QCoro::Task<std::optional<std::string>> OpenFile(std::string) override { co_return std::nullopt; }
  QCoro::Task<std::optional<std::string>> SaveFile(std::string, std::string suggestedName) override {
    auto picking = actions_.PickSavePath(std::move(suggestedName));
    co_return co_await std::move(picking);
  }

 private:
  AppActions& actions_;
};

}  // namespace

std::vector<Log> FilterLogs(const std::vector<Log>& logs, const std::vector<std::string>& keywords,
                            const std::string& query) {
  const std::string q = utils::AsciiLower(query);
  std::vector<Log> out;
  for (const auto& l : logs) {
    const std::string level = LevelName(l.logLevel);
    // With no keywords every record passes. A record has a single level, so two different keywords
    // together let none through.
    if (!std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == level; })) continue;
    if (!q.empty() && utils::AsciiLower(l.payload).find(q) == std::string::npos && level.find(q) == std::string::npos) continue;
    out.push_back(l);
  }
  return out;
}

LogsModel::LogsModel(ViewServices s, QObject* parent) : QAbstractListModel(parent), s_(s), throttler_(s.Timers()) {
  logs_ = pending_ = s_.container->Read(providers::logsProvider).List();
  Rebuild();
  sub_ = s_.container->Listen(providers::logsProvider,
                              [this](const FixedList<Log>&, const FixedList<Log>& next) { OnLogs(next.List()); });
}

void LogsModel::OnLogs(const std::vector<Log>& next) {
  // Compared with pending_, not logs_: when the log goes from A to B and back to A within one
  // window, the last A must still replace the waiting B.
  if (next == pending_) return;
  pending_ = next;
  // The callback reads pending_ when it runs, so it moves the newest list, not the one that set it
  // off.
  throttler_.Call(tags::kLogs, [this] { MovePending(); }, kLogsThrottle);
}

void LogsModel::MovePending() {
  if (pending_ == logs_) return;
  logs_ = pending_;
  Rebuild();
}

void LogsModel::Rebuild() {
  auto next = FilterLogs(logs_, keywords_, query_);
  if (next == shown_) return;
  // A false answer leaves shown_ untouched, so the reset can replace it whole.
  if (!Advance(next)) {
    beginResetModel();
    shown_ = std::move(next);
    endResetModel();
  }
  Q_EMIT countChanged();
}

bool LogsModel::Advance(const std::vector<Log>& next) {
  // New lines come at the end and the oldest go at the bound: rows move in
  // and out at the list's two ends, so a view keeps the rows it shows
  // (a reset would throw them away and start again at the top).
  const size_t n = shown_.size();
  size_t dropped = 0;
  // Finds the fewest oldest records to drop so that the rest of shown_ begins next. From [a,b,c]
  // to [b,c,d] dropped is 1: row 2 goes, then d comes in as row 0. The size test must stay first,
  // or std::equal would read past the end of next.
  while (dropped < n && !(n - dropped <= next.size() &&
                          std::equal(shown_.begin() + static_cast<std::ptrdiff_t>(dropped), shown_.end(), next.begin())))
    ++dropped;
  // Nothing in common means a reset; an empty shown_ goes on and has all of next inserted.
  if (dropped == n && n > 0) return false;
  if (dropped > 0) {
    // The oldest records are the last rows.
    beginRemoveRows(QModelIndex(), static_cast<int>(n - dropped), static_cast<int>(n - 1));
    shown_.erase(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(dropped));
    endRemoveRows();
  }
  const size_t kept = n - dropped;
  if (next.size() > kept) {
    // The newest records are the first rows.
    beginInsertRows(QModelIndex(), 0, static_cast<int>(next.size() - kept - 1));
    shown_.insert(shown_.end(), next.begin() + static_cast<std::ptrdiff_t>(kept), next.end());
    endInsertRows();
  }
  return true;
}

void LogsModel::setQuery(const QString& q) {
  if (q.toStdString() == query_) return;
  query_ = q.toStdString();
  Rebuild();
  Q_EMIT filterChanged();
}

QStringList LogsModel::keywords() const {
  QStringList out;
  for (const auto& k : keywords_) out << QString::fromStdString(k);
  return out;
}

void LogsModel::setKeywords(const QStringList& k) {
  std::vector<std::string> next;
  for (const auto& s : k) next.push_back(s.toStdString());
  if (next == keywords_) return;
  keywords_ = std::move(next);
  Rebuild();
  Q_EMIT filterChanged();
}

void LogsModel::addKeyword(const QString& level) {
  if (std::find(keywords_.begin(), keywords_.end(), level.toStdString()) != keywords_.end()) return;
  keywords_.push_back(level.toStdString());
  Rebuild();
  Q_EMIT filterChanged();
}

void LogsModel::setAutoScrollToEnd(bool on) {
  if (on == autoScroll_) return;
  autoScroll_ = on;
  Q_EMIT autoScrollChanged();
}

int LogsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant LogsModel::data(const QModelIndex& idx, int role) const {
  // Guards the mirrored index below: with 3 records row 0 reads shown_[2], and a row of 3 would
  // wrap below zero.
  if (!idx.isValid() || idx.row() >= count()) return {};
  // The newest record first: the list reads from the top down in time.
  const Log& l = shown_[shown_.size() - 1 - static_cast<size_t>(idx.row())];
  switch (role) {
    case kLevel: return QString::fromStdString(LevelName(l.logLevel));
    // Masked only on the way out; the filter and Advance work on the raw payload.
    case kPayload: return QString::fromStdString(FilterSensitiveDomains(l.payload));
    case kDateTime: return QString::fromStdString(l.dateTime);
    default: return {};
  }
}

QHash<int, QByteArray> LogsModel::roleNames() const {
  return {{kLevel, "level"}, {kPayload, "payload"}, {kDateTime, "dateTime"}};
}

void LogsModel::exportLogs() {
  // The model comes in as a parameter because the coroutine frame copies parameters, while a
  // capture would die with the temporary lambda.
  [](LogsModel* self) -> QCoro::Task<void> {
    QPointer<LogsModel> guard(self);
    bool ok = false;
    QString error;
    try {
      ok = co_await self->Export();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    // False without an error text, as when no file was chosen, ends silently.
    if (guard && (ok || !error.isEmpty())) Q_EMIT guard->exported(ok, error);
  }(this);
}

QCoro::Task<bool> LogsModel::Export() {
  // Both locals live in the coroutine frame, so they last until the awaited export is done.
  SaveThroughActions dialogs(*s_.actions);
  manager::LogsAction action(*s_.container, dialogs, AppPath::DownloadDirPath());
  auto exporting = action.ExportLogs();
  co_return co_await std::move(exporting);
}

}  // namespace talvane::views
