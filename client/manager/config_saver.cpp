#include "client/manager/config_saver.hpp"

#include "client/providers/settings_providers.hpp"

namespace talvane::manager {

ConfigSaver::ConfigSaver(state::Container& c, Preferences& prefs, TimerHost& timers)
    : c_(c), prefs_(prefs), debouncer_(timers) {
  sub_ = c_.Listen(providers::configProvider, [this](const Config&, const Config&) {
    // What is saved is the record in force when the quiet period ends.
    debouncer_.Call(tags::kSavePreferences, [this] { SaveNow(); });
  });
}

void ConfigSaver::SaveNow() {
  debouncer_.Cancel(tags::kSavePreferences);
  prefs_.SaveConfigText(Codec<Config>::Write(c_.Read(providers::configProvider)).dump());
}

}  // namespace talvane::manager
