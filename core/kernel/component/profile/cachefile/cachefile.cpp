/*
 * Keeps small pieces of state across restarts in the buckets of one store file: selections, ETags,
 * subscription texts, script storage and fake-IP pairs. Reads go through View and writes through
 * Write, apart from the fake-IP flush, and all of them hold mu_ shared while they use the
 * database; Close takes it exclusively. If the file cannot be opened the object still works:
 * writes do nothing and reads find nothing. Cache gives the process-wide instance, whose path hook
 * must be set before its first use.
 */
#include "core/kernel/component/profile/cachefile/cachefile.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::cachefile {

namespace {

constexpr int kInfo = 1;
constexpr int kWarning = 2;
constexpr auto kLockWait = std::chrono::seconds(1);
// Both formats take the path first and the error second, the order in which Write passes them.
constexpr std::string_view kWriteFailed = "[CacheFile] write cache to %s failed: %s";
constexpr std::string_view kDeleteFailed = "[CacheFile] delete cache from %s failed: %s";

// Atomic, so that a hook can be replaced while other threads are logging.
std::atomic<LogFunc> logFunc{nullptr};
std::atomic<PathFunc> pathFunc{nullptr};

void Emit(int level, std::string_view message) {
  // Loaded once, so the pointer tested is the one called even if the hook changes in between.
  if (LogFunc fn = logFunc.load()) {
    fn(level, message);
    return;
  }
  static constexpr const char* kNames[] = {"debug", "info", "warning", "error"};
  // The clamp keeps an unknown level inside the name table, and the explicit length is needed
  // because a string_view need not end in a zero byte.
  std::fprintf(stderr, "%s: %.*s\n", kNames[std::clamp(level, 0, 3)], static_cast<int>(message.size()),
               message.data());
}

template <class... A>
void Log(int level, CheckedFormat<A...> format, const A&... args) {
  Emit(level, Sprintf(format, args...));
}

// These three errors make Open delete the file and start afresh. Adding one here means losing the
// user's stored state whenever it occurs.
bool IsDamaged(const Error& err) {
  return err.Is(store::ErrInvalid()) || err.Is(store::ErrChecksum()) || err.Is(store::ErrVersionMismatch());
}

// An address as its 4 or 16 network-order bytes; the zone is not kept.
std::string IpKey(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto b = ip.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

void SetLogFunc(LogFunc fn) noexcept { logFunc.store(fn); }
// Read once, by the first call of Cache; setting it later has no effect.
void SetPathFunc(PathFunc fn) noexcept { pathFunc.store(fn); }

CacheFile::CacheFile(std::unique_ptr<store::DB> db, NowFunc now) : db_(std::move(db)), now_(std::move(now)) {
  if (db_) path_ = db_->Path();
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Waits for writers still inside a transaction before the database goes.
CacheFile::~CacheFile() { Close(); }

// Does not return null: when the store stays unusable, the caller gets an object without one. A
// damaged file is removed and opened again a single time.
std::unique_ptr<CacheFile> CacheFile::Open(const std::string& path, NowFunc now) {
  auto [db, err] = store::DB::Open(path, kLockWait);
  if (err && IsDamaged(err)) {
    // A file that is already gone is as good as removed, so ENOENT goes on to the second attempt.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = Error::New(Sprintf("remove %s: %s", path, std::generic_category().message(errno)));
      Log(kWarning, "[CacheFile] remove invalid cache file error: %s", err);
    } else {
      Log(kInfo, "[CacheFile] remove invalid cache file and create new one");
      auto again = store::DB::Open(path, kLockWait);
      db = std::move(again.value());
      err = again.err();
    }
  }
  if (err) {
    Log(kWarning, "[CacheFile] can't open cache file: %s", err);
    db.reset();
  }
  return std::unique_ptr<CacheFile>(new CacheFile(std::move(db), std::move(now)));
}

bool CacheFile::HasStore() const {
  std::shared_lock lock(mu_);
  return db_ != nullptr;
}

// The exclusive lock waits for running reads and writes to leave. A second call finds no database
// and does nothing.
void CacheFile::Close() {
  std::unique_lock lock(mu_);
  if (db_) db_->Close();
  db_.reset();
}

// The shared lock keeps db_ alive during the transaction. fn must work through tx alone, and the
// log hook, called with the lock still held, must not call back into this object: locking mu_
// twice on one thread is undefined. Without a store the result is success.
Error CacheFile::Write(const std::function<Error(store::WriteTx&)>& fn, FormatString<std::string, Error> failure) {
  std::shared_lock lock(mu_);
  if (!db_) return {};
  Error err = db_->Update(fn);
  if (err) Log(kWarning, failure, path_, err);
  return err;
}

Error CacheFile::View(const std::function<Error(store::ReadTx&)>& fn) const {
  std::shared_lock lock(mu_);
  // Unlike Write, a missing store is an error here, so that readers can tell it from an absent
  // key.
  if (!db_) return Error::New("database not open");
  return db_->View(fn);
}

errors::Result<std::optional<std::string>> CacheFile::Get(Bucket b, std::string_view key) const {
  errors::Result<std::optional<std::string>> out;
  Error err = View([&](store::ReadTx& tx) {
    out = tx.Get(b, key);
    return out.err();
  });
  // View can fail before the callback runs, when out is still empty and carries no error, so its
  // own result is checked first.
  if (err) return err;
  return out;
}

void CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  // Switching this off stops new writes and hides the stored choices from SelectedMap, but does
  // not delete them.
  if (!StoreSelected.Load()) return;
  (void)Write([&](store::WriteTx& tx) { return tx.Put(Bucket::Selected, group, proxy); }, kWriteFailed);  // Write logs its failure
}

// nullopt means that storing is off or there is no store; an empty map means that nothing could be
// read or nothing was stored.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() const {
  if (!StoreSelected.Load() || !HasStore()) return std::nullopt;
  std::map<std::string, std::string> out;
  // A read that fails midway gives what it read; the caller only restores.
  (void)View([&](store::ReadTx& tx) {  // see above: what was read is kept
    return tx.ForEach(Bucket::Selected, [&](std::string_view k, std::string_view v) {
      out.emplace(std::string(k), std::string(v));
      return true;
    });
  });
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& value) {
  // Saves the encoding when there is no store. Write still checks for itself, since Close may run
  // in between.
  if (!HasStore()) return;
  std::string encoded = EncodeEtagWithHash(value);
  (void)Write([&](store::WriteTx& tx) { return tx.Put(Bucket::Etag, url, encoded); }, kWriteFailed);  // Write logs its failure
}

// A missing, unreadable or undecodable entry gives a default value, so the caller sees one case:
// no known ETag.
EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  auto [raw, rerr] = Get(Bucket::Etag, url);
  if (rerr || !raw) return {};
  auto [out, err] = DecodeEtagWithHash(*raw);
  if (err) return {};
  return out;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  (void)Write([&](store::WriteTx& tx) { return tx.Put(Bucket::SubscriptionInfo, name, info); }, kWriteFailed);  // Write logs its failure
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) const {
  auto [raw, err] = Get(Bucket::SubscriptionInfo, name);
  if (err) return {};
  return raw.value_or(std::string());
}

std::optional<Bytes> CacheFile::GetStorage(std::string_view key) {
  if (!HasStore()) return std::nullopt;
  auto [raw, err] = Get(Bucket::Storage, key);
  if (err) {
    Log(kWarning, "[CacheFile] read cache for key %s failed: %s", key, err);
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  auto [data, decodeErr] = DecodeStorageData(*raw);
  if (decodeErr) {
    Log(kWarning, "[CacheFile] read cache for key %s failed: %s", key, decodeErr);
    // The read transaction and its lock have ended by now, so this may start a write. Removing the
    // entry keeps the same warning from returning on the next read.
    DeleteStorage(key);
    return std::nullopt;
  }
  // An entry stored without a payload gives nullopt, just like a missing key.
  return std::move(data.Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
  (void)Write([&](store::WriteTx& tx) { return tx.Delete(Bucket::Storage, key); }, kDeleteFailed);  // Write logs its failure
}

// Stores one entry and evicts the oldest others until both the byte limit and the entry limit
// hold. Entries that do not decode are removed on the way. A payload of nullopt is stored as an
// entry of size 0, not treated as a deletion, and it counts towards the entry limit.
void CacheFile::SetStorage(std::string_view key, const std::optional<Bytes>& payload) {
  if (!HasStore()) return;
  if (key.size() > kMaxStorageKeyBytes) {
    Log(kWarning, "[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kMaxStorageKeyBytes);
    return;
  }
  std::size_t size = payload ? payload->size() : 0;
  // Such a payload would not fit even after every other entry had been evicted, so it is refused
  // before anything is touched.
  if (size > kMaxStorageBytes) {
    Log(kWarning, "[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kMaxStorageBytes);
    return;
  }
  std::string encoded = EncodeStorageData(StorageData{payload, now_()});

  struct Entry {
    std::string key;
    std::size_t size;
    WallTime time;
  };
  // Lines are written once the transaction is over, so that the log stream
  // never waits while the store's writer lock is held.
  std::vector<std::string> dropped;
  std::vector<std::string> evicted;
  Error err = Write(
      [&](store::WriteTx& tx) -> Error {
        // Starting from empty lists keeps the lines right should the callback run more than once.
        dropped.clear();
        evicted.clear();
        std::vector<Entry> counted;
        std::vector<std::string> corrupted;
        std::size_t total = 0;
        Error walkErr = tx.ForEach(Bucket::Storage, [&](std::string_view k, std::string_view v) {
          auto [d, e] = DecodeStorageData(v);
          if (e) {
            dropped.push_back(Sprintf("[CacheFile] drop corrupted storage entry %s: %s", k, e));
            // Collected and deleted after the walk, so that the bucket does not change while it is
            // being iterated.
            corrupted.emplace_back(k);
            return true;
          }
          // The old value under this key is about to be replaced, so neither its size nor its slot
          // counts. Overwriting an entry in a full bucket thus need not evict another.
          if (k == key) return true;
          std::size_t n = d.Data ? d.Data->size() : 0;
          total += n;
          counted.push_back(Entry{std::string(k), n, d.Time});
          return true;
        });
        if (walkErr) return walkErr;
        for (const std::string& k : corrupted) {
          if (Error e = tx.Delete(Bucket::Storage, k)) return e;
        }
        // Oldest first; equal times fall back to the key, which makes the choice of victims
        // repeatable.
        std::sort(counted.begin(), counted.end(), [](const Entry& a, const Entry& b) {
          if (a.time != b.time) return a.time < b.time;
          return a.key < b.key;
        });
        std::size_t count = counted.size();
        // The count test uses >= because the new entry needs a slot as well. For bytes, were the
        // limit 100, with entries of 40, 30 and 20 from oldest to newest and a new one of 50, the
        // sum 140 evicts the 40; then 50 + 50 = 100 fits and the loop stops.
        for (std::size_t i = 0; i < counted.size() && (size + total > kMaxStorageBytes || count >= kMaxStorageEntries);
             ++i) {
          if (Error e = tx.Delete(Bucket::Storage, counted[i].key)) return e;
          evicted.push_back(
              Sprintf("[CacheFile] evict storage entry %s to make room for %s", counted[i].key, key));
          total -= counted[i].size;
          --count;
        }
        return tx.Put(Bucket::Storage, key, encoded);
      },
      kWriteFailed);  // Write logs its failure
  for (const std::string& line : dropped) Emit(kWarning, line);
  // Evictions are reported only when the transaction succeeded, since otherwise they did not take
  // effect.
  if (!err) {
    for (const std::string& line : evicted) Emit(kInfo, line);
  }
}

// One bucket holds both directions, host to address bytes and address bytes to host. The length of
// the value tells the family, 4 bytes or 16; any other length is treated as missing.
std::optional<boost::asio::ip::address> FakeIpStore::GetByHost(std::string_view host) const {
  auto [raw, err] = cache_->Get(bucket_, host);
  if (err || !raw) return std::nullopt;
  if (raw->size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(raw->begin(), raw->end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (raw->size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(raw->begin(), raw->end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// Writes one direction only; PutByIP stores the reverse in a transaction of its own.
void FakeIpStore::PutByHost(std::string_view host, const boost::asio::ip::address& ip) const {
  std::string value = IpKey(ip);
  (void)cache_->Write([&](store::WriteTx& tx) { return tx.Put(bucket_, host, value); }, kWriteFailed);  // Write logs its failure
}

std::optional<std::string> FakeIpStore::GetByIP(const boost::asio::ip::address& ip) const {
  std::string key = IpKey(ip);
  auto [raw, err] = cache_->Get(bucket_, key);
  if (err) return std::nullopt;
  return raw;
}

void FakeIpStore::PutByIP(const boost::asio::ip::address& ip, std::string_view host) const {
  std::string key = IpKey(ip);
  (void)cache_->Write([&](store::WriteTx& tx) { return tx.Put(bucket_, key, host); }, kWriteFailed);  // Write logs its failure
}

// Removes both directions in one transaction. The host has to be read before the address entry
// goes, as that entry is what names it.
void FakeIpStore::DelByIP(const boost::asio::ip::address& ip) const {
  std::string key = IpKey(ip);
  (void)cache_->Write(
      [&](store::WriteTx& tx) -> Error {
        auto [host, e] = tx.Get(bucket_, key);
        if (e) return e;
        if (Error e = tx.Delete(bucket_, key)) return e;
        if (host && !host->empty()) return tx.Delete(bucket_, *host);
        return {};
      },
      kWriteFailed);  // Write logs its failure
}

// Goes to the database directly instead of through Write, so a failure is returned without a log
// line. Only this store's bucket is cleared.
Error FakeIpStore::FlushFakeIP() const {
  std::shared_lock lock(cache_->mu_);
  if (!cache_->db_) return {};
  return cache_->db_->Update([&](store::WriteTx& tx) { return tx.Clear(bucket_); });
}

CacheFile& Cache() {
  // Never destroyed: blocking-pool work may still store into it while the
  // process exits, and every committed transaction is already on disk.
  static CacheFile* const handle = [] {
    // Runs on the first call, while other threads calling at that moment wait for it. Without a
    // hook the file is cache.db in the working directory.
    PathFunc fn = pathFunc.load();
    return CacheFile::Open(fn ? fn() : std::string("cache.db")).release();
  }();
  return *handle;
}

}  // namespace ostrel::cachefile
