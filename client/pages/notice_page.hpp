// The notice centre: the panel's shown notices as cards with title, date,
// picture and content (Markdown, HTML or plain text, as HTML), each card
// expanded on its own, and a forced refresh at most once per 2 s.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr int64_t kNoticeRefreshGapMs = 2000;

bool IsMarkdownContent(const std::string& text);
// The content as HTML: Markdown converted, HTML kept, other text one
// paragraph.
std::string NoticeContentHtml(const std::string& content);
// The local date of a panel time (seconds, or milliseconds from a magnitude
// of 100,000,000,000) as YYYY-MM-DD.
std::string PanelDateText(int64_t time);
// Notices whose "show" is true or 1, in order.
std::vector<Json> FilterShownNotices(const std::vector<Json>& notices);

// The base is named in full so that QML tooling finds its members.
class NoticePageModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // [{title, date, image, html, hasContent, expanded}]
  Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)

 public:
  explicit NoticePageModel(ViewServices s, QObject* parent = nullptr);

  bool refreshing() const { return refreshing_; }
  QVariantList notices() const;
  const std::vector<Json>& Notices() const { return notices_; }
  bool Expanded(int index) const;

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // The refresh button, pull-to-refresh and Retry.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void toggleExpanded(int index);

  // Shows loaded notices at once (no panel calls).
  void ShowLoaded(std::vector<Json> notices);
  QCoro::Task<void> FetchNotices(bool forceRefresh);
  // The clock of the refresh gap (milliseconds).
  std::function<int64_t()> nowMs;

 Q_SIGNALS:
  void snack(const QString& text);

 private:
  std::vector<Json> notices_;
  bool refreshing_ = false;
  std::map<int, bool> expanded_;
  std::optional<int64_t> lastForced_;
};

}  // namespace talvane::views
