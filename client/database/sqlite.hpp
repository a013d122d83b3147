// A thin layer over libsqlite3: a connection, prepared statements and values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvane::db {

// NULL, INTEGER, REAL or TEXT.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // what names the statement; reason is the database's or system's text.
  SqlError(const std::string& what, std::string reason, bool diskFull = false)
      : std::runtime_error(what + ": " + reason), reason_(std::move(reason)), diskFull_(diskFull) {}
  std::string reason() const { return reason_.empty() ? std::string(what()) : reason_; }
  // The database found no room for the write.
  bool diskFull() const { return diskFull_; }

 private:
  std::string reason_;
  bool diskFull_ = false;
};

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(const std::vector<SqlValue>& params);
  // Ready to run again with new parameters.
  void Reset();
  // True while a row is available.
  bool Step();
  int Columns() const;
  std::string ColumnName(int i) const;
  SqlValue Column(int i) const;
  // The column of that name; fails when the result has none.
  SqlValue Column(const std::string& name) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

class Connection {
 public:
  explicit Connection(const std::string& path);  // created when missing
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Exec(const std::string& sql, const std::vector<SqlValue>& params = {});
  // The rows of a query, each as its values in column order.
  std::vector<std::vector<SqlValue>> Rows(const std::string& sql, const std::vector<SqlValue>& params = {});
  int64_t Changes() const;
  bool InTransaction() const;
  int64_t UserVersion();
  void SetUserVersion(int64_t v);
  sqlite3* Handle() const { return db_; }

 private:
  Statement& Cached(const std::string& sql);

  sqlite3* db_ = nullptr;
  // Statements run again and again (the upserts of a batch) are prepared once.
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

}  // namespace talvane::db
