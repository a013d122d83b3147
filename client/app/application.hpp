// The client as a desktop program, built on the client's root (settings,
// database, state container, core bridge and the program's actions): the
// tray, the window, the system glue and the managers, and the QML root
// whose page is one replaceable item.
//
// Screens plug in before Start: they register their types with Engine()
// (and reach the state through Container(), Core(), ...) and name their
// root page with SetRootPage; the root shows a placeholder page until then.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/state/container.hpp"

class QQmlApplicationEngine;
class QQuickWindow;

namespace talvane {
class Preferences;
class Throttler;
class Render;
namespace db {
class Database;
class LiveHandle;
}
namespace core {
class CoreController;
class CoreService;
class HelperService;
}  // namespace core
namespace views {
class AppActions;
struct ViewServices;
}
namespace panel {
class ConfigService;
class HttpClient;
class PanelAction;
struct UpdatePromptUi;
}
namespace manager {
class ConfigSaver;
class CoreAction;
class CoreManager;
}  // namespace manager
}  // namespace talvane

namespace talvane::views {
struct SettingsHooks;
}

namespace talvane::app {

class AppEnv;
class AppStateManager;
class AutoLaunch;
class ClientRoot;
struct ShellHooks;
class DialogHost;
class ProfileAutoUpdate;
class RunRestorer;
class SetupFollower;
class TestUrlWatch;
class ConnectivityManager;
class GlobalState;
class HeapTrim;
class HelperInstaller;
class InstanceActivation;
class NetworkMonitor;
class ProxyManager;
class SingleInstanceLock;
class StatusManager;
class SystemColorScheme;
class SystemAction;
class ShellBridge;
class SystemProxy;
class ThemeManager;
class Tray;
class TrayManager;
class Window;
class WindowManager;

class Application : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Show the window whatever the silent-launch setting says.
    bool forceShow = false;
    // The client's program, started again as the guard of the desktop's
    // proxy settings; none starts no guard.
    std::string guardProgram;
  };

  // The root is the desktop one (ClientOptions::desktop) and outlives this.
  Application(ClientRoot& root, SingleInstanceLock& lock, InstanceActivation& activation, Options options);
  ~Application() override;

  // The page the root shows (a QML file); empty for the placeholder.
  void SetRootPage(const QUrl& url) { rootPage_ = url; }
  QQmlApplicationEngine& Engine() { return *engine_; }
  state::Container& Container() { return *container_; }
  core::CoreController& Core() { return *controller_; }
  core::CoreService& Service() { return *service_; }
  manager::CoreAction& CoreActions() { return *coreAction_; }
  manager::CoreManager& CoreEvents() { return *coreManager_; }
  db::Database& Database() { return *db_; }
  Preferences& Prefs() { return *prefs_; }
  GlobalState& Global() { return *global_; }
  SystemAction& System() { return *system_; }
  StatusManager& Status() { return *status_; }
  ShellBridge& Bridge() { return *bridge_; }
  DialogHost& Dialogs() { return *dialogs_; }
  AppEnv& Env() { return *appEnv_; }

  // The views' actions: the previous run, the profile update and the group
  // refresh go through them.
  void UseViews(views::AppActions& actions, const views::ViewServices& services);
  // The settings pages' steps that need the program: the user's update
  // check, clearing all data, pruning orphan files, the build's flags.
  void FillSettingsHooks(views::SettingsHooks& hooks);
  // The core is connected and initialised: the previous run comes back,
  // then the test-URL watch and the profile auto-update start. Runs once.
  QCoro::Task<void> OnCoreReady();
  ProfileAutoUpdate& AutoUpdate() { return *autoUpdate_; }

  // Loads the root view and runs the first-frame start-up; false when the
  // root cannot be made.
  bool Start();
  QQuickWindow* MainWindow() const { return window_; }

  // The session asks the client to end (SIGTERM): the exit sequence.
  void OnTerminateRequest();
  HelperInstaller& Installer() { return *installer_; }

  // Releases the lock and ends the process with exit code 0 at once.
  [[noreturn]] void ForceExit();

 private:
  QCoro::Task<void> Attach();
  // What the root tells this shell.
  ShellHooks RootHooks();
  void BuildManagers();
  void CopyToClipboard(const std::string& text);
  // After the next frame: the system's brightness into the state.
  void UpdateBrightness();
  void OnSetupStateReady(std::optional<int64_t> profileId);
  // What the update prompt shows, on the root's dialogs.
  panel::UpdatePromptUi UpdateUi();
  void StartPanel();

  ClientRoot& root_;
  SingleInstanceLock& lock_;
  Options options_;
  QUrl rootPage_;
  // The root's.
  Preferences* prefs_;
  db::Database* db_;
  state::Container* container_;
  core::HelperService* helper_;
  core::CoreService* service_;
  core::CoreController* controller_;
  manager::CoreAction* coreAction_;
  manager::CoreManager* coreManager_;
  std::unique_ptr<state::Subscription> localeSub_;
  std::unique_ptr<HeapTrim> heapTrim_;
  std::unique_ptr<state::Subscription> heapTrimSub_;
  std::unique_ptr<state::Subscription> hostsSub_;
  std::unique_ptr<manager::ConfigSaver> saver_;
  std::unique_ptr<GlobalState> global_;
  std::unique_ptr<Throttler> throttler_;
  std::unique_ptr<Render> render_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Window> windowHelper_;
  std::unique_ptr<SystemProxy> systemProxy_;
  std::unique_ptr<AutoLaunch> autoLaunch_;
  std::unique_ptr<HelperInstaller> installer_;
  std::unique_ptr<NetworkMonitor> network_;
  std::unique_ptr<StatusManager> status_;
  std::unique_ptr<ThemeManager> theme_;
  std::unique_ptr<SystemColorScheme> colorScheme_;
  std::unique_ptr<ShellBridge> bridge_;
  std::unique_ptr<SystemAction> system_;
  std::unique_ptr<ProxyManager> proxyManager_;
  std::unique_ptr<AppStateManager> appStateManager_;
  std::unique_ptr<WindowManager> windowManager_;
  std::unique_ptr<TrayManager> trayManager_;
  std::unique_ptr<ConnectivityManager> connectivity_;
  std::unique_ptr<DialogHost> dialogs_;
  std::unique_ptr<AppEnv> appEnv_;
  std::unique_ptr<RunRestorer> restorer_;
  std::unique_ptr<TestUrlWatch> testUrlWatch_;
  std::unique_ptr<ProfileAutoUpdate> autoUpdate_;
  std::unique_ptr<SetupFollower> setupFollower_;
  views::AppActions* actions_ = nullptr;
  panel::ConfigService* panelConfig_ = nullptr;
  panel::HttpClient* panelHttp_ = nullptr;  // plain requests, no panel token
  std::unique_ptr<panel::PanelAction> panelAction_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  bool attached_ = false;
  bool coreReady_ = false;
};

}  // namespace talvane::app
