#include "client/providers/runtime_providers.hpp"

namespace talvane::providers {

using state::Lifetime;

const ValueProvider<std::optional<int64_t>> runTimeProvider{"runTimeProvider", state::Lifetime::kKeepAlive};
const ValueProvider<bool> realTunEnableProvider{"realTunEnableProvider"};
const ValueProvider<std::optional<std::string>> currentSSIDProvider{"currentSSIDProvider",
                                                                      state::Lifetime::kKeepAlive};
const ValueProvider<WifiSsidPermission> locationPermissionsProvider{
    "locationPermissionsProvider", state::Lifetime::kKeepAlive,
    [] { return std::make_unique<state::StateNotifier<WifiSsidPermission>>(WifiSsidPermission::kDenied); }};
const ValueProvider<std::vector<Group>> groupsProvider{"groupsProvider", Lifetime::kKeepAlive};

const state::NotifierProvider<CoreStatusNotifier> coreStatusProvider{"coreStatusProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<LogsNotifier> logsProvider{"logsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<RequestsNotifier> requestsProvider{"requestsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider{"delayDataSourceProvider",
                                                                               Lifetime::kKeepAlive};

}  // namespace talvane::providers
