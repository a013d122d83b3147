// The developer page's clean-up: files of profiles and scripts that are no
// longer stored. The core deletes them, since it owns the provider caches.
#pragma once

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/preferences.hpp"
#include "client/core/core_controller.hpp"

namespace talvane::manager {

// The entries of the profiles, provider-cache and scripts folders whose
// name without extension is none of ids (the provider folders themselves
// are left alone). Three small folders are listed on the UI loop.
std::vector<std::string> OrphanFiles(const std::string& homeDir, const std::set<std::string>& ids);

// Finds the orphans and has the core delete them, one after another;
// the first refusal is raised as a StoreError.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
QCoro::Task<void> ShakingStore(core::CoreController& core, std::string homeDir, std::set<std::string> ids);

// The developer page's reset: every preference, the database and every
// profile file go, then the client exits. A failure before the exit step
// reaches the caller and the client keeps running.
struct ClearSteps {
  Preferences& prefs;
  std::function<void()> closeDatabase;  // the file can only go once it is closed
  std::string databasePath;
  std::string profilesPath;
  std::function<QCoro::Task<void>()> exit;
};
QCoro::Task<void> HandleClear(core::CoreController& core, ClearSteps steps);

}  // namespace talvane::manager
