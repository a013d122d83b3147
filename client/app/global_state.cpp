/*
 * Runs the periodic tasks on two timers and decides how a failed SafeRun is reported. Starting
 * awaits a first round of tasks before it creates each timer, and the starting_ and executing_
 * flags keep a second start or round from overlapping it. As the object may be destroyed during
 * such a wait, the coroutines hold a weak pointer to alive_ and test it before they touch members
 * again.
 */
#include "client/app/global_state.hpp"

#include "client/common/user_agent.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {

std::string GlobalState::Ua(state::Container& c) {
  const std::string own = utils::Trimmed(c.Read(providers::patchVortaConfigProvider).globalUa.value_or(""));
  return own.empty() ? utils::Trimmed(DefaultSubscriptionUserAgent()) : own;
}

void GlobalState::ReportFailure(const SafeRunOptions& o, const std::string& error) const {
  // A notice is logged where it is shown: one line each.
  if (o.silence && notifier && !error.empty()) {
    ShowNotifier(error);
    return;
  }
  // Reached for a message box, or for a notice that cannot be shown because there is no notifier
  // or the text is empty.
  CommonPrint::Instance().Log(o.title.value_or("null") + " ===> " + error, LogLevel::kWarning);
  if (o.silence) {
    ShowNotifier(error);
  } else if (message) {
    message(l10n::lookupText(QStringLiteral("Tip"), "tip", {}).toStdString(), error);
  }
}

void GlobalState::HandleStart(std::vector<UpdateTask> tasks) {
  // A repeated start keeps the first start time; HandleStop clears it.
  if (!startTime_) startTime_ = QDateTime::currentDateTimeUtc();
  StartUpdateTasks(std::move(tasks));
}

void GlobalState::HandleStop() {
  startTime_.reset();
  StopUpdateTasks();
}

QCoro::Task<void> GlobalState::StartUpdateTasks(std::optional<std::vector<UpdateTask>> tasks) {
  if (starting_) co_return;
  starting_ = true;
  struct Clear {
    bool& flag;
    std::weak_ptr<bool> alive;
    // Clears the flag on every way out, exceptions included, unless the object is already gone.
    ~Clear() {
      if (!alive.expired()) flag = false;
    }
  } clear{starting_, alive_};
  std::weak_ptr<bool> alive = alive_;
  if (tasks) {
    oneSecondTasks_.clear();
    twoSecondTasks_.clear();
    // Of tasks A, B and C, A goes to the one-second list, B and C to the two-second list.
    for (size_t i = 0; i < tasks->size(); ++i) (i == 0 ? oneSecondTasks_ : twoSecondTasks_).push_back((*tasks)[i]);
  }
  if (oneSecondTasks_.empty() && twoSecondTasks_.empty()) co_return;
  // A running timer is left alone: its handler reads the member list, so replaced tasks run from
  // the next tick on.
  if (!OneSecondActive() && !oneSecondTasks_.empty()) {
    oneSecond_.reset();
    auto first = oneSecondTasks_;
    for (auto& t : first) {
      co_await t();
      if (alive.expired()) co_return;
    }
    oneSecond_ = std::make_unique<QTimer>();
    oneSecond_->setInterval(1000);
    QObject::connect(oneSecond_.get(), &QTimer::timeout, [this] {
      for (auto& t : oneSecondTasks_) t();
    });
    oneSecond_->start();
  }
  if (!TwoSecondActive() && !twoSecondTasks_.empty()) {
    twoSecond_.reset();
    co_await ExecutorUpdateTask();
    if (alive.expired()) co_return;
    twoSecond_ = std::make_unique<QTimer>();
    twoSecond_->setInterval(2000);
    QObject::connect(twoSecond_.get(), &QTimer::timeout, [this] { ExecutorUpdateTask(); });
    twoSecond_->start();
  }
}

QCoro::Task<void> GlobalState::ExecutorUpdateTask() {
  // A tick during an unfinished round is dropped: if a round takes 5 seconds, the ticks at 2 and 4
  // seconds return here and the one at 6 starts the next.
  if (executing_) co_return;
  executing_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto tasks = twoSecondTasks_;
  try {
    for (auto& t : tasks) co_await t();
  } catch (...) {
    if (!alive.expired()) executing_ = false;
    throw;
  }
  if (!alive.expired()) executing_ = false;
}

void GlobalState::StopUpdateTasks() {
  oneSecond_.reset();
  twoSecond_.reset();
  starting_ = false;
  executing_ = false;
  // With the lists empty, ResumeUpdateTasks starts nothing until tasks are passed in again.
  oneSecondTasks_.clear();
  twoSecondTasks_.clear();
}

}  // namespace talvane::app
