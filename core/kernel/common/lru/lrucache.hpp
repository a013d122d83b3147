// A least-recently-used cache with an optional bound on the number of
// entries and an optional age in whole wall-clock seconds. It has no timer:
// expired entries leave when they are read and, from the oldest end, after
// writes. With stale return, expiry times are only stored and handed back.
//
// One mutex guards everything, held for the whole of every operation,
// callbacks included: a callback must not call into the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace ostrel::lru {

using Seconds = std::int64_t;
// Expiry instants have whole-second precision.
using ExpireTime = std::chrono::sys_seconds;

// The wall clock in whole seconds since 1970 (the fraction dropped).
inline Seconds WallNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

struct Settings {
  Seconds maxAge = 0;
  std::int64_t maxSize = 0;
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  std::function<Seconds()> now;  // empty: WallNow
};

// A setting applied by the constructor, in the order given.
struct Option {
  std::function<void(Settings&)> apply;
};

inline Option WithAge(Seconds maxAge) {
  return {[maxAge](Settings& s) { s.maxAge = maxAge; }};
}
inline Option WithSize(std::int64_t maxSize) {
  return {[maxSize](Settings& s) { s.maxSize = maxSize; }};
}
inline Option WithStale(bool stale) {
  return {[stale](Settings& s) { s.staleReturn = stale; }};
}
inline Option WithUpdateAgeOnGet() {
  return {[](Settings& s) { s.updateAgeOnGet = true; }};
}
// Replaces the clock (whole seconds since 1970), for tests.
inline Option WithClock(std::function<Seconds()> now) {
  return {[now = std::move(now)](Settings& s) { s.now = now; }};
}

template <class K, class V>
struct EvictOption {
  std::function<void(const K&, const V&)> fn;
};
// Called, under the lock, with each entry that leaves the cache.
template <class K, class V>
EvictOption<K, V> WithEvict(std::function<void(const K&, const V&)> fn) {
  return {std::move(fn)};
}

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  template <class... Opts>
  explicit LruCache(Opts&&... opts) {
    Clear();
    (Apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  // The value with its expiry; an entry stored without an age reports the
  // start of 1970, and so does a miss.
  std::tuple<V, ExpireTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, ExpireTime(std::chrono::seconds(e->expires)), true};
    return {V{}, ExpireTime{}, false};
  }

  // Whether the key is held, expired or not; moves nothing.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.count(key) != 0;
  }

  // The live value and true; else make() is stored and returned with false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& make) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    V v = make();
    set(key, v);
    return {std::move(v), false};
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    set(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expiry) {
    std::lock_guard lk(mu_);
    setWithExpire(key, std::move(value),
                  std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count());
  }

  // f(current or V{}, found) gives (new value, delete). Deleting gives
  // (V{}, false); storing gives (new value, true) with a fresh age.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& f) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    auto [nv, del] = e ? f(e->value, true) : f(V{}, false);
    if (del) {
      if (e) deleteElement(cache_.find(key)->second);
      return {V{}, false};
    }
    set(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) deleteElement(it->second);
  }

  // Replaces other's entries by copies of this cache's, oldest first, expired
  // ones included and untrimmed; other keeps its options.
  void CloneTo(LruCache& other) {
    std::scoped_lock lk(mu_, other.mu_);
    other.lru_.clear();
    other.cache_.clear();
    for (const Entry& e : lru_) {
      auto it = other.lru_.insert(other.lru_.end(), e);
      other.cache_.emplace(it->key, it);
    }
  }

  void Clear() {
    std::lock_guard lk(mu_);
    lru_.clear();
    cache_.clear();
  }

  std::size_t Len() {
    std::lock_guard lk(mu_);
    return lru_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    Seconds expires;
  };
  using List = std::list<Entry>;

  void Apply(const Option& o) { o.apply(s_); }
  void Apply(EvictOption<K, V> o) { onEvict_ = std::move(o.fn); }

  Seconds Now() const { return s_.now ? s_.now() : WallNow(); }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    auto node = it->second;
    if (!s_.staleReturn && s_.maxAge > 0 && Now() >= node->expires) {
      deleteElement(node);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, node);
    if (s_.maxAge > 0 && s_.updateAgeOnGet) node->expires = Now() + s_.maxAge;
    return &*node;
  }

  void set(const K& key, V value) {
    const Seconds expires = s_.maxAge > 0 ? Now() + s_.maxAge : 0;
    setWithExpire(key, std::move(value), expires);
  }

  void setWithExpire(const K& key, V value, Seconds expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      auto node = it->second;
      lru_.splice(lru_.end(), lru_, node);
      node->value = std::move(value);
      node->expires = expires;
    } else {
      auto node = lru_.insert(lru_.end(), Entry{key, std::move(value), expires});
      cache_.emplace(key, node);
      if (s_.maxSize > 0 && static_cast<std::int64_t>(lru_.size()) > s_.maxSize) deleteElement(lru_.begin());
    }
    maybeDeleteOldest();
  }

  void maybeDeleteOldest() {
    if (s_.staleReturn || s_.maxAge < 1) return;
    const Seconds now = Now();
    while (!lru_.empty() && now >= lru_.front().expires) deleteElement(lru_.begin());
  }

  void deleteElement(typename List::iterator node) {
    Entry e = std::move(*node);
    cache_.erase(e.key);
    lru_.erase(node);
    if (onEvict_) onEvict_(e.key, e.value);
  }

  Settings s_;
  std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> cache_;
  List lru_;  // front: least recently used
  std::function<void(const K&, const V&)> onEvict_;
};

// A new cache with the options applied in order.
template <class K, class V, class Hash = std::hash<K>, class... Opts>
std::unique_ptr<LruCache<K, V, Hash>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V, Hash>>(std::forward<Opts>(opts)...);
}

}  // namespace ostrel::lru
