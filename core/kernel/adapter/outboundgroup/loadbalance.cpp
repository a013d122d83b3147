/*
 * Builds the load-balance group and its three ways of choosing a member per connection.
 * NewLoadBalance turns the strategy name into a closure bound to the group's test URL; pick
 * fetches the current members and hands them, with the connection's metadata, to that closure, and
 * dials, packet listens and queries go through pick. The strategies index into the list without
 * checking its size, so they rely on GetProxies never returning an empty one. When no member is
 * alive they return the first.
 */
#include "core/kernel/adapter/outboundgroup/loadbalance.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/lru/lrucache.hpp"
#include "core/kernel/common/maphash/maphash.hpp"

namespace ostrel::outboundgroup {

namespace {

bool IsIPText(const std::string& s) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(s, ec);
  return !ec;
}

// One seed for the whole process, drawn on first use, so equal keys hash alike in every group and
// call.
std::uint64_t Seed() {
  static const std::uint64_t seed = maphash::MakeSeed();
  return seed;
}

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string getKey(const constant::Metadata* metadata) {
  if (!metadata) return {};
  if (!metadata->Host.empty()) {
    if (IsIPText(metadata->Host)) return metadata->Host;
    std::string etld = RegistrableDomain(metadata->Host);
    if (!etld.empty()) return etld;
  }
  if (!metadata->DstIP) return {};
  return metadata->DstIP->to_string();
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  if (!metadata) return {};
  std::string src = metadata->SrcIP ? metadata->SrcIP->to_string() : std::string("invalid IP");
  return src + getKey(metadata);
}

std::uint64_t hashKey(std::string_view key) { return maphash::Bytes(Seed(), key.data(), key.size()); }

// Jump consistent hash: going from n to n + 1 buckets moves only about one key in n + 1. The
// divisor lies between 1 and 2^31, so j is at least b + 1 and the loop ends. Key 0 becomes 1, its
// upper bits are 0, j leaps to 2^31 and the result is bucket 0.
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets) {
  std::int64_t b = 0, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t(1) << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

StrategyFn strategyConsistentHashing(std::string url) {
  return [url](const ProxyList& proxies, const constant::Metadata* metadata, bool) -> ProxyPtr {
    std::uint64_t h = hashKey(getKey(metadata));
    const auto n = static_cast<std::int32_t>(proxies.size());
    // Tries the hashes h to h + 4 before list order decides. While the list and its liveness stay
    // the same, a destination keeps its member.
    for (int i = 0; i < 5; ++i, ++h) {
      const auto& p = proxies[static_cast<std::size_t>(jumpHash(h, n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : proxies)
      if (p->AliveForTestUrl(url)) return p;
    return proxies.front();
  };
}

StrategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    std::size_t idx = 0;
  };
  auto st = std::make_shared<State>();
  return [url, st](const ProxyList& proxies, const constant::Metadata*, bool touch) -> ProxyPtr {
    std::lock_guard lk(st->mu);
    const std::size_t n = proxies.size();
    std::size_t looked = 0;
    ProxyPtr chosen;
    for (std::size_t i = 0; i < n; ++i) {
      ++looked;
      const auto& p = proxies[(st->idx + i) % n];
      if (p->AliveForTestUrl(url)) {
        chosen = p;
        break;
      }
    }
    // looked includes the chosen member, so the next search starts behind it: with three members,
    // idx 0 and the first one dead, looked is 2, the second is chosen and idx becomes 2. Queries
    // without touch leave the position alone.
    if (touch) st->idx = (st->idx + looked) % n;
    return chosen ? chosen : proxies.front();
  };
}

StrategyFn strategyStickySessions(std::string url, std::function<std::int64_t()> now) {
  using Cache = lru::LruCache<std::uint64_t, std::int32_t>;
  std::shared_ptr<Cache> cache;
  if (now) {
    auto clock = now;
    // now counts nanoseconds, while the cache's age is in seconds, hence the division; 600 is ten
    // minutes.
    cache = std::make_shared<Cache>(lru::WithSize(1000), lru::WithAge(600),
                                    lru::WithClock([clock] { return clock() / 1'000'000'000; }));
  } else {
    cache = std::make_shared<Cache>(lru::WithSize(1000), lru::WithAge(600));
    now = UnixNanos;
  }
  return [url, cache, now](const ProxyList& proxies, const constant::Metadata* metadata, bool) -> ProxyPtr {
    const std::uint64_t key = hashKey(getKeyWithSrcAndDst(metadata));
    const auto n = static_cast<std::int32_t>(proxies.size());
    auto [cached, found] = cache->Get(key);
    std::int32_t idx = cached;
    // The cache holds a position, not a member, so a list that has shrunk can leave it out of
    // range. The time is mixed in so that retries can reach other positions.
    if (!found || idx >= n) idx = jumpHash(key + static_cast<std::uint64_t>(now()), n);
    std::int32_t candidate = idx;
    for (int i = 0; i < 4; ++i) {
      const auto& p = proxies[static_cast<std::size_t>(candidate)];
      if (p->AliveForTestUrl(url)) {
        if (!found || candidate != idx) cache->Set(key, candidate);
        return p;
      }
      candidate = jumpHash(key + static_cast<std::uint64_t>(now()), n);
    }
    // After four dead tries the session is tied to position 0, which the next call then tries
    // first.
    cache->Set(key, 0);
    return proxies.front();
  };
}

LoadBalance::LoadBalance(const GroupCommonOption& o, const GroupBaseOption& base, StrategyFn strategy)
    : GroupBase(base),
      disableUDP_(o.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(o.URL),
      expectedStatus_(o.ExpectedStatus) {}

errors::Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                              std::vector<ProxyProviderPtr> providers,
                                                              const std::string& strategy) {
  StrategyFn fn;
  if (strategy == "consistent-hashing") fn = strategyConsistentHashing(option.URL);
  else if (strategy == "round-robin") fn = strategyRoundRobin(option.URL);
  else if (strategy == "sticky-sessions") fn = strategyStickySessions(option.URL);
  else return {nullptr, Errorf("unsupported strategy: %s", strategy)};
  GroupBaseOption base =
      BaseOptionOf(option, AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers));
  auto lb = std::make_shared<LoadBalance>(option, base, std::move(fn));
  if (Error e = lb->Init(base)) return {nullptr, e};
  return {lb, {}};
}

ProxyPtr LoadBalance::pick(const constant::Metadata* metadata, bool touch) const {
  // This shared pointer keeps the list alive while the strategy runs, even if the group replaces
  // its cached list meanwhile.
  ProxyListPtr members = GetProxies(touch);
  return strategyFn_(*members, metadata, touch);
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) { return pick(&metadata, touch); }

Task<constant::DialResult> LoadBalance::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  ProxyPtr member = pick(metadata.get(), true);
  return dialMember(std::move(ctx), std::move(metadata), std::move(member), true);
}

Task<constant::ListenPacketResult> LoadBalance::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  ProxyPtr member = pick(metadata.get(), true);
  // The last argument is false, unlike in DialContext, so a failed listen does not count towards
  // the group's health check.
  return listenMember(std::move(ctx), std::move(metadata), std::move(member), false);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  return pick(&metadata, false)->IsL3Protocol(metadata);
}

errors::Result<std::string> LoadBalance::AsJSON() const {
  nlohmann::json j;
  baseJSON(j);
  j["expectedStatus"] = expectedStatus_;
  j["testUrl"] = testUrl_;
  return {j.dump(), {}};
}

}  // namespace ostrel::outboundgroup
