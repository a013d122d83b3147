// Keeps the stored settings in step with the settings providers: every
// change of the composed record is saved 600 ms after the latest one. A save
// the disk refuses is told to the failure sink with the system's reason; the
// settings in force stay as they are.
#pragma once

#include <QtCore/QFutureWatcher>

#include <functional>
#include <memory>
#include <string>

#include "client/common/preferences.hpp"
#include "client/common/timing.hpp"
#include "client/state/container.hpp"

namespace talvane::manager {

class ConfigSaver {
 public:
  using FailureSink = std::function<void(const std::string& text)>;
  ConfigSaver(state::Container& c, Preferences& prefs, TimerHost& timers = QtTimers(), FailureSink failed = {});
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;

  // Stores the record in force at once (before the window hides on exit).
  void SaveNow();
  bool Pending() const { return debouncer_.Pending(tags::kSavePreferences); }

 private:
  state::Container& c_;
  Preferences& prefs_;
  Debouncer debouncer_;
  FailureSink failed_;
  std::unique_ptr<QFutureWatcher<bool>> watcher_;
  state::Subscription sub_;
};

}  // namespace talvane::manager
