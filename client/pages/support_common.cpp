/*
 * Turns panel times into local text, limits how often an action may start, and repeats a poll by
 * arming one single-shot timer after another.
 */
#include "client/pages/support_common.hpp"

#include <QtCore/QDateTime>

#include <algorithm>

#include "client/common/utils.hpp"

namespace talvane::views {

std::string PanelTimeText(int64_t value, const char* pattern) {
  // Clamped to the range a date can hold.
  constexpr int64_t kLimit = 8'640'000'000'000'000;
  const int64_t ms = std::clamp<int64_t>(utils::UnixEpochToMillis(value), -kLimit, kLimit);
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QString::fromLatin1(pattern)).toStdString();
}

bool ActionGuard::Allow() {
  const Millis now = clock_();
  // A refusal leaves last_ alone, so repeated presses do not lengthen the wait: after 10,000 ms,
  // 11,999 is refused and 12,000 allowed.
  if (last_ && now - *last_ < std::chrono::seconds(2)) return false;
  last_ = now;
  return true;
}

Millis SteadyNow() { return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()); }

void Poller::Start() {
  Stop();
  Arm();
}

void Poller::Stop() {
  if (timer_) timers_.Cancel(*timer_);
  timer_.reset();
}

void Poller::Arm() {
  timer_ = timers_.Start(every_, [this] {
    timer_.reset();
    // Armed before the tick runs, so a tick that calls Stop() cancels the next one too.
    Arm();
    tick_();
  });
}

}  // namespace talvane::views
