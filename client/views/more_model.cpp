/*
 * Loads the link groups over HTTP and the carousel from the current configuration, and shapes both
 * into the lists and the view name that QML reads. start, pullRefresh and the guarded refresh run
 * the same two loads, but only start does not wait for the links before the carousel. Coroutines
 * copy the shared alive flag before they suspend and test it afterwards, so a late answer is
 * dropped once stop() has cleared it.
 */
#include "client/views/more_model.hpp"

#include <QtGui/QDesktopServices>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/common_print.hpp"

namespace talvane::views {

int MoreColumns(double width) {
  // The bounds are exclusive: a width of exactly 600 gives 4 columns, anything above it 5.
  if (width > 1200) return 8;
  if (width > 900) return 7;
  if (width > 600) return 5;
  if (width > 380) return 4;
  return 3;
}

MoreModel::MoreModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  openUrl = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
}

MoreModel::~MoreModel() {
  stop();
  // The timer's callback captures this, so a pending one must not outlive the model.
  if (guardTimer_) s_.Timers().Cancel(*guardTimer_);
}

void MoreModel::start() {
  if (started_) return;
  started_ = true;
  // A fresh flag, not the old one set back to true, which would revive steps left over from before
  // the stop.
  alive_ = std::make_shared<bool>(true);
  // Not awaited: it runs to its first suspension, and the carousel is filled meanwhile.
  LoadMoreConfig();
  LoadCarouselData();
}

void MoreModel::stop() {
  started_ = false;
  *alive_ = false;  // the flag the running steps hold
}

void MoreModel::refresh() { RefreshWithDebounce(); }

void MoreModel::pullRefresh() {
  [](MoreModel* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await self->LoadMoreConfig();
    // The flag is tested before self is touched, as the model may be gone by now.
    if (*alive) self->LoadCarouselData();
  }(this, alive_);
}

QCoro::Task<void> MoreModel::LoadMoreConfig() {
  auto alive = alive_;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  // No configuration or no link source counts as having no links, not as an error.
  if (!config || config->more.empty()) {
    if (!*alive) co_return;
    loading_ = false;
    config_.reset();
    Q_EMIT changed();
    co_return;
  }
  auto fetching = panel::FetchMoreLinkConfig(*s_.http, s_.config->settings(), config->more);
  auto links = co_await std::move(fetching);
  if (!*alive) co_return;
  // config_ keeps the earlier links here; view() puts the error before them.
  if (!links) {
    loading_ = false;
    error_ = T().cannotGetConfigError();
    CommonPrint::Instance().Log("加载更多链接配置异常: " + error_.toStdString(), LogLevel::kWarning);
    Q_EMIT changed();
    co_return;
  }
  ShowLinks(std::move(*links));
}

void MoreModel::ShowLinks(panel::MoreLinkConfig links) {
  config_ = std::move(links);
  loading_ = false;
  error_.clear();
  Q_EMIT changed();
}

void MoreModel::LoadCarouselData() {
  if (!*alive_) return;
  carousel_.clear();
  if (auto config = s_.config ? s_.config->currentConfig() : nullptr)
    for (const auto& c : config->carousel)
      if (!c.images.empty()) carousel_.push_back(c);
  carouselLoading_ = false;
  Q_EMIT changed();
}

QCoro::Task<void> MoreModel::RefreshWithDebounce() {
  if (guarded_) {
    const auto elapsed = lastRefresh_ ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - *lastRefresh_)
                                            .count()
                                      : 0;
    Q_EMIT snack(T().refreshTooFrequent(), 1500);
    CommonPrint::Instance().Log("刷新操作被防抖限制，距离上次刷新仅 " + std::to_string(elapsed) + "ms");
    co_return;
  }
  guarded_ = true;
  lastRefresh_ = std::chrono::steady_clock::now();
  // The guard runs from the start of a refresh, not its end, so a load slower than
  // kMoreRefreshGuard can overlap the next one.
  guardTimer_ = s_.Timers().Start(kMoreRefreshGuard, [this] {
    guarded_ = false;
    // Forgets the fired timer, so the destructor does not cancel a spent id.
    guardTimer_.reset();
  });
  auto alive = alive_;
  co_await LoadMoreConfig();
  if (*alive) LoadCarouselData();
}

void MoreModel::openLink(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  // A bare host name parses but has no scheme, so it is logged and not opened.
  if (!url.isValid() || url.scheme().isEmpty()) {
    CommonPrint::Instance().Log(T().unableToOpenLink().toStdString() + ": " + link.toStdString(), LogLevel::kWarning);
    return;
  }
  if (canOpen(url) && openUrl(url)) return;
  Q_EMIT snack(T().unableToOpenLink(), 4000);
}

QVariantList MoreModel::groups() const {
  QVariantList out;
  if (!config_) return out;
  for (const auto& g : config_->groups) {
    QVariantList links;
    for (const auto& l : g.list)
      if (l.needConnected) links.push_back(QVariantMap{{QStringLiteral("text"), Q(l.text)}, {QStringLiteral("icon"), Q(l.icon)}, {QStringLiteral("link"), Q(l.link)}});
    // A group without shown links is left out, and count covers shown links only: 2 marked out of
    // 5 gives 2.
    if (links.isEmpty()) continue;
    out.push_back(QVariantMap{{QStringLiteral("name"), Q(g.name)}, {QStringLiteral("count"), links.size()}, {QStringLiteral("links"), links}});
  }
  return out;
}

QVariantList MoreModel::carousel() const {
  QVariantList out;
  for (const auto& c : carousel_) out.push_back(QVariantMap{{QStringLiteral("image"), Q(c.images)}, {QStringLiteral("link"), Q(c.address)}});
  return out;
}

QString MoreModel::view() const {
  // Order matters: loading hides an old error, and an error hides content that is still held.
  if (loading()) return QStringLiteral("loading");
  if (!error_.isEmpty()) return QStringLiteral("error");
  if (!carousel_.empty() || (config_ && !config_->groups.empty())) return QStringLiteral("content");
  return QStringLiteral("empty");
}

bool MoreModel::noLinksHint() const { return (!config_ || config_->groups.empty()) && !carousel_.empty(); }

}  // namespace talvane::views
