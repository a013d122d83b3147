/*
 * Describes the tables once as data and derives the SQL from it. CreateSql turns a description
 * into the CREATE TABLE statement that the migration runs. Companion checks a partial row against
 * the same description, and UpsertSql turns that row into a statement with its parameters. The
 * descriptions are function-local statics, so the pointers that companions and AllTables hold stay
 * valid while the program runs.
 */
#include "client/database/schema.hpp"

namespace talvane::db {

namespace {

// The helpers fill ColumnDesc by position: name, type, nullable, default, constraint, required,
// stored form. Reordering the struct's members breaks them.
ColumnDesc Int(std::string n, bool nullable, bool required = false) {
  return {std::move(n), "INTEGER", nullable, "", "", required, false};
}
ColumnDesc Text(std::string n, bool nullable, bool required = false) {
  return {std::move(n), "TEXT", nullable, "", "", required, false};
}
// Marks a column whose value is a converted form, which frees it from the missing-column check in
// CheckInsert.
ColumnDesc Stored(ColumnDesc c) {
  c.storedForm = true;
  return c;
}
// The name is copied, not moved, because the CHECK text needs it too. Bool("src", false, false,
// "0") gives "src" INTEGER NOT NULL DEFAULT 0 CHECK ("src" IN (0, 1)). A nullable flag still
// accepts NULL, since SQLite fails a CHECK only when it comes out false.
ColumnDesc Bool(std::string n, bool nullable, bool required = false, std::string def = "") {
  ColumnDesc c{n, "INTEGER", nullable, std::move(def), "CHECK (\"" + n + "\" IN (0, 1))", required, false};
  return c;
}
// Where foreign keys are enforced, deleting the target row deletes the rows that refer to it.
ColumnDesc Ref(std::string n, std::string target, bool nullable, bool required = false) {
  return {std::move(n), "INTEGER", nullable, "", "REFERENCES " + target + " (id) ON DELETE CASCADE", required, false};
}

}  // namespace

// For the scripts table this yields CREATE TABLE IF NOT EXISTS "scripts" ("id" INTEGER NOT NULL,
// "label" TEXT NOT NULL, "last_update_time" INTEGER NOT NULL, PRIMARY KEY ("id")); and an existing
// table of that name is left untouched, whatever its columns.
std::string TableDesc::CreateSql() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS \"" + name + "\" (";
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    if (i) sql += ", ";
    // The quotes are needed because order, a column in several tables, is an SQL keyword.
    sql += "\"" + c.name + "\" " + c.type + (c.nullable ? " NULL" : " NOT NULL");
    if (!c.defaultLiteral.empty()) sql += " DEFAULT " + c.defaultLiteral;
    if (!c.constraint.empty()) sql += " " + c.constraint;
  }
  sql += ", PRIMARY KEY (\"" + primaryKey + "\"));";
  return sql;
}

// The result points into this description and lives as long as it does; an unknown name gives
// null.
const ColumnDesc* TableDesc::Column(const std::string& n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

// The id is not marked as required: an INTEGER primary key is SQLite's rowid, which the database
// assigns when an insert leaves it out.
const TableDesc& ProfilesTable() {
  static const TableDesc t{"profiles",
                           {Int("id", false), Text("label", false, true), Text("current_group_name", true),
                            Text("url", false, true), Int("last_update_date", true),
                            Stored(Text("overwrite_type", false, true)), Int("script_id", true),
                            Int("auto_update_duration_millis", false, true), Stored(Text("subscription_info", true)),
                            Bool("auto_update", false, true), Stored(Text("selected_map", false, true)),
                            Stored(Text("unfold_set", false, true)), Int("order", true)},
                           "id"};
  return t;
}

const TableDesc& ScriptsTable() {
  static const TableDesc t{
      "scripts", {Int("id", false), Text("label", false, true), Int("last_update_time", false, true)}, "id"};
  return t;
}

// The two flags can be left out of an insert because they have a default of 0.
const TableDesc& RulesTable() {
  static const TableDesc t{"rules",
                           {Int("id", false), Stored(Text("rule_action", false, true)), Text("content", true),
                            Text("rule_target", true), Text("rule_provider", true), Text("sub_rule", true),
                            Bool("no_resolve", false, false, "0"), Bool("src", false, false, "0")},
                           "id"};
  return t;
}

// A text id is not assigned by the database, so here it is required.
const TableDesc& ProfileRuleLinksTable() {
  static const TableDesc t{"profile_rule_mapping",
                           {Text("id", false, true), Ref("profile_id", "profiles", true),
                            Ref("rule_id", "rules", false, true), Stored(Text("scene", true)), Text("order", true)},
                           "id"};
  return t;
}

const TableDesc& ProxyGroupsTable() {
  static const TableDesc t{"proxy_groups",
                           {Int("id", false), Ref("profile_id", "profiles", true), Text("name", false, true),
                            Text("type", false, true), Stored(Text("proxies", true)), Stored(Text("use", true)),
                            Text("url", true), Int("interval", true), Int("timeout", true),
                            Int("max_failed_times", true), Bool("lazy", true), Bool("disable_u_d_p", true),
                            Text("filter", true), Text("exclude_filter", true), Text("exclude_type", true),
                            Text("expected_status", true), Bool("include_all", true),
                            Bool("include_all_proxies", true), Bool("include_all_providers", true),
                            Bool("hidden", true), Text("icon", true), Text("order", true)},
                           "id"};
  return t;
}

const TableDesc& IconRecordsTable() {
  static const TableDesc t{"icon_records", {Text("url", false, true), Int("last_accessed", false, true)}, "url"};
  return t;
}

// Profiles and rules come before the tables that refer to them.
const std::vector<const TableDesc*>& AllTables() {
  static const std::vector<const TableDesc*> all{&ProfilesTable(),         &ScriptsTable(),
                                                 &RulesTable(),            &ProfileRuleLinksTable(),
                                                 &ProxyGroupsTable(),      &IconRecordsTable()};
  return all;
}

// The position matters: MigrateRules runs entry 0 by itself. The statements have no IF NOT EXISTS,
// so a repeated run on the same database fails.
const std::vector<std::string>& IndexStatements() {
  static const std::vector<std::string> all{
      "CREATE INDEX idx_rule_target ON rules (rule_target)",
      "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, \"order\")",
      "CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, \"order\")",
      "CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)"};
  return all;
}

// Setting a column twice replaces the value in its old place, so a column never appears twice in
// the SQL. A name the table lacks throws at once.
Companion& Companion::Set(const std::string& column, SqlValue value) {
  if (table_->Column(column) == nullptr) throw SqlError("no column " + column + " in " + table_->name);
  for (auto& s : slots_)
    if (s.first == column) {
      s.second = std::move(value);
      return *this;
    }
  slots_.emplace_back(column, std::move(value));
  return *this;
}

// Checks the given values first, then looks for columns that are missing altogether.
void Companion::CheckInsert() const {
  for (const auto& [name, value] : slots_) {
    // Cannot be null, because Set admits only names that the table has.
    const ColumnDesc* c = table_->Column(name);
    const bool isNull = std::holds_alternative<std::monostate>(value);
    if (isNull && !c->nullable) throw SqlError("NULL for the NOT NULL column " + table_->name + "." + name);
    // Columns are INTEGER or TEXT, so a double fits neither and is refused.
    const bool fits = isNull || (c->type == "INTEGER" ? std::holds_alternative<int64_t>(value)
                                                       : std::holds_alternative<std::string>(value));
    if (!fits) throw SqlError("a value of the wrong kind for " + table_->name + "." + name);
  }
  std::string missing;
  for (const auto& c : table_->columns) {
    // A missing stored-form column, such as rule_action, is not reported here; its NOT NULL
    // constraint is left to refuse the insert.
    if (!c.requiredOnInsert || c.storedForm) continue;
    bool present = false;
    for (const auto& s : slots_) present = present || s.first == c.name;
    // Gathers the names so that one error lists them together, for example "label, url".
    if (!present) missing += (missing.empty() ? "" : ", ") + c.name;
  }
  if (!missing.empty()) throw SqlError("insert into " + table_->name + " lacks required columns: " + missing);
}

// Goes through the table's columns, not the slots, so the output order does not depend on the
// order of the Set calls, and a column never set (absent) can be told from a NULL (null).
std::string Companion::ToString() const {
  std::string out = table_->name + "(";
  bool first = true;
  for (const auto& c : table_->columns) {
    if (!first) out += ", ";
    first = false;
    out += c.name + ": ";
    const SqlValue* v = nullptr;
    for (const auto& s : slots_)
      if (s.first == c.name) v = &s.second;
    if (v == nullptr)
      out += "absent";
    else if (std::holds_alternative<std::monostate>(*v))
      out += "null";
    else if (auto* i = std::get_if<int64_t>(v))
      out += std::to_string(*i);
    else if (auto* d = std::get_if<double>(v))
      out += std::to_string(*d);
    else
      out += std::get<std::string>(*v);
  }
  return out + ")";
}

// A scripts row with id 7 and label "a" is refused for lack of last_update_time. With that set to
// 5, the columns are "id", "label", "last_update_time", the marks ?, ?, ? and the parameters 7,
// "a", 5; on a conflict over id, the label and time are overwritten.
std::pair<std::string, std::vector<SqlValue>> UpsertSql(const Companion& row, bool returningRowid) {
  row.CheckInsert();
  const auto& t = row.table();
  std::string cols, marks, updates;
  std::vector<SqlValue> params;
  for (const auto& [name, value] : row.slots()) {
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += "\"" + name + "\"";
    marks += "?";
    params.push_back(value);
    // The key identifies the row and is not updated. Columns absent from the companion are not
    // listed either, so an existing row keeps its values there.
    if (name != t.primaryKey) {
      if (!updates.empty()) updates += ", ";
      updates += "\"" + name + "\" = excluded.\"" + name + "\"";
    }
  }
  // A row that gives only its key has nothing to update, hence DO NOTHING.
  std::string sql = "INSERT INTO \"" + t.name + "\" (" + cols + ") VALUES (" + marks + ") ON CONFLICT (\"" +
                    t.primaryKey + "\") DO " + (updates.empty() ? "NOTHING" : "UPDATE SET " + updates);
  // Tells the caller the id the database assigned. When DO NOTHING applies, SQLite returns no row.
  if (returningRowid) sql += " RETURNING rowid";
  return {sql, params};
}

}  // namespace talvane::db
