/*
 * Turns the stored settings document into the running settings, converting an old layout on the
 * way. MigrationIfNeeded picks the route by the stored version, ConvertOldLayout builds a
 * MigrationData from an old document, and the caller's restore makes the Config from it. The
 * conversion replaces text ids with numbers through one shared map, so scripts and global rules
 * must be read before the profiles that refer to them. Scripts and profile copies reach the disk
 * while it runs, but the version is stored last, so a start that fails half-way converts again
 * next time.
 */
#include "client/models/migration.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include "client/common/ids.hpp"

namespace talvane {

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // Append mode creates a missing file but leaves the content of an existing one alone.
  std::ofstream out(p, std::ios::app);
  if (!out) throw std::runtime_error("cannot create " + p.string());
}

// A missing key, a null value and a container that is not an object all give nullptr, so callers
// have one case to test. The result points into o and is good only while o stays unchanged.
const Json* Get(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return (it == o.end() || it->is_null()) ? nullptr : &*it;
}

// Null stands for an absent list and loops zero times; a value of another kind throws. The empty
// array is static because a reference to it is returned.
const Json& ListOrEmpty(const Json* v) {
  static const Json empty = Json::array();
  if (v == nullptr) return empty;
  if (!v->is_array()) throw ReadError("expected a list, got " + v->dump());
  return *v;
}

std::string Text(const Json& v, const char* what) {
  if (!v.is_string()) throw ReadError(std::string(what) + " must be a text, got " + v.dump());
  return v.get<std::string>();
}

}  // namespace

void SafeCopy(const std::string& from, const std::string& to) {
  if (fs::exists(from)) {
    if (!fs::exists(to)) Touch(to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  } else {
    Touch(from);
  }
}

MigrationData ConvertOldLayout(Json m, const std::string& homeDir) {
  if (!m.is_object()) m = Json::object();
  // 1. Settings keys of the new layout.
  if (m.contains("accessControl") && m["accessControl"].is_object()) {
    // The order counts: the switch goes into the block, the block into vpnProps, and from there it
    // is copied to accessControlProps, which so carries the enable value too.
    m["accessControl"]["enable"] = m.contains("isAccessControl") ? m["isAccessControl"] : Json(nullptr);
    if (m.contains("vpnProps") && m["vpnProps"].is_object()) m["vpnProps"]["accessControl"] = m["accessControl"];
  }
  if (m.contains("vpnProps") && m["vpnProps"].is_object()) {
    Json& vpn = m["vpnProps"];
    vpn["accessControlProps"] = vpn.contains("accessControl") ? vpn["accessControl"] : Json(nullptr);
  }
  m["appSettingProps"] = m.contains("appSetting") ? m["appSetting"] : Json::object();
  m["proxiesStyleProps"] = m.contains("proxiesStyle") ? m["proxiesStyle"] : Json(nullptr);

  // 2. One map from old text ids to new ids for every kind of entry.
  std::map<std::string, int64_t> ids;
  // The first sight of an old id draws a new one and later sights return the same. A profile
  // naming script "a" thus gets the number that script "a" was stored under.
  auto newId = [&](const std::string& old) {
    auto it = ids.find(old);
    if (it != ids.end()) return it->second;
    const int64_t id = snowflake().Id();
    ids.emplace(old, id);
    return id;
  };
  MigrationData data;

  // 3. Scripts.
  const Json* scripts = Get(m, "scripts");
  // A top-level list with entries wins; a missing or empty one gives way to the list inside
  // scriptProps.
  if ((scripts == nullptr || (scripts->is_array() && scripts->empty())) && Get(m, "scriptProps"))
    scripts = Get(*Get(m, "scriptProps"), "scripts");
  for (const Json& s : ListOrEmpty(scripts)) {
    const Json* id = Get(s, "id");
    const Json* content = Get(s, "content");
    const Json* label = Get(s, "label");
    // An incomplete script is skipped, whereas a rule without an id ends the conversion.
    if (!id || !content || !label) continue;
    const int64_t sid = newId(Text(*id, "script id"));
    const fs::path file = fs::path(homeDir) / "scripts" / (std::to_string(sid) + ".js");
    Touch(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << Text(*content, "script content");
    data.scripts.push_back(Script{sid, Text(*label, "script label"), Instant::Now()});
  }

  auto readRule = [&](Json r) {
    const Json* id = Get(r, "id");
    if (!id) throw ReadError("rule entry without an id");
    r["id"] = newId(Text(*id, "rule id"));
    return FromJson<Rule>(r);
  };

  // 4. Global rules.
  for (const Json& r : ListOrEmpty(Get(m, "rules"))) {
    Rule rule = readRule(r);
    // Global rules are linked with neither profile nor scene, unlike the links made in step 5.
    data.links.push_back({std::nullopt, rule.id, std::nullopt, std::nullopt});
    data.rules.push_back(std::move(rule));
  }

  // 5. Profiles with their added and disabled rules.
  for (Json p : ListOrEmpty(Get(m, "profiles"))) {
    const Json* oldIdValue = Get(p, "id");
    if (!oldIdValue) continue;
    const std::string oldId = Text(*oldIdValue, "profile id");
    const int64_t pid = newId(oldId);
    p["id"] = pid;
    if (const Json* owp = Get(p, "overwrite")) {
      const Json owCopy = *owp;  // p changes below
      const Json* ow = &owCopy;
      if (const Json* standard = Get(*ow, "standardOverwrite")) {
        for (const Json& r : ListOrEmpty(Get(*standard, "addedRules"))) {
          Rule rule = readRule(r);
          data.links.push_back({pid, rule.id, RuleScene::kAdded, std::nullopt});
          data.rules.push_back(std::move(rule));
        }
        for (const Json& old : ListOrEmpty(Get(*standard, "disabledRuleIds"))) {
          auto it = ids.find(Text(old, "disabled rule id"));
          // An id not met so far, such as that of a deleted rule, is dropped, because a link needs
          // a new rule id.
          if (it != ids.end()) data.links.push_back({pid, it->second, RuleScene::kDisabled, std::nullopt});
        }
      }
      if (const Json* so = Get(*ow, "scriptOverwrite")) {
        const Json* sid = Get(*so, "scriptId");
        auto it = sid ? ids.find(Text(*sid, "script id")) : ids.end();
        p["scriptId"] = it != ids.end() ? Json(it->second) : Json(nullptr);
      }
      p["overwriteType"] = ow->contains("type") ? (*ow)["type"] : Json(nullptr);
    }
    const fs::path dir = fs::path(homeDir) / "profiles";
    // With old id "abc" and new id 42, profiles/abc.yaml is copied to profiles/42.yaml. The old
    // file stays, so a repeated conversion still finds it.
    SafeCopy((dir / (oldId + ".yaml")).string(), (dir / (std::to_string(pid) + ".yaml")).string());
    data.profiles.push_back(FromJson<Profile>(p));
  }

  // 6. The current profile under its new id.
  const Json* current = Get(m, "currentProfileId");
  // An id that is no text or belongs to no converted entry leaves no current profile instead of
  // failing.
  auto it = current && current->is_string() ? ids.find(current->get<std::string>()) : ids.end();
  m["currentProfileId"] = it != ids.end() ? Json(it->second) : Json(nullptr);
  data.configMap = std::move(m);
  return data;
}

Config MigrationIfNeeded(Preferences& prefs, const std::optional<Json>& configMap, const std::string& homeDir,
                         const std::function<Config(const MigrationData&)>& restore) {
  int64_t version = prefs.GetVersion();
  if (version == 1) {
    try {
      return Config::RealFromJson(configMap ? &*configMap : nullptr);
    } catch (const ReadError&) {
      // An unreadable document with this key goes through the conversion. Any other is erased, and
      // default settings are returned without calling restore.
      if (configMap && configMap->is_object() && configMap->contains("proxiesStyle")) {
        version = 0;  // an old document stored under the new version
      } else {
        prefs.Clear();
        return Config{};
      }
    }
  }
  MigrationData data;
  // A document that needs no conversion reaches restore as it is, with the lists empty.
  data.configMap = configMap;
  bool hadOldPatch = false;
  if (version == 0 && configMap) {
    Json doc = *configMap;
    if (auto patch = prefs.GetVortaConfigMap()) {
      doc["patchVortaConfig"] = *patch;
      hadOldPatch = true;
    }
    data = ConvertOldLayout(std::move(doc), homeDir);
  }
  Config config = restore(data);
  // The separate old patch goes only after restore has returned; if restore throws, the next start
  // can still merge it.
  if (hadOldPatch) prefs.ClearVortaConfig();
  prefs.SetVersion();
  return config;
}

}  // namespace talvane
