// The kernel's persistent cache file "cache.db": selected proxies, fake-IP
// mappings, download entity tags, subscription information and the control
// interface's stored values. One process-wide handle (Cache()) serves every
// task; its calls block briefly on the file, so coroutines reach it through
// rt::Offload. No call but FlushFakeIP reports a failure: failures are logged.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/profile/cachefile/records.hpp"
#include "core/kernel/component/profile/cachefile/store.hpp"

namespace ostrel::cachefile {

// Whether selections are stored and restored; the core host sets it from the
// profile's "store-selected" whenever it applies a configuration.
inline atomic::Bool StoreSelected{true};

// Keys of the "storage" bucket and the payload size it holds in total.
inline constexpr std::size_t kMaxStorageKeyBytes = 64;
inline constexpr std::size_t kMaxStorageBytes = 1048576;
inline constexpr std::size_t kMaxStorageEntries = 16384;

// Log hook: the kernel's log stream is wired in by the core host. Levels
// follow the log stream's numbering: 0 debug, 1 info, 2 warning, 3 error.
// Without a hook, lines go to standard error.
using LogFunc = void (*)(int level, std::string_view message);
void SetLogFunc(LogFunc fn) noexcept;

// Where Cache() opens its file: "cache.db" in the kernel's home directory,
// handed in by the core host before the first Cache() call. Without it the
// file is "cache.db" in the working directory.
using PathFunc = std::string (*)();
void SetPathFunc(PathFunc fn) noexcept;

class CacheFile;

// The fake-IP pool's view of one of the two fake-IP buckets; it refers to
// its CacheFile, which must outlive it (the process handle always does).
class FakeIpStore {
 public:
  FakeIpStore(CacheFile* cache, Bucket bucket) : cache_(cache), bucket_(bucket) {}

  std::optional<boost::asio::ip::address> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const boost::asio::ip::address& ip) const;
  std::optional<std::string> GetByIP(const boost::asio::ip::address& ip) const;
  void PutByIP(const boost::asio::ip::address& ip, std::string_view host) const;
  // Removes the address and the host it maps to, in one transaction.
  void DelByIP(const boost::asio::ip::address& ip) const;
  // Empties the bucket; succeeds when there is no store.
  Error FlushFakeIP() const;

 private:
  CacheFile* cache_;
  Bucket bucket_;
};

class CacheFile {
 public:
  using NowFunc = std::function<WallTime()>;

  // Opens the file at path, replacing a damaged one; when opening fails the
  // handle has no store and every call does nothing. now stamps stored values
  // (the system clock when empty). The kernel itself uses Cache().
  static std::unique_ptr<CacheFile> Open(const std::string& path, NowFunc now = {});
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // False when opening failed or after Close.
  bool HasStore() const;
  void Close();

  void SetSelected(std::string_view group, std::string_view proxy);
  // Group name to proxy name; none while the switch is off or without store.
  std::optional<std::map<std::string, std::string>> SelectedMap() const;

  void SetETagWithHash(std::string_view url, const EtagWithHash& value);
  // The empty record when nothing readable is stored for url.
  EtagWithHash GetETagWithHash(std::string_view url) const;

  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  // Empty when none is stored.
  std::string GetSubscriptionInfo(std::string_view name) const;

  std::optional<Bytes> GetStorage(std::string_view key);
  // Evicts the oldest other entries while the bucket would exceed its size
  // or count bound; an absent payload is stored as such.
  void SetStorage(std::string_view key, const std::optional<Bytes>& payload);
  void DeleteStorage(std::string_view key);

  cachefile::FakeIpStore FakeIpStore() { return cachefile::FakeIpStore(this, Bucket::FakeIp); }
  cachefile::FakeIpStore FakeIpStore6() { return cachefile::FakeIpStore(this, Bucket::FakeIp6); }

 private:
  friend class cachefile::FakeIpStore;
  CacheFile(std::unique_ptr<store::DB> db, NowFunc now);

  // Runs fn in a write transaction and logs a failure with the format
  // failure (database path, error). Nil without store.
  Error Write(const std::function<Error(store::WriteTx&)>& fn, FormatString<std::string, Error> failure);
  Error View(const std::function<Error(store::ReadTx&)>& fn) const;
  // One value, in a read transaction of its own.
  errors::Result<std::optional<std::string>> Get(Bucket b, std::string_view key) const;

  mutable std::shared_mutex mu_;  // Close against everything else
  std::unique_ptr<store::DB> db_;
  std::string path_;
  NowFunc now_;
};

// The process-wide handle; the first call opens the file, concurrent first
// callers wait for that opening.
CacheFile& Cache();

}  // namespace ostrel::cachefile
