// What the main views need of the rest of the client: the state container,
// the panel services, the application's own actions (start-up, profiles,
// the proxy's run state) and the few questions they put to the core. The
// client's root supplies one AppActions and one CoreCalls; tests supply
// their own. No view reaches the core bridge itself.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/preferences.hpp"
#include "client/common/record.hpp"
#include "client/common/timing.hpp"
#include "client/common/told.hpp"
#include "client/models/enums.hpp"
#include "client/models/profile.hpp"
#include "client/models/runtime.hpp"
#include "client/state/container.hpp"
#include "pipe/actions.hpp"

namespace talvane {
class FileDialogs;
}

namespace talvane::panel {
class ApiService;
class ConfigService;
class HttpClient;
class SecurePreferences;
}  // namespace talvane::panel

namespace talvane::core {
struct Delay;
}

namespace talvane::db {
class Database;
}

namespace talvane {
class FileDialogs;
}

namespace talvane::views {

inline constexpr int64_t kSubscriptionProfileId = 999999;

// A profile update's failure when the core refuses what was downloaded:
// another address would deliver the same text. Its notice has been shown.
class ProfileRefused : public std::runtime_error, public Told {
 public:
  using std::runtime_error::runtime_error;
};

class AppActions {
 public:
  virtual ~AppActions() = default;

  // The application's start-up has connected and initialised the core.
  virtual bool CoreInitialised() const = 0;
  virtual QCoro::Task<bool> InitCore() = 0;
  // Stop, connect, initialise, apply.
  virtual QCoro::Task<void> RestartCore() = 0;
  // Applies the current profile; force runs a full setup. Throws with the
  // text to show.
  virtual QCoro::Task<void> ApplyProfile(bool force) = 0;
  // Downloads url into the profile's file (checked by the core) and gives
  // the record with its new label and update time. Throws on failure,
  // ProfileRefused when the core refuses the text, which a notice says
  // unless sayRefusal is off (the caller shows the reason itself).
  virtual QCoro::Task<Profile> UpdateProfile(Profile profile, std::string url, std::chrono::milliseconds timeout,
                                             bool sayRefusal = true) = 0;
  // Stores the record; the first profile becomes the current one.
  virtual QCoro::Task<void> PutProfile(Profile profile) = 0;
  virtual QCoro::Task<void> DeleteProfile(int64_t id) = 0;
  virtual void SetCurrentProfileId(int64_t id) = 0;
  // Starts or stops the proxy (listeners, run time, traffic).
  virtual QCoro::Task<void> UpdateStatus(bool start) = 0;
  // Starts the proxy at launch: the current profile is applied in full
  // first, the listeners open on it. Throws with the text to show.
  virtual QCoro::Task<void> StartAtLaunch() = 0;
  virtual void ChangeMode(Mode mode) = 0;
  // The system-proxy setting; the machine follows it while the proxy runs.
  virtual void SetSystemProxy(bool on) = 0;
  virtual void SetTun(bool on) = 0;
  // The groups are read again from the core.
  virtual void UpdateGroups() = 0;
  // Sends a node choice to the core after the quiet period.
  virtual void ChangeProxyDebounce(const std::string& group, const std::string& proxy) = 0;
  // The save dialog's answer for the proposed file name; none when cancelled.
  virtual QCoro::Task<std::optional<std::string>> PickSavePath(std::string proposedName) = 0;
  // The application's version text.
  virtual std::string Version() const = 0;
  // Rebuilds the tray's menu from the current state (after a sign-in or a
  // sign-out); nothing without a tray.
  virtual void UpdateTray() {}
};

// What the views ask of the running core.
class CoreCalls {
 public:
  virtual ~CoreCalls() = default;

  // The core's reading of a profile file; none when it gave no usable answer.
  virtual QCoro::Task<std::optional<Json>> GetConfig(std::string profilePath) = 0;
  virtual QCoro::Task<core::Delay> GetDelay(std::string testUrl, std::string proxyName) = 0;
  // The core downloads a GEO file again: done or its error; none when it
  // gave no answer.
  virtual QCoro::Task<std::optional<pipe::Outcome>> CheckedUpdateGeoData(std::string geoType, std::string geoName) = 0;
  // The core answers and then ends.
  virtual QCoro::Task<void> Crash() = 0;
  // Why the core's initialisation failed (a GEO copy on a full disk); empty
  // while none did.
  virtual std::string InitError() const = 0;
};

struct ViewServices {
  state::Container* container = nullptr;
  Preferences* prefs = nullptr;
  panel::SecurePreferences* secure = nullptr;
  panel::ConfigService* config = nullptr;
  panel::ApiService* api = nullptr;
  // Plain requests outside the panel frame (the More page's links).
  panel::HttpClient* http = nullptr;
  CoreCalls* core = nullptr;
  // The client's database (global rules, scripts); none in some tests.
  db::Database* db = nullptr;
  // The open-file dialog (imports); none in some tests.
  FileDialogs* dialogs = nullptr;
  AppActions* actions = nullptr;
  TimerHost* timers = nullptr;  // none: Qt timers

  TimerHost& Timers() const { return timers ? *timers : QtTimers(); }
};

}  // namespace talvane::views
