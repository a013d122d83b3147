// Small rules the ticket, document and order pages share: panel times as
// local text, the two-second guard of ticket actions, and the silent poll
// that runs while a page is shown and the application is active.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "client/common/timing.hpp"

namespace talvane::views {

// A panel time (seconds, or milliseconds by magnitude) as local
// "yyyy-MM-dd HH:mm" (or another Qt date pattern).
std::string PanelTimeText(int64_t value, const char* pattern = "yyyy-MM-dd HH:mm");

// Answers whether an action may start now and, when it may, remembers the
// time: at most one action per two seconds.
class ActionGuard {
 public:
  using Clock = std::function<Millis()>;
  explicit ActionGuard(Clock clock) : clock_(std::move(clock)) {}
  bool Allow();

 private:
  Clock clock_;
  std::optional<Millis> last_;
};
// Milliseconds of the steady clock.
Millis SteadyNow();

// A repeating timer on a TimerHost: each tick runs the action and arms the
// next one.
class Poller {
 public:
  Poller(TimerHost& timers, Millis every, std::function<void()> tick)
      : timers_(timers), every_(every), tick_(std::move(tick)) {}
  ~Poller() { Stop(); }
  void Start();
  void Stop();
  bool Running() const { return timer_.has_value(); }

 private:
  void Arm();
  TimerHost& timers_;
  Millis every_;
  std::function<void()> tick_;
  std::optional<TimerHost::Id> timer_;
};

}  // namespace talvane::views
