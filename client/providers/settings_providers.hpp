// The user's settings, one provider per part of the stored Config record so
// that each screen watches only its part; configProvider puts the record
// together again for saving.
#pragma once

#include <optional>
#include <vector>

#include "client/models/config.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/state/container.hpp"

namespace talvane::providers {

extern const ValueProvider<AppSettingProps> appSettingProvider;
extern const ValueProvider<WindowProps> windowSettingProvider;
extern const ValueProvider<VpnProps> vpnSettingProvider;
extern const ValueProvider<NetworkProps> networkSettingProvider;
extern const ValueProvider<ThemeProps> themeSettingProvider;
extern const ValueProvider<std::optional<int64_t>> currentProfileIdProvider;
extern const ValueProvider<bool> overrideDnsProvider;
extern const ValueProvider<ProxiesStyleProps> proxiesStyleSettingProvider;
extern const ValueProvider<VortaConfig> patchVortaConfigProvider;
extern const ValueProvider<StringList> excludeSSIDsProvider;

// The record made of the ten settings providers' current values.
extern const state::Computed<Config> configProvider;

// One seed per settings provider, each handing out its field of config.
std::vector<state::Seed> BuildConfigOverrides(const Config& config);

}  // namespace talvane::providers
