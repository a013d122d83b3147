/*
 * Loads traffic records from the panel and formats them as text rows for the view. open() and
 * reload() go straight to FetchTrafficLogs(), while refresh() goes through HandleRefresh(), which
 * wraps the same fetch in its own spinner flag. After each await the page's alive flag is checked
 * again, so a page that has gone away is not written to.
 */
#include "client/pages/traffic_detail_page.hpp"

#include <cstdio>

#include "client/common/async.hpp"
#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/notice_page.hpp"
#include "client/panel/account.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

// Steps are powers of 1024: 1023 gives "1023 B", 1536 gives "1.50 KB". The unit is chosen before
// rounding, so 1048575 reads "1024.00 KB". Negative values take the first branch.
std::string FormatBytes(int64_t bytes) {
  char buf[64];
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.2f KB", b / 1024);
  else if (bytes < 1073741824) std::snprintf(buf, sizeof buf, "%.2f MB", b / 1048576);
  else std::snprintf(buf, sizeof buf, "%.2f GB", b / 1073741824);
  return buf;
}

QString TrafficErrorText(const std::string& failure) {
  const QString t = Q(StripException(failure)).trimmed();
  return t.isEmpty() ? T().getTrafficLogFailed() : t;
}

QVariantList TrafficDetailModel::records() const {
  QVariantList out;
  for (const auto& r : records_)
    out.push_back(QVariantMap{{QStringLiteral("date"), Q(PanelDateText(r.recordAt))},
                              {QStringLiteral("rate"), Q(r.serverRate)},
                              {QStringLiteral("upload"), Q(FormatBytes(r.u))},
                              {QStringLiteral("download"), Q(FormatBytes(r.d))},
                              {QStringLiteral("total"), Q(FormatBytes(r.u + r.d))}});
  return out;
}

void TrafficDetailModel::open() {
  page_.Begin();
  records_.clear();
  error_.clear();
  loading_ = true;
  refreshing_ = false;
  Q_EMIT changed();
  Q_EMIT shownChanged();
  FetchTrafficLogs();
}

void TrafficDetailModel::ShowLoaded(std::vector<TrafficLog> records) {
  page_.Begin();
  records_ = std::move(records);
  error_.clear();
  loading_ = refreshing_ = false;
  Q_EMIT changed();
  Q_EMIT shownChanged();
}

void TrafficDetailModel::close() {
  if (page_.End()) Q_EMIT shownChanged();
}

void TrafficDetailModel::reload() { FetchTrafficLogs(); }
void TrafficDetailModel::refresh() { HandleRefresh(); }

QCoro::Task<void> TrafficDetailModel::FetchTrafficLogs() {
  auto alive = page_.alive();
  if (!*alive) co_return;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto fetching = panel::FetchTrafficLogs(*s_.api);
  auto r = co_await std::move(fetching);
  if (!*alive) co_return;
  // A failure leaves the earlier records in place and only sets the error text.
  if (r.ok()) records_ = r.value();
  else error_ = TrafficErrorText(r.error());
  loading_ = false;
  Q_EMIT changed();
}

QCoro::Task<void> TrafficDetailModel::HandleRefresh() {
  // refreshing_ spans both the fetch and the hold after it, so a second press during either does
  // nothing. reload() is not held back by it.
  if (refreshing_) co_return;
  auto alive = page_.alive();
  if (!*alive) co_return;
  refreshing_ = true;
  Q_EMIT changed();
  co_await FetchTrafficLogs();
  if (!*alive) co_return;
  co_await Sleep(Millis(kTrafficRefreshHoldMs), s_.Timers());
  if (!*alive) co_return;
  refreshing_ = false;
  Q_EMIT changed();
}

}  // namespace talvane::views
