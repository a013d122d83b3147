/*
 * Holds the user's settings as separate providers and converts between them and the stored Config
 * record in both directions. BuildConfigOverrides splits a loaded record into seeds that give the
 * providers their first values, and configProvider watches the same providers and joins their
 * values into a record again. A setting therefore has to appear in three places here, its
 * definition, the join and the seed list, or its value is lost on one of the two ways.
 */
#include "client/providers/settings_providers.hpp"

#include <memory>

namespace talvane::providers {

// Settings live for the whole run: configProvider watches them all.
#define TALVANE_SETTING(T, name) const ValueProvider<T> name{#name, state::Lifetime::kKeepAlive}
// The macro also turns the variable's name into the provider's string name, so renaming a variable
// here renames the provider with it.
TALVANE_SETTING(AppSettingProps, appSettingProvider);
TALVANE_SETTING(WindowProps, windowSettingProvider);
TALVANE_SETTING(VpnProps, vpnSettingProvider);
TALVANE_SETTING(NetworkProps, networkSettingProvider);
TALVANE_SETTING(ThemeProps, themeSettingProvider);
TALVANE_SETTING(std::optional<int64_t>, currentProfileIdProvider);
TALVANE_SETTING(bool, overrideDnsProvider);
TALVANE_SETTING(ProxiesStyleProps, proxiesStyleSettingProvider);
TALVANE_SETTING(VortaConfig, patchVortaConfigProvider);
TALVANE_SETTING(StringList, excludeSSIDsProvider);
#undef TALVANE_SETTING

// Starts from a default Config, so a field without a line here would come out with its default
// whatever the user had set. Watching each provider makes a change to one setting enough to build
// the record anew.
const state::Computed<Config> configProvider{"configProvider", [](state::Ref& r) {
                                               Config c;
                                               c.appSettingProps = r.Watch(appSettingProvider);
                                               c.windowProps = r.Watch(windowSettingProvider);
                                               c.vpnProps = r.Watch(vpnSettingProvider);
                                               c.networkProps = r.Watch(networkSettingProvider);
                                               c.themeProps = r.Watch(themeSettingProvider);
                                               c.currentProfileId = r.Watch(currentProfileIdProvider);
                                               c.overrideDns = r.Watch(overrideDnsProvider);
                                               c.proxiesStyleProps = r.Watch(proxiesStyleSettingProvider);
                                               c.patchVortaConfig = r.Watch(patchVortaConfigProvider);
                                               c.excludeSSIDs = r.Watch(excludeSSIDsProvider);
                                               return c;
                                             }};

std::vector<state::Seed> BuildConfigOverrides(const Config& config) {
  // The seeds keep one shared copy of the record and read their field each time.
  auto held = std::make_shared<const Config>(config);
  // The member pointer picks the field and the provider's ValueType fixes the result type, so a
  // field that does not convert to its provider's type fails to compile. Capturing held by
  // reference is enough here, as this helper is called only before the function returns.
  auto seed = [&held](const auto& provider, auto field) {
    using T = typename std::decay_t<decltype(provider)>::ValueType;
    // Captures the shared pointer by value: the seeds outlive this function, and their copies of
    // the pointer keep the record alive.
    return provider.SeedWith([held, field](state::Ref&, state::StateNotifier<T>&) -> T { return (*held).*field; });
  };
  return {
      seed(appSettingProvider, &Config::appSettingProps),
      seed(windowSettingProvider, &Config::windowProps),
      seed(vpnSettingProvider, &Config::vpnProps),
      seed(networkSettingProvider, &Config::networkProps),
      seed(themeSettingProvider, &Config::themeProps),
      seed(currentProfileIdProvider, &Config::currentProfileId),
      seed(overrideDnsProvider, &Config::overrideDns),
      seed(proxiesStyleSettingProvider, &Config::proxiesStyleProps),
      seed(patchVortaConfigProvider, &Config::patchVortaConfig),
      seed(excludeSSIDsProvider, &Config::excludeSSIDs),
  };
}

}  // namespace talvane::providers
