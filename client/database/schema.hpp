// The client database's six tables and four indexes, and the partial rows
// (companions) that writes use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/database/sqlite.hpp"

namespace talvane::db {

struct ColumnDesc {
  std::string name;
  std::string type;  // INTEGER or TEXT
  bool nullable = false;
  std::string defaultLiteral;
  std::string constraint;
  bool requiredOnInsert = false;
  bool storedForm = false;  // lists, sets, maps, usage, enumerations
};

struct TableDesc {
  std::string name;
  std::vector<ColumnDesc> columns;
  std::string primaryKey;

  std::string CreateSql() const;
  const ColumnDesc* Column(const std::string& name) const;
};

const TableDesc& ProfilesTable();
const TableDesc& ScriptsTable();
const TableDesc& RulesTable();
const TableDesc& ProfileRuleLinksTable();
const TableDesc& ProxyGroupsTable();
const TableDesc& IconRecordsTable();
// In creation order.
const std::vector<const TableDesc*>& AllTables();
const std::vector<std::string>& IndexStatements();

// A write record: each column absent or present (a present NULL writes NULL).
class Companion {
 public:
  explicit Companion(const TableDesc& table) : table_(&table) {}
  Companion& Set(const std::string& column, SqlValue value);
  const TableDesc& table() const { return *table_; }
  const std::vector<std::pair<std::string, SqlValue>>& slots() const { return slots_; }
  // Fails on a value its column does not take, and names the columns an
  // insert must give but this record lacks.
  void CheckInsert() const;
  std::string ToString() const;

 private:
  const TableDesc* table_;
  std::vector<std::pair<std::string, SqlValue>> slots_;
};

// The upsert statement of a companion and its parameters.
std::pair<std::string, std::vector<SqlValue>> UpsertSql(const Companion& row, bool returningRowid);

}  // namespace talvane::db
