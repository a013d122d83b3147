/*
 * Derives from the settings and the runtime state what the rest of the client acts on: the port in
 * force, whether the proxy runs or is suspended, and the parameters for the system proxy, its
 * guard, the core update and the system DNS. Each value is computed from watched providers, so
 * nothing is stored here. The running test and the port in force are shared by several of them,
 * which keeps their answers consistent.
 */
#include "client/providers/setup_providers.hpp"

#include <algorithm>

namespace talvane::providers {

namespace {
// Running means that a run time is present, whatever its value: 0 ms counts as running, none as
// stopped.
bool Running(state::Ref& r) { return r.Watch(runTimeProvider).has_value(); }
}  // namespace

// The tun part is not copied like the rest but worked out for the route mode, so a change of route
// mode alone can alter the result.
UpdateParams MakeUpdateParams(const VortaConfig& patch, RouteMode routeMode) {
  UpdateParams u;
  u.tun = patch.tun.GetRealTun(routeMode);
  u.mixedPort = patch.mixedPort;
  u.allowLan = patch.allowLan;
  u.findProcessMode = patch.findProcessMode;
  u.mode = patch.mode;
  u.logLevel = patch.logLevel;
  u.ipv6 = patch.ipv6;
  u.tcpConcurrent = patch.tcpConcurrent;
  u.externalController = patch.externalController;
  u.unifiedDelay = patch.unifiedDelay;
  return u;
}

// The port the core reported wins over the configured one: with 7890 in the patch and 7891 held by
// the core, the result is 7891. The patch counts only while no port is held.
const state::Computed<int64_t> mixedPortInForceProvider{"mixedPortInForceProvider", [](state::Ref& r) {
                                                         const auto& held = r.Watch(coreMixedPortProvider);
                                                         return held ? *held : r.Watch(patchVortaConfigProvider).mixedPort;
                                                       }};

const state::Computed<bool> isStartProvider{"isStartProvider", [](state::Ref& r) { return Running(r); }};

// True only when the permission is granted, a non-empty network name is known and the list holds
// exactly that name. The comparison is case-sensitive: "home" does not match an entry "Home".
// Without the permission the answer is false, whatever name is still held.
const state::Computed<bool> suspendProvider{"suspendProvider", [](state::Ref& r) {
                                              if (r.Watch(locationPermissionsProvider) != WifiSsidPermission::kGranted)
                                                return false;
                                              const auto& ssid = r.Watch(currentSSIDProvider);
                                              if (!ssid || ssid->empty()) return false;
                                              const auto& excluded = r.Watch(excludeSSIDsProvider);
                                              return std::find(excluded.begin(), excluded.end(), *ssid) !=
                                                     excluded.end();
                                            }};

// Suspension clears only isStart; the port, the bypass list and the system proxy flag are filled
// in either way.
const state::Computed<ProxyState> proxyStateProvider{"proxyStateProvider", [](state::Ref& r) {
                                                       const bool suspended = r.Watch(suspendProvider);
                                                       const bool running = Running(r);
                                                       const auto& net = r.Watch(networkSettingProvider);
                                                       ProxyState s;
                                                       s.isStart = running && !suspended;
                                                       s.systemProxy = net.systemProxy;
                                                       s.bypassDomain = net.bypassDomain;
                                                       s.port = r.Watch(mixedPortInForceProvider);
                                                       return s;
                                                     }};

// Present only while the proxy runs with both the system proxy and its guard switched on. The
// interval is forced into the allowed range, so a stored value below kMinGuardInterval gives
// kMinGuardInterval.
const state::Computed<std::optional<ProxyGuardParams>> proxyGuardParamsProvider{
    "proxyGuardParamsProvider", [](state::Ref& r) -> std::optional<ProxyGuardParams> {
      if (!Running(r)) return std::nullopt;
      const auto& net = r.Watch(networkSettingProvider);
      if (!net.systemProxy || !net.enableProxyGuard) return std::nullopt;
      return ProxyGuardParams{r.Watch(mixedPortInForceProvider), net.bypassDomain,
                              std::clamp(net.proxyGuardDuration, kMinGuardInterval, kMaxGuardInterval)};
    }};

const state::Computed<UpdateParams> updateParamsProvider{
    "updateParamsProvider", [](state::Ref& r) {
      return MakeUpdateParams(r.Watch(patchVortaConfigProvider), r.Watch(networkSettingProvider).routeMode);
    }};

// The first value says whether the TUN device is in use by a running proxy, the second is the
// user's setting, passed on unchanged. Running with TUN off gives false first, even when the
// setting is on.
const state::Computed<VM2<bool, bool>> autoSetSystemDnsStateProvider{
    "autoSetSystemDnsStateProvider", [](state::Ref& r) {
      const bool running = Running(r);
      const bool tun = r.Watch(realTunEnableProvider);
      return VM2<bool, bool>{running && tun, r.Watch(networkSettingProvider).autoSetSystemDns};
    }};

}  // namespace talvane::providers
