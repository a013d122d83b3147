/*
 * Carries profiles, scripts, rules, rule links and proxy groups between database rows and the
 * client's records. On the way in, a Statement's columns are checked into a raw record, which is
 * then converted; a wrong value throws SqlError. On the way out, a record becomes a Companion,
 * which is upserted. Queries and writes name the tables they concern next to the function that
 * works on the connection. The WithBatch methods only add to the caller's Batch, which takes
 * effect when it is handed to the database's Run.
 */
#include "client/database/daos.hpp"

#include "client/common/ids.hpp"
#include "client/database/raw.hpp"

namespace talvane::db {

namespace {

SqlValue Null() { return std::monostate{}; }
template <class T>
SqlValue Opt(const std::optional<T>& v) {
  return v ? SqlValue(*v) : Null();
}
// Keeps three states apart: unset is NULL, false is 0 and true is 1. OptFlag reads them back the
// same way.
SqlValue OptBool(const std::optional<bool>& v) { return v ? SqlValue(int64_t{*v ? 1 : 0}) : Null(); }
SqlValue Flag(bool v) { return int64_t{v ? 1 : 0}; }
SqlValue JsonText(const Json& j) { return j.dump(); }

// ---- reading columns; a wrong value fails the row and so the query ------

[[noreturn]] void Bad(const std::string& col, const std::string& why) {
  // Being noreturn, it lets the readers below end on a call to it without a return value.
  throw SqlError("cannot read column " + col + ": " + why);
}
// NULL gives an empty result, but a value of another type fails: a text "5" in an integer column
// is refused, not converted.
std::optional<int64_t> OptInt(const Statement& s, const std::string& col) {
  SqlValue v = s.Column(col);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  Bad(col, "not an integer");
}
int64_t ReqInt(const Statement& s, const std::string& col) {
  auto v = OptInt(s, col);
  if (!v) Bad(col, "NULL in a NOT NULL column");
  return *v;
}
std::optional<std::string> OptText(const Statement& s, const std::string& col) {
  SqlValue v = s.Column(col);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* t = std::get_if<std::string>(&v)) return *t;
  Bad(col, "not a text");
}
std::string ReqText(const Statement& s, const std::string& col) {
  auto v = OptText(s, col);
  if (!v) Bad(col, "NULL in a NOT NULL column");
  return *v;
}
// Any integer other than 0 counts as true.
std::optional<bool> OptFlag(const Statement& s, const std::string& col) {
  auto v = OptInt(s, col);
  if (!v) return std::nullopt;
  return *v != 0;
}
// Enums are stored by name, so changing a name without converting the stored rows makes those rows
// fail here.
template <class E>
E ReqEnum(const Statement& s, const std::string& col) {
  const std::string name = ReqText(s, col);
  auto e = EnumFromName<E>(name);
  if (!e) Bad(col, "unknown name " + name);
  return *e;
}
// Parser and codec errors both leave as an SqlError that names the column, so callers have one
// exception type to deal with.
template <class T>
T Decode(const Statement&, const std::string& col, const std::string& text) {
  try {
    return Codec<T>::Read(Json::parse(text));
  } catch (const std::exception& e) {
    Bad(col, e.what());
  }
}
// Instant counts microseconds here: 1700000000 seconds become 1700000000000000.
Instant FromSeconds(int64_t s) { return Instant{s * 1000000, false}; }

Instant FromSecondsCol(const Statement& s, const std::string& col) { return FromSeconds(ReqInt(s, col)); }

}  // namespace

// The Req readers mark columns that must hold a value, the Opt readers those that may be NULL. A
// column made nullable in the schema needs its reader changed too, or its rows fail.
RawProfile ReadRawProfile(const Statement& s) {
  RawProfile p;
  p.id = ReqInt(s, "id");
  p.label = ReqText(s, "label");
  p.currentGroupName = OptText(s, "current_group_name");
  p.url = ReqText(s, "url");
  if (auto t = OptInt(s, "last_update_date")) p.lastUpdateDate = FromSeconds(*t);
  p.overwriteType = ReqEnum<OverwriteType>(s, "overwrite_type");
  p.scriptId = OptInt(s, "script_id");
  p.autoUpdateDurationMillis = ReqInt(s, "auto_update_duration_millis");
  if (auto t = OptText(s, "subscription_info")) p.subscriptionInfo = Decode<SubscriptionInfo>(s, "subscription_info", *t);
  p.autoUpdate = ReqInt(s, "auto_update") != 0;
  // An empty map or set is still stored as a JSON text by ToCompanion, so NULL in these two
  // columns is an error.
  p.selectedMap = Decode<StringMap>(s, "selected_map", ReqText(s, "selected_map"));
  p.unfoldSet = Decode<StringSet>(s, "unfold_set", ReqText(s, "unfold_set"));
  p.order = OptInt(s, "order");
  return p;
}

// Reads only the rule's own columns. The order belongs to the link between rule and profile, and
// ReadRule adds it.
RawRule ReadRawRule(const Statement& s) {
  RawRule r;
  r.id = ReqInt(s, "id");
  r.ruleAction = ReqEnum<RuleAction>(s, "rule_action");
  r.content = OptText(s, "content");
  r.ruleTarget = OptText(s, "rule_target");
  r.ruleProvider = OptText(s, "rule_provider");
  r.subRule = OptText(s, "sub_rule");
  r.noResolve = ReqInt(s, "no_resolve") != 0;
  r.src = ReqInt(s, "src") != 0;
  return r;
}

RawScript ReadRawScript(const Statement& s) {
  return RawScript{ReqInt(s, "id"), ReqText(s, "label"), FromSecondsCol(s, "last_update_time")};
}

RawProfileRuleLink ReadRawLink(const Statement& s) {
  RawProfileRuleLink l;
  l.id = ReqText(s, "id");
  l.profileId = OptInt(s, "profile_id");
  l.ruleId = ReqInt(s, "rule_id");
  // NULL is a valid scene and leaves the field unset; only a name that is not known fails the row.
  if (auto t = OptText(s, "scene")) {
    auto e = EnumFromName<RuleScene>(*t);
    if (!e) Bad("scene", "unknown name " + *t);
    l.scene = *e;
  }
  l.order = OptText(s, "order");
  return l;
}

RawProxyGroup ReadRawProxyGroup(const Statement& s) {
  RawProxyGroup g;
  g.id = ReqInt(s, "id");
  g.profileId = OptInt(s, "profile_id");
  g.name = ReqText(s, "name");
  // Taken as plain text, unlike the enum columns of profiles and rules, so an unknown type is not
  // refused at this point.
  g.type = ReqText(s, "type");
  // A NULL list stays unset and a stored empty list becomes an empty vector; the two are kept
  // apart in both directions.
  if (auto v = OptText(s, "proxies")) g.proxies = Decode<std::vector<std::string>>(s, "proxies", *v);
  if (auto v = OptText(s, "use")) g.use = Decode<std::vector<std::string>>(s, "use", *v);
  g.url = OptText(s, "url");
  g.interval = OptInt(s, "interval");
  g.timeout = OptInt(s, "timeout");
  g.maxFailedTimes = OptInt(s, "max_failed_times");
  g.lazy = OptFlag(s, "lazy");
  g.disableUDP = OptFlag(s, "disable_u_d_p");
  g.filter = OptText(s, "filter");
  g.excludeFilter = OptText(s, "exclude_filter");
  g.excludeType = OptText(s, "exclude_type");
  g.expectedStatus = OptText(s, "expected_status");
  g.includeAll = OptFlag(s, "include_all");
  g.includeAllProxies = OptFlag(s, "include_all_proxies");
  g.includeAllProviders = OptFlag(s, "include_all_providers");
  g.hidden = OptFlag(s, "hidden");
  g.icon = OptText(s, "icon");
  g.order = OptText(s, "order");
  return g;
}

namespace {

Profile ReadProfile(const Statement& s) { return ToProfile(ReadRawProfile(s)); }
// Needs a select that yields the link_order alias, as those built on kRuleColumns do.
Rule ReadRule(const Statement& s) { return ToRule(ReadRawRule(s), OptText(s, "link_order")); }
Script ReadScript(const Statement& s) { return ToScript(ReadRawScript(s)); }
ProxyGroup ReadGroup(const Statement& s) { return ToProxyGroup(ReadRawProxyGroup(s)); }

// Reads rows until the statement has no more. If one row throws, the rows read before it are lost
// with the vector and the caller gets the exception.
template <class T, class F>
std::vector<T> Select(Connection& c, const std::string& sql, const std::vector<SqlValue>& params, F read) {
  Statement s(c.Handle(), sql);
  s.Bind(params);
  std::vector<T> out;
  while (s.Step()) out.push_back(read(s));
  return out;
}

// Gives the first value of the returned row, or 0 when no row comes back. PutGlobal relies on that
// 0 to stop early.
int64_t UpsertReturningRowid(Connection& c, const Companion& row) {
  auto [sql, params] = UpsertSql(row, true);
  auto rows = c.Rows(sql, params);
  return rows.empty() ? 0 : std::get<int64_t>(rows[0][0]);
}

// Builds the placeholders for n bound values: 3 gives "?, ?, ?". For 0 the text is empty, and
// SQLite takes "NOT IN ()" as true for every row, so a delete of what is not in an empty list
// clears the table.
std::string IdList(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Columns carry the r prefix because the joined link table has an id and an order too. The alias
// keeps the link's order apart for ReadRule.
const char* kRuleColumns =
    "r.id, r.rule_action, r.content, r.rule_target, r.rule_provider, r.sub_rule, r.no_resolve, r.src, "
    "l.\"order\" AS link_order";

}  // namespace

// ---- conversions -------------------------------------------------------------

Companion ToCompanion(const Profile& p, std::optional<int64_t> order) {
  // An order passed in wins over the profile's own. The update interval is divided by 1000 to
  // store milliseconds and the rest is cut off: a count of 1500999 is stored as 1500.
  Companion c(ProfilesTable());
  c.Set("id", p.id)
      .Set("label", p.label)
      .Set("current_group_name", Opt(p.currentGroupName))
      .Set("url", p.url)
      .Set("last_update_date", p.lastUpdateDate ? SqlValue(p.lastUpdateDate->Seconds()) : Null())
      .Set("overwrite_type", std::string(EnumName(p.overwriteType)))
      .Set("script_id", Opt(p.scriptId))
      .Set("auto_update_duration_millis", static_cast<int64_t>(p.autoUpdateDuration.count() / 1000))
      .Set("subscription_info", p.subscriptionInfo ? JsonText(ToJson(*p.subscriptionInfo)) : Null())
      .Set("auto_update", Flag(p.autoUpdate))
      .Set("selected_map", JsonText(Codec<StringMap>::Write(p.selectedMap)))
      .Set("unfold_set", JsonText(Codec<StringSet>::Write(p.unfoldSet)))
      .Set("order", order ? SqlValue(*order) : Opt(p.order));
  return c;
}

// The rule's order is not written here, as it lives in the link row; PutGlobal shows how it gets
// there.
Companion ToCompanion(const Rule& r) {
  Companion c(RulesTable());
  c.Set("id", r.id)
      .Set("rule_action", std::string(EnumName(r.ruleAction)))
      .Set("content", Opt(r.content))
      .Set("rule_target", Opt(r.ruleTarget))
      .Set("rule_provider", Opt(r.ruleProvider))
      .Set("sub_rule", Opt(r.subRule))
      .Set("no_resolve", Flag(r.noResolve))
      .Set("src", Flag(r.src));
  return c;
}

// The row id is computed from the link by Key(), not stored in it. That lets ResetOrders rebuild
// links without reading their id and still hit the same rows.
Companion ToCompanion(const ProfileRuleLink& l, std::optional<std::string> order) {
  Companion c(ProfileRuleLinksTable());
  c.Set("id", l.Key())
      .Set("rule_id", l.ruleId)
      .Set("scene", l.scene ? SqlValue(std::string(EnumName(*l.scene))) : Null())
      .Set("profile_id", Opt(l.profileId))
      .Set("order", order ? SqlValue(*order) : Opt(l.order));
  return c;
}

Companion ToCompanion(const ProxyGroup& g, std::optional<std::string> order) {
  auto list = [](const std::optional<std::vector<std::string>>& v) {
    return v ? JsonText(Codec<std::vector<std::string>>::Write(*v)) : Null();
  };
  Companion c(ProxyGroupsTable());
  c.Set("id", g.id)
      .Set("profile_id", Opt(g.profileId))
      .Set("name", g.name)
      .Set("type", std::string(EnumText(g.type)))
      .Set("proxies", list(g.proxies))
      .Set("use", list(g.use))
      .Set("url", Opt(g.url))
      .Set("interval", Opt(g.interval))
      .Set("timeout", Opt(g.timeout))
      .Set("max_failed_times", Opt(g.maxFailedTimes))
      .Set("lazy", OptBool(g.lazy))
      .Set("disable_u_d_p", OptBool(g.disableUDP))
      .Set("filter", Opt(g.filter))
      .Set("exclude_filter", Opt(g.excludeFilter))
      .Set("exclude_type", Opt(g.excludeType))
      .Set("expected_status", Opt(g.expectedStatus))
      .Set("include_all", OptBool(g.includeAll))
      .Set("include_all_proxies", OptBool(g.includeAllProxies))
      .Set("include_all_providers", OptBool(g.includeAllProviders))
      .Set("hidden", OptBool(g.hidden))
      .Set("icon", Opt(g.icon))
      .Set("order", order ? SqlValue(*order) : Opt(g.order));
  return c;
}

Companion ToCompanion(const Script& s) {
  Companion c(ScriptsTable());
  c.Set("id", s.id).Set("label", s.label).Set("last_update_time", s.lastUpdateTime.Seconds());
  return c;
}

// ---- profiles ------------------------------------------------------------------

Query<std::vector<Profile>> ProfilesDao::All() const {
  // "order" IS NULL is 0 for placed profiles and 1 for the others, so those without an order come
  // last; equal orders are settled by id. The column name is quoted because ORDER is an SQL
  // keyword.
  return {{"profiles"}, [](Connection& c) {
            return Select<Profile>(c, "SELECT * FROM profiles ORDER BY \"order\" IS NULL, \"order\" ASC, id ASC", {},
                                   ReadProfile);
          }};
}

// The row is built before the write is handed over and the lambda owns it, so the caller's profile
// need not outlive this call.
QFuture<int64_t> ProfilesDao::Put(const Profile& p) {
  return db_.Write<int64_t>({"profiles"}, [row = ToCompanion(p)](Connection& c) { return UpsertReturningRowid(c, row); });
}

QFuture<int64_t> ProfilesDao::Remove(int64_t id) {
  return db_.Write<int64_t>({"profiles"}, [id](Connection& c) {
    c.Exec("DELETE FROM profiles WHERE id = ?", {id});
    // Has to follow the delete directly, since another changing statement would replace the count.
    // It is 0 when no row had the id.
    return c.Changes();
  });
}

// Makes the table match the list: each profile gets its position as order, whatever order it
// carried, and profiles not listed are deleted. For ids 7 and 3 the orders are 0 and 1, and the
// delete spares just 7 and 3. An empty list removes every profile.
void ProfilesDao::SetAllWithBatch(Batch& b, const std::vector<Profile>& profiles) {
  std::vector<SqlValue> ids;
  for (size_t i = 0; i < profiles.size(); ++i) {
    b.Upsert(ToCompanion(profiles[i], static_cast<int64_t>(i)));
    ids.push_back(profiles[i].id);
  }
  b.Delete(ProfilesTable(), "id NOT IN (" + IdList(ids.size()) + ")", ids);
}

// Unlike SetAllWithBatch, keeps the order each profile carries and deletes nothing.
void ProfilesDao::PutAllWithBatch(Batch& b, const std::vector<Profile>& profiles) {
  for (const auto& p : profiles) b.Upsert(ToCompanion(p));
}

QFuture<void> ProfilesDao::SetAll(const std::vector<Profile>& profiles) {
  Batch b;
  SetAllWithBatch(b, profiles);
  return db_.Run(std::move(b));
}

// ---- scripts -------------------------------------------------------------------

Query<std::vector<Script>> ScriptsDao::All() const {
  // There is no ORDER BY, so callers must not count on any order.
  return {{"scripts"}, [](Connection& c) { return Select<Script>(c, "SELECT * FROM scripts", {}, ReadScript); }};
}

Query<std::optional<Script>> ScriptsDao::Get(int64_t id) const {
  return {{"scripts"}, [id](Connection& c) -> std::optional<Script> {
            auto rows = Select<Script>(c, "SELECT * FROM scripts WHERE id = ?", {id}, ReadScript);
            if (rows.empty()) return std::nullopt;
            return rows.front();
          }};
}

QFuture<int64_t> ScriptsDao::Put(const Script& s) {
  return db_.Write<int64_t>({"scripts"}, [row = ToCompanion(s)](Connection& c) { return UpsertReturningRowid(c, row); });
}

QFuture<int64_t> ScriptsDao::Remove(int64_t id) {
  return db_.Write<int64_t>({"scripts"}, [id](Connection& c) {
    c.Exec("DELETE FROM scripts WHERE id = ?", {id});
    return c.Changes();
  });
}

// Scripts left out of the list are deleted, as with profiles, but no order is written: a script
// row has none.
void ScriptsDao::SetAllWithBatch(Batch& b, const std::vector<Script>& scripts) {
  std::vector<SqlValue> ids;
  for (const auto& s : scripts) {
    b.Upsert(ToCompanion(s));
    ids.push_back(s.id);
  }
  b.Delete(ScriptsTable(), "id NOT IN (" + IdList(ids.size()) + ")", ids);
}

// ---- rules ---------------------------------------------------------------------

Query<std::vector<Rule>> RulesDao::QueryRules(std::optional<int64_t> profileId, std::optional<RuleScene> scene) const {
  std::string where;
  std::vector<SqlValue> params;
  // Without a profile only the global links are read, and a given scene is ignored. With a
  // profile, a missing scene selects the links that have no scene rather than links of every
  // scene. IS NULL is needed for that, as "= NULL" matches no row. Parameters are pushed in the
  // order of their placeholders.
  if (!profileId) {
    where = "l.profile_id IS NULL";
  } else {
    where = "l.profile_id = ?";
    params.push_back(*profileId);
    if (scene) {
      where += " AND l.scene = ?";
      params.push_back(std::string(EnumName(*scene)));
    } else {
      where += " AND l.scene IS NULL";
    }
  }
  const std::string sql = std::string("SELECT ") + kRuleColumns +
                          " FROM rules r JOIN profile_rule_mapping l ON l.rule_id = r.id WHERE " + where +
                          " ORDER BY l.\"order\" ASC";
  // Both joined tables are named, because a change to a rule or to a link can alter the result.
  return {{"rules", "profile_rule_mapping"},
          [sql, params](Connection& c) { return Select<Rule>(c, sql, params, ReadRule); }};
}

// Gives the global rules plus those added to this profile, minus the ones it disabled. With global
// rules 1 and 2, rule 3 added and rule 2 disabled, the result is 1 and 3. ?1 stands in several
// places but is bound once. The CASE yields 1 for global links and NULL for the others, and SQLite
// sorts NULL last when descending, so the global rules come first, each part by falling order.
Query<std::vector<Rule>> RulesDao::QueryAddedRules(int64_t profileId) const {
  const std::string sql = std::string("SELECT ") + kRuleColumns +
                          " FROM rules r JOIN profile_rule_mapping l ON l.rule_id = r.id"
                          " WHERE (l.profile_id IS NULL OR (l.profile_id = ?1 AND l.scene = 'added'))"
                          " AND l.rule_id NOT IN (SELECT rule_id FROM profile_rule_mapping"
                          " WHERE profile_id = ?1 AND scene = 'disabled')"
                          " ORDER BY CASE WHEN l.profile_id IS NULL THEN 1 ELSE NULL END DESC, l.\"order\" DESC";
  return {{"rules", "profile_rule_mapping"},
          [sql, profileId](Connection& c) { return Select<Rule>(c, sql, {profileId}, ReadRule); }};
}

// Writes the rule first, then a link with neither profile nor scene, which is what makes the rule
// global. The rule's order goes into that link. The result is what the link's upsert returns, not
// the rule's.
QFuture<int64_t> RulesDao::PutGlobal(const Rule& rule) {
  return db_.Write<int64_t>({"rules", "profile_rule_mapping"}, [rule](Connection& c) -> int64_t {
    if (UpsertReturningRowid(c, ToCompanion(rule)) == 0) return 0;
    const ProfileRuleLink link{std::nullopt, rule.id, std::nullopt, rule.order};
    return UpsertReturningRowid(c, ToCompanion(link));
  });
}

QFuture<int64_t> RulesDao::OrderGlobalRule(const std::string& order, int64_t ruleId) {
  return db_.Write<int64_t>({"profile_rule_mapping"}, [order, ruleId](Connection& c) {
    // Only the global link is moved; links of the same rule to a profile keep their order. The
    // count is 0 when the rule has no global link.
    c.Exec("UPDATE profile_rule_mapping SET \"order\" = ? WHERE profile_id IS NULL AND rule_id = ? AND scene IS NULL",
           {order, ruleId});
    return c.Changes();
  });
}

QFuture<void> RulesDao::DelAll(const std::set<int64_t>& ruleIds) {
  std::vector<SqlValue> ids(ruleIds.begin(), ruleIds.end());
  return db_.Write<void>({"rules"}, [ids](Connection& c) {
    // An empty set runs no statement.
    if (!ids.empty()) c.Exec("DELETE FROM rules WHERE id IN (" + IdList(ids.size()) + ")", ids);
  });
}

// Replaces rules and links with the given ones; rows not listed are deleted. Rules are put in the
// batch before the links that refer to them.
void RulesDao::RestoreWithBatch(Batch& b, const std::vector<Rule>& rules, const std::vector<ProfileRuleLink>& links) {
  std::vector<SqlValue> ruleIds;
  for (const auto& r : rules) {
    b.Upsert(ToCompanion(r));
    ruleIds.push_back(r.id);
  }
  b.Delete(RulesTable(), "id NOT IN (" + IdList(ruleIds.size()) + ")", ruleIds);
  // One fresh key per link, taken by position in the list; the order a link carried is dropped.
  const auto keys = indexing::GenerateNKeysBetween(static_cast<int>(links.size()));
  std::vector<SqlValue> linkIds;
  for (size_t i = 0; i < links.size(); ++i) {
    b.Upsert(ToCompanion(links[i], keys[i]));
    linkIds.push_back(links[i].Key());
  }
  b.Delete(ProfileRuleLinksTable(), "id NOT IN (" + IdList(linkIds.size()) + ")", linkIds);
}

// Gives every link a new order key. Within a scene the links are read by falling order, so the one
// with the highest old order takes the earliest key: old orders a, b, c are handed keys in the
// sequence c, b, a. Since the sequence is turned round, a second run does not leave the first
// result as it was.
void RulesDao::ResetOrders(Connection& c) {
  auto links = Select<ProfileRuleLink>(
      c, "SELECT * FROM profile_rule_mapping ORDER BY scene ASC, \"order\" DESC, id DESC", {},
      [](const Statement& s) {
        ProfileRuleLink l;
        l.profileId = OptInt(s, "profile_id");
        l.ruleId = ReqInt(s, "rule_id");
        if (auto scene = OptText(s, "scene")) {
          auto e = EnumFromName<RuleScene>(*scene);
          if (!e) Bad("scene", "unknown name " + *scene);
          l.scene = *e;
        }
        l.order = OptText(s, "order");
        return l;
      });
  const auto keys = indexing::GenerateNKeysBetween(static_cast<int>(links.size()));
  // SQLite refuses a BEGIN inside a transaction. If the caller already has one open, this method
  // joins it and leaves commit and rollback to the caller; the exception is passed on in both
  // cases.
  const bool outer = !c.InTransaction();
  if (outer) c.Exec("BEGIN");
  try {
    for (size_t i = 0; i < links.size(); ++i) {
      auto [sql, params] = UpsertSql(ToCompanion(links[i], keys[i]), false);
      c.Exec(sql, params);
    }
    if (outer) c.Exec("COMMIT");
  } catch (...) {
    // Undoes the links already rewritten, so that old and new keys are not mixed in the table.
    if (outer) c.Exec("ROLLBACK");
    throw;
  }
}

// ---- proxy groups ----------------------------------------------------------------

Query<std::vector<ProxyGroup>> ProxyGroupsDao::QueryGroups(int64_t profileId) const {
  // Groups without an order come after the ordered ones.
  return {{"proxy_groups"}, [profileId](Connection& c) {
            return Select<ProxyGroup>(
                c, "SELECT * FROM proxy_groups WHERE profile_id = ? ORDER BY \"order\" IS NULL, \"order\" ASC",
                {profileId}, ReadGroup);
          }};
}

void ProxyGroupsDao::SetAllWithBatch(Batch& b, const std::vector<ProxyGroup>& groups) {
  const auto keys = indexing::GenerateNKeysBetween(static_cast<int>(groups.size()));
  // Goes into the batch ahead of the upserts, unlike in the other set methods: it has no list of
  // ids to keep, so the new rows have to follow it.
  b.Delete(ProxyGroupsTable(), "");
  for (size_t i = 0; i < groups.size(); ++i) b.Upsert(ToCompanion(groups[i], keys[i]));
}

QFuture<void> Restore(Database& db, const std::vector<Profile>& profiles, const std::vector<Script>& scripts,
                      const std::vector<Rule>& rules, const std::vector<ProfileRuleLink>& links,
                      const std::vector<ProxyGroup>& groups) {
  // Without this return, empty lists would still add their deletes to the batch and clear the
  // scripts, rules and links.
  if (profiles.empty() && scripts.empty() && rules.empty() && links.empty()) {
    QPromise<void> done;
    done.start();
    // A QPromise destroyed before finish() cancels its future, so the finished state is set before
    // the future is handed out.
    done.finish();
    return done.future();
  }
  Batch b;
  // Profiles are only added or updated, so those already stored stay. Scripts, rules and links are
  // replaced: a call with profiles alone empties these three tables.
  ProfilesDao::PutAllWithBatch(b, profiles);
  ScriptsDao::SetAllWithBatch(b, scripts);
  RulesDao::RestoreWithBatch(b, rules, links);
  ProxyGroupsDao::SetAllWithBatch(b, groups);
  return db.Run(std::move(b));
}

}  // namespace talvane::db
