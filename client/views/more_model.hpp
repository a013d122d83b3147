// The More page: the operator's link groups (from the remote configuration's
// "More" source) under its image carousel, the manual refresh limited to one
// a second, and opening a link outside the client.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/panel/commerce.hpp"
#include "client/viewkit/outside_links.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr Millis kMoreRefreshGuard{1000};

// Links per row for the available width.
int MoreColumns(double width);

class MoreModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // [{name, count, links: [{text, icon, link}]}], groups without shown
  // links left out.
  Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
  // [{image, link}]
  Q_PROPERTY(QVariantList carousel READ carousel NOTIFY changed)
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(bool noLinksHint READ noLinksHint NOTIFY changed)

 public:
  explicit MoreModel(ViewServices s, QObject* parent = nullptr);
  ~MoreModel() override;

  bool loading() const { return loading_ || carouselLoading_; }
  QString errorText() const { return error_; }
  QVariantList groups() const;
  QVariantList carousel() const;
  // "loading", "error", "content" or "empty".
  QString view() const;
  bool noLinksHint() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  // The refresh button and Retry.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void pullRefresh();
  Q_INVOKABLE void openLink(const QString& link);
  Q_INVOKABLE static int columns(double width) { return MoreColumns(width); }

  QCoro::Task<void> LoadMoreConfig();
  // Shows a loaded link document.
  void ShowLinks(panel::MoreLinkConfig links);
  void LoadCarouselData();
  QCoro::Task<void> RefreshWithDebounce();

  // Replaceable for tests.
  std::function<bool(const QUrl&)> canOpen = CanOpenOutside;
  std::function<bool(const QUrl&)> openUrl;

 Q_SIGNALS:
  void changed();
  void snack(const QString& text, int durationMs);

 private:
  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  std::optional<panel::MoreLinkConfig> config_;
  std::vector<panel::Carousel> carousel_;
  bool loading_ = true;
  bool carouselLoading_ = true;
  QString error_;
  bool guarded_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::optional<TimerHost::Id> guardTimer_;
};

}  // namespace talvane::views
