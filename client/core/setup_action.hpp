// Applying a profile to the running core: the core reads the stored profile
// back, the override script and the landing proxy rewrite it, the builder
// merges the user's patch, and the result goes to config.yaml in the home
// folder before the core is told to load it. Applies run one at a time; of
// several that wait, only the latest runs.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/core/core_controller.hpp"
#include "client/models/setup_state.hpp"
#include "client/models/state.hpp"
#include "client/models/vorta_config.hpp"

namespace talvane::core {

class ApplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything one apply reads, gathered by the caller from the providers.
struct ApplyInputs {
  SetupState state;       // profile id, overwrite inputs, DNS override
  VortaConfig patch;      // the user's patch, tun.enable already the flag in effect
  RouteMode routeMode = RouteMode::kBypassPrivate;
  bool appendSystemDns = false;
  std::string defaultUA;
  std::optional<std::string> scriptText;    // script mode only
  std::optional<std::string> landingProxy;  // the "landing_proxy" preference
  std::map<std::string, std::string> selectedMap;
  std::string testUrl;
};

class SetupAction {
 public:
  SetupAction(CoreController& core, std::string homeDir, int64_t osVersion)
      : core_(core), homeDir_(std::move(homeDir)), osVersion_(osVersion) {}

  // Throws ApplyError with the text to show; the running configuration and
  // the last setup state stay as they were on failure.
  QCoro::Task<void> Apply(ApplyInputs in);
  // The effective configuration of in (empty without a profile).
  QCoro::Task<Json> GetProfile(const ApplyInputs& in);

  // Whether state needs a full setup after the last one applied; false
  // before the first apply.
  bool NeedSetup(const SetupState& state) const { return talvane::NeedSetup(state, last_); }
  const std::optional<SetupState>& LastSetupState() const { return last_; }

  // Every proxy chained through the active landing proxy.
  static Json InjectLandingProxy(Json config, const std::string& preference);
  // Replies about the configuration file itself, which are logged only.
  static bool IsSilentConfigError(const std::string& reply);

  std::string ConfigPath() const { return homeDir_ + "/config.yaml"; }

 private:
  QCoro::Task<void> EnsureInitialized();
  QCoro::Task<void> ApplyNow(ApplyInputs in);

  CoreController& core_;
  std::string homeDir_;
  int64_t osVersion_;
  std::optional<SetupState> last_;
  bool busy_ = false;
  uint64_t latest_ = 0;
  Completer<Unit> idle_;
};

}  // namespace talvane::core
