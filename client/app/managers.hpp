// The long-lived controllers that tie the desktop to the client's state:
// the system proxy follows the proxy's state (with its guard), the core's
// listeners follow the suspend state, status messages show one at a time,
// the Wi-Fi name follows NetworkManager, window and tray events reach the
// system action, and the autostart entry follows its setting.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/app/linux/network_manager.hpp"
#include "client/common/timing.hpp"
#include "client/models/state.hpp"
#include "client/providers/setup_providers.hpp"
#include "client/state/container.hpp"

class QQuickWindow;
class QTimer;

namespace talvane::app {

class AutoLaunch;
class SystemAction;
class SystemProxy;
class Tray;
class Window;

class ProxyManager {
 public:
  ProxyManager(state::Container& c, SystemProxy* proxy);
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // The scheduled system-proxy changes not yet carried out.
  size_t Queued() const { return queue_->size() + (*running_ ? 1 : 0); }

 private:
  using Job = std::function<QCoro::Task<void>()>;
  void Schedule(Job job);
  void OnState(const ProxyState& s);
  void OnGuard(const std::optional<providers::ProxyGuardParams>& g);

  state::Container& c_;
  SystemProxy* proxy_;
  std::shared_ptr<std::deque<Job>> queue_ = std::make_shared<std::deque<Job>>();
  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
  std::unique_ptr<QTimer> guard_;
  state::Subscription stateSub_, guardSub_;
};

// Stops and starts the core's listeners when the suspend state changes
// while the proxy runs (debounced), asks for the groups again when the
// proxies page is entered or left or their sorting changes (debounced), and
// brings the tray and the update tasks back when the application comes to
// the front.
class AppStateManager : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void()> startListener;
    std::function<void()> stopListener;
    std::function<void()> resumeUpdateTasks;
    std::function<void()> updateTray;
    std::function<void()> resumeRendering;
    // The groups are asked for again (debounced here).
    std::function<void()> updateGroups;
  };
  AppStateManager(state::Container& c, Hooks hooks, TimerHost& timers = QtTimers());

 private:
  state::Container& c_;
  Hooks hooks_;
  Debouncer debouncer_;
  state::Subscription suspendSub_, groupsSub_;
};

// Who reported a failure, and which one: the operation and the address that
// failed ("listen tcp 127.0.0.1:7890"), read from the error the core made.
struct MessageOrigin {
  enum class Source { kCore, kClient };
  Source source = Source::kClient;
  std::string key;
  // None when the text names no failed operation with its address.
  static std::optional<MessageOrigin> Of(Source source, const std::string& text);
};

// Short messages shown one at a time, 3 s each, in the order sent.
class StatusManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)

 public:
  static constexpr Millis kDuration{3000};
  explicit StatusManager(TimerHost& timers = QtTimers(), QObject* parent = nullptr);
  ~StatusManager() override;

  using Action = std::pair<std::string, Callback<void()>>;
  void Message(const std::string& text, std::optional<Action> action = std::nullopt,
               std::optional<MessageOrigin> origin = std::nullopt);
  Q_INVOKABLE void cancelShown();
  Q_INVOKABLE void pressAction();
  QString text() const;
  bool shown() const { return !shown_.empty(); }
  QString actionLabel() const;
  const std::vector<CommonMessage>& Shown() const { return shown_; }
  size_t Waiting() const { return queue_.size(); }

 Q_SIGNALS:
  void changed();

 private:
  void Process();
  void Remove(const std::string& id);
  void Cancel(const std::string& id);
  TimerHost& timers_;
  std::deque<CommonMessage> queue_;
  std::vector<CommonMessage> shown_;
  std::map<std::string, TimerHost::Id> timers_by_id_;
  std::map<std::string, MessageOrigin> origins_;
  bool busy_ = false;
};

// Follows NetworkManager: the Wi-Fi name into the runtime state and every
// change to the callback (the root logs it and refreshes the local address).
class ConnectivityManager : public QObject {
  Q_OBJECT

 public:
  ConnectivityManager(state::Container& c, NetworkMonitor& monitor,
                      std::function<void(const std::vector<ConnectivityKind>&)> onChanged, QObject* parent = nullptr);
  // Reads the network now (also done on every change NetworkManager reports).
  QCoro::Task<void> Refresh();

 private:
  state::Container& c_;
  NetworkMonitor& monitor_;
  std::function<void(const std::vector<ConnectivityKind>&)> onChanged_;
  int round_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The window's moves and resizes into the window settings, its close button
// to the system action, and the start-with-the-system setting to the
// autostart entry (debounced).
class WindowManager : public QObject {
  Q_OBJECT

 public:
  WindowManager(state::Container& c, SystemAction& system, AutoLaunch* autoLaunch, TimerHost& timers = QtTimers());
  void Attach(QQuickWindow* window);
  // Drawing stops a while after the window is minimised and resumes when
  // it comes back or takes the focus; a pointer moving over the window
  // keeps it going (at most one resume per 200 ms).
  void SetRendering(std::function<void()> pause, std::function<void()> resume) {
    pauseRendering_ = std::move(pause);
    resumeRendering_ = std::move(resume);
  }
  bool eventFilter(QObject* watched, QEvent* event) override;
  static constexpr Millis kHoverResume{200};

 private:
  void StoreGeometry(bool position);
  void OnHover();
  state::Container& c_;
  SystemAction& system_;
  AutoLaunch* autoLaunch_;
  Debouncer debouncer_;
  Throttler hover_;
  QQuickWindow* window_ = nullptr;
  std::function<void()> pauseRendering_, resumeRendering_;
  state::Subscription autoLaunchSub_;
};

// The tray follows the tray state; a left click shows the window.
class TrayManager : public QObject {
  Q_OBJECT

 public:
  TrayManager(state::Container& c, SystemAction& system, Tray& tray, Window& window);

 private:
  state::Subscription sub_;
};

}  // namespace talvane::app
