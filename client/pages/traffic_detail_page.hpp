// The traffic detail page: the panel's traffic records, one card each with
// the date, the rate, the upload, the download and their total.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/models/traffic_log.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr int kTrafficRefreshHoldMs = 500;

// Bytes in B, KB, MB or GB (two decimals from KB on).
std::string FormatBytes(int64_t bytes);
// What a failed fetch shows: the text without "Exception: ", trimmed, else
// the fallback.
QString TrafficErrorText(const std::string& failure);

// The base is named in full so that QML tooling finds its members.
class TrafficDetailModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // [{date, rate, upload, download, total}]
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)

 public:
  explicit TrafficDetailModel(ViewServices s, QObject* parent = nullptr) : PageModel(s, parent) {}

  bool refreshing() const { return refreshing_; }
  QVariantList records() const;
  const std::vector<TrafficLog>& Records() const { return records_; }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // Pull-to-refresh and Retry.
  Q_INVOKABLE void reload();
  // The app bar's refresh: one at a time, its spinner held 500 ms longer.
  Q_INVOKABLE void refresh();

  // Shows loaded records at once (no panel calls).
  void ShowLoaded(std::vector<TrafficLog> records);
  QCoro::Task<void> FetchTrafficLogs();
  QCoro::Task<void> HandleRefresh();

 private:
  std::vector<TrafficLog> records_;
  bool refreshing_ = false;
};

}  // namespace talvane::views
