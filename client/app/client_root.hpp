// The client's one root: it builds the settings, the database, the state
// container, the core bridge, the panel services and the profiles once, and
// holds the program's actions the views call (AppActions) and their
// questions to the core (CoreCalls). The views' tests and the screenshots
// run it alone; the desktop program runs its shell (Application) on it.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/picker.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::db {
class Database;
class Profiles;
}
namespace talvane::core {
class CoreController;
class CoreService;
class HelperService;
class SetupAction;
class ProfilesAction;
class ProxiesAction;
class QtDownloader;
struct ApplyInputs;
}  // namespace talvane::core
namespace talvane::manager {
class CoreAction;
class CoreManager;
}  // namespace talvane::manager
namespace talvane::panel {
class EmbeddedProxyService;
class PanelAction;
class PrefsCipher;
class KeychainVault;
class QtHttpClient;
struct DiscoverySettings;
}  // namespace talvane::panel

namespace talvane::views {
class Regroup;
}

namespace talvane::app {

struct ClientOptions {
  std::string homeDir;
  std::string corePath;
  // Remote configuration sources (documents or DNS names); empty: built in.
  std::vector<std::string> configSources;
  // DoH origins for DNS sources (tests point them at a local server).
  std::optional<std::string> dohOrigin;
  // A local profile file stored as profile 1 and made current.
  std::optional<std::string> localProfile;
  FileDialogs* dialogs = nullptr;
  std::string version = "1.0.0";
  // The local port the core listens on as the panel's own proxy.
  int embeddedProxyPort = 7892;
  // The desktop keyring's service name for the session token and the
  // remembered password; empty: no keyring, the sealed file only.
  std::string keyringService;
  // How long one keyring answer is awaited before the file takes over.
  std::chrono::milliseconds keyringWait{5000};
  // The desktop program: the settings come from its files (converted from
  // the old layout when needed), cores may run through the helper, the
  // core's pipe lies in the private temporary folder, and the shell takes
  // the log sink and ends the core.
  struct Desktop {
    // The bundled GEO files the core copies into a fresh home.
    std::string assetsDir;
  };
  std::optional<Desktop> desktop;
};

// What the desktop shell does when the client's state changes; it is built
// on the root and attached to it.
struct ShellHooks {
  using UpdateTask = std::function<QCoro::Task<void>()>;
  // The proxy started (the run-time update first, then the traffic one, for
  // the shell to schedule) or stopped.
  std::function<void(std::vector<UpdateTask>)> started;
  std::function<void()> stopped;
  // The core is connected and initialised.
  std::function<void()> coreInitialised;
  // The tray's menu is rebuilt from the tray state.
  std::function<void()> updateTray;
  // A transient notice at the foot of the window.
  std::function<void(const std::string&)> notify;
  // The current profile's setup state is ready (desktop only).
  std::function<void(std::optional<int64_t>)> setupStateReady;
};

// Downloads again, one at a time, every profile due for its periodic
// update; the current one is applied when its inputs changed. It ends at
// its next step once owner (which holds actions and c) is destroyed.
QCoro::Task<void> AutoUpdateAll(views::AppActions& actions, state::Container& c, QObject* owner);

class ClientRoot : public QObject, public views::AppActions {
  Q_OBJECT
 public:
  explicit ClientRoot(ClientOptions options, QObject* parent = nullptr);
  ~ClientRoot() override;

  // The desktop shell, once it is built on this root.
  void AttachShell(ShellHooks shell) { shell_ = std::move(shell); }

  // Loads the settings and profiles, then starts and initialises the core
  // (not awaited by the screens: they wait for coreInitProvider).
  QCoro::Task<bool> Start();
  QCoro::Task<void> Shutdown();
  views::ViewServices Services();
  state::Container& container() { return *container_; }
  Preferences& Prefs() { return *prefs_; }
  db::Database& Database() { return *db_; }
  core::CoreService& Service() { return *service_; }
  core::CoreController& Core() { return *core_; }
  manager::CoreAction& CoreActions() { return *coreAction_; }
  manager::CoreManager& CoreEvents() { return *coreManager_; }
  // The helper that runs cores with the TUN rights; desktop only.
  core::HelperService* Helper() { return helper_.get(); }
  // The settings written last reach the disk; nothing reads them after.
  void ClosePrefs() { prefs_.reset(); }
  // Completes once no secret waits on the desktop keyring.
  QCoro::Task<void> FinishSecrets();
  panel::EmbeddedProxyService& embeddedProxy() { return *embedded_; }
  bool localOnly() const { return options_.localProfile.has_value(); }

  bool CoreInitialised() const override;
  QCoro::Task<bool> InitCore() override;
  QCoro::Task<void> RestartCore() override;
  QCoro::Task<void> ApplyProfile(bool force) override;
  QCoro::Task<Profile> UpdateProfile(Profile profile, std::string url, std::chrono::milliseconds timeout,
                                     bool sayRefusal = true) override;
  QCoro::Task<void> PutProfile(Profile profile) override;
  QCoro::Task<void> DeleteProfile(int64_t id) override;
  void SetCurrentProfileId(int64_t id) override;
  QCoro::Task<void> UpdateStatus(bool start) override;
  QCoro::Task<void> StartAtLaunch() override;
  void ChangeMode(Mode mode) override;
  void SetSystemProxy(bool on) override;
  void SetTun(bool on) override;
  void UpdateGroups() override;
  void ChangeProxyDebounce(const std::string& group, const std::string& proxy) override;
  QCoro::Task<std::optional<std::string>> PickSavePath(std::string proposedName) override;
  std::string Version() const override { return options_.version; }
  void UpdateTray() override {
    if (shell_.updateTray) shell_.updateTray();
  }

  QCoro::Task<void> RefreshGroups();
  // Every profile due for its periodic update, downloaded again.
  QCoro::Task<void> AutoUpdateProfiles();
  // The core's external providers, after each apply.
  QCoro::Task<void> UpdateProviders();

 Q_SIGNALS:
  // A failure to show, when no shell shows it.
  void notice(const QString& text);

 private:
  // Empty once the core's listeners are open and the mixed port accepts,
  // else why not.
  QCoro::Task<std::string> OpenListeners();
  // The restart after a crash, once its pause is over.
  QCoro::Task<void> RestartCoreAfterCrash();
  // A core that ended before it connected: its reason on the node card.
  void ShowStartFailure();
  // The apply; with open the listeners open on it and the proxy runs.
  QCoro::Task<void> Apply(bool force, bool open);
  // After an apply of a profile: a stored text the core ran is proven; one
  // it refused is replaced by the text before it, which is applied again.
  // What the notice says and what the card names as refused.
  struct Settled {
    std::optional<std::string> notice;
    std::optional<std::string> refusal;
  };
  QCoro::Task<Settled> SettleStore(const core::ApplyInputs& in, bool refused, std::optional<std::string> failure);
  // Without a profile the core is given the empty configuration.
  QCoro::Task<void> ApplyEmpty();
  // Choices the core's groups no longer hold are dropped or replaced, and
  // the replacements sent.
  QCoro::Task<void> KeepSelectionsValid();
  // The notice names each chosen node the groups no longer hold and the
  // node now in force in its place.
  void TellReplacedChoices(const std::vector<Group>& groups, const StringMap& chosen, const StringMap& kept,
                           const std::function<bool(const std::string&)>& pickedSince);
  // The core runs the user's configuration, the one it ran when its count
  // of setups was taken.
  bool UsersConfigHeld(uint64_t setupsBefore) const;
  // The listeners are open: run time and traffic polling start.
  void MarkRunning();
  // The proxy runs no more: listeners, polling, run time.
  QCoro::Task<void> Stop();
  void Notify(const std::string& text);
  // Starts or stops the core's log stream as the log view setting says.
  void FollowOpenLogs();
  // The settings, the database, the container and the core bridge.
  void BuildBase();
  void Build();
  QCoro::Task<void> LoadProfiles();
  QCoro::Task<void> ImportLocalProfile();
  // Why a store of the profile failed, and whether for want of room.
  struct StoreFailure {
    std::string reason;
    bool diskFull = false;
  };
  // The profile's record in the list and the database, without a notice;
  // with currentWhenNone it becomes the current one when there is none.
  QCoro::Task<std::optional<StoreFailure>> StoreProfileRecord(Profile profile, bool currentWhenNone);
  // The list holds the record as it was before a failed store again.
  void PutBackProfileRecord(int64_t id, const std::optional<Profile>& stored);
  // A --profile that was not stored, told once: the notice while the
  // stored profile runs on, else the node card.
  void RefuseLocalProfile(const StoreFailure& failure, bool kept);
  // Profiles of a subscription address other than the signed-in user's
  // subscription profile are removed.
  void CleanupDuplicateSubscriptionProfiles();
  // The profile downloaded again when it has an address and no file.
  QCoro::Task<std::optional<Profile>> CheckAndUpdateAndCopy(Profile profile);
  // The profile's file and the core's provider caches of it.
  QCoro::Task<void> ClearEffect(int64_t id);
  void TickRunTime();
  QCoro::Task<void> RunTimeTask();
  QCoro::Task<void> TickTraffic();

  ClientOptions options_;
  ShellHooks shell_;
  std::unique_ptr<state::Container> container_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<core::HelperService> helper_;
  std::unique_ptr<core::CoreService> service_;
  std::unique_ptr<core::CoreController> core_;
  std::unique_ptr<manager::CoreAction> coreAction_;
  std::unique_ptr<manager::CoreManager> coreManager_;
  std::unique_ptr<views::CoreCalls> coreCalls_;
  std::unique_ptr<panel::PrefsCipher> cipher_;
  std::unique_ptr<panel::KeychainVault> vault_;
  std::unique_ptr<panel::SecurePreferences> secure_;
  std::unique_ptr<panel::QtHttpClient> plainHttp_, panelHttp_;
  std::unique_ptr<panel::ConfigService> config_;
  std::unique_ptr<panel::EmbeddedProxyService> embedded_;
  std::unique_ptr<panel::ApiService> api_;
  std::unique_ptr<db::Profiles> profileStore_;
  std::unique_ptr<core::SetupAction> setup_;
  std::unique_ptr<core::QtDownloader> downloader_;
  std::unique_ptr<core::ProfilesAction> profiles_;
  std::unique_ptr<core::ProxiesAction> proxies_;
  std::unique_ptr<panel::PanelAction> panelAction_;
  std::unique_ptr<views::Regroup> regroup_;
  QTimer runTimer_, trafficTimer_;
  // The speed is read from the core's totals.
  providers::TrafficRate trafficRate_;
  state::Subscription openLogs_;
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  // The last apply failed: a start applies again first, so the user sees
  // that failure rather than a closed port.
  bool applyFailed_ = false;
  // A launch start waiting for a profile to apply.
  bool startPending_ = false;
  // Node choices the core took that could not be stored.
  std::optional<StringMap> unstoredSelections_;
};

}  // namespace talvane::app
