// Data-access objects: every read and write of the client database outside
// the schema upgrade, with the conversions between rows and records.
#pragma once

#include <set>

#include "client/database/database.hpp"
#include "client/models/profile.hpp"
#include "client/models/rule.hpp"
#include "client/models/script.hpp"

namespace talvane::db {

// Records to write records; every column present.
Companion ToCompanion(const Profile& p, std::optional<int64_t> order = std::nullopt);
Companion ToCompanion(const Rule& r);
Companion ToCompanion(const ProfileRuleLink& l, std::optional<std::string> order = std::nullopt);
Companion ToCompanion(const ProxyGroup& g, std::optional<std::string> order = std::nullopt);
Companion ToCompanion(const Script& s);

class ProfilesDao {
 public:
  explicit ProfilesDao(Database& db) : db_(db) {}
  // Every profile, positioned ones first in order, then by id.
  Query<std::vector<Profile>> All() const;
  QFuture<int64_t> Put(const Profile& p);
  QFuture<int64_t> Remove(int64_t id);
  // The table becomes exactly the list, positions 0, 1, 2, ...
  QFuture<void> SetAll(const std::vector<Profile>& profiles);
  static void SetAllWithBatch(Batch& b, const std::vector<Profile>& profiles);
  static void PutAllWithBatch(Batch& b, const std::vector<Profile>& profiles);

 private:
  Database& db_;
};

class ScriptsDao {
 public:
  explicit ScriptsDao(Database& db) : db_(db) {}
  Query<std::vector<Script>> All() const;
  Query<std::optional<Script>> Get(int64_t id) const;
  QFuture<int64_t> Put(const Script& s);
  QFuture<int64_t> Remove(int64_t id);
  static void SetAllWithBatch(Batch& b, const std::vector<Script>& scripts);

 private:
  Database& db_;
};

class RulesDao {
 public:
  explicit RulesDao(Database& db) : db_(db) {}
  // The rules linked to the profile in the scene (global ones without a
  // profile), smallest order key first.
  Query<std::vector<Rule>> QueryRules(std::optional<int64_t> profileId, std::optional<RuleScene> scene) const;
  Query<std::vector<Rule>> QueryProfileCustomRules(int64_t profileId) const {
    return QueryRules(profileId, RuleScene::kCustom);
  }
  // Global rules not disabled for the profile, then its added rules; each
  // part greatest order key first.
  Query<std::vector<Rule>> QueryAddedRules(int64_t profileId) const;
  // The rule and its global link in one transaction.
  QFuture<int64_t> PutGlobal(const Rule& rule);
  QFuture<int64_t> OrderGlobalRule(const std::string& order, int64_t ruleId);
  QFuture<void> DelAll(const std::set<int64_t>& ruleIds);
  static void RestoreWithBatch(Batch& b, const std::vector<Rule>& rules, const std::vector<ProfileRuleLink>& links);
  // Fresh order keys for every link (worker side; used by the upgrade).
  static void ResetOrders(Connection& c);

 private:
  Database& db_;
};

class ProxyGroupsDao {
 public:
  explicit ProxyGroupsDao(Database& db) : db_(db) {}
  Query<std::vector<ProxyGroup>> QueryGroups(int64_t profileId) const;
  static void SetAllWithBatch(Batch& b, const std::vector<ProxyGroup>& groups);

 private:
  Database& db_;
};

// Writes the data of a settings migration in one batch; nothing when the
// profile, script, rule and link lists are all empty.
QFuture<void> Restore(Database& db, const std::vector<Profile>& profiles, const std::vector<Script>& scripts,
                      const std::vector<Rule>& rules, const std::vector<ProfileRuleLink>& links,
                      const std::vector<ProxyGroup>& groups);

}  // namespace talvane::db
