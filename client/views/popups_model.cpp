/*
 * Decides whether the dashboard shows a notice pop-up and a check-in prompt, and carries out the
 * check-in. start() launches both decisions side by side, and each gives up early when its handled
 * flag is set or there is no session. The flags are set once a decision is final, while a failed
 * request leaves them alone so that a later start can try again. Steps that wait hold a copy of
 * alive_, which stop() turns false.
 */
#include "client/views/popups_model.hpp"

#include <QtCore/QDateTime>

#include "client/common/completer.hpp"
#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

PopupsModel::PopupsModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {}

PopupsModel::~PopupsModel() { stop(); }

void PopupsModel::start() {
  alive_ = std::make_shared<bool>(true);
  NoticeStep();
  CheckinStep();
}

// Cancels a prompt still waiting for its delay, besides telling the running steps to end.
void PopupsModel::stop() {
  *alive_ = false;  // the flag the running steps hold
  if (timer_) s_.Timers().Cancel(*timer_);
  timer_.reset();
}

Preferences& PopupsModel::Prefs() const { return s_.prefs ? *s_.prefs : s_.secure->plain(); }

std::string PopupsModel::Email() const {
  const auto user = s_.container->Read(panel::userInfoStateProvider);
  return user ? user->email : std::string();
}

bool PopupsModel::SignedIn() const { return s_.api && s_.api->token(); }

QCoro::Task<void> PopupsModel::NoticeStep() {
  // Only a signed-in session has pop-ups; a local profile asks no panel.
  if (NoticePopupHandled() || !SignedIn()) co_return;
  auto alive = alive_;
  // Read before the request and kept for noticeClosed(), so the read mark goes to the account the
  // notice was fetched for.
  const std::string email = Email();
  if (panel::HasReadNoticePopupToday(Prefs(), email)) {
    NoticePopupHandled() = true;
    co_return;
  }
  auto fetching = panel::FetchNotices(*s_.api);
  auto r = co_await std::move(fetching);
  // A failure leaves the decision open for the next dashboard.
  if (!r.ok() && !panel::IsSessionInvalidApiError(r.error())) co_return;
  // An invalid session counts as an empty list here, which settles the decision without a pop-up.
  const auto notices = r.ok() ? panel::ClientNotices(r.value()) : std::vector<Json>{};
  if (!*alive || notices.empty()) {
    NoticePopupHandled() = true;
    co_return;
  }
  const Json& first = notices.front();
  const Json& title = panel::At(first, "title");
  const Json& content = panel::At(first, "content");
  NoticePopupHandled() = true;
  noticeEmail_ = email;
  Q_EMIT showNotice(title.is_null() ? l10n::AppLocalizations().noticeCenter() : Q(panel::TextForm(title)),
                    content.is_null() ? QString() : Q(panel::TextForm(content)));
}

void PopupsModel::noticeClosed() { panel::MarkNoticePopupReadToday(Prefs(), noticeEmail_); }

QCoro::Task<void> PopupsModel::CheckinStep() {
  if (!s_.config || !SignedIn()) co_return;
  auto alive = alive_;
  // A config already at hand saves the request; otherwise it is fetched, and a failure leaves the
  // prompt undecided.
  auto config = s_.config->currentConfig();
  std::optional<int64_t> checkIn;
  if (config) {
    checkIn = config->checkIn;
  } else {
    auto fetching = s_.config->FetchConfig(false);
    auto r = co_await std::move(fetching);
    if (!r.ok()) co_return;
    checkIn = r.value().checkIn;
  }
  if (!*alive || CheckinPromptHandled()) co_return;
  // An unset value also differs from 1, so a panel that does not state the setting gets no prompt.
  if (checkIn != 1) {
    CheckinPromptHandled() = true;
    co_return;
  }
  auto& c = *s_.container;
  // The subscription record may arrive later than this step, so wait for its first change, but no
  // longer than kSubscribeWait. The record is read again below whether or not the change came.
  if (!c.Read(panel::subscribeInfoStateProvider)) {
    Completer<Unit> changed;
    auto sub = c.Listen(panel::subscribeInfoStateProvider,
                        [changed](const std::optional<panel::SubscribeInfo>&,
                                  const std::optional<panel::SubscribeInfo>&) mutable { changed.Complete(Unit{}); });
    co_await changed.Wait(kSubscribeWait);
    sub.Close();
    if (!*alive) co_return;
  }
  const auto sub = c.Read(panel::subscribeInfoStateProvider);
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  // Only a subscription with an expiry still ahead is prompted; a missing or zero expiry ends the
  // decision too. The stored time is converted to milliseconds to match now.
  if (!sub || !sub->expiredAt || *sub->expiredAt == 0 || panel::UnixEpochToMillis(*sub->expiredAt) <= now) {
    CheckinPromptHandled() = true;
    co_return;
  }
  const std::string key = panel::CheckinPrefsKey(Email());
  const auto stored = Prefs().GetString(key);
  if (stored && *stored == panel::TodayText()) {
    CheckinPromptHandled() = true;
    co_return;
  }
  // Set before the delay starts, so another CheckinStep in the meantime does not start a second
  // timer.
  CheckinPromptHandled() = true;
  checkinKey_ = key;
  timer_ = s_.Timers().Start(kCheckinDelay, [this, alive] {
    timer_.reset();
    if (*alive) Q_EMIT showCheckin();
  });
}

void PopupsModel::checkIn() { CheckIn(); }

QCoro::Task<void> PopupsModel::CheckIn() {
  // One check-in at a time: further presses are ignored until the answer is in.
  if (checkinRunning_ || !s_.api) co_return;
  auto alive = alive_;
  checkinRunning_ = true;
  Q_EMIT checkinChanged();
  auto running = panel::CheckIn(*s_.api);
  auto r = co_await std::move(running);
  if (!*alive) co_return;
  checkinRunning_ = false;
  Q_EMIT checkinChanged();
  if (r.ok()) {
    // Only a success stores today's date, which keeps the prompt away for the rest of the day. The
    // key saved with the prompt is preferred; without one it is built from the current email.
    Prefs().SetString(checkinKey_.empty() ? panel::CheckinPrefsKey(Email()) : checkinKey_, panel::TodayText());
    Q_EMIT checkinDone(Q(r.value()), true);
  } else {
    Q_EMIT checkinDone(Q(StripException(r.error())), false);
  }
}

}  // namespace talvane::views
