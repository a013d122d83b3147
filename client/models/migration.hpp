// Reading the stored settings at start-up: the current layout is read, the
// old one (everything inside the preference document) converted once, and an
// unreadable one reset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/common/preferences.hpp"
#include "client/models/config.hpp"
#include "client/models/profile.hpp"
#include "client/models/script.hpp"

namespace talvane {

struct MigrationData {
  std::optional<Json> configMap;
  std::vector<Rule> rules;
  std::vector<Script> scripts;
  std::vector<Profile> profiles;
  std::vector<ProfileRuleLink> links;
  std::vector<ProxyGroup> proxyGroups;  // always empty from the conversion

  bool operator==(const MigrationData&) const = default;
};

// The old layout converted: new ids for scripts, rules and profiles (one map
// for all kinds), script texts written to <home>/scripts/<id>.js and profile
// files copied to their new names. Fails (ReadError) on an entry of the
// wrong kind; files already written stay.
MigrationData ConvertOldLayout(Json document, const std::string& homeDir);

// The settings to start with. `restore` stores the data of a conversion
// (database and "config") and gives the settings read from it.
Config MigrationIfNeeded(Preferences& prefs, const std::optional<Json>& configMap, const std::string& homeDir,
                         const std::function<Config(const MigrationData&)>& restore);

// Copies the file at from over to (made with its folders when missing); a
// missing source is created empty and nothing is copied.
void SafeCopy(const std::string& from, const std::string& to);

}  // namespace talvane
