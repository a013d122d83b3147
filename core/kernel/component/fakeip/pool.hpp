// The fake-IP pool: hands out addresses of a private range to names and
// remembers which name each address stands for, in memory or in the cache
// file (so that the mappings survive restarts); and the filter of names
// that get real answers instead.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::cachefile {
class CacheFile;
}

namespace ostrel::fakeip {

using IPAddr = boost::asio::ip::address;

class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<IPAddr> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const IPAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const IPAddr& ip) = 0;
  virtual void PutByIP(const IPAddr& ip, const std::string& host) = 0;
  virtual void DelByIP(const IPAddr& ip) = 0;
  virtual bool Exist(const IPAddr& ip) = 0;
  virtual void CloneTo(Store& other) = 0;
  virtual Error FlushFakeIP() = 0;
};

inline constexpr const char* kOffsetKey = "key-offset-fake-ip";
inline constexpr const char* kCycleKey = "key-cycle-fake-ip";

class Pool {
 public:
  // range: the fake range (kept as given); size bounds the memory store;
  // persistence keeps the mappings in the cache file (`file`, or the
  // process-wide one when null). "ipnet don't have valid ip" for a range
  // without room for one address.
  static errors::Result<std::shared_ptr<Pool>> New(const constant::Prefix& range, int size, bool persistence,
                                                     cachefile::CacheFile* file = nullptr);

  // The fake address of host (lower-cased), allocating one when needed.
  IPAddr Lookup(const std::string& host);
  std::pair<std::string, bool> LookBack(const IPAddr& ip);
  bool Exist(const IPAddr& ip);
  Error FlushFakeIP();
  void StoreState();
  // Copies the other pool's mappings into this pool's store.
  void CloneFrom(Pool& other);

  IPAddr Gateway() const { return gateway_; }
  IPAddr Broadcast() const { return last_; }
  constant::Prefix IPNet() const { return ipnet_; }
  bool Persistent() const { return persistent_; }

 private:
  Pool() = default;
  void restoreState();
  Error flushLocked();

  IPAddr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mux_;
  constant::Prefix ipnet_;
  std::unique_ptr<Store> store_;
  bool persistent_ = false;
};
using PoolPtr = std::shared_ptr<Pool>;

// Which names get a real answer in fake-ip mode.
struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<constant::DomainMatcherPtr> Host;
  constant::FilterMode Mode;

  bool ShouldSkipped(const std::string& host) const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

// Address arithmetic within the family; an invalid (default) address past
// either end.
std::optional<IPAddr> NextAddr(const IPAddr& ip);
std::optional<IPAddr> PrevAddr(const IPAddr& ip);

}  // namespace ostrel::fakeip
