#include "client/app/client_root.hpp"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <qcoro/qcorofuture.h>

#include "client/app/core_calls.hpp"
#include "client/app/shell_providers.hpp"
#include "client/common/app_path.hpp"
#include "client/common/file_ext.hpp"
#include "client/common/told.hpp"
#include "client/common/utils.hpp"
#include "client/core/core_controller.hpp"
#include "client/core/core_service.hpp"
#include "client/core/download.hpp"
#include "client/core/helper_service.hpp"
#include "client/core/owned.hpp"
#include "client/core/port_probe.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/proxies_action.hpp"
#include "client/core/setup_action.hpp"
#include "client/database/daos.hpp"
#include "client/database/database.hpp"
#include "client/database/holders.hpp"
#include "client/database/sqlite.hpp"
#include "client/l10n/texts.hpp"
#include "client/manager/core_action.hpp"
#include "client/manager/core_manager.hpp"
#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"
#include "client/models/migration.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/embedded_proxy.hpp"
#include "client/panel/http_client.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/remote_config.hpp"
#include "client/panel/keychain_vault.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/models/script_ext.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/providers/setup_providers.hpp"
#include "client/providers/setup_inputs.hpp"
#include "client/views/regroup.hpp"
#include "client/views/view_providers.hpp"

#ifdef TALVANE_EXPECTED_CORE_DIGEST_HEADER
#include TALVANE_EXPECTED_CORE_DIGEST_HEADER
#endif

namespace talvane::app {

namespace {

Traffic AsTraffic(const core::TrafficValue& t) {
  Traffic out;
  out.up.value = t.up;
  out.down.value = t.down;
  return out;
}

// The operator's test address and the navigation's More and Store entries
// follow the document in force.
void FollowRemoteConfig(panel::ConfigService& config, state::Container& c) {
  config.FollowConfig([&c](const panel::RemoteConfig* rc) {
    std::optional<std::string> url;
    if (rc && !rc->testUrl.empty()) url = rc->testUrl;
    c.NotifierOf(providers::remoteTestUrlProvider).Set(url);
    std::optional<providers::RemoteNavigation> nav;
    if (rc) nav = providers::RemoteNavigation{panel::OffersMore(*rc), panel::OffersStore(*rc)};
    c.NotifierOf(providers::remoteNavigationProvider).Set(nav);
  });
}

std::string ExpectedCoreDigest() {
#ifdef TALVANE_ALLOWED_CORE_DIGEST
  return TALVANE_ALLOWED_CORE_DIGEST;
#else
  return "";
#endif
}

// The run's start values first, then the settings, converted once from the
// old layout when needed.
std::vector<state::Seed> DesktopSeeds(Preferences& prefs, db::Database& db, const std::string& home) {
  Config config = MigrationIfNeeded(prefs, prefs.GetConfigMap(), home, [&prefs, &db](const MigrationData& data) {
    Config c = data.configMap ? Config::RealFromJson(&*data.configMap) : Config{};
    db::Restore(db, data.profiles, data.scripts, data.rules, data.links, data.proxyGroups).waitForFinished();
    prefs.SaveConfigText(Codec<Config>::Write(c).dump());
    return c;
  });
  std::vector<state::Seed> seeds = BuildAppStateOverrides(InitialAppState(SystemBrightness()));
  for (auto& seed : providers::BuildConfigOverrides(config)) seeds.push_back(std::move(seed));
  return seeds;
}

QCoro::Task<void> Skipped() { co_return; }

// The actions and the container go with their owner: a download or a write
// that finishes after it is gone ends here.
QCoro::Task<void> UpdateOne(views::AppActions* actions, state::Container* c, QObject* alive, Profile p) {
  QPointer<QObject> owner(alive);
  Profile next = co_await actions->UpdateProfile(p, p.url, std::chrono::seconds(30));
  if (!owner) co_return;
  // Over the profile as it is now: choices made during the download stay.
  if (const Profile* now = GetProfile(c->Read(providers::profilesProvider), next.id)) next = WithDownload(*now, next);
  co_await actions->PutProfile(next);
  if (!owner) co_return;
  if (c->Read(providers::currentProfileIdProvider) == next.id) co_await actions->ApplyProfile(false);
}

// Which of the core's configurations is the embedded proxy's: its node
// choice goes to that one only.
struct EmbeddedGiven {
  uint64_t inits = 0;
  uint64_t setups = 0;
  bool InForce(const core::CoreController& core) const {
    return setups != 0 && inits == core.Inits() && setups == core.Setups();
  }
};

// The embedded proxy's configuration replaces whatever the core ran; the
// user's next apply brings the user's back.
QCoro::Task<std::string> SetupEmbedded(core::CoreController* core, std::shared_ptr<EmbeddedGiven> given,
                                       std::string path, std::string wrapped, std::string selected,
                                       std::string testUrl) {
  const core::SetupTurn turn = co_await core->TakeSetupTurn();
  SafeWriteAtomically(path, wrapped);
  core::SetupParams params;
  params.selectedMap["GLOBAL"] = std::move(selected);
  params.testURL = std::move(testUrl);
  const core::Outcome applied = co_await core->SetupConfig(params);
  *given = EmbeddedGiven{core->Inits(), core->Setups()};
  co_return applied.error();
}

QCoro::Task<bool> StartEmbeddedListener(core::CoreController* core, int port) {
  const core::Outcome started = co_await core->StartListener();
  if (!started) co_return false;
  co_return co_await core::LoopbackPortAccepts(port);
}

QCoro::Task<int> EmbeddedDelay(core::CoreController* core, std::string url, std::string proxy) {
  const core::Delay d = co_await core->GetDelay(url, proxy);
  co_return d.value ? static_cast<int>(*d.value) : -1;
}

QCoro::Task<std::string> EmbeddedSelect(core::CoreController* core, std::shared_ptr<EmbeddedGiven> given,
                                        std::string group, std::string proxy) {
  // The user's configuration came back meanwhile: its choices are the user's.
  if (!given->InForce(*core)) co_return "the core runs another configuration";
  const core::Outcome changed = co_await core->ChangeProxy(group, proxy);
  co_return changed.error();
}

QCoro::Task<std::optional<panel::RemoteConfig>> FetchRemote(panel::ConfigService* config) {
  auto r = co_await config->FetchConfig();
  if (!r.ok()) co_return std::nullopt;
  co_return r.value();
}

bool MainProxyRunning(state::Container* c) {
  return c->Read(providers::isStartProvider) && !c->Read(providers::suspendProvider);
}

int MixedPort(state::Container* c) { return static_cast<int>(c->Read(providers::mixedPortInForceProvider)); }

// A --profile has no subscription to check: from the first frame until
// the start has stored and applied it, the card says that it loads, not
// that a subscription is invalid. Said by the root's making; this ends it
// with the start, unless the root went.
class LocalProfileLoading {
 public:
  static void Begin(state::Container& c) {
    c.NotifierOf(panel::subscriptionStatusProvider).Set({false, T().loadingConfig().toStdString()});
  }
  LocalProfileLoading(QObject* app, state::Container& c) : app_(app), c_(c) {}
  LocalProfileLoading(const LocalProfileLoading&) = delete;
  LocalProfileLoading& operator=(const LocalProfileLoading&) = delete;
  ~LocalProfileLoading() {
    if (app_) c_.NotifierOf(panel::subscriptionStatusProvider).Set({false, std::nullopt});
  }

 private:
  QPointer<QObject> app_;
  state::Container& c_;
};

// The proxies view's loading bar shows while it lives; it ends with the
// app, not with a container the app has left behind.
class ProxiesLoading {
 public:
  explicit ProxiesLoading(QObject* app, state::Container& c) : app_(app), c_(c) {
    c_.NotifierOf(providers::loadingProvider(kTag)).Start();
  }
  ~ProxiesLoading() {
    if (app_) c_.NotifierOf(providers::loadingProvider(kTag)).Stop();
  }
  ProxiesLoading(const ProxiesLoading&) = delete;
  ProxiesLoading& operator=(const ProxiesLoading&) = delete;

 private:
  static constexpr const char* kTag = "proxies";
  QPointer<QObject> app_;
  state::Container& c_;
};

panel::CoreControl CoreControlOver(core::CoreController* core, state::Container* c, std::string configPath,
                                   int port) {
  panel::CoreControl ctl;
  ctl.mainProxyRunning = [c] { return MainProxyRunning(c); };
  ctl.mixedPort = [c] { return MixedPort(c); };
  auto given = std::make_shared<EmbeddedGiven>();
  ctl.setupConfig = [core, given, configPath](std::string wrapped, std::string selected, std::string testUrl) {
    return SetupEmbedded(core, given, configPath, std::move(wrapped), std::move(selected), std::move(testUrl));
  };
  ctl.startListener = [core, port] { return StartEmbeddedListener(core, port); };
  ctl.changeProxy = [core, given](std::string group, std::string proxy) {
    return EmbeddedSelect(core, given, std::move(group), std::move(proxy));
  };
  ctl.getDelay = [core](std::string url, std::string proxy) { return EmbeddedDelay(core, std::move(url), std::move(proxy)); };
  return ctl;
}

}  // namespace

QCoro::Task<void> AutoUpdateAll(views::AppActions& actions, state::Container& c, QObject* owner) {
  views::AppActions* a = &actions;
  state::Container* container = &c;
  // The loop runs inside this frame, so its step may point at the guard.
  const QPointer<QObject> guard(owner);
  const QPointer<QObject>* alive = &guard;
  co_await core::AutoUpdateProfiles(c.Read(providers::profilesProvider),
                                    [a, container, alive](Profile p) -> QCoro::Task<void> {
                                      if (!*alive) return Skipped();
                                      return UpdateOne(a, container, alive->data(), std::move(p));
                                    });
}

ClientRoot::ClientRoot(ClientOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  QDir().mkpath(QString::fromStdString(options_.homeDir));
  BuildBase();
  Build();
  if (options_.localProfile) LocalProfileLoading::Begin(*container_);
  // The desktop shell attaches the log list at its first frame.
  if (!options_.desktop)
    CommonPrint::Instance().Attach(
        [c = container_.get()](Log l) { c->NotifierOf(providers::logsProvider).AddLogDeferred(std::move(l)); });
}

void ClientRoot::BuildBase() {
  const std::string home = options_.homeDir;
  const bool desktop = options_.desktop.has_value();
  prefs_ = std::make_unique<Preferences>(home + "/shared_preferences.json");
  db_ = std::make_unique<db::Database>(home + "/database.sqlite");
  if (desktop) {
    // The setup state of a profile reads its scripts and rules from here.
    providers::SetSetupStateDatabase(db_.get());
    container_ = std::make_unique<state::Container>(DesktopSeeds(*prefs_, *db_, home));
  } else {
    container_ = std::make_unique<state::Container>();
  }
  core::CoreServiceOptions co{options_.corePath, home, home + "/core.sock", nullptr};
  if (desktop) {
    if (co.corePath.empty()) co.corePath = AppPath::CorePath();
    helper_ = std::make_unique<core::HelperService>(core::HelperTokenPath(), ExpectedCoreDigest());
    co.pipePath = AppPath::PrivateTempDir() + "/core.sock";
    co.helper = helper_->HasToken() ? helper_.get() : nullptr;
  }
  service_ = std::make_unique<core::CoreService>(co);
  core_ = std::make_unique<core::CoreController>(*service_);
  service_->SetConsoleRecordsWanted(container_->Read(providers::appSettingProvider).openLogs);
  if (desktop) core_->SetAssetsDir(options_.desktop->assetsDir);
  coreAction_ = std::make_unique<manager::CoreAction>(*container_, *core_, home,
                                                      desktop ? container_->Read(providers::versionProvider) : 0);
  manager::CoreManager::Hooks hooks;
  hooks.updateConfig = [this] { coreAction_->UpdateConfigDebounce(); };
  // The desktop shell's full setup follows the setup state.
  if (desktop)
    hooks.fullSetup = [this](std::optional<int64_t> id) {
      if (shell_.setupStateReady) shell_.setupStateReady(id);
    };
  coreManager_ = std::make_unique<manager::CoreManager>(*container_, *core_, std::move(hooks));
}

void ClientRoot::Build() {
  const std::string home = options_.homeDir;
  coreCalls_ = std::make_unique<CoreCallsOver>(*core_);

  cipher_ = std::make_unique<panel::PrefsCipher>(home + "/prefs.key");
  if (!options_.keyringService.empty())
    vault_ = std::make_unique<panel::KeychainVault>(QString::fromStdString(options_.keyringService),
                                                    options_.keyringWait);
  secure_ = std::make_unique<panel::SecurePreferences>(*prefs_, *cipher_, vault_.get());
  panel::DiscoverySettings discovery = panel::DiscoverySettings::BuiltIn();
  if (!options_.configSources.empty()) discovery.sources = options_.configSources;
  if (options_.dohOrigin) discovery.aliDns = discovery.dohPub = discovery.cloudflare = *options_.dohOrigin;
  // The panel and its discovery route through the embedded proxy or the
  // running core; everything else of the process through the running core.
  plainHttp_ = std::make_unique<panel::QtHttpClient>();
  panelHttp_ = std::make_unique<panel::QtHttpClient>();
  config_ = std::make_unique<panel::ConfigService>(*plainHttp_, *secure_, discovery);
  embedded_ = std::make_unique<panel::EmbeddedProxyService>(
      CoreControlOver(core_.get(), container_.get(), home + "/config.yaml", options_.embeddedProxyPort),
      [c = config_.get()] { return FetchRemote(c); }, options_.embeddedProxyPort);
  const panel::ProxyFinder finder = [e = embedded_.get()](const std::string& url) { return e->FindProxy(url); };
  plainHttp_->SetProxyFinder(finder);
  panelHttp_->SetProxyFinder(finder);
  api_ = std::make_unique<panel::ApiService>(*panelHttp_, *config_, *secure_, embedded_.get());
  panel::InstallProcessProxyFinder([o = panel::HttpOverrides{[c = container_.get()] { return MainProxyRunning(c); },
                                                             [c = container_.get()] { return MixedPort(c); }}](
                                       const std::string& url) { return o.HandleFindProxy(url); });
  FollowRemoteConfig(*config_, *container_);
  panel::Services().api = api_.get();
  panel::Services().prefs = secure_.get();
  // The hook keeps the action, so it lives as long as the services.
  panelAction_ = std::make_unique<panel::PanelAction>(*container_);
  panelAction_->HookSessionClear(*api_);

  // The profile list the views read is the holder's.
  profileStore_ = std::make_unique<db::Profiles>(*db_);
  profileStore_->Add([this] { container_->NotifierOf(providers::profilesProvider).Set(profileStore_->value()); });

  setup_ = std::make_unique<core::SetupAction>(*core_, home, 0);
  setup_->SetConfigWrapper(panel::EncryptConfig);
  downloader_ = std::make_unique<core::QtDownloader>(std::chrono::seconds(12));
  profiles_ = std::make_unique<core::ProfilesAction>(*core_, *downloader_, home);
  proxies_ = std::make_unique<core::ProxiesAction>(*core_);
  coreAction_->SetApply([this]() -> QCoro::Task<void> { return ApplyProfile(true); });
  coreAction_->SetNotify([this](const std::string& text) { Notify(text); });
  coreAction_->SetElsewhere([e = embedded_.get()] { return e->CoreRunsEmbedded(); });
  // The one listener of the core's events: restarts and group refreshes
  // are the root's; the desktop shell shows the messages itself.
  manager::CoreManager::Hooks hooks = coreManager_->GetHooks();
  hooks.showMessage = [](const std::string& m) { CommonPrint::Instance().Log(m, LogLevel::kWarning); };
  hooks.restart = [this]() -> QCoro::Task<void> { return RestartCoreAfterCrash(); };
  hooks.lastWords = [this] { return service_->LastWords(); };
  hooks.ending = [this] { return service_->Ending(); };
  hooks.crashReason = [this](std::optional<std::string> why) {
    container_->NotifierOf(views::profileRefusalProvider).Set(std::move(why));
  };
  hooks.updateGroups = [this] { UpdateGroups(); };
  hooks.foreground = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  coreManager_->SetHooks(std::move(hooks));
  // The core's log stream runs only while the log view is on.
  openLogs_ = container_->Listen(providers::appSettingProvider,
                                 [this](const AppSettingProps& prev, const AppSettingProps& next) {
                                   service_->SetConsoleRecordsWanted(next.openLogs);
                                   if (prev.openLogs != next.openLogs && CoreInitialised()) FollowOpenLogs();
                                 });
  regroup_ = std::make_unique<views::Regroup>(*container_, [this] { UpdateGroups(); });

  runTimer_.setInterval(1000);
  connect(&runTimer_, &QTimer::timeout, this, [this] { TickRunTime(); });
  trafficTimer_.setInterval(2000);
  connect(&trafficTimer_, &QTimer::timeout, this, [this] { TickTraffic(); });
}

ClientRoot::~ClientRoot() {
  // The shell's log list is the shell's to detach.
  if (!options_.desktop) CommonPrint::Instance().Detach();
  else providers::SetSetupStateDatabase(nullptr);
  panel::InstallProcessProxyFinder({});
  panel::Services().api = nullptr;
  panel::Services().prefs = nullptr;
}

views::ViewServices ClientRoot::Services() {
  views::ViewServices s;
  s.container = container_.get();
  s.prefs = prefs_.get();
  s.secure = secure_.get();
  s.config = config_.get();
  s.api = api_.get();
  s.http = plainHttp_.get();
  s.core = coreCalls_.get();
  s.db = db_.get();
  s.dialogs = options_.dialogs;
  s.actions = this;
  return s;
}

QCoro::Task<bool> ClientRoot::Start() {
  // What follows each step is this root's: a root that went ends the start.
  const core::Owner owner(this);
  std::optional<LocalProfileLoading> shown;
  if (options_.localProfile) shown.emplace(this, *container_);
  auto loading = LoadProfiles();
  co_await core::Owned(owner, loading);
  if (!service_->Init()) co_return false;
  auto initialising = InitCore();
  const bool ok = co_await core::Owned(owner, initialising);
  if (ok && options_.localProfile) {
    auto importing = ImportLocalProfile();
    co_await core::Owned(owner, importing);
  }
  // The core checks what the update downloads.
  if (ok) AutoUpdateProfiles();
  co_return ok;
}

QCoro::Task<void> ClientRoot::AutoUpdateProfiles() { return AutoUpdateAll(*this, *container_, this); }

QCoro::Task<void> ClientRoot::Shutdown() {
  runTimer_.stop();
  trafficTimer_.stop();
  // The shell ends its own core on exit.
  if (!options_.desktop) co_await service_->Destroy();
}

QCoro::Task<void> ClientRoot::FinishSecrets() {
  if (secure_) co_await secure_->WritesDone();
}

QCoro::Task<void> ClientRoot::LoadProfiles() {
  db::ProfilesDao dao(*db_);
  auto query = db_->Get(dao.All());
  QPointer<ClientRoot> guard(this);
  std::vector<Profile> list = co_await std::move(query);
  if (!guard) co_return;
  // Once per run the stored positions become 0, 1, 2, ...
  profileStore_->SetAndReorder(list);
  container_->NotifierOf(providers::profilesProvider).Set(profileStore_->value());
  if (auto id = prefs_->GetInt("currentProfileId")) container_->NotifierOf(providers::currentProfileIdProvider).Set(*id);
  else if (!list.empty()) container_->NotifierOf(providers::currentProfileIdProvider).Set(list.front().id);
  CleanupDuplicateSubscriptionProfiles();
}

void ClientRoot::CleanupDuplicateSubscriptionProfiles() {
  try {
    const std::vector<Profile> list = profileStore_->value();
    auto sub = std::find_if(list.begin(), list.end(), [](const Profile& p) { return p.id == views::kSubscriptionProfileId; });
    if (sub == list.end() || sub->url.empty()) return;
    for (const auto& p : list) {
      if (p.id == views::kSubscriptionProfileId || p.url.empty() || p.url.find("subscribe") == std::string::npos) continue;
      CommonPrint::Instance().Log("清理重复的订阅配置: id=" + std::to_string(p.id) + ", url=" + p.url);
      DeleteProfile(p.id);
    }
  } catch (const std::exception& e) {
    CommonPrint::Instance().Log(std::string("清理重复订阅配置失败: ") + e.what(), LogLevel::kWarning);
  }
}

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

QCoro::Task<void> ClientRoot::ImportLocalProfile() {
  const std::string text = ReadText(*options_.localProfile);
  // An unchanged file is the profile as it stands: its record (the nodes
  // chosen, the group shown) stays and the start's apply is not repeated.
  const Profile* kept = GetProfile(container_->Read(providers::profilesProvider), 1);
  const std::optional<Profile> stored = kept ? std::optional<Profile>(*kept) : std::nullopt;
  const std::string path = profiles_->ProfilePath(1);
  const bool unchanged = stored && QFile::exists(QString::fromStdString(path)) && ReadText(path) == text;
  const core::Owner owner(this);
  // A changed file keeps the choices too: those it no longer holds are
  // replaced once the core lists its groups.
  Profile p = stored.value_or(Profile{});
  p.id = 1;
  p.label = QFileInfo(QString::fromStdString(*options_.localProfile)).fileName().toStdString();
  if (!unchanged) p.lastUpdateDate = Instant::Now();
  std::optional<StoreFailure> failure;
  std::optional<std::string> staged;
  try {
    if (!unchanged) {
      auto staging = profiles_->StageProfileText(1, text);
      staged = co_await core::Owned(owner, staging);
    }
  } catch (const core::StoreError& e) {
    failure = StoreFailure{e.what(), e.DiskFull()};
  } catch (const std::exception& e) {
    failure = StoreFailure{e.what(), false};
  }
  // The record goes first, the file after it: a record that cannot be
  // written leaves the stored file as it was.
  if (!failure && (!stored || !(p == *stored))) {
    try {
      auto storing = StoreProfileRecord(p, false);
      failure = co_await core::Owned(owner, storing);
    } catch (...) {
      if (staged) core::ProfilesAction::DropStaged(*staged);
      throw;
    }
    if (failure) PutBackProfileRecord(1, stored);
  }
  if (staged && failure) core::ProfilesAction::DropStaged(*staged);
  if (staged && !failure) {
    try {
      profiles_->CommitProfileText(1, *staged);
    } catch (const core::StoreError& e) {
      failure = StoreFailure{e.what(), e.DiskFull()};
      PutBackProfileRecord(1, stored);
    }
  }
  // The profile stored before stays in force when the new text was not
  // stored.
  if (failure) RefuseLocalProfile(*failure, stored.has_value());
  if (failure && !stored) co_return;
  SetCurrentProfileId(1);
  co_await ApplyProfile((!unchanged && !failure) || !setup_->LastSetupState());
}

void ClientRoot::PutBackProfileRecord(int64_t id, const std::optional<Profile>& stored) {
  // The database holds the record before the store still; only the list
  // changed.
  if (stored) profileStore_->Put(*stored);
  else profileStore_->Del(id);
}

void ClientRoot::RefuseLocalProfile(const StoreFailure& failure, bool kept) {
  const std::string name = QFileInfo(QString::fromStdString(*options_.localProfile)).fileName().toStdString();
  CommonPrint::Instance().Log("local profile " + name + " not stored: " + failure.reason, LogLevel::kError);
  // A full disk is said as that, in the user's words, with what was not
  // saved; other reasons are the store's own texts.
  const std::string text = failure.diskFull
                               ? T().profileNotSavedDiskFull(QString::fromStdString(name)).toStdString()
                               : failure.reason;
  // The profile stored before runs on and its nodes fill the card: the
  // notice tells. Without one the card names the reason in place of nodes.
  if (kept) Notify(text);
  else container_->NotifierOf(views::profileRefusalProvider).Set(text);
}

bool ClientRoot::CoreInitialised() const { return container_->Read(views::coreInitProvider); }

void ClientRoot::ShowStartFailure() {
  // The node card gives the reason the notice gave, in place of a
  // subscription's or a login's.
  const std::string why = service_->LastWords();
  if (service_->IsConnected() || why.empty()) return;
  container_->NotifierOf(views::profileRefusalProvider)
      .Set(l10n::TextWithReason(QStringLiteral("The core could not start: {reason}"), "coreCouldNotStart", why));
}

QCoro::Task<bool> ClientRoot::InitCore() {
  const core::Owner owner(this);
  auto connecting = coreAction_->ConnectCore();
  const bool connected = co_await core::Owned(owner, connecting);
  if (!connected) {
    ShowStartFailure();
    co_return false;
  }
  auto initialising = coreAction_->InitCore();
  const bool ok = co_await core::Owned(owner, initialising);
  if (ok) {
    FollowOpenLogs();
    container_->NotifierOf(views::coreInitProvider).Set(true);
    if (shell_.coreInitialised) shell_.coreInitialised();
  } else if (!core_->InitError().empty()) {
    // A GEO copy that failed (a full disk) is on screen, not only in the log.
    Notify("the core could not be initialised: " + core_->InitError());
  }
  co_return ok;
}

QCoro::Task<void> ClientRoot::RestartCore() {
  // Asked for by the user: a restart waiting out a crash's pause runs now.
  coreManager_->ResetCrashes();
  return RestartCoreAfterCrash();
}

QCoro::Task<void> ClientRoot::RestartCoreAfterCrash() {
  QPointer<ClientRoot> guard(this);
  const bool restarted = co_await coreAction_->RestartCore();
  if (!guard) co_return;
  if (!restarted) ShowStartFailure();
  // A new core streams no log until asked: its lines would only reach its
  // console.
  else FollowOpenLogs();
  if (!startedAt_) co_return;
  const std::string error = co_await OpenListeners();
  if (!guard || error.empty()) co_return;
  // Nothing serves the ports while the core is down: the proxy stops.
  co_await Stop();
  // A core that went again has said why once already.
  if (guard && service_->IsConnected()) Notify(error);
}

QCoro::Task<std::string> ClientRoot::OpenListeners() {
  QPointer<ClientRoot> guard(this);
  const core::Outcome started = co_await core_->StartListener();
  if (!guard || !started) co_return started.error();
  // A core that reports success without a port still fails here (a port
  // of 0 asks for none).
  const int port = static_cast<int>(container_->Read(providers::patchVortaConfigProvider).mixedPort);
  if (port <= 0) co_return "";
  const bool open = co_await core::LoopbackPortAccepts(port);
  if (!guard) co_return "";
  if (!open) co_return "mixed port " + std::to_string(port) + " is not open";
  container_->NotifierOf(providers::coreMixedPortProvider).Set(port);
  co_return "";
}

void ClientRoot::FollowOpenLogs() {
  const bool on = container_->Read(providers::appSettingProvider).openLogs;
  // The core's lines reach the log only while its view is on, streamed or
  // from its console before the stream starts.
  service_->SetConsoleRecordsWanted(on);
  if (on) core_->StartLog();
  else core_->StopLog();
}

void ClientRoot::Notify(const std::string& text) {
  // The shell's notices are logged where they are shown: one line each.
  if (shell_.notify) {
    shell_.notify(text);
    return;
  }
  CommonPrint::Instance().Log(text, LogLevel::kWarning);
  Q_EMIT notice(QString::fromStdString(text));
}

QCoro::Task<std::optional<Profile>> ClientRoot::CheckAndUpdateAndCopy(Profile profile) {
  if (profile.url.empty() || QFile::exists(QString::fromStdString(profiles_->ProfilePath(profile.id))))
    co_return std::nullopt;
  co_return co_await UpdateProfile(profile, profile.url, std::chrono::seconds(30));
}

QCoro::Task<void> ClientRoot::ApplyProfile(bool force) { return Apply(force, false); }

QCoro::Task<void> ClientRoot::StartAtLaunch() { return Apply(true, true); }

QCoro::Task<void> ClientRoot::Apply(bool force, bool open) {
  QPointer<ClientRoot> guard(this);
  const core::Owner owner(this);
  const ProxiesLoading loading(this, *container_);
  // A subscription whose file is gone is downloaded again first.
  if (auto current = container_->Read(providers::currentProfileProvider)) {
    std::optional<Profile> updated = co_await CheckAndUpdateAndCopy(*current);
    if (!guard) co_return;
    if (updated) {
      if (const Profile* now = GetProfile(container_->Read(providers::profilesProvider), updated->id))
        updated = WithDownload(*now, *updated);
      auto putting = PutProfile(*updated);
      co_await core::Owned(owner, putting);
    }
  }
  // The TUN device needs its rights before the configuration names it.
  auto asking = coreAction_->RequestAdmin(container_->Read(providers::patchVortaConfigProvider).tun.enable);
  co_await core::Owned(owner, asking);
  providers::ApplyExtras extras;
  std::optional<core::ApplyInputs> in = co_await providers::CurrentApplyInputs(*container_, *db_, extras);
  if (!guard) co_return;
  if (!in) {
    // A launch start before any profile is there runs on the first one applied.
    if (open) startPending_ = true;
    // The core still runs the nodes of a profile that is gone; a core that
    // never ran one has nothing to replace.
    const auto& last = setup_->LastSetupState();
    if (force && last && last->profileId) co_await ApplyEmpty();
    co_return;
  }
  open = open || std::exchange(startPending_, false);
  // The override script's text and the landing-proxy store are read at each
  // apply, so their latest saved forms reach the core.
  if (in->state.script) in->scriptText = ScriptContent(*in->state.script);
  if (secure_) in->landingProxy = secure_->GetString("landing_proxy");
  std::optional<std::string> failure, thrown;
  const bool setUp = force || setup_->NeedSetup(in->state);
  bool refused = false;
  try {
    if (setUp) {
      co_await setup_->Apply(*in, !force);
      // The user's configuration replaced the embedded one in the core
      // (an apply that gave way to a later one did not).
      if (guard && setup_->InForce()) embedded_->OnUserConfigApplied();
    } else if (!embedded_->CoreRunsEmbedded()) {
      // While the core serves the panel's relay the user's proxy is off; the
      // settings reach the core with the user's next set-up.
      const std::string reply = co_await coreAction_->PushUpdate();
      // The reply names the listeners that could not open.
      if (!reply.empty()) failure = reply;
    }
  } catch (const core::ApplyError& e) {
    thrown = e.what();
    refused = true;
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (!guard) co_return;
  if (setUp && in->state.profileId) {
    Settled settled = co_await SettleStore(*in, refused, thrown);
    if (!guard) co_return;
    thrown = settled.refusal;
    if (settled.notice) failure = settled.notice;
  } else if (thrown) {
    failure = thrown;
  }
  // The card names what the core refuses to run, not a refused newer text;
  // a core that died on the apply leaves the crash's reason there.
  if (service_->IsConnected()) container_->NotifierOf(views::profileRefusalProvider).Set(thrown);
  applyFailed_ = thrown.has_value();
  // Running means the ports are open, after a failed apply as well.
  if (startedAt_ || open) {
    const std::string error = co_await OpenListeners();
    if (!guard) co_return;
    if (!error.empty()) {
      auto stopping = Stop();
      co_await core::Owned(owner, stopping);
      if (!failure) failure = error;
    } else if (!startedAt_) {
      MarkRunning();
    }
  }
  co_await RefreshGroups();
  if (!guard) co_return;
  co_await KeepSelectionsValid();
  if (!guard) co_return;
  co_await UpdateProviders();
  if (!guard) co_return;
  if (failure) {
    // The crash of the core that failed it has been told.
    if (service_->IsConnected()) Notify(*failure);
    throw FailureTold(*failure);
  }
}

QCoro::Task<ClientRoot::Settled> ClientRoot::SettleStore(const core::ApplyInputs& in, bool refused,
                                                        std::optional<std::string> failure) {
  Settled out{failure, failure};
  const int64_t id = *in.state.profileId;
  if (!failure) {
    profiles_->Proven(id);
    co_return out;
  }
  if (!refused || !profiles_->Unproven(id) || !profiles_->RestorePrevious(id)) co_return out;
  QPointer<ClientRoot> guard(this);
  std::optional<std::string> again;
  try {
    co_await setup_->Apply(in);
  } catch (const std::exception& e) {
    again = e.what();
  }
  if (!guard) co_return out;
  if (again) {
    out.notice = out.refusal = again;
    co_return out;
  }
  if (setup_->InForce()) embedded_->OnUserConfigApplied();
  out.notice = T().subscriptionRefusedKept(QString::fromStdString(*failure)).toStdString();
  out.refusal.reset();
  co_return out;
}

QCoro::Task<void> ClientRoot::ApplyEmpty() {
  QPointer<ClientRoot> guard(this);
  const SetupState none = co_await providers::LoadSetupState(*container_, *db_, std::nullopt);
  if (!guard) co_return;
  // A named value: g++ 12 destroys a temporary made in a co_await twice.
  core::ApplyInputs in = providers::MakeApplyInputs(*container_, none, {});
  std::optional<std::string> failure;
  try {
    co_await setup_->Apply(std::move(in));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!guard) co_return;
  if (failure) Notify(*failure);
  else if (setup_->InForce()) embedded_->OnUserConfigApplied();
}

QCoro::Task<void> ClientRoot::KeepSelectionsValid() {
  auto& c = *container_;
  const std::optional<Profile> profile = c.Read(providers::currentProfileProvider);
  // The user's choices are checked against the user's own groups only.
  if (!profile || !setup_->InForce()) co_return;
  const uint64_t setups = core_->Setups();
  const std::vector<Group> groups = c.Read(providers::groupsProvider);
  const StringMap kept =
      providers::KeptSelections(groups, profile->selectedMap, c.Read(providers::patchVortaConfigProvider).mode);
  if (kept == profile->selectedMap) co_return;
  QPointer<ClientRoot> guard(this);
  // The core takes a choice made here in place of one that went at once,
  // before it is stored: a store that fails (a full disk) must not leave
  // GLOBAL on DIRECT.
  bool sent = false;
  const bool closeConnections = c.Read(providers::appSettingProvider).closeConnections;
  auto pickedSince = [&](const std::string& group) {
    const std::optional<Profile> now = c.Read(providers::currentProfileProvider);
    const std::string* was = profile->selectedMap.Find(group);
    const std::string* is = now ? now->selectedMap.Find(group) : nullptr;
    return was ? !is || *is != *was : is != nullptr;
  };
  TellReplacedChoices(groups, profile->selectedMap, kept, pickedSince);
  for (const auto& [group, proxy] : kept) {
    const std::string* before = profile->selectedMap.Find(group);
    if (before && *before == proxy) continue;
    const Group* g = GetGroup(groups, group);
    if (g && g->now == proxy) continue;
    // A node the user picked meanwhile reaches the core by its own way.
    if (pickedSince(group)) continue;
    CommonPrint::Instance().Log("selection of " + group + " is now " + proxy);
    co_await proxies_->ChangeProxy(group, proxy, closeConnections);
    if (!guard || !UsersConfigHeld(setups)) co_return;
    sent = true;
  }
  if (sent) co_await RefreshGroups();
  if (!guard || !UsersConfigHeld(setups)) co_return;
  // Each store changes the list and so starts another apply: choices that
  // could not be stored are not tried again until they change.
  if (unstoredSelections_ == kept) co_return;
  // Over the profile as it is now: what changed while the core was told
  // (a node the user picked, the current group) is newer and stays.
  const std::optional<Profile> current = c.Read(providers::currentProfileProvider);
  if (!current || current->id != profile->id) co_return;
  Profile next = *current;
  next.selectedMap = providers::CorrectedSelections(current->selectedMap, profile->selectedMap, kept);
  if (next.selectedMap == current->selectedMap) co_return;
  bool stored = true;
  try {
    co_await PutProfile(next);
  } catch (const std::exception&) {
    stored = false;
  }
  if (!guard) co_return;
  if (stored) unstoredSelections_.reset();
  else unstoredSelections_ = kept;
}

void ClientRoot::TellReplacedChoices(const std::vector<Group>& groups, const StringMap& chosen, const StringMap& kept,
                                     const std::function<bool(const std::string&)>& pickedSince) {
  std::string text;
  for (const auto& [group, was] : chosen) {
    const std::string* k = kept.Find(group);
    if (was.empty() || (k && *k == was) || pickedSince(group)) continue;
    // A group that went took its choice along; nothing is in force for it.
    const Group* g = GetGroup(groups, group);
    const std::string now = k ? *k : g ? g->now.value_or("") : std::string();
    if (!g || now.empty()) continue;
    if (!text.empty()) text += "\n";
    text += T().nodeGoneNowUsing(QString::fromStdString(was), QString::fromStdString(group),
                                 QString::fromStdString(now))
                .toStdString();
  }
  if (!text.empty()) Notify(text);
}

QCoro::Task<void> ClientRoot::UpdateProviders() {
  QPointer<ClientRoot> guard(this);
  const Json list = co_await core_->GetExternalProviders();
  if (!guard) co_return;
  std::vector<Json> records;
  if (list.is_array()) records.assign(list.begin(), list.end());
  container_->NotifierOf(providers::providersProvider).Set(std::move(records));
}

QCoro::Task<Profile> ClientRoot::UpdateProfile(Profile profile, std::string url, std::chrono::milliseconds,
                                               bool sayRefusal) {
  // The downloader's own bound is the download limit.
  const std::string agent = config_->SubscriptionUserAgent();
  auto download = profiles_->UpdateFromUrl(profile.id, url, agent);
  QPointer<ClientRoot> guard(this);
  core::HttpResponse r;
  try {
    r = co_await std::move(download);
  } catch (const core::ApplyError& e) {
    // Said wherever the download was asked for: the start's check or the
    // periodic update; a renewal says it in its own bar, and the line is
    // only logged. A root that went while it ran has no window to say it in.
    if (guard && sayRefusal) Notify(e.what());
    else CommonPrint::Instance().Log(e.what(), LogLevel::kWarning);
    throw views::ProfileRefused(e.what());
  }
  Profile next = profile;
  next.url = url;
  auto disposition = r.headers.find("content-disposition");
  auto name = utils::GetFileNameForDisposition(
      disposition == r.headers.end() ? std::nullopt : std::optional<std::string>(disposition->second));
  // The user's label stays; the usage is replaced on every download.
  next.label = utils::TakeFirstValid(profile.label, {name, std::to_string(profile.id)});
  auto info = r.headers.find("subscription-userinfo");
  next.subscriptionInfo = SubscriptionInfo::FromHeader(
      info == r.headers.end() ? std::nullopt : std::optional<std::string>(info->second));
  next.lastUpdateDate = Instant::Now();
  co_return next;
}

QCoro::Task<void> ClientRoot::PutProfile(Profile profile) {
  QPointer<ClientRoot> guard(this);
  const std::optional<StoreFailure> failure = co_await StoreProfileRecord(std::move(profile), true);
  if (!failure) co_return;
  // What was not stored is on screen; the caller still learns of it.
  if (guard) Notify(T().saveSettingsFailed(QString::fromStdString(failure->reason)).toStdString());
  throw std::runtime_error(failure->reason);
}

QCoro::Task<std::optional<ClientRoot::StoreFailure>> ClientRoot::StoreProfileRecord(Profile profile,
                                                                                    bool currentWhenNone) {
  // Under a unique label, in the list at once.
  QFuture<int64_t> writing = profileStore_->Put(profile);
  if (currentWhenNone && !container_->Read(providers::currentProfileIdProvider)) SetCurrentProfileId(profile.id);
  std::optional<StoreFailure> failure;
  try {
    co_await writing;
  } catch (const db::SqlError& e) {
    failure = StoreFailure{e.reason(), e.diskFull()};
  }
  co_return failure;
}

QCoro::Task<void> ClientRoot::DeleteProfile(int64_t id) {
  auto& c = *container_;
  QPointer<ClientRoot> guard(this);
  QFuture<int64_t> removing = profileStore_->Del(id);
  ClearEffect(id);
  if (c.Read(providers::currentProfileIdProvider) == id) {
    const auto& list = profileStore_->value();
    if (!list.empty()) {
      SetCurrentProfileId(list.front().id);
    } else {
      c.NotifierOf(providers::currentProfileIdProvider).Set(std::nullopt);
      prefs_->Remove("currentProfileId");
      // The last profile went: nothing is left to run.
      if (startedAt_) co_await UpdateStatus(false);
    }
  }
  if (!guard) co_return;
  co_await removing;
}

QCoro::Task<void> ClientRoot::ClearEffect(int64_t id) {
  SafeDelete(profiles_->ProfilePath(id), true);
  // The core owns the provider caches.
  co_await core_->DeleteFile(options_.homeDir + "/profiles/providers/" + std::to_string(id));
}

void ClientRoot::SetCurrentProfileId(int64_t id) {
  container_->NotifierOf(providers::currentProfileIdProvider).Set(id);
  prefs_->SetInt("currentProfileId", id);
}

QCoro::Task<void> ClientRoot::UpdateStatus(bool start) {
  if (!start) {
    co_await Stop();
    co_return;
  }
  QPointer<ClientRoot> guard(this);
  if (!service_->IsConnected()) {
    bool restarted = true;
    try {
      co_await RestartCore();
    } catch (const std::exception&) {
      // The restart's apply has shown why.
      restarted = false;
    }
    if (!guard || !restarted) co_return;
  } else if (applyFailed_ || embedded_->CoreRunsEmbedded()) {
    // The core serves the panel's relay: the user's profile goes back first.
    bool applied = true;
    try {
      co_await ApplyProfile(true);
    } catch (const std::exception&) {
      // Shown by the apply; the proxy stays stopped.
      applied = false;
    }
    if (!guard || !applied) co_return;
  }
  const std::string error = co_await OpenListeners();
  if (!guard) co_return;
  if (!error.empty()) {
    // Whatever did open is closed again: the proxy is either running or not.
    co_await core_->StopListener();
    if (guard) Notify(error);
    co_return;
  }
  MarkRunning();
}

void ClientRoot::MarkRunning() {
  startPending_ = false;
  startedAt_ = std::chrono::steady_clock::now();
  if (shell_.started) {
    // The shell's update tasks run them at once and then on their timers.
    shell_.started({[this]() -> QCoro::Task<void> { return RunTimeTask(); },
                    [this]() -> QCoro::Task<void> { return TickTraffic(); }});
    return;
  }
  runTimer_.start();
  trafficTimer_.start();
  TickRunTime();
  TickTraffic();
}

QCoro::Task<void> ClientRoot::Stop() {
  auto& c = *container_;
  startPending_ = false;
  startedAt_.reset();
  runTimer_.stop();
  trafficTimer_.stop();
  if (shell_.stopped) shell_.stopped();
  c.NotifierOf(providers::trafficsProvider).Clear();
  c.NotifierOf(providers::totalTrafficProvider).Set(Traffic{});
  c.NotifierOf(providers::runTimeProvider).Set(std::nullopt);
  c.NotifierOf(providers::coreMixedPortProvider).Set(std::nullopt);
  trafficRate_.Reset();
  QPointer<ClientRoot> guard(this);
  co_await core_->StopListener();
  if (!guard) co_return;
  core_->ResetTraffic();
  // The usage the stop settles is read again; a failure here is not the user's.
  if (api_->token()) {
    [[maybe_unused]] auto refresh = c.NotifierOf(panel::subscribeInfoStateProvider).Fetch(false);
  }
}

void ClientRoot::TickRunTime() {
  if (!startedAt_) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *startedAt_).count();
  container_->NotifierOf(providers::runTimeProvider).Set(ms);
}

QCoro::Task<void> ClientRoot::RunTimeTask() {
  TickRunTime();
  co_return;
}

QCoro::Task<void> ClientRoot::TickTraffic() {
  QPointer<ClientRoot> guard(this);
  // Read at every tick, so a change counts from the next query on.
  const bool onlyProxy = container_->Read(providers::appSettingProvider).onlyStatisticsProxy;
  const core::TrafficValue total = co_await core_->GetTotalTraffic(onlyProxy);
  if (!guard || !startedAt_) co_return;
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  if (const std::optional<Traffic> rate = trafficRate_.Next(total.up, total.down, at, onlyProxy))
    container_->NotifierOf(providers::trafficsProvider).AddTraffic(*rate);
  container_->NotifierOf(providers::totalTrafficProvider).Set(AsTraffic(total));
}

void ClientRoot::ChangeMode(Mode mode) {
  coreAction_->ChangeMode(mode);
  coreAction_->UpdateConfigDebounce();
}

void ClientRoot::SetSystemProxy(bool on) {
  // The machine's proxy settings belong to the desktop shell; here the
  // setting only is kept.
  container_->NotifierOf(providers::networkSettingProvider).Update([on](const NetworkProps& p) {
    NetworkProps copy = p;
    copy.systemProxy = on;
    return std::optional<NetworkProps>(copy);
  });
}

void ClientRoot::SetTun(bool on) {
  container_->NotifierOf(providers::patchVortaConfigProvider).Update([on](const VortaConfig& p) {
    VortaConfig copy = p;
    copy.tun.enable = on;
    return std::optional<VortaConfig>(copy);
  });
}

void ClientRoot::UpdateGroups() { RefreshGroups(); }

bool ClientRoot::UsersConfigHeld(uint64_t setupsBefore) const {
  return setup_->InForce() && core_->Setups() == setupsBefore;
}

QCoro::Task<void> ClientRoot::RefreshGroups() {
  auto& c = *container_;
  // While the core runs another configuration (the panel's relay) its
  // groups are not the user's: the sheet keeps the user's last ones.
  if (!setup_->InForce()) co_return;
  const uint64_t setups = core_->Setups();
  // The groups are computed on a worker, which may finish after this object
  // (and the container it writes to) is gone.
  QPointer<ClientRoot> guard(this);
  auto groups = co_await proxies_->UpdateGroups(c.Read(providers::effectiveTestUrlProvider),
                                                    c.Read(providers::delayDataSourceProvider),
                                                    c.Read(providers::selectedMapProvider),
                                                    c.Read(providers::proxiesStyleSettingProvider).sortType);
  if (!guard || !UsersConfigHeld(setups)) co_return;
  c.NotifierOf(providers::proxiesTooLargeProvider).Set(core_->ListingTooLarge());
  c.NotifierOf(providers::groupsProvider).Set(std::move(groups));
}

void ClientRoot::ChangeProxyDebounce(const std::string& group, const std::string& proxy) {
  // The refresh runs on a timer that may outlive this object.
  QPointer<ClientRoot> guard(this);
  proxies_->ChangeProxyDebounce(group, proxy, container_->Read(providers::appSettingProvider).closeConnections,
                                [guard] {
                                  if (guard) guard->UpdateGroups();
                                });
}

QCoro::Task<std::optional<std::string>> ClientRoot::PickSavePath(std::string proposedName) {
  if (!options_.dialogs) co_return std::nullopt;
  const std::string dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  co_return co_await options_.dialogs->SaveFile(dir, proposedName);
}

}  // namespace talvane::app
