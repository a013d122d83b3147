/*
 * Exercises the SQLite layer from both sides: tests write through a Database and its data-access
 * objects, then often read the same file with the sqlite3 tool, so a mistake shared by the layer's
 * writer and reader still shows. They cover the schema of a new file, the upgrade from version 1,
 * stored text forms, ordering, batches and live queries. Statements return futures that Await
 * resolves, while live results come through the Qt event loop and need pumping. Where the layer
 * must have let go of the file, the Database sits in an inner block that ends before the tool
 * runs.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <memory>

#include "client/database/daos.hpp"
#include "client/common/ids.hpp"
#include "client/database/migration.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::db {
namespace {

// Runs the sqlite3 tool on a file and gives what it printed.
std::string Sqlite3(const std::string& file, const std::string& input) {
  // The SQL goes through a file and standard input, so quotes and newlines in it need no shell
  // escaping. The two paths stand in single quotes and must not contain one themselves.
  testsupport::TempDir tmp("talvane-sqlcli");
  const std::string script = tmp.Write("in.sql", input);
  // Error output is merged into the result. That is why callers compare a setup script's output
  // with an empty string: any complaint of the tool then fails the test and is printed with it.
  const std::string cmd = "sqlite3 -batch '" + file + "' < '" + script + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The 90 minutes show up as 5400000 milliseconds in the raw rows checked below. Without an order
// the position is stored as NULL, and such profiles sort after those with a position.
Profile MakeProfile(int64_t id, const std::string& label, std::optional<int64_t> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = label;
  p.url = "http://127.0.0.1/" + label;
  p.autoUpdateDuration = std::chrono::minutes(90);
  p.order = order;
  return p;
}

// The order here is a text key such as "a0", compared as text, unlike the whole-number position of
// a profile.
Rule MakeRule(int64_t id, const std::string& content, std::optional<std::string> order = std::nullopt) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::kDomainSuffix;
  r.content = content;
  r.ruleTarget = "DIRECT";
  r.order = order;
  return r;
}

// GoogleTest builds a new fixture for each test, so each one starts in its own folder with no
// database file in it.
class DatabaseTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"talvane-db"};
  // Built from dir, so it must be declared after it: members are initialised in declaration order.
  std::string file = dir.Join("database.sqlite");
};

TEST_F(DatabaseTest, NewFileHoldsTheSchemaAtVersionTwo) {
  {
    // The inner block closes the database before the tool opens the file.
    Database db(file);
    // Waiting for one query makes sure the file has been opened and its tables created, since the
    // constructor itself does not report how opening went.
    EXPECT_TRUE(Await(db.Get(ProfilesDao(db).All())).empty());
  }
  EXPECT_EQ(Sqlite3(file, "PRAGMA user_version;\n"), "2\n");
  const std::string schema = Sqlite3(file, ".schema\n");
  // Compared character by character, so a change of column order, a default, a CHECK or an index
  // name in the table definitions has to be repeated here. The line break before the closing
  // bracket is part of the expected text.
  const char* want =
      R"(CREATE TABLE IF NOT EXISTS "profiles" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, "current_group_name" TEXT NULL, "url" TEXT NOT NULL, "last_update_date" INTEGER NULL, "overwrite_type" TEXT NOT NULL, "script_id" INTEGER NULL, "auto_update_duration_millis" INTEGER NOT NULL, "subscription_info" TEXT NULL, "auto_update" INTEGER NOT NULL CHECK ("auto_update" IN (0, 1)), "selected_map" TEXT NOT NULL, "unfold_set" TEXT NOT NULL, "order" INTEGER NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "scripts" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, "last_update_time" INTEGER NOT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "rules" ("id" INTEGER NOT NULL, "rule_action" TEXT NOT NULL, "content" TEXT NULL, "rule_target" TEXT NULL, "rule_provider" TEXT NULL, "sub_rule" TEXT NULL, "no_resolve" INTEGER NOT NULL DEFAULT 0 CHECK ("no_resolve" IN (0, 1)), "src" INTEGER NOT NULL DEFAULT 0 CHECK ("src" IN (0, 1)), PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "profile_rule_mapping" ("id" TEXT NOT NULL, "profile_id" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, "rule_id" INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE, "scene" TEXT NULL, "order" TEXT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "proxy_groups" ("id" INTEGER NOT NULL, "profile_id" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, "name" TEXT NOT NULL, "type" TEXT NOT NULL, "proxies" TEXT NULL, "use" TEXT NULL, "url" TEXT NULL, "interval" INTEGER NULL, "timeout" INTEGER NULL, "max_failed_times" INTEGER NULL, "lazy" INTEGER NULL CHECK ("lazy" IN (0, 1)), "disable_u_d_p" INTEGER NULL CHECK ("disable_u_d_p" IN (0, 1)), "filter" TEXT NULL, "exclude_filter" TEXT NULL, "exclude_type" TEXT NULL, "expected_status" TEXT NULL, "include_all" INTEGER NULL CHECK ("include_all" IN (0, 1)), "include_all_proxies" INTEGER NULL CHECK ("include_all_proxies" IN (0, 1)), "include_all_providers" INTEGER NULL CHECK ("include_all_providers" IN (0, 1)), "hidden" INTEGER NULL CHECK ("hidden" IN (0, 1)), "icon" TEXT NULL, "order" TEXT NULL, PRIMARY KEY ("id"));
CREATE TABLE IF NOT EXISTS "icon_records" ("url" TEXT NOT NULL, "last_accessed" INTEGER NOT NULL, PRIMARY KEY ("url"));
CREATE INDEX idx_rule_target ON rules (rule_target);
CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, "order");
CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, "order");
CREATE INDEX last_accessed_url ON icon_records (last_accessed, url);
)";
  EXPECT_EQ(schema, want);
  // Opening again changes nothing.
  {
    Database db(file);
    Await(db.Get(ProfilesDao(db).All()));
  }
  EXPECT_EQ(Sqlite3(file, ".schema\n"), want);
}

// A file of the previous schema: rules as one text column, links with old keys.
const char* kVersion1Fixture = R"(
CREATE TABLE "profiles" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, "current_group_name" TEXT NULL, "url" TEXT NOT NULL, "last_update_date" INTEGER NULL, "overwrite_type" TEXT NOT NULL, "script_id" INTEGER NULL, "auto_update_duration_millis" INTEGER NOT NULL, "subscription_info" TEXT NULL, "auto_update" INTEGER NOT NULL CHECK ("auto_update" IN (0, 1)), "selected_map" TEXT NOT NULL, "unfold_set" TEXT NOT NULL, "order" INTEGER NULL, PRIMARY KEY ("id"));
CREATE TABLE "scripts" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, "last_update_time" INTEGER NOT NULL, PRIMARY KEY ("id"));
CREATE TABLE "rules" ("id" INTEGER NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("id"));
CREATE TABLE "profile_rule_mapping" ("id" TEXT NOT NULL, "profile_id" INTEGER NULL, "rule_id" INTEGER NOT NULL, "scene" TEXT NULL, "order" TEXT NULL, PRIMARY KEY ("id"));
INSERT INTO profiles VALUES (7349876543210987654, 'Home', NULL, 'http://127.0.0.1/sub', 1700000000, 'standard', NULL, 86400000, NULL, 1, '{}', '[]', 0);
INSERT INTO rules VALUES (11, 'DOMAIN-SUFFIX,example.org,Proxy');
INSERT INTO rules VALUES (12, 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve');
INSERT INTO rules VALUES (13, 'RULE-SET,my-set,Proxy,src');
INSERT INTO profile_rule_mapping VALUES ('11', NULL, 11, NULL, 'a0');
INSERT INTO profile_rule_mapping VALUES ('12', NULL, 12, NULL, 'a1');
INSERT INTO profile_rule_mapping VALUES ('13', NULL, 13, NULL, 'a2');
INSERT INTO profile_rule_mapping VALUES ('7349876543210987654_12_disabled', 7349876543210987654, 12, 'disabled', 'a0');
PRAGMA user_version = 1;
)";

TEST_F(DatabaseTest, VersionOneFileIsUpgraded) {
  // Empty output means the whole fixture script ran without an error.
  ASSERT_EQ(Sqlite3(file, kVersion1Fixture), "");
  {
    Database db(file);
    const auto global = Await(db.Get(RulesDao(db).QueryRules(std::nullopt, std::nullopt)));
    // The three links with a NULL profile and NULL scene are the global ones; the fourth,
    // "disabled", belongs to the profile and is not counted.
    ASSERT_EQ(global.size(), 3u);
  }
  EXPECT_EQ(Sqlite3(file, "PRAGMA user_version;\n"), "2\n");
  // Each old value is split at its commas into columns. For a RULE-SET the second part is the
  // provider, so 'RULE-SET,my-set,Proxy,src' leaves content NULL, puts my-set under rule_provider
  // and sets src to 1. A trailing no-resolve sets the other flag, as in rule 12.
  EXPECT_EQ(Sqlite3(file, ".mode list\nSELECT * FROM rules ORDER BY id;\n"),
            "11|DOMAIN_SUFFIX|example.org|Proxy|||0|0\n"
            "12|IP_CIDR|10.0.0.0/8|DIRECT|||1|0\n"
            "13|RULE_SET||Proxy|my-set||0|1\n");
  // Renumbered highest old key first within each scene (NULL scene first).
  EXPECT_EQ(Sqlite3(file, ".mode list\nSELECT id, profile_id, rule_id, scene, \"order\" FROM profile_rule_mapping "
                          "ORDER BY id;\n"),
            "11||11||a2\n"
            "12||12||a1\n"
            "13||13||a0\n"
            "7349876543210987654_12_disabled|7349876543210987654|12|disabled|a3\n");
  // The upgrade adds icon_records and proxy_groups, but of the four indexes of a new file only
  // idx_rule_target is present afterwards.
  EXPECT_EQ(Sqlite3(file, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name;\n"),
            "icon_records\nidx_rule_target\nprofile_rule_mapping\nprofiles\nproxy_groups\nrules\nscripts\n");
  // Profiles pass through untouched. The id is far above 2^53, so it would come back changed if it
  // went through a double on the way.
  EXPECT_EQ(Sqlite3(file, ".mode list\nSELECT * FROM profiles;\n"),
            "7349876543210987654|Home||http://127.0.0.1/sub|1700000000|standard||86400000||1|{}|[]|0\n");
}

// The version number alone does not say whether the rules were converted. Here the table already
// has the new columns while user_version is still 1, and the upgrade must only raise the version,
// not split the rows again.
TEST_F(DatabaseTest, VersionOneWithConvertedRulesLeavesThemAlone) {
  // CreateSql ends its own statement, as the next CREATE TABLE follows it directly.
  ASSERT_EQ(Sqlite3(file, std::string(RulesTable().CreateSql()) +
                              "CREATE TABLE profile_rule_mapping (\"id\" TEXT NOT NULL, \"profile_id\" INTEGER NULL, "
                              "\"rule_id\" INTEGER NOT NULL, \"scene\" TEXT NULL, \"order\" TEXT NULL, PRIMARY KEY (\"id\"));"
                              "INSERT INTO rules VALUES (5, 'MATCH', NULL, 'DIRECT', NULL, NULL, 0, 0);"
                              "PRAGMA user_version = 1;"),
            "");
  {
    Database db(file);
    Await(db.Get(RulesDao(db).QueryRules(std::nullopt, std::nullopt)));
  }
  EXPECT_EQ(Sqlite3(file, ".mode list\nSELECT * FROM rules;\nPRAGMA user_version;\n"), "5|MATCH||DIRECT|||0|0\n2\n");
}

// A file from a later schema is opened without creating tables or writing the version back to 2,
// so the query fails on the missing profiles table instead.
TEST_F(DatabaseTest, NewerVersionIsNotLowered) {
  ASSERT_EQ(Sqlite3(file, "CREATE TABLE future (x);\nPRAGMA user_version = 3;\n"), "");
  {
    Database db(file);
    EXPECT_THROW(Await(db.Get(ProfilesDao(db).All())), SqlError) << "no profiles table in this future schema";
  }
  EXPECT_EQ(Sqlite3(file, "PRAGMA user_version;\n"), "3\n");
}

// The constructor does not throw on a path that cannot be opened. The failure reaches the caller
// through each kind of statement instead: a read, a write and a live query.
TEST_F(DatabaseTest, FailedOpeningFailsEveryStatement) {
  Database db(dir.Join("no/such/folder/database.sqlite"));
  ProfilesDao profiles(db);
  EXPECT_THROW(Await(db.Get(profiles.All())), SqlError);
  EXPECT_THROW(Await(profiles.Put(MakeProfile(1, "a"))), SqlError);
  // Declared before the owner and the handle, because the error callback writes to it by reference
  // and it has to outlive both.
  std::string liveError;
  QObject owner;
  auto h = db.Watch<std::vector<Profile>>(profiles.All(), &owner, [](const auto&) {},
                                          [&](const std::string& e) { liveError = e; });
  // The live error is delivered through the event loop, so it has to be pumped for; there is no
  // future to wait on.
  EXPECT_TRUE(PumpUntil([&] { return !liveError.empty(); }));
}

TEST_F(DatabaseTest, StoredFormsOfProfilesAndGroups) {
  Database db(file);
  ProfilesDao profiles(db);
  // This id is 2^53 + 1, the first whole number a double cannot hold, so a detour through floating
  // point would show as 9007199254740992.
  Profile p = MakeProfile(9007199254740993, "p");
  // Instant counts microseconds and the column whole seconds: 1700000000900000 is stored as
  // 1700000000 and read back as 1700000000000000.
  p.lastUpdateDate = Instant{1700000000900000, false};  // .900 is dropped
  p.selectedMap = {{"G", "a"}};
  Await(profiles.Put(p));
  Profile q = MakeProfile(2, "q");
  q.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  q.unfoldSet = {"x", "y"};
  Await(profiles.Put(q));

  ProxyGroup empty, absent;
  // An empty proxy list and no list at all are different values: the first is stored as the text
  // [] and the second as NULL. The type is left at its default, which is stored as "select".
  empty.id = 1, empty.profileId = 2, empty.name = "E", empty.proxies = std::vector<std::string>{};
  absent.id = 2, absent.profileId = 2, absent.name = "A", absent.type = GroupType::kURLTest;
  absent.disableUDP = true;
  Batch b;
  // This only collects statements in the batch; nothing is written before Run. The groups carry no
  // order, so they get a0 and a1 from their place in the list.
  ProxyGroupsDao::SetAllWithBatch(b, {empty, absent});
  Await(db.Run(std::move(b)));

  // The nullvalue setting makes the tool print NULL in words. By default it prints nothing, and
  // NULL could not be told from empty text.
  EXPECT_EQ(Sqlite3(file, ".mode list\n.nullvalue NULL\nSELECT id, last_update_date, auto_update_duration_millis, "
                          "subscription_info, selected_map, unfold_set FROM profiles ORDER BY id;\n"
                          "SELECT name, type, proxies, disable_u_d_p, \"order\" FROM proxy_groups ORDER BY id;\n"),
            "2|NULL|5400000|{\"upload\":1,\"download\":2,\"total\":3,\"expire\":4}|{}|[\"x\",\"y\"]\n"
            "9007199254740993|1700000000|5400000|NULL|{\"G\":\"a\"}|[]\n"
            "E|select|[]|NULL|a0\n"
            "A|url-test|NULL|1|a1\n");

  auto all = Await(db.Get(profiles.All()));
  // Neither profile has a position, so they come back by id: 2 first, then the large one.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, 9007199254740993);
  EXPECT_EQ(all[1].lastUpdateDate, (Instant{1700000000000000, false}));
  EXPECT_EQ(all[0], q);
  auto groups = Await(db.Get(ProxyGroupsDao(db).QueryGroups(2)));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].proxies, std::vector<std::string>{});
  EXPECT_FALSE(groups[1].proxies);
  EXPECT_EQ(groups[1].order, "a1");
}

// A row that cannot be decoded has to fail the query with SqlError instead of being left out or
// filled with defaults.
TEST_F(DatabaseTest, DamagedRowsFailTheirQuery) {
  {
    Database db(file);
    Await(ProfilesDao(db).Put(MakeProfile(1, "a")));
  }
  struct Case {
    const char* name;
    const char* sql;
  } cases[] = {
      {"unknown overwrite type", "UPDATE profiles SET overwrite_type = 'mixed';"},
      {"selected map that is a list", "UPDATE profiles SET selected_map = '[]';"},
      {"unfold set that is no JSON", "UPDATE profiles SET unfold_set = '[';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three columns are made valid again before the case's own update, so exactly one of them
    // is damaged in each round.
    ASSERT_EQ(Sqlite3(file, std::string("UPDATE profiles SET overwrite_type = 'standard', selected_map = '{}', "
                                        "unfold_set = '[]';") + c.sql),
              "");
    // Opened anew for each case and closed at the end of the round, before the tool writes to the
    // file again.
    Database db(file);
    EXPECT_THROW(Await(db.Get(ProfilesDao(db).All())), SqlError);
  }
}

// Positions 0 and 1 put 40 and 10 first; 20 and 30 have none and follow by id. SQLite sorts NULL
// first by default, so the query has to place those rows last itself.
TEST_F(DatabaseTest, ProfilesOrderedByPositionThenId) {
  Database db(file);
  ProfilesDao profiles(db);
  for (auto p : {MakeProfile(30, "c"), MakeProfile(10, "a", 1), MakeProfile(20, "b"), MakeProfile(40, "d", 0)})
    Await(profiles.Put(p));
  std::vector<int64_t> ids;
  for (const auto& p : Await(db.Get(profiles.All()))) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{40, 10, 20, 30}));

  // SetAll replaces the table: 10 and 40 are deleted, and the two given profiles, which had no
  // position, are numbered 0 and 1 by their place in the list.
  Await(profiles.SetAll({MakeProfile(20, "b"), MakeProfile(30, "c")}));
  auto after = Await(db.Get(profiles.All()));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].order, 0);
  EXPECT_EQ(after[1].order, 1);
  // An empty list is not skipped; it deletes all profiles.
  Await(profiles.SetAll({}));
  EXPECT_TRUE(Await(db.Get(profiles.All())).empty());
}

TEST_F(DatabaseTest, GlobalAddedAndDisabledRules) {
  Database db(file);
  RulesDao rules(db);
  Batch b;
  // Global 1 (a0), 2 (a1), 3 (a2); profile 7 disables 2 and adds 4; profile 8
  // adds 1 as well.
  RulesDao::RestoreWithBatch(
      b, {MakeRule(1, "one"), MakeRule(2, "two"), MakeRule(3, "three"), MakeRule(4, "four")},
      {{std::nullopt, 1, std::nullopt, std::nullopt},
       {std::nullopt, 2, std::nullopt, std::nullopt},
       {std::nullopt, 3, std::nullopt, std::nullopt},
       {7, 2, RuleScene::kDisabled, std::nullopt},
       {7, 4, RuleScene::kAdded, std::nullopt},
       {8, 1, RuleScene::kAdded, std::nullopt},
       {7, 3, RuleScene::kCustom, std::nullopt}});
  Await(db.Run(std::move(b)));
  auto ids = [](const std::vector<Rule>& rs) {
    std::vector<int64_t> v;
    for (const auto& r : rs) v.push_back(r.id);
    return v;
  };
  EXPECT_EQ(ids(Await(db.Get(rules.QueryRules(std::nullopt, std::nullopt)))), (std::vector<int64_t>{1, 2, 3}));
  // Global rules come first, highest key first, which is the reverse of QueryRules, and the
  // profile's added rules follow. Rule 2 is missing because profile 7 disables it, and the custom
  // link to rule 3 adds no second entry.
  EXPECT_EQ(ids(Await(db.Get(rules.QueryAddedRules(7)))), (std::vector<int64_t>{3, 1, 4}));
  EXPECT_EQ(ids(Await(db.Get(rules.QueryAddedRules(8)))), (std::vector<int64_t>{3, 2, 1, 1}))
      << "a rule both global and added is listed twice";
  // A profile without links of its own simply gets the global rules.
  EXPECT_EQ(ids(Await(db.Get(rules.QueryAddedRules(99)))), (std::vector<int64_t>{3, 2, 1}));
  const auto custom = Await(db.Get(rules.QueryProfileCustomRules(7)));
  ASSERT_EQ(custom.size(), 1u);
  // RestoreWithBatch numbers the links in one run over the whole list, not per profile or scene.
  // The custom link is the seventh, so its key is a6.
  EXPECT_EQ(custom[0].order, "a6");

  // A new global rule, a move to the end, and deleting.
  Rule fresh = MakeRule(5, "five", "Zz");
  // Keys compare by character code and "Z" comes before "a", so "Zz" places the new rule ahead of
  // the one at a0.
  EXPECT_GT(Await(rules.PutGlobal(fresh)), 0);
  EXPECT_EQ(ids(Await(db.Get(rules.QueryRules(std::nullopt, std::nullopt)))), (std::vector<int64_t>{5, 1, 2, 3}));
  // With no upper bound the generated key lies beyond a2, which moves rule 5 to the end. The
  // result is the number of links changed.
  EXPECT_EQ(Await(rules.OrderGlobalRule(talvane::indexing::GenerateKeyBetween("a2", std::nullopt), 5)), 1);
  EXPECT_EQ(ids(Await(db.Get(rules.QueryRules(std::nullopt, std::nullopt)))), (std::vector<int64_t>{1, 2, 3, 5}));
  // An empty list deletes nothing, unlike SetAll and RestoreWithBatch, where an empty list clears
  // the table.
  Await(rules.DelAll({}));
  Await(rules.DelAll({1, 5}));
  EXPECT_EQ(ids(Await(db.Get(rules.QueryRules(std::nullopt, std::nullopt)))), (std::vector<int64_t>{2, 3}));
  // Rule 1 had two links, the global one and the one profile 8 added. Deleting the rule does not
  // cascade to them, and the list queries leave them out because their rule is gone.
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM profile_rule_mapping WHERE rule_id = 1;\n"), "2\n")
      << "links of deleted rules stay, unseen";

  // Restoring no rules deletes every rule; the flags default to 0.
  Batch none;
  RulesDao::RestoreWithBatch(none, {}, {});
  Await(db.Run(std::move(none)));
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM rules; SELECT count(*) FROM profile_rule_mapping;\n"
                          "INSERT INTO rules (id, rule_action) VALUES (9, 'MATCH');\n"
                          "SELECT no_resolve, src FROM rules;\n"),
            "0\n0\n0|0\n");
}

TEST_F(DatabaseTest, FailingBatchRollsBackWhole) {
  Database db(file);
  ProfilesDao profiles(db);
  Await(profiles.Put(MakeProfile(1, "keep")));
  Batch b;
  ProfilesDao::SetAllWithBatch(b, {MakeProfile(2, "new")});
  // Added last, so the delete of profile 1 and the insert of profile 2 come before it and have to
  // be undone when it fails.
  b.Add("profiles", "INSERT INTO profiles (id) VALUES (3)");  // violates NOT NULL
  EXPECT_THROW(Await(db.Run(std::move(b))), SqlError);
  auto all = Await(db.Get(profiles.All()));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].label, "keep");
  // Write records are checked before they reach the engine.
  struct Case {
    const char* name;
    Companion row;
  } refused[] = {
      {"required columns missing", Companion(ScriptsTable()).Set("id", int64_t{1})},
      {"NULL in a NOT NULL column",
       Companion(ScriptsTable()).Set("label", std::monostate{}).Set("last_update_time", int64_t{1})},
      {"text in an INTEGER column",
       Companion(ScriptsTable()).Set("label", std::string("s")).Set("last_update_time", std::string("now"))},
  };
  // UpsertSql checks the record while it builds the statement, so no database takes part in these
  // refusals. An unknown column fails even earlier, in Set.
  for (const auto& c : refused) EXPECT_THROW(UpsertSql(c.row, false), SqlError) << c.name;
  EXPECT_THROW(Companion(ScriptsTable()).Set("colour", int64_t{1}), SqlError) << "no such column";
  // The counterpart to the refusals: a complete record has to pass the same checks.
  EXPECT_NO_THROW(UpsertSql(ToCompanion(Script{1, "s", Instant{}}), false));
}

TEST_F(DatabaseTest, RestoreWritesOneBatchOrNothing) {
  Database db(file);
  ProxyGroup g;
  g.id = 1, g.name = "G";
  Batch seed;
  ProxyGroupsDao::SetAllWithBatch(seed, {g});
  Await(db.Run(std::move(seed)));
  Await(Restore(db, {}, {}, {}, {}, {g, g}));
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM proxy_groups;\n"), "1\n") << "nothing written";
  // The empty group list clears the group seeded above. The profile keeps the position 5 it came
  // with, and the script's 2000000 microseconds are stored as 2 seconds.
  Await(Restore(db, {MakeProfile(1, "p", 5)}, {Script{3, "s", Instant{2000000, false}}}, {}, {}, {}));
  EXPECT_EQ(Sqlite3(file, ".mode list\nSELECT count(*) FROM proxy_groups;\nSELECT id, \"order\" FROM profiles;\n"
                          "SELECT * FROM scripts;\n"),
            "0\n1|5\n3|s|2\n");
}

// A live list re-reads right after each committed write to its tables, also
// when another data-access object made the write.
TEST_F(DatabaseTest, LiveListSeesAnotherWriterWithinOneCommit) {
  Database db(file);
  std::vector<std::vector<Profile>> seen;
  QObject owner;
  // The first delivery is the present content, here an empty list; later ones follow committed
  // writes. The callback appends to seen, which is therefore declared before the handle.
  auto handle = db.Watch<std::vector<Profile>>(ProfilesDao(db).All(), &owner,
                                               [&](const std::vector<Profile>& v) { seen.push_back(v); });
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  EXPECT_TRUE(seen[0].empty());

  ProfilesDao other(db);
  Await(other.Put(MakeProfile(1, "a")));
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].label, "a");

  Await(Restore(db, {MakeProfile(2, "b")}, {}, {}, {}, {}));  // a batch
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 3; }));
  // Restore adds to the stored profiles, so profile 1 is still there next to profile 2. The batch
  // counts as one write and gives one delivery.
  EXPECT_EQ(seen[2].size(), 2u);

  Await(ScriptsDao(db).Put(Script{1, "s", Instant{}}));  // another table
  // This query is queued behind the write to scripts. Once it has answered, an unwanted delivery
  // would already be waiting, and processEvents would hand it over, so the unchanged count means
  // something.
  Await(db.Get(ProfilesDao(db).All()));
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), 3u);

  // After Reset the removal of profile 1 is still written, but the callback must no longer hear of
  // it.
  handle.Reset();
  Await(other.Remove(1));
  Await(db.Get(ProfilesDao(db).All()));
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), 3u) << "nothing after the watch ended";
}

}  // namespace
}  // namespace talvane::db

namespace talvane::db {
namespace {

// The handle is declared outside the block so that the database is destroyed first. Reset and a
// late delivery must then both be harmless, and reaching the end without a crash is the whole
// check.
TEST(LiveHandles, MayOutliveTheirDatabase) {
  testsupport::TempDir dir("talvane-db");
  LiveHandle handle;
  QObject owner;
  {
    Database db(dir.Join("database.sqlite"));
    handle = db.Watch<std::vector<Profile>>(ProfilesDao(db).All(), &owner, [](const auto&) {});
    // Gives the watch time to do its first read while the database is still open, so a delivery
    // may be left waiting when the block ends.
    Await(db.Get(ProfilesDao(db).All()));
  }
  handle.Reset();  // must not reach the database that is gone
  QCoreApplication::processEvents();
  SUCCEED();
}

}  // namespace
}  // namespace talvane::db
