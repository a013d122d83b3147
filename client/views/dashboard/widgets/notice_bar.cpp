/*
 * Picks the text of the scrolling bar and keeps it in step with the shared client notices. start
 * listens to the notices, applies the value already there and asks for a load; the load's result
 * comes back through the same listener into Follow and ApplyNotices, which decide whether the page
 * hears of a change. stop closes the subscription and clears the flag that the listener checks.
 */
#include "client/views/dashboard/widgets/notice_bar.hpp"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>

#include "client/panel/commerce.hpp"
#include "client/panel/notices.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::views {

QString StripHtml(const QString& text) {
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QString out = text;
  // Tags go first, since they leave spaces for the next step to fold: "a</p> <p>b" becomes "a",
  // three spaces, "b", and then "a b".
  out.replace(tag, QStringLiteral(" "));
  out.replace(space, QStringLiteral(" "));
  return out.trimmed();
}

std::optional<QString> NoticeBarText(const std::vector<Json>& notices) {
  if (notices.empty()) return std::nullopt;
  // Only the front notice counts: when it has no usable content the bar stays empty, even if older
  // notices have some.
  const Json& content = panel::At(notices.front(), "content");
  if (content.is_null()) return std::nullopt;
  const QString plain = StripHtml(QString::fromStdString(panel::TextForm(content)).trimmed());
  if (plain.isEmpty()) return std::nullopt;
  return plain;
}

int MarqueeCycleMs(double textWidth) {
  // A width of 2000 gives 2048 * 35 = 71680 ms. A width of 1000 gives 36680 ms, which is raised to
  // 45000.
  const double ms = std::round((textWidth + kMarqueeGap) * 35.0);
  return static_cast<int>(std::clamp(ms, 45'000.0, 180'000.0));
}

NoticeBarModel::NoticeBarModel(ViewServices s, QObject* parent) : PageMadeModel(parent), s_(s) {}

NoticeBarModel::~NoticeBarModel() { stop(); }

void NoticeBarModel::start() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  auto& notices = s_.container->NotifierOf(panel::clientNoticesProvider);
  sub_ = s_.container->Listen(panel::clientNoticesProvider,
                              [this](const panel::ClientNoticesValue&, const panel::ClientNoticesValue& next) {
                                if (*alive_) Follow(next);
                              });
  // Applied after the listener is in place, so a list loaded earlier shows at once and later ones
  // are heard.
  Follow(notices.Value());
  Load();
}

void NoticeBarModel::stop() {
  *alive_ = false;
  sub_.Close();
}

void NoticeBarModel::Follow(const panel::ClientNoticesValue& v) {
  if (v.loading) return;
  if (v.error) ApplyNotices(std::nullopt);
  else ApplyNotices(v.notices);
}

void NoticeBarModel::ApplyNotices(const std::optional<std::vector<Json>>& notices) {
  if (!notices) {
    // The first result is announced even when it is a failure and no text was there; a repeated
    // failure is silent.
    const bool changed = firstLoad_ || text_;
    text_.reset();
    firstLoad_ = false;
    if (changed) Q_EMIT textChanged();
    return;
  }
  const std::optional<QString> next = NoticeBarText(*notices);
  // The same text again leaves the running scroll alone.
  if (!firstLoad_ && next == text_) return;
  text_ = next;
  firstLoad_ = false;
  Q_EMIT textChanged();
}

QCoro::Task<void> NoticeBarModel::Load() {
  // The holder loads once per session; its value reaches the bar through
  // the listener.
  auto loading = s_.container->NotifierOf(panel::clientNoticesProvider).Ensure();
  co_await std::move(loading);
}

}  // namespace talvane::views
