/*
 * Turns changes in the client's state, Qt events and network signals into calls on the system
 * proxy, the message display, the window settings and the tray. System proxy changes become jobs
 * in one queue that a single coroutine empties, so a stop does not overlap a start. Messages move
 * from a waiting queue into one shown slot, which a timer, a cancel or a replacing report frees
 * for the next. Much of the work runs later, after an await, a timer or a debounce, so the objects
 * handed to the constructors by reference or raw pointer must outlive it.
 */
#include "client/app/managers.hpp"

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickWindow>

#include <regex>

#include "client/app/linux/autostart.hpp"
#include "client/app/linux/system_proxy.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/system_action.hpp"
#include "client/app/tray.hpp"
#include "client/app/window.hpp"
#include "client/models/common_print.hpp"

namespace talvane::app {

using namespace talvane::providers;

namespace {
void Warn(const std::string& text) { CommonPrint::Instance().Log(text, LogLevel::kWarning); }

// The result has three values: true or false from the switch, false for a port below 1, and none
// when there is no switch. The port is tested first, so a bad one gives false even without a
// switch.
QCoro::Task<std::optional<bool>> StartSystemProxy(SystemProxy* proxy, int64_t port, std::vector<std::string> bypass) {
  if (port <= 0) {
    Warn("skip system proxy: invalid mixed port " + std::to_string(port));
    co_return false;
  }
  if (proxy == nullptr) co_return std::nullopt;
  std::optional<bool> r = co_await proxy->StartProxy(port, std::move(bypass));
  co_return r;
}

// Both arguments are taken by value because the coroutine's frame must own them across the await.
// Anything other than a running proxy with the system proxy wanted leads to a stop.
QCoro::Task<void> UpdateTask(SystemProxy* proxy, ProxyState s) {
  std::optional<bool> r;
  if (s.isStart && s.systemProxy) {
    r = co_await StartSystemProxy(proxy, s.port, s.bypassDomain);
  } else if (proxy != nullptr) {
    r = co_await proxy->StopProxy();
  }
  // An empty optional does not equal false, so a desktop without a switch causes no warning here.
  if (r == false) Warn("update system proxy failed");
}

QCoro::Task<void> GuardTask(SystemProxy* proxy, providers::ProxyGuardParams g) {
  std::optional<bool> r = co_await StartSystemProxy(proxy, g.port, g.bypassDomain);
  if (r == false) Warn("proxy guard refresh failed");
}

// Runs the queued jobs one after another until the queue is empty.
QCoro::Task<void> Drain(std::shared_ptr<std::deque<std::function<QCoro::Task<void>()>>> queue,
                        std::shared_ptr<bool> running) {
  *running = true;
  while (!queue->empty()) {
    // The job leaves the queue before it is awaited, since new jobs may be appended meanwhile.
    // Queued() then counts it through running_: one job under way and two waiting give 2 + 1 = 3.
    auto job = std::move(queue->front());
    queue->pop_front();
    // An exception that escaped here would leave running set, and Schedule would then start no
    // further drain.
    try {
      co_await job();
    } catch (const std::exception& e) {
      Warn(std::string("update system proxy failed: ") + e.what());
    }
  }
  *running = false;
}
}  // namespace

// ---- proxy manager --------------------------------------------------------------

ProxyManager::ProxyManager(state::Container& c, SystemProxy* proxy) : c_(c), proxy_(proxy) {
  stateSub_ = c_.Listen(
      proxyStateProvider, [this](const ProxyState&, const ProxyState& next) { OnState(next); }, true);
  guardSub_ = c_.Listen(
      proxyGuardParamsProvider,
      [this](const std::optional<providers::ProxyGuardParams>&, const std::optional<providers::ProxyGuardParams>& next) { OnGuard(next); },
      true);
}

// Defined here because the header only forward-declares QTimer, and destroying guard_ needs the
// complete type.
ProxyManager::~ProxyManager() = default;

void ProxyManager::Schedule(Job job) {
  queue_->push_back(std::move(job));
  // A drain under way picks the new job up in its loop, so a second one would break the
  // one-at-a-time order. Drain gets shared pointers by value, which keeps the queue and the flag
  // alive if the manager goes while a job is suspended.
  if (!*running_) Drain(queue_, running_);
}

void ProxyManager::OnState(const ProxyState& s) {
  // The job captures the switch and a copy of the state, not this, because it may run after the
  // manager is gone.
  SystemProxy* proxy = proxy_;
  Schedule([proxy, s] { return UpdateTask(proxy, s); });
}

void ProxyManager::OnGuard(const std::optional<providers::ProxyGuardParams>& g) {
  // The old timer goes first, so changed parameters start a full new interval and absent ones
  // leave no guard running.
  guard_.reset();
  if (!g || proxy_ == nullptr) return;
  guard_ = std::make_unique<QTimer>();
  guard_->setInterval(std::chrono::seconds(g->interval));
  // Capturing this is sound without a context object: the manager owns the timer, so no tick can
  // come after it.
  QObject::connect(guard_.get(), &QTimer::timeout, [this] {
    // The port and the bypass list are read at each tick, while the interval stays the one the
    // timer was made with.
    const auto& now = c_.Read(proxyGuardParamsProvider);
    if (!now) return;
    SystemProxy* proxy = proxy_;
    providers::ProxyGuardParams params = *now;
    Schedule([proxy, params] { return GuardTask(proxy, params); });
  });
  guard_->start();
}

// ---- app state manager ----------------------------------------------------------

AppStateManager::AppStateManager(state::Container& c, Hooks hooks, TimerHost& timers)
    : c_(c), hooks_(std::move(hooks)), debouncer_(timers) {
  suspendSub_ = c_.Listen(suspendProvider, [this](const bool&, const bool& suspended) {
    if (!c_.Read(isStartProvider)) return;
    debouncer_.Call(tags::kSuspend, [this, suspended] {
      if (suspended) {
        if (hooks_.stopListener) hooks_.stopListener();
      } else if (hooks_.startListener) {
        hooks_.startListener();
      }
    });
  });
  groupsSub_ = c_.Listen(needUpdateGroupsProvider, [this](const auto&, const auto&) {
    debouncer_.Call(tags::kUpdateGroups, [this] {
      if (hooks_.updateGroups) hooks_.updateGroups();
    });
  });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      CommonPrint::Instance().Log("lifecycle " + std::to_string(static_cast<int>(s)));
      // Rendering resumes at once; the update tasks and the tray wait for the next pass of the
      // event loop, and are dropped if this object is destroyed before then.
      if (s != Qt::ApplicationActive) return;
      if (hooks_.resumeRendering) hooks_.resumeRendering();
      QTimer::singleShot(0, this, [this] {
        if (hooks_.resumeUpdateTasks) hooks_.resumeUpdateTasks();
        if (hooks_.updateTray) hooks_.updateTray();
      });
    });
  }
}

// ---- status manager -------------------------------------------------------------

StatusManager::StatusManager(TimerHost& timers, QObject* parent) : QObject(parent), timers_(timers) {}

StatusManager::~StatusManager() {
  // The pending callbacks capture this, so they must not fire once the object is gone.
  for (const auto& [id, t] : timers_by_id_) timers_.Cancel(t);
}

std::optional<MessageOrigin> MessageOrigin::Of(Source source, const std::string& text) {
  // The core's errors carry the failed operation as "listen <net> <address>: ".
  static const std::regex op(R"(\blisten (tcp[46]?|udp[46]?|unix) (\S+?): )");
  std::smatch m;
  if (!std::regex_search(text, m, op)) return std::nullopt;
  return MessageOrigin{source, "listen " + m[1].str() + " " + m[2].str()};
}

void StatusManager::Message(const std::string& text, std::optional<Action> action,
                            std::optional<MessageOrigin> origin) {
  CommonMessage m;
  m.text = text;
  m.actionState = std::move(action);
  // The one failure the core logs and the client then reports from the
  // core's answer: the later report replaces the earlier one.
  auto same = [&](const CommonMessage& o) {
    // Two messages match only if they have the same key but different sources. A repeat from the
    // same source is shown again, and an older message that carries an action is kept.
    auto it = origins_.find(o.id);
    return origin && it != origins_.end() && !o.actionState && it->second.key == origin->key &&
           it->second.source != origin->source;
  };
  std::erase_if(queue_, [&](const CommonMessage& o) {
    if (!same(o)) return false;
    origins_.erase(o.id);
    return true;
  });
  // The ids are gathered first because Remove erases from shown_, which must not happen while the
  // loop walks it.
  std::vector<std::string> replaced;
  for (const auto& o : shown_)
    if (same(o)) replaced.push_back(o.id);
  if (origin) origins_[m.id] = *origin;
  queue_.push_back(std::move(m));
  CommonPrint::Instance().Log("message: " + text);
  // The new message is already queued, so the Process call inside Remove can show it at once if
  // nothing waits ahead of it. The Process below then returns early, because busy_ is set.
  for (const auto& id : replaced) Remove(id);
  Process();
}

void StatusManager::Process() {
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  CommonMessage m = std::move(queue_.front());
  queue_.pop_front();
  // Copied before the move below, which leaves m's text and id unspecified.
  const std::string id = m.id;
  shown_.push_back(std::move(m));
  timers_by_id_[id] = timers_.Start(kDuration, [this, id] { Remove(id); });
  Q_EMIT changed();
}

void StatusManager::Remove(const std::string& id) {
  if (auto it = timers_by_id_.find(id); it != timers_by_id_.end()) {
    timers_.Cancel(it->second);
    timers_by_id_.erase(it);
  }
  std::erase_if(shown_, [&](const CommonMessage& m) { return m.id == id; });
  origins_.erase(id);
  // Must be cleared before Process runs, which returns at once while it is set.
  busy_ = false;
  Q_EMIT changed();
  Process();
}

void StatusManager::Cancel(const std::string& id) {
  std::erase_if(queue_, [&](const CommonMessage& m) { return m.id == id; });
  // Only a shown message has a timer, so the timer map tells the two cases apart: a message that
  // was merely waiting loses its origin here, a shown one goes through Remove.
  if (!timers_by_id_.count(id)) origins_.erase(id);
  if (timers_by_id_.count(id)) Remove(id);
}

void StatusManager::cancelShown() {
  if (!shown_.empty()) Cancel(shown_.back().id);
}

void StatusManager::pressAction() {
  if (shown_.empty()) return;
  // The action is copied out because Cancel destroys the message. It runs last, when the slot has
  // already been freed, so it may post a message of its own.
  auto action = shown_.back().actionState;
  Cancel(shown_.back().id);
  if (action && action->second) action->second();
}

QString StatusManager::text() const {
  return shown_.empty() ? QString() : QString::fromStdString(shown_.back().text);
}

QString StatusManager::actionLabel() const {
  if (shown_.empty() || !shown_.back().actionState) return QString();
  return QString::fromStdString(shown_.back().actionState->first);
}

// ---- connectivity manager -------------------------------------------------------

ConnectivityManager::ConnectivityManager(state::Container& c, NetworkMonitor& monitor,
                                         std::function<void(const std::vector<ConnectivityKind>&)> onChanged,
                                         QObject* parent)
    : QObject(parent), c_(c), monitor_(monitor), onChanged_(std::move(onChanged)) {
  // Reading the Wi-Fi name needs no location permission here.
  c_.NotifierOf(locationPermissionsProvider).Set(WifiSsidPermission::kGranted);
  connect(&monitor_, &NetworkMonitor::changed, this, [this] { Refresh(); });
}

QCoro::Task<void> ConnectivityManager::Refresh() {
  // Every refresh takes a new number, and one that finds a higher number after an await gives up:
  // if round 5 starts while round 4 waits, round 4 changes nothing more.
  const int mine = ++round_;
  std::weak_ptr<bool> alive = alive_;
  std::vector<ConnectivityKind> kinds = co_await monitor_.Kinds();
  // alive is tested first, since round_ is a member and may be read only while the object exists.
  if (alive.expired() || mine != round_) co_return;
  const bool wifi = std::find(kinds.begin(), kinds.end(), ConnectivityKind::kWifi) != kinds.end();
  if (!wifi) c_.NotifierOf(currentSSIDProvider).Set(std::nullopt);
  if (onChanged_) onChanged_(kinds);
  if (!wifi) co_return;
  std::optional<std::string> ssid = co_await monitor_.GetSsid();
  // A name answered after a newer change is stale.
  if (alive.expired() || mine != round_) co_return;
  c_.NotifierOf(currentSSIDProvider).Set(ssid);
  CommonPrint::Instance().Log("Wi-fi SSID: " + ssid.value_or("") + " ");
}

// ---- window manager -------------------------------------------------------------

WindowManager::WindowManager(state::Container& c, SystemAction& system, AutoLaunch* autoLaunch, TimerHost& timers)
    : c_(c), system_(system), autoLaunch_(autoLaunch), debouncer_(timers), hover_(timers) {
  autoLaunchSub_ = c_.Listen(appSettingProvider, [this](const AppSettingProps& prev, const AppSettingProps& next) {
    // The listener sees every change to the application settings; only a changed autostart value
    // should reach the entry.
    if (prev.autoLaunch == next.autoLaunch) return;
    const bool value = next.autoLaunch;
    debouncer_.Call(tags::kAutoLaunch, [this, value] {
      if (autoLaunch_) autoLaunch_->UpdateStatus(value);
    });
  });
}

void WindowManager::Attach(QQuickWindow* window) {
  window_ = window;
  if (window_ == nullptr) return;
  window_->installEventFilter(this);
}

void WindowManager::OnHover() {
  hover_.Call("hoverResume", [this] {
    if (resumeRendering_) resumeRendering_();
  }, kHoverResume, true);
}

void WindowManager::StoreGeometry(bool position) {
  auto& n = c_.NotifierOf(windowSettingProvider);
  // Works on a copy of the whole settings, so the half not being stored keeps its values. window_
  // is not null here, as eventFilter calls this only for events of that window.
  WindowProps next = n.Value();
  if (position) {
    next.top = window_->y();
    next.left = window_->x();
  } else {
    next.width = window_->width();
    next.height = window_->height();
  }
  n.Set(std::move(next));
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Move:
      // Where windows cannot be placed, the position is not stored and the last saved one stays.
      if (Window::CanPlaceWindows()) StoreGeometry(true);
      break;
    case QEvent::Resize: StoreGeometry(false); break;
    case QEvent::WindowStateChange:
      if (window_->windowStates() & Qt::WindowMinimized) {
        CommonPrint::Instance().Log("minimize");
        if (pauseRendering_) pauseRendering_();
        QTimer::singleShot(0, this, [this] {
          // Exiting is asked when the call runs, because a quit may have begun since the window
          // was minimised.
          if (!system_.Exiting()) system_.UpdateTray();
        });
      } else {
        // Reached by any state change that does not leave the window minimised, such as maximising
        // it.
        CommonPrint::Instance().Log("restore");
        if (resumeRendering_) resumeRendering_();
      }
      break;
    case QEvent::HoverMove:
    case QEvent::MouseMove: OnHover(); break;
    case QEvent::FocusIn:
      CommonPrint::Instance().Log("focus");
      if (resumeRendering_) resumeRendering_();
      break;
    case QEvent::Close: {
      // During an exit the event passes through, so the window really closes.
      if (system_.Exiting()) return false;
      // The close button asks; the system action decides.
      event->ignore();
      const bool minimize = c_.Read(appSettingProvider).minimizeOnExit;
      // The values come in as parameters because a coroutine copies those into its frame; captures
      // would live in this temporary lambda and be gone after the first suspension.
      [](SystemAction& s, bool minimize, QObject* ctx) -> QCoro::Task<void> {
        co_await s.HandleBackOrExit();
        if (minimize && !s.Exiting()) QTimer::singleShot(0, ctx, [&s] { s.UpdateTray(); });
      }(system_, minimize, this);
      return true;
    }
    default: break;
  }
  // The events handled above are only observed, so the window still receives them.
  return false;
}

// ---- tray manager ---------------------------------------------------------------

TrayManager::TrayManager(state::Container& c, SystemAction& system, Tray& tray, Window& window) {
  sub_ = c.Listen(trayStateProvider, [&system](const TrayState&, const TrayState&) { system.UpdateTray(); });
  // With this as context, the connection ends with the manager.
  connect(&tray, &Tray::leftClicked, this, [&window] { window.Show(); });
}

}  // namespace talvane::app
