// What decides when and how the core is configured: the proxy's run state,
// the system proxy and its guard, the live-update parameters and the rule
// that says whether a new setup state needs a full setup.
#pragma once

#include <optional>
#include <string>

#include "client/models/enums_client.hpp"
#include "client/models/state.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::providers {

// The parameters of a live configuration update.
struct UpdateParams {
  Tun tun;
  int64_t mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::kOff;
  Mode mode = Mode::kRule;
  LogLevel logLevel = LogLevel::kError;
  bool ipv6 = true;
  bool tcpConcurrent = true;
  ExternalControllerStatus externalController = ExternalControllerStatus::kClose;
  bool unifiedDelay = true;

  static constexpr std::string_view kName = "UpdateParams";
  static constexpr auto Fields() {
    using U = UpdateParams;
    return std::make_tuple(Field("tun", &U::tun), Field("mixed-port", &U::mixedPort),
                           Field("allow-lan", &U::allowLan), Field("find-process-mode", &U::findProcessMode),
                           Field("mode", &U::mode), Field("log-level", &U::logLevel), Field("ipv6", &U::ipv6),
                           Field("tcp-concurrent", &U::tcpConcurrent),
                           Field("external-controller", &U::externalController),
                           Field("unified-delay", &U::unifiedDelay));
  }
  TALVANE_RECORD(UpdateParams)
};

struct ProxyGuardParams {
  int64_t port = 0;
  StringList bypassDomain;
  int64_t interval = 0;  // seconds between guard refreshes

  static constexpr std::string_view kName = "ProxyGuardParams";
  static constexpr auto Fields() {
    using P = ProxyGuardParams;
    return std::make_tuple(Field("port", &P::port), Field("bypassDomain", &P::bypassDomain),
                           Field("interval", &P::interval));
  }
  TALVANE_RECORD(ProxyGuardParams)
};

inline constexpr int64_t kMinGuardInterval = 5;
inline constexpr int64_t kMaxGuardInterval = 600;

UpdateParams MakeUpdateParams(const VortaConfig& patch, RouteMode routeMode);

// The mixed port the machine is pointed at: the one the core holds while it
// runs, else the setting's.
extern const state::Computed<int64_t> mixedPortInForceProvider;
extern const state::Computed<bool> isStartProvider;
extern const state::Computed<bool> suspendProvider;
extern const state::Computed<ProxyState> proxyStateProvider;
extern const state::Computed<std::optional<ProxyGuardParams>> proxyGuardParamsProvider;
extern const state::Computed<UpdateParams> updateParamsProvider;
extern const state::Computed<VM2<bool, bool>> autoSetSystemDnsStateProvider;

}  // namespace talvane::providers
