// The settings a test's client runs the real core with: its own mixed port,
// info lines in the log, and nothing that needs GEO files, which a test
// home does not have.
#pragma once

#include "client/providers/settings_providers.hpp"
#include "client/state/container.hpp"

namespace talvane::views::testing {

inline void UseLocalPatch(state::Container& c, int mixedPort) {
  VortaConfig patch = c.Read(providers::patchVortaConfigProvider);
  patch.mixedPort = mixedPort;
  patch.logLevel = LogLevel::kInfo;
  patch.dns.enable = false;
  patch.dns.nameserverPolicy = {};
  patch.dns.fallbackFilter.geoip = false;
  patch.dns.fallbackFilter.geosite.clear();
  c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
}

}  // namespace talvane::views::testing
