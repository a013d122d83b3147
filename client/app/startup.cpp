/*
 * Holds the separate pieces that start-up is made of: restoring the run state, updating profiles
 * on a timer, dropping delays measured against an old test URL, choosing how much setup a profile
 * needs and handling unreadable preferences. Each works on its own state and reaches the rest of
 * the client through hooks, callbacks or providers.
 */
#include "client/app/startup.hpp"

#include <QtCore/QFile>

#include "client/app/dialogs.hpp"
#include "client/app/shell_providers.hpp"
#include "client/common/told.hpp"
#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/group_providers.hpp"

namespace talvane::app {

QCoro::Task<void> RunRestorer::InitStatus() {
  if (!pending_) {
    Print("init status cancel");
    co_return;
  }
  Print("init status");
  // Cleared by the start-up's own start; an apply leaves it for a later one.
  const bool start = (hooks_.isStart && hooks_.isStart()) || (hooks_.autoRun && hooks_.autoRun());
  bool failed = false;
  try {
    if (start) {
      // Cleared before the wait, so a call that comes in while the start is running is cancelled.
      pending_ = false;
      co_await hooks_.start(true);
    } else {
      co_await hooks_.apply(true);
    }
  } catch (const std::exception& e) {
    Print(std::string("init status failed: ") + e.what(), LogLevel::kWarning);
    // A coroutine cannot co_await inside a catch block, so the second try, with false as its
    // argument, is made after it.
    failed = true;
  }
  if (!failed) co_return;
  try {
    if (start) {
      co_await hooks_.start(false);
    } else {
      co_await hooks_.apply(false);
    }
  } catch (const std::exception& e) {
    Print(std::string("init status failed again: ") + e.what(), LogLevel::kWarning);
  }
}

ProfileAutoUpdate::~ProfileAutoUpdate() { Cancel(); }

void ProfileAutoUpdate::Arm() {
  Cancel();
  timer_ = timers_.Start(kPeriod, [this] {
    // The timer has fired and its id is spent; without the reset, Cancel in Arm would pass it on
    // again.
    timer_.reset();
    Fire();
  });
}

void ProfileAutoUpdate::Cancel() {
  if (timer_) timers_.Cancel(*timer_);
  timer_.reset();
}

// The next period starts when the run has ended, failed or not, so runs started by the timer do
// not overlap.
QCoro::Task<void> ProfileAutoUpdate::Fire() {
  std::weak_ptr<bool> alive = alive_;
  running_ = true;
  try {
    co_await run_();
  } catch (const std::exception& e) {
    if (!WasTold(e)) Print(std::string("auto update profiles failed: ") + e.what(), LogLevel::kWarning);
  }
  // The object may have been destroyed during the wait, so no member may be touched before this
  // check.
  if (alive.expired()) co_return;
  running_ = false;
  Arm();
}

void TestUrlWatch::Bind() {
  sub_ = c_.Listen(providers::effectiveTestUrlProvider,
                   [this](const std::string& prev, const std::string& next) { OnChanged(prev, next); });
  // Until init is set there is no check here, and OnChanged ignores changes as well.
  if (!c_.Read(initProvider)) return;
  const auto& delays = c_.Read(providers::delayDataSourceProvider);
  if (providers::HasStaleDelays(delays, c_.Read(providers::effectiveTestUrlProvider))) DropDelays();
}

void TestUrlWatch::OnChanged(const std::string& prev, const std::string& next) {
  if (prev == next || !c_.Read(initProvider)) return;
  DropDelays();
}

void TestUrlWatch::DropDelays() {
  Print("effective test url changed, refreshing delay cache");
  // The old delays vanish at once, while the groups are asked for through the debouncer.
  c_.NotifierOf(providers::delayDataSourceProvider).Set(DelayMap{});
  debouncer_.Call("updateGroups", [this] {
    if (updateGroups_) updateGroups_();
  }, kRefreshDelay);
}

SetupFollower::Step SetupFollower::OnReady(std::optional<int64_t> profileId, bool clientRuns) {
  // last_ separates "never called" from "called without a profile". With the client running,
  // profile 5 gives a full setup, 5 again gives kApplyIfNeeded, and no profile gives a full setup.
  const bool other = !last_ || *last_ != profileId;
  // Remembered even when the client is not running, so the same profile later gives
  // kApplyIfNeeded.
  last_ = profileId;
  if (!clientRuns) return Step::kNothing;
  return other ? Step::kFullSetup : Step::kApplyIfNeeded;
}

// Path and callback are taken by value because the coroutine uses them after the wait; dialogs is
// a reference and must outlive it.
QCoro::Task<void> HandleFailedPreference(bool loaded, DialogHost& dialogs, std::string preferencesPath,
                                         std::function<void()> exit) {
  if (loaded) co_return;
  const std::string text = l10n::lookupText(QString(), "cacheCorrupt", {}).toStdString();
  const bool remove = co_await dialogs.ShowMessage("", text);
  if (remove) QFile::remove(QString::fromStdString(preferencesPath));
  // Runs whatever the answer was; declining just keeps the file.
  if (exit) exit();
}

}  // namespace talvane::app
