// The client's relation to the desktop: the bounded exit sequence, the close
// button and back key, the tray rebuild, the three switches of the tray menu
// and the local address shown.
#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/app/tray.hpp"
#include "client/common/timing.hpp"
#include "client/state/container.hpp"

namespace talvane::app {

class SystemProxy;
class Window;

class SystemAction {
 public:
  static constexpr Millis kHardExit{1200};
  static constexpr Millis kTrayStep{400};
  static constexpr Millis kProxyStep{500};
  static constexpr Millis kHelperStep{400};
  static constexpr Millis kCloseStep{300};
  static constexpr Millis kCoreStep{700};
  // Runs beside the other steps and ends before the window closes, so it
  // never lengthens the exit.
  static constexpr Millis kSecretsStep{900};
  static constexpr Millis kLocalIpDelay{300};

  struct Deps {
    Window* window = nullptr;
    Tray* tray = nullptr;
    SystemProxy* proxy = nullptr;
    std::function<void()> saveConfig;            // the settings record, now
    std::function<void()> disposeCoreEvents;     // stops the core event hub
    std::function<QCoro::Task<void>()> shutdownHelper;
    // Completes once no write waits on the desktop keyring.
    std::function<QCoro::Task<void>()> finishSecrets;
    std::function<QCoro::Task<void>()> destroyCore;
    std::function<void()> forceKillCore;
    // Releases the single-instance lock and ends the process with code 0.
    std::function<void()> forceExit;
    TrayHandlers trayHandlers;
    std::function<std::string()> localIp;  // the address lookup
    // Whether a tray (a status-notifier host) can show the icon that brings
    // a hidden window back; unset: one can.
    std::function<bool()> trayAvailable;
    // A status message for the user.
    std::function<void(const std::string&)> notify;
  };

  SystemAction(state::Container& c, Deps deps, TimerHost& timers = QtTimers());
  ~SystemAction();

  QCoro::Task<void> HandleBackOrExit();
  QCoro::Task<void> HandleExit();
  bool Exiting() const { return *exiting_; }
  void UpdateTray();
  void UpdateAutoLaunch();
  void UpdateSystemProxy();
  void UpdateTun();
  void UpdateLocalIpDebounced();
  QCoro::Task<void> UpdateLocalIp();

  Deps& GetDeps() { return deps_; }

 private:
  QCoro::Task<void> ExitSteps();
  state::Container& c_;
  Deps deps_;
  TimerHost& timers_;
  Debouncer debouncer_;
  std::shared_ptr<bool> exiting_ = std::make_shared<bool>(false);
  int localIpRequest_ = 0;
  // The window went to the task bar for want of a tray, and the user was told.
  bool toldNoTray_ = false;
  TimerHost::Id hardExit_ = 0;
};

}  // namespace talvane::app
