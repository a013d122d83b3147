// The user's settings, one provider per part of the stored Config record so
// that each screen watches only its part; configProvider puts the record
// together again for saving.
#pragma once

#include <optional>
#include <vector>

#include "client/models/config.hpp"
#include "client/state/container.hpp"

namespace talvane::providers {

template <class T>
using SettingProvider = state::NotifierProvider<state::StateNotifier<T>>;

extern const SettingProvider<AppSettingProps> appSettingProvider;
extern const SettingProvider<WindowProps> windowSettingProvider;
extern const SettingProvider<VpnProps> vpnSettingProvider;
extern const SettingProvider<NetworkProps> networkSettingProvider;
extern const SettingProvider<ThemeProps> themeSettingProvider;
extern const SettingProvider<std::optional<int64_t>> currentProfileIdProvider;
extern const SettingProvider<bool> overrideDnsProvider;
extern const SettingProvider<ProxiesStyleProps> proxiesStyleSettingProvider;
extern const SettingProvider<VortaConfig> patchVortaConfigProvider;
extern const SettingProvider<StringList> excludeSSIDsProvider;

// The record made of the ten settings providers' current values.
extern const state::Computed<Config> configProvider;

// One seed per settings provider, each handing out its field of config.
std::vector<state::Seed> BuildConfigOverrides(const Config& config);

}  // namespace talvane::providers
