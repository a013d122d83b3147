#include "client/views/dashboard/widgets/notice_bar.hpp"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>

#include "client/panel/commerce.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::views {

QString StripHtml(const QString& text) {
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QString out = text;
  out.replace(tag, QStringLiteral(" "));
  out.replace(space, QStringLiteral(" "));
  return out.trimmed();
}

std::optional<QString> NoticeBarText(const std::vector<Json>& notices) {
  if (notices.empty()) return std::nullopt;
  const Json& content = panel::At(notices.front(), "content");
  if (content.is_null()) return std::nullopt;
  const QString plain = StripHtml(QString::fromStdString(panel::TextForm(content)).trimmed());
  if (plain.isEmpty()) return std::nullopt;
  return plain;
}

int MarqueeCycleMs(double textWidth) {
  const double ms = std::round((textWidth + kMarqueeGap) * 35.0);
  return static_cast<int>(std::clamp(ms, 45'000.0, 180'000.0));
}

NoticeBarModel::NoticeBarModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {}

NoticeBarModel::~NoticeBarModel() { stop(); }

void NoticeBarModel::start() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  Load();
}

void NoticeBarModel::stop() { *alive_ = false; }

void NoticeBarModel::ApplyNotices(const std::optional<std::vector<Json>>& notices) {
  if (!notices) {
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
  auto alive = alive_;
  if (!s_.api || !s_.api->token()) {
    ApplyNotices(std::nullopt);
    co_return;
  }
  auto fetching = panel::FetchNotices(*s_.api);
  auto r = co_await std::move(fetching);
  if (!*alive) co_return;
  if (r.ok()) ApplyNotices(panel::ClientNotices(r.value()));
  else ApplyNotices(std::nullopt);
}

}  // namespace talvane::views
