// The client's one listener of core events: logs, delays and connection
// records into the runtime state (connection records in batches), and a
// crash of a connected core into the disconnected state and a restart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/timing.hpp"
#include "client/core/core_controller.hpp"
#include "client/core/core_event.hpp"
#include "client/manager/runtime_providers.hpp"

namespace talvane::manager {

class CoreManager : public core::CoreEventListener {
 public:
  static constexpr size_t kBatchLimit = 100;
  static constexpr Millis kBatchDelay{300};
  static constexpr Millis kGroupRefreshDelay{5000};

  struct Hooks {
    // A status message for the user.
    std::function<void(const std::string&)> showMessage;
    // Brings a core back after a crash (start, initialise, apply).
    std::function<QCoro::Task<void>()> restart;
    // The group list is read again.
    std::function<void()> updateGroups;
    // The run-time settings changed and go to the core (debounced there).
    std::function<void()> updateConfig;
    // The current profile's setup state is ready, for another profile or
    // again after its inputs changed: the core is set up in full.
    std::function<void(std::optional<int64_t> profileId)> fullSetup;
    // The window is in the foreground; a crash seen in the background is
    // not shown. Unset: always shown.
    std::function<bool()> foreground;
    // What the core that went said last (its last error line), for the
    // message of a crash.
    std::function<std::string()> lastWords;
    // The reason a crash leaves for the node card (none: it goes).
    std::function<void(std::optional<std::string>)> crashReason;
    // How the core ended, when it left no words.
    std::function<std::string()> ending = {};
  };
  // The pause before the restart after the n-th crash in a row: 1, 2, 4 ...
  // 30 s. A core that ran this long before it crashed starts a new row.
  static Millis RestartDelay(int crashesInARow);
  static constexpr Millis kLongestRestartDelay{30000};
  static constexpr Millis kHealthyRun{30000};

  CoreManager(state::Container& c, core::CoreController& core, Hooks hooks, TimerHost& timers = QtTimers());
  ~CoreManager() override;
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  void onLog(const Log& log) override;
  void onDelay(const core::Delay& delay) override;
  void onDelays(const std::vector<core::Delay>& batch) override;
  void onRequest(const TrackerInfo& info) override;
  void onLoaded(const std::string& provider) override;
  void onCrash(const std::string& message) override;

  // A later part of the client takes over some of the hooks; the config
  // listener stays as built.
  const Hooks& GetHooks() const { return hooks_; }
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  size_t Buffered() const { return buffer_.size(); }
  // The user asked for the core (a retry, a connect): a restart waiting out
  // its pause is dropped, and the next crash is the first of a row again.
  void ResetCrashes();
  int CrashesInARow() const { return crashes_; }
  // Error lines about a missing or empty configuration at start-up stay in
  // the log only.
  static bool IsSuppressedStartupError(const std::string& payload);

 private:
  void Flush();
  QCoro::Task<void> AfterCrash(Millis pause);
  // The core's fresh record of a provider that loaded.
  QCoro::Task<void> Reload(std::string provider);

  state::Container& c_;
  core::CoreController& core_;
  Hooks hooks_;
  TimerHost& timers_;
  Debouncer debouncer_;
  state::Subscription updateParams_;
  state::Subscription setupState_;
  std::vector<TrackerInfo> buffer_;
  std::optional<TimerHost::Id> flushTimer_;
  // Crashes since the core last ran well, when the current row's core
  // connected, and the restart waiting out its pause.
  int crashes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> connectedAt_;
  std::optional<TimerHost::Id> restartTimer_;
  state::Subscription status_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::manager
