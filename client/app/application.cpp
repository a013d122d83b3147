#include "client/app/application.hpp"

#include <QtCore/QDir>
#include <QtDBus/QDBusConnection>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmapCache>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QSystemTrayIcon>

#include <unistd.h>

#include <qcoro/qcorofuture.h>

#include <cstdlib>

#include "client/app/client_root.hpp"
#include "client/app/dialogs.hpp"
#include "client/app/global_state.hpp"
#include "client/app/heap_trim.hpp"
#include "client/app/linux/accent.hpp"
#include "client/app/linux/autostart.hpp"
#include "client/app/linux/helper_install.hpp"
#include "client/app/linux/system_proxy_guard.hpp"
#include "client/app/linux/network_manager.hpp"
#include "client/app/linux/system_proxy.hpp"
#include "client/app/managers.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/single_instance.hpp"
#include "client/app/shell_bridge.hpp"
#include "client/app/startup.hpp"
#include "client/app/scene_graph.hpp"
#include "client/app/system_action.hpp"
#include "client/app/theme_manager.hpp"
#include "client/app/linux/color_scheme.hpp"
#include "client/app/tray.hpp"
#include "client/app/window.hpp"
#include "client/common/app_path.hpp"
#include "client/common/preferences.hpp"
#include "client/common/timing.hpp"
#include "client/common/told.hpp"
#include "client/core/core_controller.hpp"
#include "client/core/core_event.hpp"
#include "client/core/core_service.hpp"
#include "client/core/helper_service.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/update_check.hpp"
#include "client/database/daos.hpp"
#include "client/database/database.hpp"
#include "client/l10n/locale.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/lookup.hpp"
#include "client/manager/config_saver.hpp"
#include "client/manager/core_action.hpp"
#include "client/manager/core_manager.hpp"
#include "client/manager/store_action.hpp"
#include "client/models/common_print.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/app_update.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/remote_config.hpp"
#include "client/panel/update_prompt.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/setup_inputs.hpp"
#include "client/views/config/settings_hooks.hpp"
#include "client/views/delay_test.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::app {

using namespace talvane::providers;

namespace {

// The texts of the language setting, else of the system's languages.
void LoadTexts(const std::optional<std::string>& setting) {
  const auto& system = l10n::Localization::instance().systemLocales();
  const auto requested = l10n::requestedLocales(setting, system);
  l10n::loadLocale(l10n::resolveEffectiveLocale(requested));
}

QCoro::Task<void> Nothing() { co_return; }

// An apply started by a change, not a screen; the views' apply shows its
// own failure as a notice.
QCoro::Task<void> ApplyGuarded(views::AppActions* actions, bool force) {
  try {
    co_await actions->ApplyProfile(force);
  } catch (const std::exception& e) {
    if (!WasTold(e)) Print(std::string("apply ===> ") + e.what(), LogLevel::kWarning);
  }
}

// The update information from the remote configuration's sources, else
// from the build's own one.
QCoro::Task<std::optional<Json>> FetchUpdateInfo(panel::ConfigService* config, panel::HttpClient* http) {
  if (!config || !http) co_return std::nullopt;
  const std::string released =
      l10n::lookupText(QStringLiteral("New version released"), "newVersionReleased", {}).toStdString();
  auto checking = panel::CheckAppUpdate(*config, *http, panel::BuiltInUpdateSource(), released);
  co_return co_await std::move(checking);
}

// The desktop's accent colour replaces the built-in one when it names one.
QCoro::Task<void> TakeSystemAccent(QPointer<ThemeManager> theme) {
  const std::optional<QColor> accent = co_await SystemAccentColour();
  if (accent && theme) theme->SetAccent(*accent);
}

// The TUN rights: the helper's installation through pkexec. A helper that
// runs now starts the later cores.
// Why the TUN device stays off, in the user's language.
std::string InstallFailureText(InstallFailure failure) {
  switch (failure) {
    case InstallFailure::kNoPkexec:
      return l10n::lookupText(QStringLiteral("TUN stays off: the helper service is installed through pkexec, which is "
                                             "not installed here. Install polkit (pkexec) and switch TUN on again."),
                              "tunHelperNoPkexec", {})
          .toStdString();
    case InstallFailure::kCancelled:
      return l10n::lookupText(QStringLiteral("TUN stays off: the authorization to install the helper service was "
                                             "cancelled or refused."),
                              "tunHelperCancelled", {})
          .toStdString();
    case InstallFailure::kNone:
    case InstallFailure::kFailed: break;
  }
  return l10n::lookupText(QStringLiteral("TUN stays off: the helper service could not be installed or started."),
                          "tunHelperFailed", {})
      .toStdString();
}

QCoro::Task<manager::Authorization> Authorize(HelperInstaller* installer, core::HelperService* helper,
                                              core::CoreService* service,
                                              std::function<void(const std::string&)> notify) {
  const AuthorizeCode code = co_await installer->AuthorizeCore();
  if (code == AuthorizeCode::kError) {
    // Callers that waited for the same installation tell its failure once.
    static uint64_t told = 0;
    if (notify && installer->Failures() != told) notify(InstallFailureText(installer->LastFailure()));
    told = installer->Failures();
    co_return manager::Authorization::kError;
  }
  if (helper->Reload()) service->SetHelper(helper);
  co_return code == AuthorizeCode::kSuccess ? manager::Authorization::kSuccess : manager::Authorization::kNone;
}

QCoro::Task<void> AutoUpdateAll(views::AppActions* actions, state::Container* c, QObject* app) {
  if (actions == nullptr) co_return;
  // The actions are the root's, which may go before this one.
  QObject* owner = dynamic_cast<QObject*>(actions);
  co_await app::AutoUpdateAll(*actions, *c, owner ? owner : app);
}

}  // namespace

Application::Application(ClientRoot& root, SingleInstanceLock& lock, InstanceActivation& activation, Options options)
    : root_(root),
      lock_(lock),
      options_(options),
      prefs_(&root.Prefs()),
      db_(&root.Database()),
      container_(&root.container()),
      helper_(root.Helper()),
      service_(&root.Service()),
      controller_(&root.Core()),
      coreAction_(&root.CoreActions()),
      coreManager_(&root.CoreEvents()) {
  const std::string home = AppPath::Instance().HomeDirPath();
  LoadTexts(container_->Read(appSettingProvider).locale);
  localeSub_ = std::make_unique<state::Subscription>(container_->Listen(
      appSettingProvider, [](const AppSettingProps& prev, const AppSettingProps& next) {
        if (prev.locale != next.locale) LoadTexts(next.locale);
      }));
  // Each apply ends with the groups read again; after it the profile's
  // text, its JSON and the built configuration are all freed.
  heapTrim_ = std::make_unique<HeapTrim>(std::chrono::seconds(5));
  heapTrim_->SetRelease([this] {
    if (engine_) {
      engine_->collectGarbage();
      // The compiled types of components nothing uses any more.
      engine_->trimComponentCache();
    }
    if (window_) window_->releaseResources();
    QPixmapCache::clear();
  });
  heapTrimSub_ = std::make_unique<state::Subscription>(container_->Listen(
      providers::groupsProvider,
      [trim = heapTrim_.get()](const std::vector<Group>&, const std::vector<Group>&) { trim->Poke(); }));
  // Hosts are no live-update setting: the core takes saved ones with a new
  // set-up of the current profile.
  hostsSub_ = std::make_unique<state::Subscription>(container_->Listen(
      providers::patchVortaConfigProvider, [this](const VortaConfig& before, const VortaConfig& now) {
        if (before.hosts != now.hosts && actions_ && container_->Read(initProvider)) ApplyGuarded(actions_, true);
      }));
  saver_ = std::make_unique<manager::ConfigSaver>(*container_, *prefs_, QtTimers(), [this](const std::string& text) {
    if (global_) global_->ShowNotifier(text);
  });

  global_ = std::make_unique<GlobalState>();
  global_->Init();
  dialogs_ = std::make_unique<DialogHost>();
  appEnv_ = std::make_unique<AppEnv>();
  appEnv_->SetPreRelease(global_->preRelease);

  throttler_ = std::make_unique<Throttler>();
  render_ = std::make_unique<Render>(*throttler_, Render::Hooks{});
  tray_ = std::make_unique<Tray>();
  windowHelper_ = std::make_unique<Window>(
      lock_, Window::Hooks{[this] { render_->Resume(); }, [this] { render_->Pause(); }, [this] { ForceExit(); }});
  connect(&activation, &InstanceActivation::argumentsReceived, windowHelper_.get(), &Window::HandleSecondLaunch);
  systemProxy_ = MakeDesktopSystemProxy(home + "/system_proxy_backup.json");
  // Settings left pointing at a port nobody serves any more are put back
  // even when this process is killed.
  if (systemProxy_ && !options_.guardProgram.empty())
    StartSystemProxyGuard(options_.guardProgram, home + "/system_proxy_backup.json");
  autoLaunch_ = std::make_unique<AutoLaunch>(QCoreApplication::applicationFilePath().toStdString());
  HelperInstaller::Options io;
  io.installerPath = AppPath::ExecutableDirPath() + "/TalvaneHelperInstall";
  io.helperPath = AppPath::HelperPath();
  io.uid = ::getuid();
  core::HelperService* helper = helper_;
  io.ping = [helper]() -> QCoro::Task<bool> { return helper->IsRunning(); };
  installer_ = std::make_unique<HelperInstaller>(io);
  coreAction_->SetAuthorize([this]() -> QCoro::Task<manager::Authorization> {
    std::function<void(const std::string&)> notify = [this](const std::string& text) {
      if (global_) global_->ShowNotifier(text);
    };
    return Authorize(installer_.get(), helper_, service_, std::move(notify));
  });
  network_ = std::make_unique<NetworkMonitor>();
  status_ = std::make_unique<StatusManager>();
  theme_ = std::make_unique<ThemeManager>(*container_);
  TakeSystemAccent(QPointer<ThemeManager>(theme_.get()));
  colorScheme_ = std::make_unique<SystemColorScheme>(QDBusConnection::sessionBus(), &SystemBrightness);
  connect(colorScheme_.get(), &SystemColorScheme::changed, this, [this] { UpdateBrightness(); });
  bridge_ = std::make_unique<ShellBridge>(*container_);

  // The profile list is the root's holder's alone: a watch of the table of
  // its own would set an older stored list over a newer one.
  BuildManagers();
  global_->notifier = [this](const std::string& t) {
    status_->Message(t, std::nullopt, MessageOrigin::Of(MessageOrigin::Source::kClient, t));
  };
  global_->message = [this](const std::string& title, const std::string& t) { dialogs_->ShowMessage(title, t); };

  // What runs once the core is ready goes through the views' actions.
  RunRestorer::Hooks rh;
  rh.isStart = [this] { return global_->IsStart(); };
  rh.autoRun = [this] { return container_->Read(appSettingProvider).autoRun; };
  rh.start = [this](bool init) -> QCoro::Task<void> {
    if (!actions_) return Nothing();
    return init ? actions_->StartAtLaunch() : actions_->UpdateStatus(true);
  };
  rh.apply = [this](bool force) -> QCoro::Task<void> { return actions_ ? actions_->ApplyProfile(force) : Nothing(); };
  restorer_ = std::make_unique<RunRestorer>(std::move(rh));
  testUrlWatch_ = std::make_unique<TestUrlWatch>(*container_, [this] {
    if (actions_) actions_->UpdateGroups();
  });
  autoUpdate_ = std::make_unique<ProfileAutoUpdate>(
      [this]() -> QCoro::Task<void> { return AutoUpdateAll(actions_, container_, this); });
  engine_ = std::make_unique<QQmlApplicationEngine>();
  AdaptEngine(*engine_);
  root_.AttachShell(RootHooks());
}

ShellHooks Application::RootHooks() {
  ShellHooks p;
  GlobalState* global = global_.get();
  // The proxy's run state the root sets goes to the global state, so the
  // tray and the system proxy follow it.
  p.started = [global](std::vector<GlobalState::UpdateTask> tasks) { global->HandleStart(std::move(tasks)); };
  p.stopped = [global] { global->HandleStop(); };
  p.coreInitialised = [this] { OnCoreReady(); };
  p.updateTray = [this] { system_->UpdateTray(); };
  p.notify = [global](const std::string& text) { global->ShowNotifier(text); };
  p.setupStateReady = [this](std::optional<int64_t> id) { OnSetupStateReady(id); };
  return p;
}

Application::~Application() {
  autoUpdate_->Cancel();
  // The log sink writes into this container.
  if (attached_) CommonPrint::Instance().Detach();
}

void Application::UpdateBrightness() {
  QPointer<Application> self(this);
  auto take = [self] {
    if (self) self->container_->NotifierOf(systemBrightnessProvider).Set(self->colorScheme_->Current());
  };
  // A window that draws nothing (hidden in the tray) has no next frame.
  if (window_ != nullptr && window_->isExposed()) {
    connect(window_, &QQuickWindow::frameSwapped, this, take, Qt::SingleShotConnection);
    window_->update();
  } else {
    QTimer::singleShot(0, this, take);
  }
}

void Application::CopyToClipboard(const std::string& text) {
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text));
}

void Application::BuildManagers() {
  SystemAction::Deps d;
  d.window = windowHelper_.get();
  d.tray = tray_.get();
  d.proxy = systemProxy_.get();
  d.saveConfig = [this] { saver_->SaveNow(); };
  d.disposeCoreEvents = [] { core::CoreEventManager::Instance().Dispose(); };
  core::HelperService* helper = helper_;
  d.shutdownHelper = [helper]() -> QCoro::Task<void> { return helper->Shutdown(); };
  d.finishSecrets = [this]() -> QCoro::Task<void> { return root_.FinishSecrets(); };
  core::CoreService* service = service_;
  d.destroyCore = [service]() -> QCoro::Task<void> {
    return [](core::CoreService* s) -> QCoro::Task<void> { co_await s->Destroy(); }(service);
  };
  d.forceKillCore = [service] { service->ForceKill(); };
  d.forceExit = [this] { ForceExit(); };
  d.trayHandlers.show = [this] { windowHelper_->Show(); };
  d.trayHandlers.updateTun = [this] { system_->UpdateTun(); };
  d.trayHandlers.updateSystemProxy = [this] { system_->UpdateSystemProxy(); };
  d.trayHandlers.updateAutoLaunch = [this] { system_->UpdateAutoLaunch(); };
  d.trayHandlers.copy = [this](const std::string& t) { CopyToClipboard(t); };
  d.trayHandlers.exit = [this] { system_->HandleExit(); };
  d.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  d.notify = [this](const std::string& text) {
    if (global_) global_->ShowNotifier(text);
  };
  system_ = std::make_unique<SystemAction>(*container_, std::move(d));

  // The root's one listener of the core's events shows its messages here.
  manager::CoreManager::Hooks ch = coreManager_->GetHooks();
  ch.showMessage = [this](const std::string& t) {
    status_->Message(t, std::nullopt, MessageOrigin::Of(MessageOrigin::Source::kCore, t));
  };
  coreManager_->SetHooks(std::move(ch));
  setupFollower_ = std::make_unique<SetupFollower>();

  proxyManager_ = std::make_unique<ProxyManager>(*container_, systemProxy_.get());
  AppStateManager::Hooks ah;
  core::CoreController* core = controller_;
  ah.startListener = [core] { core->StartListener(); };
  ah.stopListener = [core] { core->StopListener(); };
  ah.resumeUpdateTasks = [this] { global_->ResumeUpdateTasks(); };
  ah.updateTray = [this] { system_->UpdateTray(); };
  ah.resumeRendering = [this] { render_->Resume(); };
  ah.updateGroups = [this] {
    if (actions_) actions_->UpdateGroups();
  };
  appStateManager_ = std::make_unique<AppStateManager>(*container_, std::move(ah));
  windowManager_ = std::make_unique<WindowManager>(*container_, *system_, autoLaunch_.get());
  windowManager_->SetRendering([this] { render_->Pause(); }, [this] { render_->Resume(); });
  trayManager_ = std::make_unique<TrayManager>(*container_, *system_, *tray_, *windowHelper_);
  connectivity_ = std::make_unique<ConnectivityManager>(
      *container_, *network_, [this](const std::vector<ConnectivityKind>& kinds) {
        std::string list;
        for (auto k : kinds) list += (list.empty() ? "" : ", ") + ConnectivityName(k);
        Print("connectivityChanged [" + list + "]");
        system_->UpdateLocalIpDebounced();
      });
}

bool Application::Start() {
  engine_->rootContext()->setContextProperty(QStringLiteral("statusManager"), status_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("themeManager"), theme_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("shell"), bridge_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("dialogs"), dialogs_.get());
  engine_->rootContext()->setContextProperty(QStringLiteral("appEnv"), appEnv_.get());
  engine_->setInitialProperties({{QStringLiteral("pageSource"), rootPage_}});
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/qml/Main.qml")));
  if (engine_->rootObjects().isEmpty()) return false;
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  if (window_ == nullptr) return false;
  // Qt draws nothing for a window that is not exposed; a resume asks for
  // a frame at once.
  QQuickWindow* w = window_;
  Render::Hooks rh;
  rh.requestFrame = [w] { w->requestUpdate(); };
  rh.log = [](const std::string& what) { Print("render " + what); };
  render_ = std::make_unique<Render>(*throttler_, std::move(rh));
  windowHelper_->Init(window_, container_->Read(windowSettingProvider));
  windowManager_->Attach(window_);
  // The first frame hands over to the start-up of the running client.
  connect(
      window_, &QQuickWindow::frameSwapped, this, [this] { Attach(); }, Qt::SingleShotConnection);
  if (options_.forceShow || !container_->Read(appSettingProvider).silentLaunch) {
    windowHelper_->Show();
  } else {
    // Nothing is drawn while hidden, so the start-up runs without a frame.
    QTimer::singleShot(0, this, [this] { Attach(); });
  }
  return true;
}

QCoro::Task<void> Application::Attach() {
  if (attached_) co_return;
  attached_ = true;
  // The start's own work (the first frame, the panel's records, the core's
  // start and the first apply) is done within seconds; a client on an empty
  // home applies nothing, so the groups never change there.
  QTimer::singleShot(std::chrono::seconds(15), heapTrim_.get(), [trim = heapTrim_.get()] { trim->Poke(); });
  CommonPrint::Instance().Attach([this](talvane::Log l) { container_->NotifierOf(logsProvider).AddLogDeferred(std::move(l)); });
  StartPanel();
  system_->UpdateTray();
  if (autoLaunch_) autoLaunch_->UpdateStatus(container_->Read(appSettingProvider).autoLaunch);
  connectivity_->Refresh();
  if (!prefs_->IsInit()) {
    Print("preferences could not be loaded", LogLevel::kWarning);
    // The user may delete the file; the client exits either way.
    co_await HandleFailedPreference(false, *dialogs_, AppPath::Instance().PreferencesFilePath(),
                                    [this] { system_->HandleExit(); });
    co_return;
  }
}

panel::UpdatePromptUi Application::UpdateUi() {
  panel::UpdatePromptUi ui;
  DialogHost* dialogs = dialogs_.get();
  ui.message = [dialogs](std::string title, std::string text) { return dialogs->ShowMessage(title, text); };
  ui.update = [dialogs](std::string version, std::string platform, std::string body, bool forced) {
    return dialogs->ShowUpdate(version, platform, body, forced);
  };
  ui.openUrl = [](const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  StatusManager* status = status_.get();
  ui.snack = [status](const std::string& text) { status->Message(text); };
  return ui;
}

void Application::StartPanel() {
  if (!panelAction_) return;
  // The cached records first, then a refresh in the background.
  panelAction_->RestorePanelCache();
  panelAction_->RefreshPanelDataInBackground();
  // After the first frame: the automatic update check.
  views::AppActions* actions = actions_;
  panel::ConfigService* config = panelConfig_;
  panel::HttpClient* http = panelHttp_;
  auto check = [actions, config, http]() -> QCoro::Task<std::optional<Json>> {
    return core::CheckForUpdate([config, http]() { return FetchUpdateInfo(config, http); }, actions->Version(),
                                l10n::lookupText(QStringLiteral("New version available"), "newVersionAvailable", {})
                                    .toStdString());
  };
  panel::ScheduleAutoCheckUpdate([this] { return container_->Read(appSettingProvider).autoCheckUpdate; },
                                 std::move(check), UpdateUi());
}

void Application::UseViews(views::AppActions& actions, const views::ViewServices& services) {
  actions_ = &actions;
  panelConfig_ = services.config;
  panelHttp_ = services.http;
  if (services.api != nullptr) {
    panelAction_ = std::make_unique<panel::PanelAction>(*container_);
    // An expired session sends the user to the login page only while the
    // client is in front; otherwise a later failure catches it again.
    services.api->isAppInForeground = [] {
      return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr ||
             QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
  }
  // Into global mode the views' records of a choice and of the current group
  // are used, and a running core hears of the choice.
  manager::CoreAction::GlobalModeHooks g;
  g.updateSelectedMap = [services](std::string group, std::string proxy) -> QCoro::Task<std::string> {
    return views::UpdateCurrentSelectedMap(services, std::move(group), std::move(proxy));
  };
  g.updateCurrentGroupName = [this](const std::string& group) {
    auto profile = container_->Read(currentProfileProvider);
    if (!profile || profile->currentGroupName == group) return;
    Profile next = *profile;
    next.currentGroupName = group;
    actions_->PutProfile(std::move(next));
  };
  g.changeProxyDebounce = [this](const std::string& group, const std::string& proxy) {
    actions_->ChangeProxyDebounce(group, proxy);
  };
  coreAction_->SetGlobalModeHooks(std::move(g));
}

void Application::FillSettingsHooks(views::SettingsHooks& hooks) {
  hooks.programDir = QCoreApplication::applicationDirPath().toStdString();
  hooks.preRelease = appEnv_->preRelease();
  hooks.checkUpdate = [this]() -> QCoro::Task<void> {
    views::AppActions* actions = actions_;
    panel::ConfigService* config = panelConfig_;
    panel::HttpClient* http = panelHttp_;
    const std::string own = actions ? actions->Version() : std::string();
    auto checking = core::CheckForUpdate([config, http]() { return FetchUpdateInfo(config, http); }, own,
                                         l10n::lookupText(QStringLiteral("New version available"),
                                                          "newVersionAvailable", {})
                                             .toStdString());
    std::optional<Json> offer = co_await std::move(checking);
    auto showing = panel::CheckUpdateResultHandle(std::move(offer), true, UpdateUi());
    co_await std::move(showing);
  };
  hooks.clearData = [this]() -> QCoro::Task<void> {
    const AppPath& paths = AppPath::Instance();
    SystemAction* system = system_.get();
    // The process ends right after: the database file is unlinked while
    // its connection is still open, which nothing writes to any more.
    manager::ClearSteps steps{*prefs_, nullptr, paths.DatabasePath(), paths.ProfilesPath(),
                              [system]() { return system->HandleExit(); }};
    auto clearing = manager::HandleClear(*controller_, std::move(steps));
    co_await std::move(clearing);
  };
  hooks.pruneCache = [this]() -> QCoro::Task<void> {
    std::set<std::string> ids;
    for (const auto& p : container_->Read(profilesProvider)) ids.insert(std::to_string(p.id));
    QFuture<std::vector<Script>> reading = db_->Get(db::ScriptsDao(*db_).All());
    const std::vector<Script> scripts = co_await reading;
    for (const auto& sc : scripts) ids.insert(std::to_string(sc.id));
    auto pruning = manager::ShakingStore(*controller_, AppPath::Instance().HomeDirPath(), std::move(ids));
    co_await std::move(pruning);
  };
}

void Application::OnSetupStateReady(std::optional<int64_t> profileId) {
  switch (setupFollower_->OnReady(profileId, container_->Read(initProvider))) {
    case SetupFollower::Step::kNothing: return;
    case SetupFollower::Step::kFullSetup:
      // Another profile: its delays and lines start afresh.
      ResetForFullSetup(*container_);
      if (actions_) ApplyGuarded(actions_, true);
      return;
    case SetupFollower::Step::kApplyIfNeeded:
      if (actions_) ApplyGuarded(actions_, false);
      return;
  }
}

QCoro::Task<void> Application::OnCoreReady() {
  if (coreReady_) co_return;
  coreReady_ = true;
  co_await restorer_->InitStatus();
  container_->NotifierOf(initProvider).Set(true);
  testUrlWatch_->Bind();
  autoUpdate_->Arm();
}

void Application::OnTerminateRequest() { system_->HandleExit(); }

void Application::ForceExit() {
  // The settings written last must reach the disk; nothing else runs.
  root_.ClosePrefs();
  lock_.ReleaseSync();
  std::_Exit(0);
}

}  // namespace talvane::app
