// Connecting, initialising and restarting the core, with the core status
// kept in step. A start that does not end in a connection leaves the status
// disconnected and says so, instead of claiming a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/core/core_controller.hpp"
#include "client/common/timing.hpp"
#include "client/manager/runtime_providers.hpp"
#include "client/providers/group_providers.hpp"

namespace talvane::manager {

// The outcome of asking for the rights the TUN device needs: none when the
// helper already runs, success when it was just installed and started.
enum class Authorization { kNone, kSuccess, kError };

class CoreAction {
 public:
  static constexpr std::chrono::milliseconds kMinConnect{300};

  // apply brings the current profile back after a restart.
  CoreAction(state::Container& c, core::CoreController& core, std::string homeDir, int64_t osVersion,
             std::function<QCoro::Task<void>()> apply = {}, TimerHost& timers = QtTimers())
      : c_(c),
        core_(core),
        homeDir_(std::move(homeDir)),
        osVersion_(osVersion),
        apply_(std::move(apply)),
        debouncer_(timers) {}

  // The views' client brings the profile back; it is built after this.
  void SetApply(std::function<QCoro::Task<void>()> apply) { apply_ = std::move(apply); }

  // Never shorter than 300 ms; true once a core is connected.
  QCoro::Task<bool> ConnectCore();
  QCoro::Task<bool> InitCore();
  // Stop, connect, initialise, apply.
  QCoro::Task<bool> RestartCore();
  // Restarts only when no core is connected; true when it did.
  QCoro::Task<bool> TryStartCore();

  // What a switch to global mode does beyond the patch: the proxies
  // action's record of a choice, of the current group, and its debounced
  // change of a group's proxy in the core.
  struct GlobalModeHooks {
    providers::UpdateSelectedMap updateSelectedMap;
    std::function<void(const std::string& group)> updateCurrentGroupName;
    std::function<void(const std::string& group, const std::string& proxy)> changeProxyDebounce;
  };
  void SetGlobalModeHooks(GlobalModeHooks hooks) { globalHooks_ = std::move(hooks); }

  // How the rights are obtained (the helper's installation); without it the
  // TUN device stays off.
  void SetAuthorize(std::function<QCoro::Task<Authorization>()> authorize) { authorize_ = std::move(authorize); }
  // The TUN flag in effect for the wanted one: switching it on asks for the
  // rights first, and a helper installed just now gets a fresh core. A
  // refusal leaves the TUN device off and turns the wanted flag (the
  // switch) off with it; it never fails.
  QCoro::Task<bool> RequestAdmin(bool wanted);

  // The outbound mode goes into the user's patch; the core hears of it
  // through the next configuration update. Into global mode, GLOBAL gets a
  // choice, becomes the current group and, while the proxy runs, the core
  // is told the choice.
  void ChangeMode(Mode mode);
  QCoro::Task<void> SelectForGlobalMode(std::optional<std::string> ruleGroup);
  // Sends the run-time settings 600 ms after the last call; a refusal is
  // shown.
  void UpdateConfigDebounce();
  // Asks for the TUN rights when wanted, then sends them; the core's reply,
  // empty when it took them. A refusal is shown.
  QCoro::Task<std::string> UpdateConfig();
  // Sends the run-time settings as they stand; the core's reply. A mixed
  // port the core could not move to is put back to the one it holds.
  QCoro::Task<std::string> PushUpdate();
  // Where a refusal is shown; unset: it is logged.
  void SetNotify(std::function<void(const std::string&)> notify) { notify_ = std::move(notify); }
  // True while the core runs a configuration other than the user's (the
  // panel's relay): settings pushes then wait for the user's next set-up.
  void SetElsewhere(std::function<bool()> elsewhere) { elsewhere_ = std::move(elsewhere); }
  // The run-time settings as sent: TUN only when it really is in use.
  static Json UpdateConfigParams(state::Container& c);

 private:
  void SetStatus(CoreStatus s) { c_.NotifierOf(coreStatusProvider).Set(s); }
  // The port the core holds after it answered a push of sent.
  void FollowMixedPort(int64_t sent, const std::string& reply);

  state::Container& c_;
  core::CoreController& core_;
  std::string homeDir_;
  int64_t osVersion_;
  std::function<QCoro::Task<void>()> apply_;
  Debouncer debouncer_;
  GlobalModeHooks globalHooks_;
  std::function<QCoro::Task<Authorization>()> authorize_;
  std::function<void(const std::string&)> notify_;
  std::function<bool()> elsewhere_;
  // Coroutines that outlive the action (a restart after a crash) see it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::manager
