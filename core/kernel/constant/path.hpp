// Where the kernel's files are: the home directory, the configuration file,
// the directories that paths from the configuration and the control
// interface may point into, and the GEO databases found in the home
// directory.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::constant {

// A path outside every safe directory.
struct ErrNotSafePath {
  std::string Path;
  std::vector<std::string> SafePaths;
  std::string Text() const;
  operator Error() const { return Error::New(Text()); }
};

class Path {
 public:
  Path(std::string homeDir, std::string configFile, bool allowUnsafePath, std::vector<std::string> safePaths);
  // Built from the environment as at process start: the home directory,
  // SKIP_SAFE_PATH_CHECK, XDG_CONFIG_HOME and SAFE_PATHS.
  static Path FromEnvironment();

  std::string HomeDir() const;
  // Replaces the home directory (the client's initialisation request).
  void SetHomeDir(std::string dir);
  std::string Config() const;
  bool AllowUnsafePath() const;
  // The home directory followed by the extra safe directories.
  std::vector<std::string> SafePaths() const;

  // An absolute path unchanged; a relative one joined under the home
  // directory and cleaned.
  std::string Resolve(std::string_view p) const;
  // True when the resolved path, with symbolic links followed, lies in the
  // home directory or one of the safe directories (the directory itself
  // included).
  bool IsSafePath(std::string_view p) const;
  // Writes content to p through a temporary file in the same directory,
  // renamed over p. When p lies, by its text, in a safe directory, every
  // directory below that one is opened without following a symbolic link
  // (missing ones are made), so a link swapped in after a check leads
  // nowhere; the file itself is replaced, never followed.
  Error WriteFileBeneath(std::string_view p, std::string_view content) const;
  // Removes p, a directory with everything in it, the same way; only a path
  // inside a safe directory (not the directory itself). A missing p is no
  // error; a link is removed, not what it points to.
  Error RemoveBeneath(std::string_view p) const;
  // ErrNotSafePath for p with the current safe directories.
  ErrNotSafePath NotSafe(std::string_view p) const;
  // homeDir/prefix/<md5 of key in lower-case hex>.
  std::string GetPathByHash(std::string_view prefix, std::string_view key) const;
  std::string Cache() const;

  // Database files in the home directory, matched without regard to case.
  std::string MMDB() const;
  std::string ASN() const;
  std::string BundleQTB() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

  Path(const Path& o);
  Path& operator=(const Path& o);

 private:
  mutable std::shared_mutex mu_;
  std::string homeDir_;
  std::string configFile_;
  bool allowUnsafePath_ = false;
  std::vector<std::string> safePaths_;
};

// The process-wide file locations, built from the environment on first use.
Path& KernelPaths();

// The file names found last by the database lookups.
std::string GeoIPFileName();
std::string GeoSiteFileName();
std::string ASNFileName();
std::string BundleFileName();
void SetGeoIPFileName(std::string name);
void SetGeoSiteFileName(std::string name);
void SetASNFileName(std::string name);
void SetBundleFileName(std::string name);

// The boolean texts of environment switches: 1 t T TRUE true True and their
// false counterparts; anything else is false.
bool ParseBoolText(std::string_view s, bool& ok);

// Splits a path list (":" on this platform), trims every entry and drops
// empty ones.
std::vector<std::string> SplitPathList(std::string_view list);

// Go-style lexical cleaning: repeated separators, "." and ".." removed, no
// trailing slash.
std::string CleanPath(std::string_view p);
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The operating system's version and the build's processor-level settings.
std::uint32_t OSMajorVersion();
std::uint32_t OSMinorVersion();
std::uint32_t OSBuildNumber();
const std::string& BuildArmLevel();
const std::string& BuildMipsFloat();
const std::string& BuildAmd64Level();

}  // namespace ostrel::constant
