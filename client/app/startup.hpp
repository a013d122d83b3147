// What the root starts once the client runs: the previous run brought back,
// the watch on the test URL in force (delays measured with another one are
// dropped), the periodic profile update, and the question about a
// preferences file that did not load.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/timing.hpp"
#include "client/state/container.hpp"

namespace talvane::app {

class DialogHost;

// Starts the proxy when it ran or auto-run is on, else applies the current
// profile; a failed first try is tried once more the plain way. Runs once:
// later calls only log.
class RunRestorer {
 public:
  struct Hooks {
    std::function<bool()> isStart;
    std::function<bool()> autoRun;
    // Starting the proxy, with the flag of the start-up's own start.
    std::function<QCoro::Task<void>(bool isInit)> start;
    std::function<QCoro::Task<void>(bool force)> apply;
  };
  explicit RunRestorer(Hooks hooks) : hooks_(std::move(hooks)) {}
  QCoro::Task<void> InitStatus();
  bool Pending() const { return pending_; }

 private:
  Hooks hooks_;
  bool pending_ = true;
};

// A one-shot timer of 20 minutes, armed again when the update it started
// has ended: runs never overlap and are 20 minutes apart from the end of
// the one before.
class ProfileAutoUpdate {
 public:
  static constexpr Millis kPeriod{1200 * 1000};
  explicit ProfileAutoUpdate(std::function<QCoro::Task<void>()> run, TimerHost& timers = QtTimers())
      : run_(std::move(run)), timers_(timers) {}
  ~ProfileAutoUpdate();
  ProfileAutoUpdate(const ProfileAutoUpdate&) = delete;
  ProfileAutoUpdate& operator=(const ProfileAutoUpdate&) = delete;

  void Arm();
  void Cancel();
  bool Armed() const { return timer_.has_value(); }
  bool Running() const { return running_; }

 private:
  QCoro::Task<void> Fire();
  std::function<QCoro::Task<void>()> run_;
  TimerHost& timers_;
  std::optional<TimerHost::Id> timer_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Watches the test URL in force. Binding drops delays of other URLs once
// the client runs; a later change to another URL empties the delays and
// refreshes the groups 300 ms later.
class TestUrlWatch {
 public:
  static constexpr Millis kRefreshDelay{300};
  TestUrlWatch(state::Container& c, std::function<void()> updateGroups, TimerHost& timers = QtTimers())
      : c_(c), updateGroups_(std::move(updateGroups)), debouncer_(timers) {}
  void Bind();

 private:
  void OnChanged(const std::string& prev, const std::string& next);
  void DropDelays();
  state::Container& c_;
  std::function<void()> updateGroups_;
  Debouncer debouncer_;
  state::Subscription sub_;
};

// What a ready setup state of the current profile asks for once the
// client runs: a full setup when it is another profile's, else an apply
// that runs only when the setup inputs changed. Before that, nothing (the
// start-up applies).
class SetupFollower {
 public:
  enum class Step { kNothing, kFullSetup, kApplyIfNeeded };
  Step OnReady(std::optional<int64_t> profileId, bool clientRuns);

 private:
  std::optional<std::optional<int64_t>> last_;
};

// A preferences file that did not load: the user is asked whether to
// delete it; either way the client then exits.
QCoro::Task<void> HandleFailedPreference(bool loaded, DialogHost& dialogs, std::string preferencesPath,
                                         std::function<void()> exit);

}  // namespace talvane::app
