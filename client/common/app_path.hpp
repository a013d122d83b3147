// Where the client's files live. The home folder is the application-support
// folder (XDG data home), or TALVANE_HOME when that is set (tests, portable
// installs); nothing here creates files.
#pragma once

#include <cstdint>
#include <string>

namespace talvane {

class AppPath {
 public:
  static AppPath& Instance();
  explicit AppPath(std::string homeDir) : home_(std::move(homeDir)) {}

  const std::string& HomeDirPath() const { return home_; }
  std::string DatabasePath() const { return home_ + "/database.sqlite"; }
  std::string PreferencesFilePath() const { return home_ + "/shared_preferences.json"; }
  std::string ConfigFilePath() const { return home_ + "/config.yaml"; }
  std::string ProfilesPath() const { return home_ + "/profiles"; }
  std::string GetProfilePath(int64_t id) const { return ProfilesPath() + "/" + std::to_string(id) + ".yaml"; }
  std::string ScriptsDirPath() const { return home_ + "/scripts"; }
  std::string GetScriptPath(int64_t id) const { return ScriptsDirPath() + "/" + std::to_string(id) + ".js"; }
  // The root of the core's per-profile provider caches.
  std::string ProvidersRootPath() const { return ProfilesPath() + "/providers"; }
  std::string GetProvidersDirPath(int64_t id) const { return ProvidersRootPath() + "/" + std::to_string(id); }
  // The single-instance lock file.
  std::string LockFilePath() const { return home_ + "/Talvane.lock"; }

 private:
  std::string home_;
};

}  // namespace talvane
