// Settings for a real client started over a fresh home: auto-run as asked
// and the views' test patch (its mixed port, no DNS of its own).
#pragma once

#include <string>

#include "client/common/preferences.hpp"
#include "client/models/config.hpp"
#include "client/views/tests/local_patch.hpp"

namespace talvane::app::test {

inline void WriteSettings(const std::string& home, bool autoRun, int mixedPort) {
  Config config;
  config.appSettingProps.autoRun = autoRun;
  // The views' test patch, taken from a container seeded with the record.
  state::Container c(providers::BuildConfigOverrides(config));
  views::testing::UseLocalPatch(c, mixedPort);
  config.patchVortaConfig = c.Read(providers::patchVortaConfigProvider);
  Preferences prefs(home + "/shared_preferences.json");
  prefs.SaveConfigText(Codec<Config>::Write(config).dump()).waitForFinished();
  prefs.SetVersion().waitForFinished();
}

}  // namespace talvane::app::test
