/*
 * Checks how SQLite rows become the client's database structs. Most cases select literals under
 * the column names a reader asks for, so they need no table, and compare the struct the reader
 * returns as a whole. The raw struct then goes through its conversion function, where stored forms
 * such as milliseconds or a type name become the richer ones. Values that cannot be read or
 * converted must end in SqlError. The last test works on a real table to check the wording of that
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/database/raw.hpp"
#include "client/database/sqlite.hpp"

namespace talvane::db {
namespace {

// Runs a one-row SELECT and reads that row.
template <class R>
R ReadOne(const std::string& sql, R (*read)(const Statement&)) {
  // Each call gets its own empty database, so no case sees another's state. The connection is
  // declared before the statement and therefore outlives it, as destruction runs in reverse order.
  Connection c(":memory:");
  Statement s(c.Handle(), sql);
  // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns R. A query without a row is reported, but the read below still runs.
  EXPECT_TRUE(s.Step());
  return read(s);
}

// Turns the whole seconds the queries store into microseconds: 1700000000 becomes
// 1700000000000000.
Instant AtSecond(int64_t s) { return Instant{s * 1000000, false}; }

TEST(RawRows, ProfileColumnsToFields) {
  // The initializer is positional, so a new or moved field in RawProfile means reordering these
  // values too.
  RawProfile full{7,
                  "Home",
                  "Proxy",
                  "https://sub.example/a",
                  AtSecond(1700000000),
                  OverwriteType::kScript,
                  3,
                  86400000,
                  std::nullopt,
                  false,
                  {{"Proxy", "HK"}},
                  {"Proxy"},
                  2};
  // The optional needs a value before its member can be set. Fields other than upload keep their
  // defaults, matching a JSON text that holds upload alone.
  full.subscriptionInfo = SubscriptionInfo{};
  full.subscriptionInfo->upload = 5;
  // The counterpart of full: NULL columns come back as empty optionals, '{}' and '[]' as empty
  // containers, and auto_update is 1 instead of 0.
  RawProfile sparse{8, "Bare", std::nullopt, "u", std::nullopt, OverwriteType::kStandard, std::nullopt, 0,
                    std::nullopt, true, {}, {}, std::nullopt};
  struct Case {
    std::string sql;
    RawProfile want;
  } cases[] = {
      {"SELECT 7 AS id, 'Home' AS label, 'Proxy' AS current_group_name, 'https://sub.example/a' AS url, "
       "1700000000 AS last_update_date, 'script' AS overwrite_type, 3 AS script_id, "
       "86400000 AS auto_update_duration_millis, '{\"upload\":5}' AS subscription_info, 0 AS auto_update, "
       "'{\"Proxy\":\"HK\"}' AS selected_map, '[\"Proxy\"]' AS unfold_set, 2 AS \"order\"",
       full},
      {"SELECT 8 AS id, 'Bare' AS label, NULL AS current_group_name, 'u' AS url, NULL AS last_update_date, "
       "'standard' AS overwrite_type, NULL AS script_id, 0 AS auto_update_duration_millis, "
       "NULL AS subscription_info, 1 AS auto_update, '{}' AS selected_map, '[]' AS unfold_set, NULL AS \"order\"",
       sparse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ReadOne(c.sql, ReadRawProfile), c.want);
  }
  // The stored milliseconds become the duration, everything else carries over.
  Profile p = ToProfile(full);
  // 86400000 ms / 1000 / 3600 = 24 h; chrono compares across units, so a wrong scale in the
  // conversion shows here.
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(24));
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.overwriteType, OverwriteType::kScript);
  EXPECT_EQ(p.lastUpdateDate, AtSecond(1700000000));
  EXPECT_EQ(p.selectedMap.size(), 1u);
  EXPECT_EQ(p.order, 2);
  EXPECT_FALSE(p.autoUpdate);
  EXPECT_EQ(ToProfile(sparse).autoUpdateDuration, std::chrono::microseconds(0));
}

TEST(RawRows, ScriptAndRuleColumnsToFields) {
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // more macro arguments.
  EXPECT_EQ(ReadOne("SELECT 4 AS id, 'fix' AS label, 1600000000 AS last_update_time", ReadRawScript),
            (RawScript{4, "fix", AtSecond(1600000000)}));
  EXPECT_EQ(ToScript(RawScript{4, "fix", AtSecond(1600000000)}), (Script{4, "fix", AtSecond(1600000000)}));

  const RawRule rule = ReadOne(
      "SELECT 9 AS id, 'DOMAIN_SUFFIX' AS rule_action, 'example.org' AS content, 'Proxy' AS rule_target, "
      "NULL AS rule_provider, NULL AS sub_rule, 1 AS no_resolve, 0 AS src",
      ReadRawRule);
  EXPECT_EQ(rule, (RawRule{9, RuleAction::kDomainSuffix, "example.org", "Proxy", std::nullopt, std::nullopt, true,
                           false}));
  // The rule takes the order key it is given, not one of its own.
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>{"a0"}}) {
    Rule r = ToRule(rule, key);
    EXPECT_EQ(r.order, key);
    EXPECT_EQ(r.id, 9);
    EXPECT_EQ(r.content, "example.org");
    EXPECT_TRUE(r.noResolve);
  }
}

TEST(RawRows, LinkColumnsToFieldsAndDroppedId) {
  struct Case {
    std::string sql;
    RawProfileRuleLink want;
  } cases[] = {
      {"SELECT 'k1' AS id, 5 AS profile_id, 9 AS rule_id, 'custom' AS scene, 'a1' AS \"order\"",
       {"k1", 5, 9, RuleScene::kCustom, "a1"}},
      {"SELECT 'k2' AS id, NULL AS profile_id, 9 AS rule_id, NULL AS scene, NULL AS \"order\"",
       {"k2", std::nullopt, 9, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const RawProfileRuleLink raw = ReadOne(c.sql, ReadRawLink);
    EXPECT_EQ(raw, c.want);
    // The link has no id, so the expected value is built from the remaining four fields.
    EXPECT_EQ(ToLink(raw), (ProfileRuleLink{c.want.profileId, c.want.ruleId, c.want.scene, c.want.order}));
  }
  // A NULL scene is read as none, as in k2 above, but a text that names no scene fails the row.
  EXPECT_THROW(ReadOne("SELECT 'k' AS id, 1 AS profile_id, 2 AS rule_id, 'nope' AS scene, NULL AS \"order\"",
                       ReadRawLink),
               SqlError);
}

TEST(RawRows, ProxyGroupColumnsToFieldsAndType) {
  const std::string sql =
      "SELECT 3 AS id, NULL AS profile_id, 'Auto' AS name, 'url-test' AS type, '[\"a\",\"b\"]' AS proxies, "
      "NULL AS use, 'http://t/' AS url, 300 AS interval, NULL AS timeout, 2 AS max_failed_times, 1 AS lazy, "
      "0 AS disable_u_d_p, NULL AS filter, NULL AS exclude_filter, NULL AS exclude_type, '204' AS expected_status, "
      "NULL AS include_all, NULL AS include_all_proxies, NULL AS include_all_providers, 1 AS hidden, "
      "NULL AS icon, 'b2' AS \"order\"";
  // The fields not assigned below are those whose columns are NULL in the query.
  RawProxyGroup want;
  want.id = 3;
  want.name = "Auto";
  want.type = "url-test";
  want.proxies = std::vector<std::string>{"a", "b"};
  want.url = "http://t/";
  want.interval = 300;
  want.maxFailedTimes = 2;
  want.lazy = true;
  want.disableUDP = false;
  want.expectedStatus = "204";
  want.hidden = true;
  want.order = "b2";
  // The reader keeps the type as the text 'url-test'; only ToProxyGroup maps it to an enum value.
  const RawProxyGroup raw = ReadOne(sql, ReadRawProxyGroup);
  EXPECT_EQ(raw, want);

  ProxyGroup g = ToProxyGroup(raw);
  EXPECT_EQ(g.type, GroupType::kURLTest);
  EXPECT_EQ(g.proxies, want.proxies);
  EXPECT_FALSE(g.use);
  EXPECT_EQ(g.disableUDP, false);
  EXPECT_FALSE(g.includeAll);
  EXPECT_EQ(g.order, "b2");

  struct TypeCase {
    std::string text;
    std::optional<GroupType> want;  // none: the row fails
  } types[] = {{"select", GroupType::kSelector}, {"Selector", GroupType::kSelector},
               {"load-balance", GroupType::kLoadBalance}, {"relay", GroupType::kRelay}, {"chain", std::nullopt}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.text);
    // A copy of the good row with only its type changed, so the outcome depends on that text
    // alone. Both "select" and "Selector" give kSelector, while "chain" throws at conversion.
    RawProxyGroup r = want;
    r.type = t.text;
    if (t.want)
      EXPECT_EQ(ToProxyGroup(r).type, *t.want);
    else
      EXPECT_THROW(ToProxyGroup(r), SqlError);
  }
}

TEST(RawRows, BadColumnFailsTheRow) {
  struct Case {
    std::string sql;
  } cases[] = {
      {"SELECT 4 AS id, NULL AS label, 1 AS last_update_time"},
      {"SELECT 4 AS id, 'x' AS label, 'soon' AS last_update_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_THROW(ReadOne(c.sql, ReadRawScript), SqlError);
  }
  // Unlike a group's type, an unknown rule action is refused by the reader itself, before any
  // conversion.
  EXPECT_THROW(ReadOne("SELECT 1 AS id, 'NOPE' AS rule_action, NULL AS content, NULL AS rule_target, "
                       "NULL AS rule_provider, NULL AS sub_rule, 0 AS no_resolve, 0 AS src",
                       ReadRawRule),
               SqlError);
}

// A database that can grow no further fails in the system's words for a
// full disk, which the window shows; other failures keep SQLite's text.
TEST(SqlErrors, AFullDatabaseIsNamedAsAFullDisk) {
  // One connection serves both cases, since the table and the page limit must still be there when
  // the inserts run.
  Connection c(":memory:");
  c.Exec("CREATE TABLE t (v TEXT)");
  // The schema and the empty table already take two pages. With SQLite's default page of 4096
  // bytes, the 64 KiB value needs about sixteen more, so its insert fails as full.
  c.Exec("PRAGMA max_page_count = 2");
  struct Case {
    std::string sql;
    std::vector<SqlValue> params;
    std::string reason;
  } cases[] = {
      {"INSERT INTO t VALUES (?)", {std::string(64 * 1024, 'x')}, "No space left on device"},
      {"INSERT INTO missing VALUES (1)", {}, "no such table: missing"},
  };
  for (const auto& k : cases) {
    try {
      c.Exec(k.sql, k.params);
      // Reached only when nothing was thrown; it records the failure and lets the next case run.
      ADD_FAILURE() << k.sql << " did not fail";
    } catch (const SqlError& e) {
      EXPECT_EQ(e.reason(), k.reason) << e.what();
      // The reason is compared exactly, while what() need only contain the statement that failed.
      EXPECT_NE(std::string(e.what()).find(k.sql), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace talvane::db
