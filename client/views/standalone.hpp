// The client assembled for the main views on their own: panel services, the
// core bridge, profiles in the database, and the proxy's run state. Used by
// the executable until the desktop shell's global state takes over, and by
// the end-to-end tests.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/picker.hpp"
#include "client/views/services.hpp"

namespace talvane::db {
class Database;
}
namespace talvane::core {
class CoreService;
class SetupAction;
class ProfilesAction;
class ProxiesAction;
class QtDownloader;
}  // namespace talvane::core
namespace talvane::manager {
class CoreAction;
class CoreManager;
}  // namespace talvane::manager
namespace talvane::panel {
class PrefsCipher;
class QtHttpClient;
struct DiscoverySettings;
}  // namespace talvane::panel

namespace talvane::views {

struct StandaloneOptions {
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
};

class StandaloneApp : public QObject, public AppActions {
  Q_OBJECT
 public:
  explicit StandaloneApp(StandaloneOptions options, QObject* parent = nullptr);
  ~StandaloneApp() override;

  // Loads the settings and profiles, then starts and initialises the core
  // (not awaited by the screens: they wait for coreInitProvider).
  QCoro::Task<bool> Start();
  QCoro::Task<void> Shutdown();
  ViewServices Services();
  state::Container& container() { return *container_; }
  bool localOnly() const { return options_.localProfile.has_value(); }

  bool CoreInitialised() const override;
  QCoro::Task<bool> InitCore() override;
  QCoro::Task<void> RestartCore() override;
  QCoro::Task<void> ApplyProfile(bool force) override;
  QCoro::Task<Profile> UpdateProfile(Profile profile, std::string url, std::chrono::milliseconds timeout) override;
  QCoro::Task<void> PutProfile(Profile profile) override;
  QCoro::Task<void> DeleteProfile(int64_t id) override;
  void SetCurrentProfileId(int64_t id) override;
  QCoro::Task<void> UpdateStatus(bool start) override;
  void ChangeMode(Mode mode) override;
  void SetSystemProxy(bool on) override;
  void SetTun(bool on) override;
  void UpdateGroups() override;
  void ChangeProxyDebounce(const std::string& group, const std::string& proxy) override;
  QCoro::Task<std::optional<std::string>> PickSavePath(std::string proposedName) override;
  std::string Version() const override { return options_.version; }

  QCoro::Task<void> RefreshGroups();

 private:
  QCoro::Task<void> LoadProfiles();
  QCoro::Task<void> ImportLocalProfile();
  void TickRunTime();
  QCoro::Task<void> TickTraffic();

  StandaloneOptions options_;
  std::unique_ptr<state::Container> container_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<panel::PrefsCipher> cipher_;
  std::unique_ptr<panel::SecurePreferences> secure_;
  std::unique_ptr<panel::QtHttpClient> plainHttp_, panelHttp_;
  std::unique_ptr<panel::ConfigService> config_;
  std::unique_ptr<panel::ApiService> api_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<core::CoreService> service_;
  std::unique_ptr<core::CoreController> core_;
  std::unique_ptr<core::SetupAction> setup_;
  std::unique_ptr<core::QtDownloader> downloader_;
  std::unique_ptr<core::ProfilesAction> profiles_;
  std::unique_ptr<core::ProxiesAction> proxies_;
  std::unique_ptr<manager::CoreAction> coreAction_;
  std::unique_ptr<manager::CoreManager> coreManager_;
  QTimer runTimer_, trafficTimer_;
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
};

}  // namespace talvane::views
