// The client database: one SQLite file on one background worker. Every
// statement is a task for that worker, run one at a time in the order issued;
// results come back as futures. Live queries re-run on the worker right after
// each committed write to a table they read, and deliver on their owner's
// thread.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QPromise>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "client/database/schema.hpp"
#include "client/database/sqlite.hpp"

namespace talvane::db {

// A read of some tables: run once (Database::Get) or watched (Database::Watch).
template <class T>
struct Query {
  std::set<std::string> tables;
  std::function<T(Connection&)> run;
};

// Statements collected by callers and run at once as one transaction.
class Batch {
 public:
  void Add(std::string table, std::string sql, std::vector<SqlValue> params = {});
  // Insert, or on a primary-key conflict set the present columns.
  void Upsert(const Companion& row);
  void Delete(const TableDesc& table, const std::string& where, std::vector<SqlValue> params = {});
  bool Empty() const { return statements_.empty(); }

 private:
  friend class Database;
  struct Item {
    std::string table, sql;
    std::vector<SqlValue> params;
  };
  std::vector<Item> statements_;
};

// Stops watching when destroyed.
class LiveHandle {
 public:
  LiveHandle() = default;
  LiveHandle(LiveHandle&& o) noexcept : stop_(std::exchange(o.stop_, nullptr)) {}
  LiveHandle& operator=(LiveHandle&& o) noexcept {
    if (this != &o) {
      Reset();  // the watch held so far ends
      stop_ = std::exchange(o.stop_, nullptr);
    }
    return *this;
  }
  ~LiveHandle();
  void Reset();

 private:
  friend class Database;
  std::function<void()> stop_;
};

class Database {
 public:
  // Opens path (created when missing) at the first statement.
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static constexpr int64_t kSchemaVersion = 2;

  template <class T>
  QFuture<T> Get(Query<T> q) {
    return Submit<T>({}, [run = std::move(q.run)](Connection& c) { return run(c); });
  }

  // A write; live queries over the named tables re-run once it has completed.
  template <class T>
  QFuture<T> Write(std::set<std::string> tables, std::function<T(Connection&)> fn) {
    return Submit<T>(std::move(tables), [fn = std::move(fn)](Connection& c) {
      if (c.InTransaction()) return fn(c);
      c.Exec("BEGIN");
      try {
        if constexpr (std::is_void_v<T>) {
          fn(c);
          c.Exec("COMMIT");
        } else {
          T v = fn(c);
          c.Exec("COMMIT");
          return v;
        }
      } catch (...) {
        c.Exec("ROLLBACK");
        throw;
      }
    });
  }

  QFuture<void> Run(Batch batch);

  // onData gets the first result and one after each committed write to the
  // query's tables, on the thread that made the database; nothing is
  // delivered once context is gone or the handle is dropped.
  template <class T>
  LiveHandle Watch(Query<T> q, QObject* context, std::function<void(const T&)> onData,
                   std::function<void(const std::string&)> onError = nullptr) {
    return WatchAfter<T>(
        std::move(q), context, [onData = std::move(onData)](const T& v, uint64_t) { onData(v); }, std::move(onError));
  }

  // The number of the statement issued last (statements are issued from
  // the thread that made the database).
  uint64_t Issued() const { return issued_; }

  // As Watch, with the number of the statement after which the result was
  // read: a delivery older than a write issued since is not the latest.
  template <class T>
  LiveHandle WatchAfter(Query<T> q, QObject* context, std::function<void(const T&, uint64_t after)> onData,
                        std::function<void(const std::string&)> onError = nullptr) {
    auto live = std::make_shared<Live>();
    live->tables = q.tables;
    live->alive = std::make_shared<std::atomic<bool>>(true);
    QPointer<QObject> ctx(context);
    auto alive = live->alive;
    live->run = [this, run = std::move(q.run), ctx, alive, onData = std::move(onData), onError](Connection* c) {
      const uint64_t after = ran_;
      std::shared_ptr<T> value;
      std::string error = openError_;
      try {
        if (c) value = std::make_shared<T>(run(*c));
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Delivered through the database's own object on its owner's thread,
      // where the watcher's context can be checked safely.
      QMetaObject::invokeMethod(
          &dispatcher_,
          [ctx, alive, value, error, onData, onError, after] {
            if (!ctx || !alive->load()) return;
            if (value)
              onData(*value, after);
            else if (onError)
              onError(error);
          },
          Qt::QueuedConnection);
    };
    return AddLive(std::move(live));
  }

  const std::string& path() const { return path_; }

 private:
  struct Live {
    std::set<std::string> tables;
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void(Connection*)> run;  // null: the opening failed
  };

  template <class T>
  QFuture<T> Submit(std::set<std::string> tables, std::function<T(Connection&)> fn) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    Post([this, promise, fn = std::move(fn)](Connection* c) {
      try {
        if (c == nullptr) throw SqlError(openError_);
        if constexpr (std::is_void_v<T>) {
          fn(*c);
        } else {
          promise->addResult(fn(*c));
        }
      } catch (...) {
        promise->setException(std::current_exception());
      }
      promise->finish();
    }, std::move(tables));
    return future;
  }

  void Post(std::function<void(Connection*)> task, std::set<std::string> touched = {});
  LiveHandle AddLive(std::shared_ptr<Live> live);
  void Loop();
  void Open();

  std::string path_;
  QObject dispatcher_;  // lives on the thread that made the database
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // handles see the database go
  std::mutex mu_;
  std::condition_variable cv_;
  struct Task {
    std::function<void(Connection*)> fn;
    std::set<std::string> touched;
    uint64_t number = 0;
  };
  std::atomic<uint64_t> issued_{0};
  uint64_t ran_ = 0;     // worker thread only: the task that runs or ran last
  std::deque<Task> queue_;
  bool stopping_ = false;
  // Worker thread only.
  std::unique_ptr<Connection> conn_;
  std::string openError_;
  bool opened_ = false;
  std::map<uint64_t, std::shared_ptr<Live>> lives_;
  uint64_t nextLive_ = 1;
  std::thread thread_;
};


}  // namespace talvane::db
