// Keyed timers that coalesce bursts of events (debounce, throttle) and the
// frame pause built on them. Timers come from a TimerHost, so that tests run
// them on a fake clock; everything runs on the UI loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace talvane {

using Millis = std::chrono::milliseconds;

// One-shot timers.
class TimerHost {
 public:
  using Id = uint64_t;
  virtual ~TimerHost() = default;
  virtual Id Start(Millis after, std::function<void()> fire) = 0;
  virtual void Cancel(Id id) = 0;
  // Makes a pending timer due `after` from now, keeping its call. False when
  // it is not pending or the host cannot, and the caller starts a new one.
  virtual bool Restart(Id, Millis) { return false; }
};

// Qt timers on the current thread's loop.
TimerHost& QtTimers();

// A clock that moves only when told; due timers fire in time order.
class FakeTimers : public TimerHost {
 public:
  Id Start(Millis after, std::function<void()> fire) override;
  void Cancel(Id id) override;
  void Advance(Millis by);
  Millis Now() const { return now_; }
  size_t Pending() const { return timers_.size(); }

 private:
  Millis now_{0};
  Id next_ = 0;
  std::multimap<std::pair<Millis, Id>, std::function<void()>> timers_;
};

// Only the last call within a quiet period runs.
class Debouncer {
 public:
  static constexpr Millis kDefault{600};
  explicit Debouncer(TimerHost& host = QtTimers()) : host_(host) {}
  ~Debouncer();

  void Call(const std::string& tag, std::function<void()> fn, Millis duration = kDefault);
  void Cancel(const std::string& tag);
  bool Pending(const std::string& tag) const { return timers_.count(tag) > 0; }

 private:
  struct Held {
    TimerHost::Id id;
    std::function<void()> fn;
  };
  TimerHost& host_;
  // The call is held here, so that a later call within the period moves the
  // timer it has rather than making a new one (a burst of thousands of
  // calls made as many timers).
  std::map<std::string, Held> timers_;
};

// At most one run per period. Call yields true when it was throttled away.
class Throttler {
 public:
  static constexpr Millis kDefault{600};
  explicit Throttler(TimerHost& host = QtTimers()) : host_(host) {}
  ~Throttler();

  bool Call(const std::string& tag, std::function<void()> fn, Millis duration = kDefault, bool fire = false);
  void Cancel(const std::string& tag);

 private:
  TimerHost& host_;
  std::map<std::string, TimerHost::Id> timers_;
};

// Stops drawing frames 5 s after the window went away and starts again when
// it comes back. The toolkit's side is given as three hooks.
class Render {
 public:
  struct Hooks {
    std::function<void()> stopFrames;
    std::function<void()> startFrames;
    std::function<void()> requestFrame;
    std::function<void(const std::string&)> log;
  };
  Render(Throttler& throttler, Hooks hooks) : throttler_(throttler), hooks_(std::move(hooks)) {}

  void Pause();
  void Resume();
  void Active();
  void ForceResume();
  bool Paused() const { return paused_; }

  static constexpr Millis kPauseAfter{5000};

 private:
  void RealPause();
  void RealResume();
  Throttler& throttler_;
  Hooks hooks_;
  bool paused_ = false;
};

// The tags in use, so callers share one spelling.
namespace tags {
inline constexpr const char* kApplyProfile = "applyProfile";
inline constexpr const char* kChangeProxy = "changeProxy";
inline constexpr const char* kUpdateGroups = "updateGroups";
inline constexpr const char* kUpdateDelay = "updateDelay";
inline constexpr const char* kLoadedProvider = "loadedProvider";
inline constexpr const char* kSavePreferences = "savePreferences";
inline constexpr const char* kUpdateConfig = "updateConfig";
inline constexpr const char* kUpdateStatus = "updateStatus";
inline constexpr const char* kUpdateLocalIp = "updateLocalIp";
inline constexpr const char* kSuspend = "suspend";
inline constexpr const char* kAutoLaunch = "autoLaunch";
inline constexpr const char* kHandleWill = "handleWill";
inline constexpr const char* kRenderPause = "renderPause";
inline constexpr const char* kLogs = "logs";
}  // namespace tags

}  // namespace talvane
