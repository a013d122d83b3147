/*
 * Queues database work from callers and runs it in order on one thread, which opens the connection
 * at the first task. After a task that names written tables, that thread re-runs the live queries
 * reading them. The connection and the registry of live queries belong to it alone, so other
 * threads reach them through queued tasks.
 */
#include "client/database/database.hpp"

#include "client/database/migration.hpp"

namespace talvane::db {

void Batch::Add(std::string table, std::string sql, std::vector<SqlValue> params) {
  statements_.push_back({std::move(table), std::move(sql), std::move(params)});
}

void Batch::Upsert(const Companion& row) {
  auto [sql, params] = UpsertSql(row, false);
  Add(row.table().name, std::move(sql), std::move(params));
}

// The condition is pasted in as SQL, so values belong in params; an empty one deletes every row.
void Batch::Delete(const TableDesc& table, const std::string& where, std::vector<SqlValue> params) {
  Add(table.name, "DELETE FROM \"" + table.name + "\"" + (where.empty() ? "" : " WHERE " + where), std::move(params));
}

LiveHandle::~LiveHandle() { Reset(); }

void LiveHandle::Reset() {
  if (stop_) stop_();
  stop_ = nullptr;
}

Database::Database(std::string path) : path_(std::move(path)) { thread_ = std::thread([this] { Loop(); }); }

Database::~Database() {
  // Expired first, so a handle dropped later posts nothing; tasks already queued still run before
  // join returns.
  alive_.reset();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Database::Post(std::function<void(Connection*)> task, std::set<std::string> touched) {
  {
    std::lock_guard lock(mu_);
    // Numbered under the lock, so numbers rise in queue order.
    queue_.push_back({std::move(task), std::move(touched), ++issued_});
  }
  cv_.notify_one();
}

QFuture<void> Database::Run(Batch batch) {
  std::set<std::string> tables;
  for (const auto& s : batch.statements_) tables.insert(s.table);
  return Write<void>(std::move(tables), [items = std::move(batch.statements_)](Connection& c) {
    for (const auto& s : items) c.Exec(s.sql, s.params);
  });
}

LiveHandle Database::AddLive(std::shared_ptr<Live> live) {
  auto alive = live->alive;
  auto id = std::make_shared<uint64_t>(0);
  // Registering and the first run share one task, so no write can slip between them.
  Post([this, live, id](Connection* c) {
    *id = nextLive_++;
    lives_[*id] = live;
    live->run(c);
  });
  LiveHandle h;
  std::weak_ptr<int> open = alive_;
  h.stop_ = [this, alive, id, open] {
    // Results already queued for delivery are dropped from here on; the erase waits its turn.
    alive->store(false);
    if (open.expired()) return;  // the database is gone, and its queries with it
    Post([this, id](Connection*) { lives_.erase(*id); });
  };
  return h;
}

void Database::Open() {
  // Set before trying, so a failed opening is not retried.
  opened_ = true;
  try {
    auto c = std::make_unique<Connection>(path_);
    OpenAndUpgrade(*c);
    conn_ = std::move(c);
  } catch (const std::exception& e) {
    openError_ = e.what();
  }
}

void Database::Loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!opened_) Open();
    ran_ = task.number;
    // A failed opening fails this and every later statement with its error.
    task.fn(conn_ ? conn_.get() : nullptr);
    if (!conn_) continue;
    // Reads name no tables. A write that rolled back still re-runs its queries, which brings
    // watchers the stored rows again.
    if (task.touched.empty() || conn_->InTransaction()) continue;
    for (auto& [id, live] : lives_) {
      bool hit = false;
      for (const auto& t : live->tables) hit = hit || task.touched.count(t) > 0;
      if (hit) live->run(conn_.get());
    }
  }
}

}  // namespace talvane::db
