/*
 * Chooses by the stored user version what an opened database needs. Version 0 gets its tables and
 * indexes from the schema descriptions in one transaction. Version 1 is upgraded in place: missing
 * tables are created, the link order keys reset, and each rule's single text parsed into columns.
 * Both paths end at version 2, and a failure surfaces as an exception from OpenAndUpgrade.
 */
#include "client/database/migration.hpp"

#include "client/database/daos.hpp"
#include "client/database/schema.hpp"
#include "client/models/rule.hpp"

namespace talvane::db {

namespace {

// Goes by the columns the table has now: no table means a fresh one is created, an existing
// rule_action column means nothing is left to do, and otherwise the old value column is split up.
void MigrateRules(Connection& c) {
  std::vector<std::string> columns;
  // Field 1 of a table_info row is the column name. A missing table gives no rows rather than an
  // error.
  for (const auto& row : c.Rows("PRAGMA table_info(rules)")) columns.push_back(std::get<std::string>(row[1]));
  if (columns.empty()) {
    c.Exec(RulesTable().CreateSql());
    return;
  }
  for (const auto& n : columns)
    if (n == "rule_action") return;
  // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-NULL default.
  c.Exec("ALTER TABLE rules ADD COLUMN rule_action TEXT NOT NULL DEFAULT \"\"");
  c.Exec("ALTER TABLE rules ADD COLUMN content TEXT");
  c.Exec("ALTER TABLE rules ADD COLUMN rule_target TEXT");
  c.Exec("ALTER TABLE rules ADD COLUMN rule_provider TEXT");
  c.Exec("ALTER TABLE rules ADD COLUMN sub_rule TEXT");
  c.Exec("ALTER TABLE rules ADD COLUMN no_resolve INTEGER NOT NULL DEFAULT 0");
  c.Exec("ALTER TABLE rules ADD COLUMN src INTEGER NOT NULL DEFAULT 0");
  // Rows has read the whole result before the loop starts, so the updates do not run under an open
  // query on the same table.
  for (const auto& row : c.Rows("SELECT id, value FROM rules")) {
    const auto* id = std::get_if<int64_t>(&row[0]);
    const auto* value = std::get_if<std::string>(&row[1]);
    if (id == nullptr || value == nullptr) throw SqlError("old rule row without id or value");
    const Rule r = Rule::Parse(*value, *id);
    auto text = [](const std::optional<std::string>& s) -> SqlValue {
      return s ? SqlValue(*s) : SqlValue(std::monostate{});
    };
    // The id stays the same, so links that refer to the rule remain valid. The text is identical
    // for each rule and has 8 parameters, so Exec prepares it once.
    c.Exec(
        "UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, rule_provider = ?, sub_rule = ?, "
        "no_resolve = ?, src = ? WHERE id = ?",
        {std::string(EnumName(r.ruleAction)), text(r.content), text(r.ruleTarget), text(r.ruleProvider),
         text(r.subRule), int64_t{r.noResolve ? 1 : 0}, int64_t{r.src ? 1 : 0}, *id});
  }
  // The loop reads this column, so it can go only after every rule has been converted.
  c.Exec("ALTER TABLE rules DROP COLUMN value");
  // Entry 0 is the index on rules (rule_target), a column that old tables lack until the steps
  // above.
  c.Exec(IndexStatements()[0]);
}

}  // namespace

void UpgradeFromVersion1(Connection& c) {
  c.Exec(ProxyGroupsTable().CreateSql());
  c.Exec(IconRecordsTable().CreateSql());
  RulesDao::ResetOrders(c);
  MigrateRules(c);
}

void OpenAndUpgrade(Connection& c) {
  const int64_t version = c.UserVersion();
  // SQLite reports 0 for a file whose user version was never set.
  if (version == 0) {
    c.Exec("BEGIN");
    try {
      for (const auto* t : AllTables()) c.Exec(t->CreateSql());
      for (const auto& i : IndexStatements()) c.Exec(i);
      // The version is written inside the transaction, so a rollback also takes it back to 0 and
      // the next opening starts afresh.
      c.SetUserVersion(2);
      c.Exec("COMMIT");
    } catch (...) {
      c.Exec("ROLLBACK");
      throw;
    }
    return;
  }
  if (version < 2) {
    // Step by step as the statements come: a failing step leaves the earlier
    // ones and the old version, and fails the opening.
    UpgradeFromVersion1(c);
    c.SetUserVersion(2);
  }
  // A newer file keeps its version: lowering it would let an older client
  // claim a schema it does not know.
}

}  // namespace talvane::db
