/*
 * Assigns addresses from a prefix to host names and maps them back. Pool walks the range with a
 * moving offset, and after a full round it takes addresses back from their earlier hosts. The
 * two-way mapping sits behind a store, either in memory or in the cache file; with the latter,
 * StoreState saves the position of the walk and New restores it. Pool's mutex guards the mapping
 * and the position together, as the stores take no lock of their own here.
 */
#include "core/kernel/component/fakeip/pool.hpp"

#include <array>

#include "core/kernel/common/lru/lrucache.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/trie/unicode.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::fakeip {

namespace {

struct AddrHash {
  std::size_t operator()(const IPAddr& a) const noexcept {
    if (a.is_v4()) return std::hash<std::uint32_t>()(a.to_v4().to_uint());
    auto b = a.to_v6().to_bytes();
    std::size_t h = 1469598103934665603ull;
    for (auto c : b) h = (h ^ c) * 1099511628211ull;
    return h;
  }
};

// Two caches hold the two directions of one mapping. A successful read in one also reads the
// other, so that both halves stay equally recent and age together.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(int size) : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}

  std::optional<IPAddr> GetByHost(const std::string& host) override {
    auto [ip, ok] = cacheIP_.Get(host);
    if (!ok) return std::nullopt;
    cacheHost_.Get(ip);  // keeps the reverse entry as recent
    return ip;
  }
  void PutByHost(const std::string& host, const IPAddr& ip) override { cacheIP_.Set(host, ip); }
  std::optional<std::string> GetByIP(const IPAddr& ip) override {
    auto [host, ok] = cacheHost_.Get(ip);
    if (!ok) return std::nullopt;
    cacheIP_.Get(host);
    return host;
  }
  void PutByIP(const IPAddr& ip, const std::string& host) override { cacheHost_.Set(ip, host); }
  void DelByIP(const IPAddr& ip) override {
    // The host must be read before the reverse entry is deleted, as it is the key of the forward
    // entry.
    auto [host, ok] = cacheHost_.Get(ip);
    if (ok) cacheIP_.Delete(host);
    cacheHost_.Delete(ip);
  }
  bool Exist(const IPAddr& ip) override { return cacheHost_.Exist(ip); }
  void CloneTo(Store& other) override {
    if (auto* m = dynamic_cast<MemoryStore*>(&other)) {
      cacheIP_.CloneTo(m->cacheIP_);
      cacheHost_.CloneTo(m->cacheHost_);
    }
  }
  Error FlushFakeIP() override {
    cacheIP_.Clear();
    cacheHost_.Clear();
    return {};
  }

 private:
  lru::LruCache<std::string, IPAddr> cacheIP_;
  lru::LruCache<IPAddr, std::string, AddrHash> cacheHost_;
};

class CachefileStore final : public Store {
 public:
  explicit CachefileStore(cachefile::FakeIpStore s) : cache_(s) {}
  std::optional<IPAddr> GetByHost(const std::string& host) override { return cache_.GetByHost(host); }
  void PutByHost(const std::string& host, const IPAddr& ip) override { cache_.PutByHost(host, ip); }
  std::optional<std::string> GetByIP(const IPAddr& ip) override { return cache_.GetByIP(ip); }
  void PutByIP(const IPAddr& ip, const std::string& host) override { cache_.PutByIP(ip, host); }
  void DelByIP(const IPAddr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const IPAddr& ip) override { return cache_.GetByIP(ip).has_value(); }
  void CloneTo(Store&) override {}
  Error FlushFakeIP() override { return cache_.FlushFakeIP(); }

 private:
  cachefile::FakeIpStore cache_;
};

template <std::size_t N>
bool Increment(std::array<unsigned char, N>& b) {
  for (std::size_t i = N; i-- > 0;) {
    if (++b[i] != 0) return true;
  }
  return false;
}

template <std::size_t N>
bool Decrement(std::array<unsigned char, N>& b) {
  for (std::size_t i = N; i-- > 0;) {
    if (b[i]-- != 0) return true;
  }
  return false;
}

bool Less(const IPAddr& a, const IPAddr& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

IPAddr LastOf(const constant::Prefix& p) {
  const IPAddr base = p.Masked().Addr();
  if (base.is_v4()) {
    std::uint32_t host = p.Bits() >= 32 ? 0 : (0xFFFFFFFFu >> p.Bits());
    return boost::asio::ip::address_v4(base.to_v4().to_uint() | host);
  }
  auto b = base.to_v6().to_bytes();
  for (int i = 0; i < 16; ++i) {
    // For a /20, bytes 0 and 1 have 8 prefix bits and stay, byte 2 has 4 and gets 0x0F, and the
    // rest get 0xFF.
    int bitsHere = std::clamp(p.Bits() - i * 8, 0, 8);
    b[i] |= static_cast<unsigned char>(0xFF >> bitsHere);
  }
  return boost::asio::ip::address_v6(b);
}

}  // namespace

std::optional<IPAddr> NextAddr(const IPAddr& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (!Increment(b)) return std::nullopt;
    return IPAddr(boost::asio::ip::address_v4(b));
  }
  auto b = ip.to_v6().to_bytes();
  if (!Increment(b)) return std::nullopt;
  return IPAddr(boost::asio::ip::address_v6(b));
}

std::optional<IPAddr> PrevAddr(const IPAddr& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (!Decrement(b)) return std::nullopt;
    return IPAddr(boost::asio::ip::address_v4(b));
  }
  auto b = ip.to_v6().to_bytes();
  if (!Decrement(b)) return std::nullopt;
  return IPAddr(boost::asio::ip::address_v6(b));
}

errors::Result<std::shared_ptr<Pool>> Pool::New(const constant::Prefix& range, int size, bool persistence,
                                                  cachefile::CacheFile* file) {
  const Error invalid = Error::New("ipnet don't have valid ip");
  if (!range.IsValid()) return {nullptr, invalid};
  const IPAddr network = range.Masked().Addr();
  std::optional<IPAddr> gateway = NextAddr(network);
  std::optional<IPAddr> first = gateway;
  for (int i = 0; i < 3 && first; ++i) first = NextAddr(*first);
  const IPAddr last = LastOf(range);
  if (!gateway || !first || !Less(*first, last)) return {nullptr, invalid};

  std::shared_ptr<Pool> p(new Pool());
  p->gateway_ = *gateway;
  p->first_ = *first;
  p->last_ = last;
  // One before first_, since Lookup advances the offset before using it.
  p->offset_ = *PrevAddr(*first);
  p->ipnet_ = range;
  if (persistence) {
    cachefile::CacheFile& cf = file ? *file : cachefile::Cache();
    p->store_ = std::make_unique<CachefileStore>(network.is_v4() ? cf.FakeIpStore() : cf.FakeIpStore6());
    p->persistent_ = true;
  } else {
    p->store_ = std::make_unique<MemoryStore>(size);
  }
  p->restoreState();
  return {p, {}};
}

// Runs from New before the pool is shared, so flushLocked can be called without the mutex. A saved
// offset outside the range, or entries present with no saved offset, cause a flush and a fresh
// start.
void Pool::restoreState() {
  if (!persistent_) return;
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto saved = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*saved)) offset_ = *saved;
    else (void)flushLocked();  // a failed store only costs the saved offset
  } else if (store_->Exist(first_)) {
    (void)flushLocked();  // a failed store only costs the saved offset
  }
}

IPAddr Pool::Lookup(const std::string& hostIn) {
  std::lock_guard lk(mux_);
  const std::string host = trie::ToLower(hostIn);
  if (auto ip = store_->GetByHost(host)) return *ip;
  auto next = NextAddr(offset_);
  offset_ = next ? *next : first_;
  if (!Less(offset_, last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // Removing the old pair first keeps the earlier host from still resolving to an address that now
  // belongs to another.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  store_->PutByHost(host, offset_);
  return offset_;
}

std::pair<std::string, bool> Pool::LookBack(const IPAddr& ip) {
  std::lock_guard lk(mux_);
  if (auto host = store_->GetByIP(constant::Unmap(ip))) return {*host, true};
  return {std::string(), false};
}

bool Pool::Exist(const IPAddr& ip) {
  std::lock_guard lk(mux_);
  return store_->Exist(constant::Unmap(ip));
}

// Outside construction the caller must hold mux_. If the store fails, offset_ and cycle_ stay
// unchanged.
Error Pool::flushLocked() {
  if (Error e = store_->FlushFakeIP()) return e;
  cycle_ = false;
  offset_ = *PrevAddr(first_);
  return {};
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(mux_);
  return flushLocked();
}

void Pool::StoreState() {
  std::lock_guard lk(mux_);
  if (!persistent_) return;
  store_->PutByHost(kOffsetKey, offset_);
  // Only the presence of this key matters to restoreState; the address stored with it is not read
  // back.
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  // Takes both mutexes without deadlock when two pools clone from each other; the check above
  // avoids locking one mutex twice.
  std::scoped_lock lk(mux_, other.mux_);
  other.store_->CloneTo(*store_);
}

// With rules present, the first match decides, Host and Mode are not consulted, and no match means
// false. Without rules, white-list mode inverts the result, so a listed host is not skipped.
bool Skipper::ShouldSkipped(const std::string& host) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = host;
    constant::RuleMatchHelper helper;
    for (const auto& r : Rules) {
      if (!r) continue;
      constant::RuleMatch res = r->Match(m, helper);
      if (res.Matched) return res.Target == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& h : Host) {
    if (h && h->MatchDomain(host)) {
      matched = true;
      break;
    }
  }
  if (Mode == constant::FilterMode::FilterWhiteList) return !matched;
  return matched;
}

}  // namespace ostrel::fakeip
