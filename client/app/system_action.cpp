/*
 * Carries out the desktop side of the client: ending it within bounded time, answering close and
 * back, flipping three switches and refreshing the shown local address. HandleBackOrExit either
 * puts the window away or goes on to HandleExit, which arms a hard timer and then runs ExitSteps.
 * The switches only write to the container, so their effects come from whatever watches those
 * settings. The flag behind exiting_ has two uses: it lets one exit run, and its lifetime tells a
 * sleeping UpdateLocalIp whether the object still exists.
 */
#include "client/app/system_action.hpp"

#include "client/app/linux/system_proxy.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/window.hpp"
#include "client/common/async.hpp"
#include "client/common/local_ip.hpp"
#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"

namespace talvane::app {

using namespace talvane::providers;

namespace {

// WithTimeout<bool> needs a task with a value; Bounded throws that value away.
QCoro::Task<bool> AsBool(QCoro::Task<void> t) {
  co_await std::move(t);
  co_return true;
}

// Waits for the step at most limit; a failure or an overrun ends it quietly.
QCoro::Task<void> Bounded(QCoro::Task<void> step, Millis limit, TimerHost& timers) {
  // Swallowing the exception lets ExitSteps go on to the later steps. Only the awaiting is
  // covered: a call such as deps_.shutdownHelper() is evaluated by the caller, so a throw from the
  // call itself ends in HandleExit's catch.
  try {
    co_await WithTimeout<bool>(AsBool(std::move(step)), [] { return false; }, {}, limit, timers);
  } catch (...) {
  }
}

QCoro::Task<void> DestroyTray(Tray* tray) {
  tray->Destroy();
  co_return;
}

QCoro::Task<void> StopSystemProxy(SystemProxy* proxy) { co_await proxy->StopProxy(); }

QCoro::Task<void> CloseWindow(Window* window) {
  window->Close();
  co_return;
}

}  // namespace

SystemAction::SystemAction(state::Container& c, Deps deps, TimerHost& timers)
    : c_(c), deps_(std::move(deps)), timers_(timers), debouncer_(timers) {}

SystemAction::~SystemAction() = default;

QCoro::Task<void> SystemAction::HandleBackOrExit() {
  if (c_.Read(backBlockProvider)) co_return;
  if (c_.Read(appSettingProvider).minimizeOnExit) {
    if (deps_.saveConfig) deps_.saveConfig();
    // Hidden without a tray, the window could not be brought back: it goes
    // to the task bar instead, and the user hears why once.
    if (deps_.trayAvailable && !deps_.trayAvailable()) {
      // The exchange returns the old value, so only the first pass notifies; the flag is set even
      // when notify is empty.
      if (!std::exchange(toldNoTray_, true) && deps_.notify)
        deps_.notify(l10n::lookupText(QStringLiteral("There is no system tray here, so the window was minimised to "
                                                     "the task bar instead of hidden. Turn off \u201cMinimize on "
                                                     "exit\u201d to quit on close."),
                                      "noTrayMinimized", {})
                         .toStdString());
      if (deps_.window) deps_.window->Minimize();
      co_return;
    }
    if (deps_.window) deps_.window->Hide();
    co_return;
  }
  co_await HandleExit();
}

QCoro::Task<void> SystemAction::HandleExit() {
  // A second call returns at once without waiting for the first. The flag is never set back.
  if (*exiting_) co_return;
  *exiting_ = true;
  // The timer gets its own copy of the function and does not touch this, so it can still end the
  // process if the object is gone.
  auto forceExit = deps_.forceExit;
  hardExit_ = timers_.Start(kHardExit, [forceExit] {
    if (forceExit) forceExit();
  });
  try {
    co_await ExitSteps();
  } catch (const std::exception& e) {
    CommonPrint::Instance().Log(std::string("handleExit error: ") + e.what() + "\n", LogLevel::kError);
    // The throw may have come before destroyCore ran, so the core is killed outright. Cancelling
    // the timer keeps forceExit from being called a second time.
    if (deps_.forceKillCore) deps_.forceKillCore();
    timers_.Cancel(hardExit_);
    if (deps_.forceExit) deps_.forceExit();
  }
}

QCoro::Task<void> SystemAction::ExitSteps() {
  if (deps_.window) deps_.window->Hide();
  if (deps_.disposeCoreEvents) deps_.disposeCoreEvents();
  // The unsaved tail of the settings would be lost with the process.
  if (deps_.saveConfig) deps_.saveConfig();
  // A secret still on its way to the keyring has until the window closes.
  std::optional<QCoro::Task<void>> secrets;
  // QCoro tasks start when they are created, so this one already runs beside everything below.
  if (deps_.finishSecrets) secrets.emplace(Bounded(deps_.finishSecrets(), kSecretsStep, timers_));
  // Three bounded steps at once.
  std::optional<QCoro::Task<void>> tray, proxy, helper;
  // Run side by side, the three cost at most the longest limit, 500 ms, instead of 400 + 500 + 400
  // = 1300 ms.
  if (deps_.tray && deps_.tray->Exists()) tray.emplace(Bounded(DestroyTray(deps_.tray), kTrayStep, timers_));
  if (deps_.proxy) proxy.emplace(Bounded(StopSystemProxy(deps_.proxy), kProxyStep, timers_));
  if (deps_.shutdownHelper) helper.emplace(Bounded(deps_.shutdownHelper(), kHelperStep, timers_));
  if (tray) co_await std::move(*tray);
  if (proxy) co_await std::move(*proxy);
  if (helper) co_await std::move(*helper);
  // The core goes before the window: closing the window ends the process,
  // and a core left behind would keep its ports.
  if (deps_.destroyCore) co_await Bounded(deps_.destroyCore(), kCoreStep, timers_);
  // Only the rest of the 900 ms can pass here: if the steps above took 300 ms, at most about 600
  // ms remain.
  if (secrets) co_await std::move(*secrets);
  if (deps_.window) co_await Bounded(CloseWindow(deps_.window), kCloseStep, timers_);
  CommonPrint::Instance().Log("exit");
  timers_.Cancel(hardExit_);
  if (deps_.forceExit) deps_.forceExit();
}

void SystemAction::UpdateTray() {
  if (deps_.tray == nullptr) return;
  deps_.tray->Update(c_.Read(trayStateProvider), deps_.trayHandlers);
}

void SystemAction::UpdateAutoLaunch() {
  auto& n = c_.NotifierOf(appSettingProvider);
  auto next = n.Value();
  next.autoLaunch = !next.autoLaunch;
  n.Set(std::move(next));
}

void SystemAction::UpdateSystemProxy() {
  auto& n = c_.NotifierOf(networkSettingProvider);
  auto next = n.Value();
  next.systemProxy = !next.systemProxy;
  n.Set(std::move(next));
}

void SystemAction::UpdateTun() {
  auto& n = c_.NotifierOf(patchVortaConfigProvider);
  auto next = n.Value();
  next.tun.enable = !next.tun.enable;
  n.Set(std::move(next));
}

void SystemAction::UpdateLocalIpDebounced() {
  debouncer_.Call(tags::kUpdateLocalIp, [this] { UpdateLocalIp(); });
}

// Clears the address, then sets the new one after 300 ms. Of overlapping calls only the newest
// writes: with calls at 0 and 100 ms, the first wakes at 300, finds the counter at 2 and leaves;
// the second writes at 400.
QCoro::Task<void> SystemAction::UpdateLocalIp() {
  const int mine = ++localIpRequest_;
  c_.NotifierOf(localIpProvider).Set(std::nullopt);
  std::weak_ptr<bool> alive = exiting_;
  co_await Sleep(kLocalIpDelay, timers_);
  // The lifetime check must come first, since reading localIpRequest_ already touches the object.
  if (alive.expired() || mine != localIpRequest_) co_return;
  c_.NotifierOf(localIpProvider).Set(deps_.localIp ? deps_.localIp() : GetLocalIpAddress());
}

}  // namespace talvane::app
