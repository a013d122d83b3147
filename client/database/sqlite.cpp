/*
 * Wraps the SQLite C interface so that failures become SqlError and handles are released by
 * destructors. A Statement goes through prepare, Bind, Step until it returns false, and Reset
 * before another run. Connection drives that cycle: Exec discards result rows and can reuse cached
 * statements, while Rows prepares afresh and returns the values.
 */
#include "client/database/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace talvane::db {

namespace {
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  if (!db) throw SqlError(what, "out of memory");
  // A full disk in the system's own words, as the file writes say it.
  const bool full = (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC;
  throw SqlError(what, full ? std::strerror(ENOSPC) : sqlite3_errmsg(db), full);
}
}  // namespace

// When prepare fails, SQLite leaves stmt_ null, so the exception leaks nothing even though the
// destructor does not run.
Statement::Statement(sqlite3* db, const std::string& sql) : db_(db), sql_(sql) {
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    Fail(db, "prepare \"" + sql + "\"");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Bind(const std::vector<SqlValue>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    const int n = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    const SqlValue& v = params[i];
    if (std::holds_alternative<std::monostate>(v))
      rc = sqlite3_bind_null(stmt_, n);
    else if (auto* iv = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(stmt_, n, *iv);
    else if (auto* dv = std::get_if<double>(&v))
      rc = sqlite3_bind_double(stmt_, n, *dv);
    else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the parameters need not outlive this call.
      rc = sqlite3_bind_text(stmt_, n, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) Fail(db_, "bind \"" + sql_ + "\"");
  }
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, "run \"" + sql_ + "\"");
}

// sqlite3_reset keeps the bound values, so they are cleared separately and cannot slip into the
// next run.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::Columns() const { return sqlite3_column_count(stmt_); }
std::string Statement::ColumnName(int i) const { return sqlite3_column_name(stmt_, i); }

SqlValue Statement::Column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    default: {
      // The text is fetched before its length, because the fetch may convert the value and change
      // the byte count. Passing the length keeps embedded zero bytes.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
  }
}

SqlValue Statement::Column(const std::string& name) const {
  for (int i = 0; i < Columns(); ++i)
    if (name == sqlite3_column_name(stmt_, i)) return Column(i);
  throw SqlError("no column " + name + " in \"" + sql_ + "\"");
}

Connection::Connection(const std::string& path) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    // A failed open usually still yields a handle. It is closed here because the destructor does
    // not run for a constructor that throws.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqlError(msg);
  }
  // Waits up to 5 seconds for another connection's lock before reporting the database as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
  // The statements must be finalized first; sqlite3_close refuses to close a connection that still
  // has some.
  cache_.clear();
  sqlite3_close(db_);
}

Statement& Connection::Cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // The whole cache is dropped when a new text arrives and 65 are held. References returned
    // earlier end with it, so use one only until the next call.
    if (cache_.size() > 64) cache_.clear();
    it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  }
  return *it->second;
}

void Connection::Exec(const std::string& sql, const std::vector<SqlValue>& params) {
  // Schema changes invalidate prepared statements; those run once anyway.
  const bool cacheable = params.size() > 0 && params.size() < 200;
  if (!cacheable) {
    Statement s(db_, sql);
    s.Bind(params);
    while (s.Step()) {
    }
    return;
  }
  Statement& s = Cached(sql);
  // Resets the cached statement on exceptions too, so it is neither left in mid-run nor keeps its
  // old values.
  struct Resetter {
    Statement& s;
    ~Resetter() { s.Reset(); }
  } reset{s};
  s.Bind(params);
  while (s.Step()) {
  }
}

std::vector<std::vector<SqlValue>> Connection::Rows(const std::string& sql, const std::vector<SqlValue>& params) {
  Statement s(db_, sql);
  s.Bind(params);
  std::vector<std::vector<SqlValue>> rows;
  while (s.Step()) {
    std::vector<SqlValue> row;
    for (int i = 0; i < s.Columns(); ++i) row.push_back(s.Column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }
// SQLite switches autocommit off between BEGIN and the COMMIT or ROLLBACK.
bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::UserVersion() {
  auto rows = Rows("PRAGMA user_version");
  return rows.empty() ? 0 : std::get<int64_t>(rows[0][0]);
}

void Connection::SetUserVersion(int64_t v) { Exec("PRAGMA user_version = " + std::to_string(v)); }

}  // namespace talvane::db
