// Keeps the stored settings in step with the settings providers: every
// change of the composed record is saved 600 ms after the latest one.
#pragma once

#include "client/common/preferences.hpp"
#include "client/common/timing.hpp"
#include "client/state/container.hpp"

namespace talvane::manager {

class ConfigSaver {
 public:
  ConfigSaver(state::Container& c, Preferences& prefs, TimerHost& timers = QtTimers());
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;

  // Stores the record in force at once (before the window hides on exit).
  void SaveNow();
  bool Pending() const { return debouncer_.Pending(tags::kSavePreferences); }

 private:
  state::Container& c_;
  Preferences& prefs_;
  Debouncer debouncer_;
  state::Subscription sub_;
};

}  // namespace talvane::manager
