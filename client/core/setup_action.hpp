// Applying a profile to the running core: the core reads the stored profile
// back, the override script and the landing proxy rewrite it, the builder
// merges the user's patch, and the result goes to config.yaml in the home
// folder before the core is told to load it. Applies run one at a time; of
// several that wait, only the latest runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
  bool operator==(const ApplyInputs&) const = default;
};

class SetupAction {
 public:
  SetupAction(CoreController& core, std::string homeDir, int64_t osVersion)
      : core_(core), homeDir_(std::move(homeDir)), osVersion_(osVersion) {}

  // Throws ApplyError with the text to show; the running configuration and
  // the last setup state stay as they were on failure. Applies asked for
  // while one runs wait for it; only the latest of them runs after it, and
  // not at all when the one that ran took the same inputs to the same core.
  // An apply of the inputs the last one built, over the same profile file,
  // sends the config.yaml that build wrote without reading the profile again.
  // With ifChanged, an apply whose text the core took last, from config.yaml
  // as this action left it, sends nothing either.
  QCoro::Task<void> Apply(ApplyInputs in, bool ifChanged = false);
  // The effective configuration of in (empty without a profile).
  QCoro::Task<Json> GetProfile(const ApplyInputs& in);

  // Whether state needs a full setup after the last one applied; false
  // before the first apply.
  bool NeedSetup(const SetupState& state) const { return talvane::NeedSetup(state, last_); }
  // The core runs the configuration this action gave it: none was sent
  // since by anyone, and the core was not started anew.
  bool InForce() const { return given_ && *given_ == Given{core_.Inits(), core_.Setups()}; }
  const std::optional<SetupState>& LastSetupState() const { return last_; }

  // Every proxy chained through the active landing proxy.
  static Json InjectLandingProxy(Json config, const std::string& preference);
  // Replies about the configuration file itself, which are logged only.
  static bool IsSilentConfigError(const std::string& reply);

  std::string ConfigPath() const { return homeDir_ + "/config.yaml"; }
  // How the configuration text is wrapped before it is written; the user's
  // server passwords are in it. Unset: written as it is.
  void SetConfigWrapper(std::function<std::string(const std::string&)> wrap) { wrap_ = std::move(wrap); }

  // A file as stat sees it; a rewrite changes it.
  struct FileStamp {
    bool exists = false;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp Stamp(const std::string& path);

 private:
  // The same, the lists of omit left empty by the core.
  QCoro::Task<Json> GetProfile(const ApplyInputs& in, std::vector<std::string> omit);
  QCoro::Task<void> EnsureInitialized();
  // in lives in Apply's frame, which awaits this.
  QCoro::Task<void> ApplyNow(const ApplyInputs& in, bool waited, bool ifChanged);

  CoreController& core_;
  std::string homeDir_;
  int64_t osVersion_;
  std::optional<SetupState> last_;
  // What the last apply that went through sent, and to which core.
  std::optional<ApplyInputs> applied_;
  // The core's count of initialisations and of setups.
  struct Given {
    uint64_t inits = 0;
    uint64_t setups = 0;
    bool operator==(const Given&) const = default;
  };
  Given Now() const { return {core_.Inits(), core_.Setups()}; }
  Given appliedAt_;
  // When the core took this action's configuration last.
  std::optional<Given> given_;
  // The last configuration the core took: its text's hash and size (the
  // text itself is not kept), the parameters, the core's initialisation.
  struct Sent {
    size_t hash = 0;
    size_t size = 0;
    std::map<std::string, std::string> selectedMap;
    std::string testUrl;
    Given at;
    bool operator==(const Sent&) const = default;
  };
  std::optional<Sent> sent_;
  std::string ProfilePath(const ApplyInputs& in) const;
  // What the last build read and wrote: the digest of the inputs that shape
  // the text (with the program that built it), the profile file it read,
  // config.yaml as it left it, and the text's hash and size. Kept beside
  // config.yaml, so that the next start of the same program over the same
  // files sends config.yaml without building it again.
  struct Built {
    std::string key;
    FileStamp profile;
    FileStamp config;
    uint64_t hash = 0;
    uint64_t size = 0;
  };
  static std::string BuildKey(const ApplyInputs& in);
  std::string BuiltPath() const { return ConfigPath() + ".built"; }
  std::optional<Built> ReadBuilt() const;
  void KeepBuilt(Built built);
  std::optional<Built> built_;
  bool builtRead_ = false;
  bool busy_ = false;
  uint64_t latest_ = 0;
  Completer<Unit> idle_;
  std::function<std::string(const std::string&)> wrap_;
  // Applies that outlive the action see it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::core
