#include "client/manager/store_action.hpp"

#include <qcoro/qcorofuture.h>

#include <filesystem>

#include "client/models/common_print.hpp"

namespace talvane::manager {

std::vector<std::string> OrphanFiles(const std::string& homeDir, const std::set<std::string>& ids) {
  namespace fs = std::filesystem;
  const fs::path profiles = fs::path(homeDir) / "profiles";
  const fs::path providers = profiles / "providers";
  std::vector<std::string> out;
  for (const fs::path& dir : {profiles, providers, fs::path(homeDir) / "scripts"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path() == providers) continue;
      if (!ids.count(e.path().stem().string())) out.push_back(e.path().string());
    }
  }
  return out;
}

QCoro::Task<void> ShakingStore(core::CoreController& core, std::string homeDir, std::set<std::string> ids) {
  std::vector<std::string> paths = OrphanFiles(homeDir, ids);
  if (paths.empty()) co_return;
  std::string refusal;
  for (const auto& p : paths) {
    const core::Outcome reply = co_await core.DeleteFile(p);
    if (refusal.empty() && !reply) refusal = reply.error();
  }
  if (!refusal.empty()) throw StoreError(refusal);
}

QCoro::Task<void> HandleClear(core::CoreController& core, ClearSteps steps) {
  namespace fs = std::filesystem;
  QFuture<bool> clearing = steps.prefs.Clear();
  co_await clearing;
  CommonPrint::Instance().Log("clear preferences");
  if (steps.closeDatabase) steps.closeDatabase();
  std::error_code ec;
  fs::remove(steps.databasePath, ec);
  std::vector<std::string> entries;
  if (fs::is_directory(steps.profilesPath, ec)) {
    for (auto it = fs::recursive_directory_iterator(steps.profilesPath, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      entries.push_back(it->path().string());
    }
  }
  // Deepest first, so a folder is empty by the time its own turn comes;
  // the core's replies are not checked, the exit follows regardless. A core
  // that is not connected cannot delete anything, and it cannot be using
  // the files either: they go here instead of staying behind.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!core.IsCompleted()) {
      fs::remove(*it, ec);
      continue;
    }
    auto deleting = core.DeleteFile(*it);
    co_await std::move(deleting);
  }
  QFuture<bool> clearingAgain = steps.prefs.Clear();
  co_await clearingAgain;
  if (steps.exit) {
    auto exiting = steps.exit();
    co_await std::move(exiting);
  }
}

}  // namespace talvane::manager
