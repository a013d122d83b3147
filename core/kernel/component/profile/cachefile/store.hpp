// The key-value store under the cache file: one LMDB environment in a single
// file (plus LMDB's "-lock" file beside it) with one named database per bucket.
// The file is also held under an exclusive flock(2) so that a second process
// gives up instead of sharing it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::cachefile {

enum class Bucket : int { Selected, FakeIp, FakeIp6, Etag, SubscriptionInfo, Storage };
inline constexpr int kBucketCount = 6;
std::string_view BucketName(Bucket b) noexcept;

namespace store {

// Opening failures that mean the file is damaged and may be replaced.
const Error& ErrInvalid();          // "invalid database"
const Error& ErrChecksum();         // "checksum error"
const Error& ErrVersionMismatch();  // "version mismatch"
// The exclusive lock stayed taken for the whole wait.
const Error& ErrTimeout();          // "timeout"

struct Env;

// One read transaction: a consistent view of every bucket.
class ReadTx {
 public:
  // The value under key, or nullopt when the key is absent.
  errors::Result<std::optional<std::string>> Get(Bucket b, std::string_view key);
  // Every entry in key order; a false return from fn stops the walk.
  Error ForEach(Bucket b, const std::function<bool(std::string_view key, std::string_view value)>& fn);

 protected:
  friend class DB;
  ReadTx(Env& env, void* txn) : env_(env), txn_(txn) {}
  Env& env_;
  void* txn_;
};

// The one write transaction of the store.
class WriteTx : public ReadTx {
 public:
  Error Put(Bucket b, std::string_view key, std::string_view value);
  // Deleting an absent key succeeds.
  Error Delete(Bucket b, std::string_view key);
  // Removes every entry of the bucket.
  Error Clear(Bucket b);

 private:
  friend class DB;
  using ReadTx::ReadTx;
};

class DB {
 public:
  // Opens or creates the file (mode 0666 before the umask), waiting at most
  // lockWait for the exclusive lock. Every bucket exists once this succeeds.
  static errors::Result<std::unique_ptr<DB>> Open(const std::string& path, std::chrono::milliseconds lockWait);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const noexcept;

  // Runs fn in a read transaction.
  Error View(const std::function<Error(ReadTx&)>& fn);
  // Runs fn in a write transaction, committed when fn returns nil and rolled
  // back otherwise. Writers from any thread queue up one at a time.
  Error Update(const std::function<Error(WriteTx&)>& fn);

  // Closes the environment and releases the lock; later calls fail.
  void Close();

 private:
  explicit DB(std::unique_ptr<Env> env);
  std::unique_ptr<Env> env_;
};

}  // namespace store
}  // namespace ostrel::cachefile
