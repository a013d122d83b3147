/*
 * Turns the panel's notices, kept as JSON, into cards for QML and fetches them. open() and
 * refresh() both end in FetchNotices(); the forced one first renews the list held by
 * clientNoticesProvider and then reads it like a plain fetch. notices_ holds only the notices that
 * pass FilterShownNotices(), and expanded_ is keyed by position in it, so the two are replaced
 * together. The cards are built anew on each read of notices(), including the conversion of their
 * content to HTML.
 */
#include "client/pages/notice_page.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtGui/QTextDocument>

#include <cstdlib>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {

std::string Text(const Json& n, const char* key) {
  const Json& v = panel::At(n, key);
  return v.is_null() ? std::string() : panel::TextForm(v);
}
}  // namespace

// Blank text is never Markdown; otherwise one hit of one pattern is enough.
bool IsMarkdownContent(const std::string& text) {
  const QString t = Q(text);
  if (t.trimmed().isEmpty()) return false;
  // Built once, on the first call. The multiline option lets ^ and $ match at every line, so a
  // heading or list item below other text counts too, while #1 is no heading, as white space must
  // follow the marks.
  static const QRegularExpression patterns[] = {
      QRegularExpression(QStringLiteral("^#{1,6}\\s"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("\\*\\*.*\\*\\*"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("\\*[^*\\n]+\\*"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("\\[.*?\\]\\(.*?\\)"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("!\\[.*?\\]\\(.*?\\)"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("^[-*+]\\s"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("^\\d+\\.\\s"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("^---+$"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("^```"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("`[^`]+`"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("^>\\s"), QRegularExpression::MultilineOption),
      QRegularExpression(QStringLiteral("^\\|.*\\|$"), QRegularExpression::MultilineOption),
  };
  for (const auto& p : patterns)
    if (p.match(t).hasMatch()) return true;
  return false;
}

std::string NoticeContentHtml(const std::string& content) {
  const QString t = Q(content);
  // Markdown is tested first, so text that has both Markdown marks and tags goes through the
  // converter.
  if (IsMarkdownContent(content)) {
    QTextDocument doc;
    doc.setMarkdown(t, QTextDocument::MarkdownDialectGitHub);
    // The writer paints links in the default palette's blue; the page's
    // theme colours them instead.
    static const QRegularExpression fixedColour(QStringLiteral(" ?color:#[0-9a-fA-F]{6};"));
    return doc.toHtml().remove(fixedColour).toStdString();
  }
  // A letter must follow the opening bracket, so an arrow or a number after it is no tag; line
  // breaks inside a tag are allowed.
  static const QRegularExpression tag(QStringLiteral("<[a-zA-Z][\\s\\S]*?>"), QRegularExpression::CaseInsensitiveOption);
  if (tag.match(t).hasMatch()) return content;
  return "<p>" + content + "</p>";
}

std::string PanelDateText(int64_t time) {
  // 1,700,000,000 is below the limit and becomes 1,700,000,000,000, which itself would pass
  // unchanged; the absolute value treats times before 1970 alike.
  const int64_t ms = std::llabs(time) >= 100'000'000'000LL ? time : time * 1000;
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

std::vector<Json> FilterShownNotices(const std::vector<Json>& notices) {
  std::vector<Json> out;
  for (const Json& n : notices) {
    // 1.0 passes as well, but the string "1", null and any other type hide the notice.
    const Json& show = panel::At(n, "show");
    if ((show.is_boolean() && show.get<bool>()) || (show.is_number() && show.get<double>() == 1)) out.push_back(n);
  }
  return out;
}

NoticePageModel::NoticePageModel(ViewServices s, QObject* parent) : PageModel(s, parent) {
  nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void NoticePageModel::open() {
  page_.Begin();
  notices_.clear();
  expanded_.clear();
  error_.clear();
  loading_ = true;
  refreshing_ = false;
  // Forgets the last forced refresh, so the gap does not hold back the first one after opening.
  lastForced_.reset();
  Q_EMIT changed();
  Q_EMIT shownChanged();
  FetchNotices(false);
}

void NoticePageModel::ShowLoaded(std::vector<Json> notices) {
  page_.Begin();
  notices_ = FilterShownNotices(notices);
  expanded_.clear();
  error_.clear();
  loading_ = refreshing_ = false;
  Q_EMIT changed();
  Q_EMIT shownChanged();
}

void NoticePageModel::close() {
  if (page_.End()) Q_EMIT shownChanged();
}

void NoticePageModel::refresh() { FetchNotices(true); }

bool NoticePageModel::Expanded(int index) const {
  auto it = expanded_.find(index);
  return it != expanded_.end() && it->second;
}

void NoticePageModel::toggleExpanded(int index) {
  expanded_[index] = !Expanded(index);
  Q_EMIT changed();
}

QVariantList NoticePageModel::notices() const {
  QVariantList out;
  for (size_t i = 0; i < notices_.size(); ++i) {
    const Json& n = notices_[i];
    // The notice centre's name stands in only for a title that is absent; one sent empty stays
    // empty.
    const std::string title = Text(n, "title");
    // hasContent must be read from this text, because empty content still becomes an empty
    // paragraph in html.
    const std::string content = Text(n, "content");
    const auto at = panel::Ni(panel::At(n, "created_at"));
    out.push_back(QVariantMap{
        {QStringLiteral("title"), title.empty() && !panel::Has(n, "title") ? T().noticeCenter() : Q(title)},
        {QStringLiteral("date"), at ? Q(PanelDateText(*at)) : QString()},
        {QStringLiteral("image"), Q(panel::Trim(Text(n, "img_url")))},
        {QStringLiteral("html"), Q(NoticeContentHtml(content))},
        {QStringLiteral("hasContent"), !content.empty()},
        {QStringLiteral("expanded"), Expanded(static_cast<int>(i))}});
  }
  return out;
}

QCoro::Task<void> NoticePageModel::FetchNotices(bool forceRefresh) {
  auto alive = page_.alive();
  if (!*alive) co_return;
  if (forceRefresh) {
    const int64_t now = nowMs();
    // Only an accepted refresh starts the gap: after one at 0 ms, a tap at 1,500 is refused and
    // one at 2,000 goes through.
    if (lastForced_ && now - *lastForced_ < kNoticeRefreshGapMs) {
      Q_EMIT snack(T().noRefresh());
      co_return;
    }
    lastForced_ = now;
  }
  if (notices_.empty()) loading_ = true;
  error_.clear();
  refreshing_ = forceRefresh;
  Q_EMIT changed();
  if (forceRefresh) {
    // Past the cache, for the notice cards too; the read below is then
    // served from the list it fetched.
    auto& held = s_.container->NotifierOf(panel::clientNoticesProvider);
    auto refreshing = held.Refresh();
    co_await std::move(refreshing);
    if (!*alive) co_return;
    // A failed refresh leaves the cache as it was: its list would hide the
    // failure.
    if (held.Value().error) {
      loading_ = refreshing_ = false;
      error_ = Q(StripException(*held.Value().error));
      Q_EMIT changed();
      co_return;
    }
  }
  auto fetching = panel::FetchNotices(*s_.api);
  auto r = co_await std::move(fetching);
  if (!*alive) co_return;
  loading_ = refreshing_ = false;
  if (r.ok()) {
    notices_ = FilterShownNotices(r.value());
    // The new list may have other notices at the same positions.
    expanded_.clear();
  } else {
    error_ = Q(StripException(r.error()));
  }
  Q_EMIT changed();
}

}  // namespace talvane::views
