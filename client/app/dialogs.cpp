/*
 * Turns a dialog into an awaitable bool. Each request stores a completer in open_ under a fresh id
 * before it signals the QML side, so even an answer given from within the signal handler finds its
 * entry.
 */
#include "client/app/dialogs.hpp"

#include "client/l10n/lookup.hpp"

namespace talvane::app {

DialogHost::~DialogHost() {
  for (auto& [id, answer] : open_) answer.Complete(false);
}

QCoro::Task<bool> DialogHost::ShowMessage(std::string title, std::string text) {
  if (title.empty()) title = l10n::lookupText(QStringLiteral("Tip"), "tip", {}).toStdString();
  const int id = ++next_;
  Completer<bool> answer;
  open_.emplace(id, answer);
  Q_EMIT pendingChanged();
  Q_EMIT messageRequested(id, QString::fromStdString(title), QString::fromStdString(text));
  return Wait(id, answer);
}

QCoro::Task<bool> DialogHost::ShowUpdate(std::string version, std::string platform, std::string body, bool forced) {
  const int id = ++next_;
  Completer<bool> answer;
  open_.emplace(id, answer);
  Q_EMIT pendingChanged();
  Q_EMIT updateRequested(id, QString::fromStdString(version), QString::fromStdString(platform),
                         QString::fromStdString(body), forced);
  return Wait(id, answer);
}

// Uses no member and holds its own copy of the completer, so a waiter can still finish once the
// host is gone.
QCoro::Task<bool> DialogHost::Wait(int, Completer<bool> answer) {
  const std::optional<bool> confirmed = co_await answer.Wait();
  co_return confirmed.value_or(false);
}

void DialogHost::answer(int id, bool confirmed) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  Completer<bool> done = it->second;
  // Copied out because erasing destroys the map's completer; whatever completing sets off then
  // sees this dialog closed.
  open_.erase(it);
  done.Complete(confirmed);
  Q_EMIT pendingChanged();
}

}  // namespace talvane::app
