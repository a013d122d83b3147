// The answer cache of a resolver and the small message helpers the resolver,
// the upstream clients and the server's handler chain share.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::dns {

using WallTime = std::chrono::system_clock::time_point;

// The wall clock the cache stamps its entries with; tests replace it.
using WallClockFunc = std::function<WallTime()>;
WallTime WallNow();
void SetWallClock(WallClockFunc fn);  // empty restores the system clock

// An answer cache: entries carry an absolute expiry that is handed back,
// never enforced on reads. Values are private copies.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Clear() = 0;
  // A fresh copy, its expiry and whether it was found.
  virtual std::tuple<std::shared_ptr<const dnsmsg::Msg>, WallTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, std::shared_ptr<const dnsmsg::Msg> msg, WallTime expiry) = 0;

  // The stamp moves on with every operation that may change what a read
  // gives or the order of use, except a hit on the key the operation
  // before it hit as well (repeating it changes nothing). So a reader that
  // read an entry at stamp s and sees s again may serve that entry without
  // asking: the read it skips would change nothing and give the same.
  struct Read {
    std::shared_ptr<const dnsmsg::Msg> msg;
    WallTime expiry;
    bool found = false;
    std::uint64_t stamp = 0;
  };
  virtual Read GetStamped(const std::string& key) = 0;
  std::uint64_t Stamp() const noexcept { return stamp_.load(std::memory_order_acquire); }
  // Tells caches apart for the lifetime of the process (never reused).
  std::uint64_t Id() const noexcept { return id_; }

 protected:
  std::atomic<std::uint64_t> stamp_{1};

 private:
  static std::uint64_t NewId();
  const std::uint64_t id_ = NewId();
};
using CachePtr = std::shared_ptr<Cache>;

// "arc" (exactly) gives an adaptive replacement cache, anything else an LRU
// cache that hands out expired entries; size 0 means 4096.
CachePtr NewCache(const std::string& algorithm, std::int64_t size);

// The cache (and flight) key of a question: "name. IN A".
std::string QuestionKey(const dnsmsg::Question& q);

void PutMsgToCache(Cache& c, const dnsmsg::Question& q, const dnsmsg::Msg& msg);
// A private copy, its expiry and whether one was found.
std::tuple<dnsmsg::Msg, WallTime, bool> GetMsgFromCache(Cache& c, const dnsmsg::Question& q);

std::uint32_t MinimalTTL(std::span<const dnsmsg::RR> records);
// The section's smallest TTL becomes ttl (at least 1); the others drop by
// the same amount, each staying at least 1.
void UpdateTTL(std::span<dnsmsg::RR> records, std::uint32_t ttl);
void SetMsgTTL(dnsmsg::Msg& m, std::uint32_t ttl);
void UpdateMsgTTL(dnsmsg::Msg& m, std::uint32_t ttl);

// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const dnsmsg::Question& q);
// The A and AAAA addresses of the answer section, IPv4-mapped ones as IPv4.
std::vector<boost::asio::ip::address> MsgToIP(const dnsmsg::Msg& m);
std::string MsgToHTTPSRRInfo(const dnsmsg::Msg& m);
std::string MsgToLogString(const dnsmsg::Msg& m);
// NOERROR with no records, authoritative and recursion available.
dnsmsg::Msg HandleMsgWithEmptyAnswer(const dnsmsg::Msg& request);

// The name without its final dot.
std::string TrimDot(const std::string& name);

// The public name of the first configuration of an ECH configuration list;
// empty when the list does not parse or has none.
std::string EchPublicName(std::span<const std::uint8_t> configList);

}  // namespace ostrel::dns
