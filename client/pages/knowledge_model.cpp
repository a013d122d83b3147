/*
 * Holds the state behind two QML pages, the articles by category and a single article, and fills
 * it from the panel. Opening a page begins a new life in page_, drops the old content and starts
 * Fetch(), while ShowLoaded() puts given data in place with no request. Fetch() takes the alive
 * flag before it waits and looks at it again afterwards, so an answer that comes after the page
 * has gone changes nothing. A failed fetch sets error_ and leaves the content already held, so a
 * failed refresh() keeps the page filled.
 */
#include "client/pages/knowledge_model.hpp"

#include <QtCore/QDateTime>
#include <QtGui/QDesktopServices>

#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/support_common.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/viewkit/outside_links.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

// Picks the largest whole unit: 90 minutes give 1 hour, 47 hours give 1 day. Seven days or more,
// and a day or more ahead, fall through to the date.
QString KnowledgeAge(int64_t panelTime, int64_t nowMs) {
  // Truncated toward zero, so a time ahead gives zero or negative counts.
  const int64_t diff = nowMs - utils::UnixEpochToMillis(panelTime);
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  const int64_t days = diff / kDay;
  if (days == 0) {
    const int64_t hours = diff / kHour;
    if (hours != 0) return T().hoursAgo(static_cast<int>(hours));
    return T().minutesAgo(static_cast<int>(diff / kMinute));
  }
  if (days >= 1 && days <= 6) return T().daysAgo(static_cast<int>(days));
  return Q(PanelTimeText(panelTime, "yyyy-MM-dd"));
}

std::string KnowledgeLanguageSetting(state::Container& c) {
  return panel::KnowledgeLanguage(c.Read(providers::appSettingProvider).locale);
}

// ---- centre

KnowledgeCenterModel::KnowledgeCenterModel(ViewServices s, QObject* parent) : PageModel(s, parent) {}

void KnowledgeCenterModel::open() {
  page_.Begin();
  list_.clear();
  // Only the page's visibility is announced here; Fetch() runs at once up to its first wait and
  // emits changed for the emptied list.
  Q_EMIT shownChanged();
  Fetch();
}

void KnowledgeCenterModel::ShowLoaded(panel::KnowledgeList list) {
  page_.Begin();
  list_ = std::move(list);
  loading_ = false;
  error_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void KnowledgeCenterModel::close() {
  if (page_.End()) Q_EMIT shownChanged();
}

QVariantList KnowledgeCenterModel::categories() const {
  QVariantList out;
  // Read once, so that all rows are aged against the same moment.
  const int64_t now = nowMs();
  for (const auto& [name, items] : list_) {
    QVariantList rows;
    for (const auto& i : items)
      rows.push_back(QVariantMap{{QStringLiteral("id"), QVariant::fromValue<qint64>(i.id)},
                                 {QStringLiteral("title"), Q(i.title)},
                                 {QStringLiteral("age"), i.updatedAt ? KnowledgeAge(*i.updatedAt, now) : QString()}});
    out.push_back(QVariantMap{{QStringLiteral("name"), Q(name)},
                              {QStringLiteral("count"), static_cast<int>(items.size())},
                              {QStringLiteral("items"), rows}});
  }
  return out;
}

QCoro::Task<void> KnowledgeCenterModel::Fetch() {
  auto alive = page_.alive();
  if (!*alive) co_return;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto r = co_await panel::FetchKnowledgeList(*s_.api, KnowledgeLanguageSetting(*s_.container));
  if (!*alive) co_return;
  loading_ = false;
  if (r.ok())
    list_ = std::move(r.value());
  else
    error_ = Q(StripException(r.error()));
  Q_EMIT changed();
}

void KnowledgeCenterModel::openArticle(qint64 id, const QString& title) {
  if (showArticle) showArticle(id, title);
}

// ---- article

KnowledgeArticleModel::KnowledgeArticleModel(ViewServices s, QObject* parent) : PageModel(s, parent) {
  // Held as a function so that openLink() can be pointed elsewhere; an empty one makes links do
  // nothing.
  openUrl = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
}

void KnowledgeArticleModel::Open(int64_t id, const QString& title) {
  page_.Begin();
  id_ = id;
  frameTitle_ = title;
  // Until an article arrives, the text getters return empty strings and only frameTitle_ names the
  // page.
  article_.reset();
  Q_EMIT shownChanged();
  Fetch();
}

void KnowledgeArticleModel::ShowLoaded(panel::KnowledgeDetail article, const QString& title) {
  page_.Begin();
  // Copied before article is moved from below; a later refresh() asks for this id.
  id_ = article.id;
  frameTitle_ = title;
  article_ = std::move(article);
  loading_ = false;
  error_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void KnowledgeArticleModel::close() {
  if (page_.End()) Q_EMIT shownChanged();
}

QString KnowledgeArticleModel::title() const { return article_ ? Q(article_->title) : QString(); }
QString KnowledgeArticleModel::category() const { return article_ ? Q(article_->category) : QString(); }
QString KnowledgeArticleModel::time() const {
  return article_ && article_->updatedAt ? Q(PanelTimeText(*article_->updatedAt)) : QString();
}
QString KnowledgeArticleModel::body() const { return article_ ? Q(article_->body) : QString(); }

QCoro::Task<void> KnowledgeArticleModel::Fetch() {
  auto alive = page_.alive();
  if (!*alive) co_return;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto r = co_await panel::FetchKnowledgeDetail(*s_.api, id_, KnowledgeLanguageSetting(*s_.container));
  if (!*alive) co_return;
  loading_ = false;
  if (r.ok())
    article_ = r.value();
  else
    error_ = Q(StripException(r.error()));
  Q_EMIT changed();
}

void KnowledgeArticleModel::openLink(const QString& link) {
  if (link.isEmpty()) return;
  // Strict parsing makes a malformed link invalid instead of repairing it as Qt's tolerant default
  // would, so it stops at the next test.
  const QUrl url(link, QUrl::StrictMode);
  // Relative paths and anchors lead nowhere outside the article.
  if (!url.isValid() || url.scheme().isEmpty()) return;
  if (!CanOpenOutside(url)) return;
  if (openUrl) (void)openUrl(url);
}

}  // namespace talvane::views
