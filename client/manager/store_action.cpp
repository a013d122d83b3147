#include "client/manager/store_action.hpp"

#include <filesystem>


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
    std::string reply = co_await core.DeleteFile(p);
    if (refusal.empty()) refusal = std::move(reply);
  }
  if (!refusal.empty()) throw StoreError(refusal);
}

}  // namespace talvane::manager
