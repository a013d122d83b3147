// Where the client's files live. The home folder is the application-support
// folder (XDG data home), or TALVANE_HOME when that is set (tests, portable
// installs); nothing here creates files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

  // The user's downloads folder (XDG download directory); the file dialogs
  // start there.
  static std::string DownloadDirPath();
  // A new empty file, made with mkstemp inside this run's private 0700
  // folder, so no other user can guess, read or replace it. Throws on failure.
  static std::string TempFilePath();
  // The private folder itself (made on first use, below XDG_RUNTIME_DIR when
  // there is one, else the system temporary folder).
  static std::string PrivateTempDir();

  // The running program's folder and the programs beside it.
  static std::string ExecutableDirPath();
  static std::string_view ExecutableExtension();
  static std::string CorePath() { return ExecutableDirPath() + "/TalvaneCore" + std::string(ExecutableExtension()); }
  static std::string HelperPath() {
    return ExecutableDirPath() + "/TalvaneHelperService" + std::string(ExecutableExtension());
  }

 private:
  std::string home_;
};

}  // namespace talvane
