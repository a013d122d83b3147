/*
 * Follows settings of the old layout through their migration: a document in the preferences is
 * converted to rows, files and a new document, and a callback stores the result and returns the
 * new Config. Old text ids become new numbers, which then have to agree between database rows,
 * links and file names. Further tests cover when the callback runs for each stored version,
 * entries that make the conversion fail, and the file copy helper.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <fstream>
#include <sstream>

#include "client/database/daos.hpp"
#include "client/models/migration.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane {
namespace {

// The old layout: profiles, rules and scripts inside the settings document,
// the core patch apart under "vorta_config".
const char* kOldDocument = R"({
  "isAccessControl": true,
  "accessControl": {"mode": "acceptSelected"},
  "vpnProps": {"enable": false},
  "appSetting": {"autoRun": true, "openLogs": true},
  "proxiesStyle": {"layout": "tight"},
  "scripts": [{"id": "s1", "label": "Rewrite", "content": "function main(c){return c}"},
              {"id": "s2", "label": "No content"}],
  "rules": [{"id": "r1", "ruleAction": "DOMAIN_SUFFIX", "content": "example.org", "ruleTarget": "Proxy"},
            {"id": "s1", "ruleAction": "MATCH", "content": "DIRECT", "ruleTarget": "DIRECT"}],
  "profiles": [{"id": "p1", "label": "Home", "url": "http://127.0.0.1/sub", "autoUpdateDuration": 86400000000,
                "overwrite": {"type": "script",
                              "standardOverwrite": {"addedRules": [{"id": "r9", "ruleAction": "GEOIP", "content": "CN",
                                                                    "ruleTarget": "DIRECT", "noResolve": true}],
                                                    "disabledRuleIds": ["r1", "never-seen"]},
                              "scriptOverwrite": {"scriptId": "s2"}}},
               {"label": "no id, skipped"}],
  "currentProfileId": "p1"
})";

TEST(SettingsMigration, OldLayoutMovesIntoTheDatabaseAndTheNewDocument) {
  testsupport::TempDir home("talvane-home");
  // Named after the old id. It has to be there before the migration runs, which copies it to a
  // name made from the new id.
  home.Write("profiles/p1.yaml", "proxies: []\n");
  Preferences prefs(home.Join("shared_preferences.json"));
  ASSERT_TRUE(prefs.SetString("config", kOldDocument).result());
  // The core patch is stored under its own key. The migration merges it into the one Config and
  // then removes the key.
  ASSERT_TRUE(prefs.SetString("vorta_config", R"({"mixed-port": 7777, "mode": "global"})").result());
  db::Database database(home.Join("database.sqlite"));

  MigrationData seen;
  const Config config =
      MigrationIfNeeded(prefs, prefs.GetConfigMap(), home.Path(), [&](const MigrationData& data) {
        // A copy is kept for the checks below, as the callback only gets a reference.
        seen = data;
        Config c = Config::RealFromJson(data.configMap ? &*data.configMap : nullptr);
        // The restore is started first and awaited last, after the new document has been saved, so
        // a failing database write still surfaces here.
        auto restored = db::Restore(database, data.profiles, data.scripts, data.rules, data.links, data.proxyGroups);
        prefs.SaveConfigText(ToJson(c).dump());
        Await(restored);
        return c;
      });

  // One id map for every kind: the script "s1" and the rule "s1" share their id.
  ASSERT_EQ(seen.scripts.size(), 1u);
  // The two global rules come first and the profile's added rule r9 last, which the indexes below
  // rely on. Script s2 has no content and the second profile has no id, so both are left out.
  ASSERT_EQ(seen.rules.size(), 3u);
  ASSERT_EQ(seen.profiles.size(), 1u);
  const int64_t s1 = seen.scripts[0].id, r1 = seen.rules[0].id, r9 = seen.rules[2].id, p1 = seen.profiles[0].id;
  EXPECT_EQ(seen.rules[1].id, s1);
  // New ids lie beyond 2^53, the range a double holds exactly, so they have to stay integers
  // wherever they are written and read.
  EXPECT_GT(p1, int64_t{1} << 53);

  EXPECT_EQ(config.currentProfileId, p1);
  EXPECT_EQ(config.patchVortaConfig.mixedPort, 7777);
  EXPECT_EQ(config.patchVortaConfig.mode, Mode::kGlobal);
  EXPECT_TRUE(config.appSettingProps.autoRun);
  EXPECT_FALSE(config.appSettingProps.openLogs) << "switched off on every load";
  EXPECT_EQ(config.proxiesStyleProps.layout, ProxiesLayout::kTight);
  // The old top-level isAccessControl flag moves into the access control settings. It is separate
  // from vpnProps.enable, which stays false.
  EXPECT_TRUE(config.vpnProps.accessControlProps.enable);
  EXPECT_EQ(config.vpnProps.accessControlProps.mode, AccessControlMode::kAcceptSelected);
  EXPECT_FALSE(config.vpnProps.enable);

  EXPECT_EQ(prefs.GetVersion(), 1);
  EXPECT_FALSE(prefs.GetVortaConfigMap());
  // The saved document must read back as the Config the callback returned. The temporary pointer
  // keeps the parsed document alive until the comparison is done.
  EXPECT_EQ(Config::RealFromJson(&*std::make_unique<Json>(*prefs.GetConfigMap())), config);

  // Files: the script text under its new id, the profile copied to its new name.
  EXPECT_EQ(ReadFile(home.Join("scripts/" + std::to_string(s1) + ".js")), "function main(c){return c}");
  EXPECT_EQ(ReadFile(home.Join("profiles/" + std::to_string(p1) + ".yaml")), "proxies: []\n");

  // The rows: globals first, then the profile's added and disabled links.
  const std::vector<Rule> global =
      Await(database.Get(db::RulesDao(database).QueryRules(std::nullopt, std::nullopt)));
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0].id, r1);
  EXPECT_EQ(global[0].order, "a0");
  EXPECT_EQ(global[1].order, "a1");
  const std::vector<Rule> added = Await(database.Get(db::RulesDao(database).QueryAddedRules(p1)));
  ASSERT_EQ(added.size(), 2u) << "r1 is disabled for the profile";
  EXPECT_EQ(added[0].id, s1);
  EXPECT_EQ(added[1].id, r9);
  // Link keys run on from the globals: r1 has a0, s1 has a1, and the profile's added r9 gets a2.
  EXPECT_EQ(added[1].order, "a2");
  EXPECT_TRUE(added[1].noResolve);
  const auto profiles = Await(database.Get(db::ProfilesDao(database).All()));
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].label, "Home");
  EXPECT_EQ(profiles[0].overwriteType, OverwriteType::kScript);
  EXPECT_FALSE(profiles[0].scriptId) << "its script had no content and was skipped";
  const auto scripts = Await(database.Get(db::ScriptsDao(database).All()));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].label, "Rewrite");
  // Two global links, one added and one disabled. The disabled id "never-seen" matches no rule and
  // makes no link.
  ASSERT_EQ(seen.links.size(), 4u);
  // A profile link is keyed by profile, rule and scene, so the same rule can also have a global
  // link, whose key is the rule id alone.
  EXPECT_EQ(seen.links[3].Key(), std::to_string(p1) + "_" + std::to_string(r1) + "_disabled");
}

TEST(SettingsMigration, VersionsAndUnreadableDocuments) {
  testsupport::TempDir home("talvane-home");
  // A readable document at version 1 needs no callback. One that is refused is converted if it has
  // an old-layout key such as proxiesStyle; otherwise the preferences are cleared, and the missing
  // version then reads as 0. A newer version also goes through the callback and is set back to 1.
  struct Case {
    const char* name;
    std::optional<int64_t> version;
    std::optional<const char*> config;
    bool callbackRuns;
    int64_t versionAfter;
    bool prefsCleared;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, true, 1, false},
      {"current and readable", 1, R"({"overrideDns":true})", false, 1, false},
      {"current but refused, no old marker", 1, R"({"overrideDns":"x"})", false, 0, true},
      {"current but refused, old marker", 1, R"({"overrideDns":"x","proxiesStyle":{}})", true, 1, false},
      {"newer version", 2, R"({"overrideDns":true})", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own preferences file, so nothing carries over from the one before.
    const std::string path = home.Join(std::string(c.name) + ".json");
    Preferences prefs(path);
    // An unrelated entry that shows whether the preferences were cleared as a whole.
    prefs.SetString("auth_token", "t");
    if (c.version) prefs.SetInt("version", *c.version);
    if (c.config) prefs.SetString("config", *c.config);
    bool ran = false;
    std::optional<Json> handed;
    MigrationIfNeeded(prefs, prefs.GetConfigMap(), home.Path(), [&](const MigrationData& d) {
      ran = true;
      handed = d.configMap;
      return Config{};
    });
    EXPECT_EQ(ran, c.callbackRuns);
    EXPECT_EQ(prefs.GetVersion(), c.versionAfter);
    EXPECT_EQ(!prefs.GetString("auth_token"), c.prefsCleared);
    if (std::string(c.name) == "newer version") {
      EXPECT_EQ(handed, Json::parse(*c.config)) << "handed on unchanged";
    }
  }
}

// A rule without an id, a script whose id is a number instead of text, and a profile with nothing
// but an id each stop the conversion with ReadError. This differs from a profile without an id or
// a script without content, which are skipped.
TEST(SettingsMigration, BadOldEntriesFailTheWholeConversion) {
  testsupport::TempDir home("talvane-home");
  for (const char* doc : {R"({"rules":[{"ruleAction":"MATCH"}]})", R"({"scripts":[{"id":1,"label":"a","content":"x"}]})",
                          R"({"profiles":[{"id":"p"}]})"})
    EXPECT_THROW(ConvertOldLayout(Json::parse(doc), home.Path()), ReadError) << doc;
}

TEST(SafeCopy, MissingSourceIsCreatedEmpty) {
  testsupport::TempDir dir("talvane-copy");
  const std::string from = dir.Write("a/from.yaml", "new");
  // Longer than the new content, so a copy that did not shorten the file would leave a visible
  // tail.
  const std::string to = dir.Write("b/to.yaml", "old content");
  SafeCopy(from, to);
  EXPECT_EQ(ReadFile(to), "new");
  // With no source there is nothing to copy: the source is created empty, along with its folder,
  // and the target is not created.
  SafeCopy(dir.Join("c/none.yaml"), dir.Join("d/untouched.yaml"));
  EXPECT_EQ(ReadFile(dir.Join("c/none.yaml")), "");
  EXPECT_FALSE(std::ifstream(dir.Join("d/untouched.yaml")).good());
}

}  // namespace
}  // namespace talvane
