/*
 * Checks the values derived from run time, settings, patch and Wi-Fi state: proxy guard,
 * suspension, system proxy, core update parameters and system DNS. The tests assign the source
 * providers through Put and then read the derived one, or listen to it where the number of
 * notifications matters. Table cases get a fresh container each, so no assignment carries over to
 * the next case.
 */
#include <gtest/gtest.h>

#include "client/providers/settings_providers.hpp"
#include "client/providers/setup_providers.hpp"
#include "client/providers/tests/manual_loop.hpp"

namespace talvane::providers {
namespace {

// Set tells dependents before it returns, so a derived value that is being listened to is already
// recomputed when the next line runs.
template <class P, class T>
void Put(state::Container& c, const P& p, T v) {
  c.NotifierOf(p).Set(std::move(v));
}

NetworkProps Net(bool systemProxy, bool guard, int64_t duration) {
  NetworkProps n;
  n.systemProxy = systemProxy;
  n.enableProxyGuard = guard;
  n.proxyGuardDuration = duration;
  n.bypassDomain = {"*.lan"};
  return n;
}

// The interval is held between 5 and 600: 0 becomes 5 and 601 becomes 600, while 5 and 30 pass
// unchanged. The last three cases each take away one condition, and any one missing leaves no
// parameters.
TEST(ProxyGuardParams, OnlyWhileRunningWithGuardAndIntervalHeldInRange) {
  struct Case {
    const char* name;
    std::optional<int64_t> runTime;
    NetworkProps net;
    std::optional<int64_t> interval;  // none: no guard
  } cases[] = {
      {"duration 0 is raised", 10, Net(true, true, 0), 5},
      {"duration 601 is lowered", 10, Net(true, true, 601), 600},
      {"duration in range", 10, Net(true, true, 30), 30},
      {"lower bound kept", 10, Net(true, true, 5), 5},
      {"guard off", 10, Net(true, false, 30), {}},
      {"system proxy off", 10, Net(false, true, 30), {}},
      {"not running", {}, Net(true, true, 30), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    state::Container box({}, loop.Poster());
    Put(box, runTimeProvider, c.runTime);
    Put(box, networkSettingProvider, c.net);
    VortaConfig patch;
    // Differs from the default port, 7892, so the result shows that the port comes from the patch.
    patch.mixedPort = 7000;
    Put(box, patchVortaConfigProvider, patch);
    const auto got = box.Read(proxyGuardParamsProvider);
    if (!c.interval) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (ProxyGuardParams{7000, {"*.lan"}, *c.interval}));
  }
}

// Suspension needs both the granted permission and a current name equal to an excluded one, letter
// case included: "office" does not match "Office".
TEST(SuspendState, ExcludedWifiNamesMatchExactlyAndNeedPermission) {
  struct Case {
    const char* name;
    WifiSsidPermission permission;
    std::optional<std::string> ssid;
    bool suspended;
  } cases[] = {
      {"excluded network", WifiSsidPermission::kGranted, "Office", true},
      {"other letter case", WifiSsidPermission::kGranted, "office", false},
      {"permission denied", WifiSsidPermission::kDenied, "Office", false},
      {"no network", WifiSsidPermission::kGranted, {}, false},
      {"empty name", WifiSsidPermission::kGranted, "", false},
      {"not excluded", WifiSsidPermission::kGranted, "Home", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    state::Container box({}, loop.Poster());
    Put(box, locationPermissionsProvider, c.permission);
    Put(box, currentSSIDProvider, c.ssid);
    // The list holds an empty entry on purpose. Plain equality would match it in the empty name
    // case, which must still not suspend.
    Put(box, excludeSSIDsProvider, StringList{"Office", ""});
    Put(box, runTimeProvider, std::optional<int64_t>(100));
    EXPECT_EQ(box.Read(suspendProvider), c.suspended);
    // The run time stays set during suspension, so this remains true; only the proxy state below
    // combines the two.
    EXPECT_TRUE(box.Read(isStartProvider));
    // Suspended counts as not started for the system proxy.
    EXPECT_EQ(box.Read(proxyStateProvider).isStart, !c.suspended);
  }
}

TEST(SuspendState, PermissionIsDeniedUntilGranted) {
  ManualLoop loop;
  state::Container box({}, loop.Poster());
  // Nothing was assigned, so this is the provider's first value; until it changes, no network name
  // can suspend.
  EXPECT_EQ(box.Read(locationPermissionsProvider), WifiSsidPermission::kDenied);
}

TEST(ProxyState, FollowsRunTimeSettingsAndPatchAndTellsOnlyOnChange) {
  ManualLoop loop;
  state::Container box({}, loop.Poster());
  std::vector<ProxyState> seen;
  // The subscription also keeps the element alive, so each Put recomputes the same one and is
  // compared with its previous value.
  auto sub = box.Listen(proxyStateProvider, [&](const ProxyState&, const ProxyState& s) { seen.push_back(s); });
  EXPECT_FALSE(box.Read(proxyStateProvider).isStart);
  Put(box, runTimeProvider, std::optional<int64_t>(1));
  Put(box, runTimeProvider, std::optional<int64_t>(2));  // still running: nothing new
  NetworkProps net;
  net.systemProxy = false;
  net.bypassDomain = {"a"};
  Put(box, networkSettingProvider, net);
  // One value for the start and one for the network settings. Going from run time 1 to 2 leaves
  // isStart true, so the recomputed state is equal and is not told.
  ASSERT_EQ(seen.size(), 2u);
  // The patch is untouched, so the port is the default 7892.
  EXPECT_EQ(seen.back(), (ProxyState{true, false, {"a"}, 7892}));
}

// The fields come from the patch as they are, except tun, which also depends on the route mode in
// the network settings. A change to either source therefore affects the result.
TEST(UpdateParams, CopiedFromPatchWithTheRealTun) {
  ManualLoop loop;
  state::Container box({}, loop.Poster());
  VortaConfig patch;
  patch.mixedPort = 1234;
  patch.allowLan = true;
  patch.mode = Mode::kGlobal;
  patch.logLevel = LogLevel::kDebug;
  patch.ipv6 = false;
  patch.tcpConcurrent = false;
  patch.unifiedDelay = false;
  patch.findProcessMode = FindProcessMode::kAlways;
  patch.externalController = ExternalControllerStatus::kOpen;
  patch.tun.enable = true;
  Put(box, patchVortaConfigProvider, patch);
  NetworkProps net;
  net.routeMode = RouteMode::kBypassPrivate;
  Put(box, networkSettingProvider, net);
  const UpdateParams u = box.Read(updateParamsProvider);
  // Computed with the route mode assigned above; comparing with the plain patch.tun would miss
  // that step.
  EXPECT_EQ(u.tun, patch.tun.GetRealTun(RouteMode::kBypassPrivate));
  EXPECT_EQ(u.mixedPort, 1234);
  EXPECT_TRUE(u.allowLan);
  EXPECT_EQ(u.mode, Mode::kGlobal);
  EXPECT_EQ(u.logLevel, LogLevel::kDebug);
  EXPECT_FALSE(u.ipv6);
  EXPECT_FALSE(u.tcpConcurrent);
  EXPECT_FALSE(u.unifiedDelay);
  EXPECT_EQ(u.findProcessMode, FindProcessMode::kAlways);
  EXPECT_EQ(u.externalController, ExternalControllerStatus::kOpen);
}

TEST(AutoSetSystemDnsState, RunningWithRealTunAndTheSetting) {
  ManualLoop loop;
  state::Container box({}, loop.Poster());
  using V = VM2<bool, bool>;
  // The first member needs both a run time and the real tun, and the second is the setting, true
  // by default.
  EXPECT_EQ(box.Read(autoSetSystemDnsStateProvider), (V{false, true}));
  Put(box, realTunEnableProvider, true);
  // Tun alone is not enough: the pair stays the same until a run time is set.
  EXPECT_EQ(box.Read(autoSetSystemDnsStateProvider), (V{false, true}));
  Put(box, runTimeProvider, std::optional<int64_t>(5));
  EXPECT_EQ(box.Read(autoSetSystemDnsStateProvider), (V{true, true}));
}

}  // namespace
}  // namespace talvane::providers
