/*
 * Drives the core through connect, initialise and apply, and carries the user's mode and run-time
 * settings to it. A restart runs these steps in order and stops at the first that fails. A
 * settings push first settles the TUN rights, then sends the composed record, then fits the stored
 * mixed port to the core's answer. The coroutines share the container's providers, and after a
 * wait they test a weak copy of alive_ before touching members, since the action may be gone by
 * then.
 */
#include "client/manager/core_action.hpp"

#include <qcoro/qcorotimer.h>

#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/setup_providers.hpp"

namespace talvane::manager {

QCoro::Task<bool> CoreAction::ConnectCore() {
  SetStatus(CoreStatus::kConnecting);
  auto started = std::chrono::steady_clock::now();
  // Taken while the object surely exists; after the wait, reading alive_ itself would already be a
  // use of a member.
  std::weak_ptr<bool> alive = alive_;
  bool ok = co_await core_.Service().Start();
  if (alive.expired()) co_return false;
  // Qt's coarse timers may fire a little early: wait again until the
  // minimum has really passed.
  for (auto spent = std::chrono::steady_clock::now() - started; spent < kMinConnect;
       spent = std::chrono::steady_clock::now() - started) {
    // Rounded up, because cutting 0.4 ms down to 0 would make the loop spin without waiting. A
    // start that took 120 ms sleeps 180 ms more; one that took 300 ms or longer skips the loop.
    co_await QCoro::sleepFor(std::chrono::ceil<std::chrono::milliseconds>(kMinConnect - spent));
    if (alive.expired()) co_return false;
  }
  SetStatus(ok ? CoreStatus::kConnected : CoreStatus::kDisconnected);
  if (!ok) {
    // A core that ended before it connected says why, rather than the
    // button only turning back; the notice is the failure's one line.
    const std::string why = core_.Service().LastWords();
    if (!why.empty() && notify_)
      notify_(l10n::TextWithReason(QStringLiteral("The core could not start: {reason}"), "coreCouldNotStart", why));
    else CommonPrint::Instance().Log("the core did not connect", LogLevel::kError);
  }
  co_return ok;
}

QCoro::Task<bool> CoreAction::InitCore() {
  std::weak_ptr<bool> alive = alive_;
  bool init = co_await core_.IsInit();
  if (alive.expired()) co_return false;
  // A core that is already initialised is left alone: the home directory and OS version are not
  // sent again.
  if (init) co_return true;
  bool ok = co_await core_.Init(homeDir_, osVersion_);
  CommonPrint::Instance().Log(std::string("init result: ") + (ok ? "true" : "false"));
  co_return ok;
}

QCoro::Task<bool> CoreAction::RestartCore() {
  SetStatus(CoreStatus::kDisconnected);
  std::weak_ptr<bool> alive = alive_;
  co_await core_.Service().Shutdown(true);
  if (alive.expired()) co_return false;
  bool ok = co_await ConnectCore();
  // The order matters: ok is a local, and alive is tested before the next member call.
  if (!ok || alive.expired()) co_return false;
  ok = co_await InitCore();
  if (!ok || alive.expired()) co_return false;
  if (apply_) co_await apply_();
  co_return true;
}

QCoro::Task<bool> CoreAction::TryStartCore() {
  if (core_.IsCompleted()) co_return false;
  co_await RestartCore();
  // True means a restart was tried; its own result is dropped, so the core may still be
  // disconnected.
  co_return true;
}

void CoreAction::ChangeMode(Mode mode) {
  // Read before the views follow the new mode and make GLOBAL current.
  const std::optional<Profile> profile = c_.Read(providers::currentProfileProvider);
  std::optional<std::string> ruleGroup = profile ? profile->currentGroupName : std::nullopt;
  c_.NotifierOf(providers::patchVortaConfigProvider).Update([mode](const VortaConfig& patch) {
    VortaConfig next = patch;
    next.mode = mode;
    return std::optional<VortaConfig>(std::move(next));
  });
  if (mode == Mode::kGlobal && globalHooks_.updateSelectedMap) {
    // The task starts running at the call and goes on after its handle is dropped, so the choice
    // is made before ChangeMode returns.
    [[maybe_unused]] auto t = SelectForGlobalMode(std::move(ruleGroup));
  }
}

QCoro::Task<void> CoreAction::SelectForGlobalMode(std::optional<std::string> ruleGroup) {
  // Chosen, stored, made current and sent before anything is awaited: a
  // node the user picks after the switch is stored and sent after it, and
  // so wins.
  const std::optional<std::string> name = providers::GlobalModeChoice(c_, std::move(ruleGroup));
  std::optional<QCoro::Task<std::string>> storing;
  if (name) storing.emplace(globalHooks_.updateSelectedMap("GLOBAL", *name));
  if (globalHooks_.updateCurrentGroupName) globalHooks_.updateCurrentGroupName("GLOBAL");
  if (c_.Read(providers::isStartProvider) && name && globalHooks_.changeProxyDebounce)
    globalHooks_.changeProxyDebounce("GLOBAL", *name);
  // Only the storing is waited for, and last, so a slow write holds up neither the group nor the
  // core.
  if (storing) co_await std::move(*storing);
}

Json CoreAction::UpdateConfigParams(state::Container& c) {
  providers::UpdateParams params = c.Read(providers::updateParamsProvider);
  params.tun.enable = c.Read(providers::realTunEnableProvider);
  return Codec<providers::UpdateParams>::Write(params);
}

QCoro::Task<bool> CoreAction::RequestAdmin(bool wanted) {
  bool inEffect = wanted;
  if (wanted && !c_.Read(providers::realTunEnableProvider)) {
    // Starts as a refusal, so with no authorize_ set the TUN device stays off.
    Authorization code = Authorization::kError;
    std::weak_ptr<bool> alive = alive_;
    if (authorize_) code = co_await authorize_();
    if (alive.expired()) co_return false;
    inEffect = code != Authorization::kError;
    // Refused: the switch goes back off, so that it shows what the core runs.
    if (!inEffect) {
      c_.NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& patch) {
        // The switch may have been turned off during the wait; then there is nothing to take back.
        if (!patch.tun.enable) return std::optional<VortaConfig>();
        VortaConfig next = patch;
        next.tun.enable = false;
        return std::optional<VortaConfig>(std::move(next));
      });
    }
    if (code == Authorization::kSuccess) {
      // Set before the restart, so that settings composed while it runs already carry TUN as on.
      c_.NotifierOf(providers::realTunEnableProvider).Set(true);
      co_await RestartCore();
      co_return true;
    }
  }
  c_.NotifierOf(providers::realTunEnableProvider).Set(inEffect);
  co_return inEffect;
}

QCoro::Task<std::string> CoreAction::UpdateConfig() {
  if (elsewhere_ && elsewhere_()) co_return "";
  std::weak_ptr<bool> alive = alive_;
  // The result is not needed here: RequestAdmin leaves it in realTunEnableProvider, where
  // UpdateConfigParams picks it up.
  co_await RequestAdmin(c_.Read(providers::updateParamsProvider).tun.enable);
  if (alive.expired()) co_return "";
  std::string reply = co_await PushUpdate();
  if (alive.expired() || reply.empty()) co_return reply;
  if (notify_) notify_(reply);
  else CommonPrint::Instance().Log("updateConfig: " + reply, LogLevel::kError);
  co_return reply;
}

QCoro::Task<std::string> CoreAction::PushUpdate() {
  std::weak_ptr<bool> alive = alive_;
  const Json params = UpdateConfigParams(c_);
  const int64_t sent = params.value("mixed-port", int64_t{0});
  const core::Outcome updated = co_await core_.UpdateConfig(params);
  std::string reply = updated.error();
  if (!alive.expired()) FollowMixedPort(sent, reply);
  co_return reply;
}

// With 7890 held and 7891 sent, a reply containing "mixed-port 7891:" puts the patch back to 7890;
// any other reply records 7891 as held. The colon keeps port 789 from matching a message about
// 7891.
void CoreAction::FollowMixedPort(int64_t sent, const std::string& reply) {
  const std::optional<int64_t> held = c_.Read(coreMixedPortProvider);
  // Stopped: the core opened no port and tried none.
  if (!held) return;
  // The listener's failure names its key and port; the old one still serves.
  if (reply.find("mixed-port " + std::to_string(sent) + ":") == std::string::npos) {
    c_.NotifierOf(coreMixedPortProvider).Set(sent);
    return;
  }
  if (sent == *held) return;
  c_.NotifierOf(providers::patchVortaConfigProvider).Update([sent, port = *held](const VortaConfig& patch) {
    // A port the user changed again since the push is newer than this answer and is kept.
    if (patch.mixedPort != sent) return std::optional<VortaConfig>();
    VortaConfig next = patch;
    next.mixedPort = port;
    return std::optional<VortaConfig>(std::move(next));
  });
}

namespace {
QCoro::Task<void> SendUpdate(CoreAction& action) { co_await action.UpdateConfig(); }
}  // namespace

void CoreAction::UpdateConfigDebounce() {
  debouncer_.Call(tags::kUpdateConfig, [this] { SendUpdate(*this); });
}

}  // namespace talvane::manager
