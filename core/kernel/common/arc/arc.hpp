// An adaptive replacement cache of fixed capacity c. Live entries used once
// sit in t1, those used again in t2; keys recently evicted from either keep
// a valueless entry (a ghost) in b1 or b2. A request for a ghost moves the
// target size p of t1 toward the side it came from. Expiry times are stored
// and handed back only; nothing is removed because of age.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::arc {

using ExpireTime = std::chrono::sys_seconds;

template <class K, class V, class Hash>
class ARC;

// A setting applied by New, in order.
struct Option {
  std::int64_t size = 0;
};
inline Option WithSize(std::int64_t c) { return Option{c}; }

template <class K, class V, class Hash = std::hash<K>>
class ARC {
 public:
  template <class... Opts>
  explicit ARC(Opts... opts) {
    Clear();
    ((c_ = opts.size), ...);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  void Clear() {
    std::lock_guard lk(mutex_);
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mutex_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, ExpireTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mutex_);
    if (Entry* e = get(key)) return {e->value, ExpireTime(std::chrono::seconds(e->expires)), true};
    return {V{}, ExpireTime{}, false};
  }

  void SetWithExpire(const K& key, V value, std::chrono::system_clock::time_point expiry) {
    std::lock_guard lk(mutex_);
    setWithExpire(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count());
  }

  // Entries that hold a value.
  std::int64_t Len() {
    std::lock_guard lk(mutex_);
    return len_;
  }

  // The keys of one list, MRU first, and p (for tests and diagnostics).
  enum class ListId { T1, B1, T2, B2 };
  std::vector<K> Keys(ListId which) {
    std::lock_guard lk(mutex_);
    std::vector<K> out;
    for (const Entry* e : ListOf(which)) out.push_back(e->key);
    return out;
  }
  std::int64_t P() {
    std::lock_guard lk(mutex_);
    return p_;
  }

 private:
  struct Entry;
  using List = std::list<Entry*>;  // front: MRU
  struct Entry {
    K key;
    V value;
    List* ll = nullptr;
    typename List::iterator el;
    bool ghost = false;
    std::int64_t expires = 0;

    void setMRU(List* list) {
      detach();
      ll = list;
      el = ll->insert(ll->begin(), this);
    }
    void detach() {
      if (ll) ll->erase(el);
      ll = nullptr;
    }
  };

  List& ListOf(ListId which) {
    switch (which) {
      case ListId::T1: return t1_;
      case ListId::B1: return b1_;
      case ListId::T2: return t2_;
      default: return b2_;
    }
  }

  static std::int64_t Size(const List& l) { return static_cast<std::int64_t>(l.size()); }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    req(e);
    return e->ghost ? nullptr : e;
  }

  void setWithExpire(const K& key, V value, std::int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = expires;
      req(e);
      return;
    }
    ++len_;
    auto e = std::make_unique<Entry>();
    e->key = key;
    e->value = std::move(value);
    e->expires = expires;
    req(e.get());
    cache_.emplace(key, std::move(e));
  }

  void req(Entry* e) {
    if (e->ll == &t1_ || e->ll == &t2_) {
      e->setMRU(&t2_);
      return;
    }
    if (e->ll == &b1_) {
      const std::int64_t delta = Size(b2_) > Size(b1_) ? Size(b2_) / Size(b1_) : 1;
      p_ = std::min(p_ + delta, c_);
      replace(e);
      e->setMRU(&t2_);
      return;
    }
    if (e->ll == &b2_) {
      const std::int64_t delta = Size(b1_) > Size(b2_) ? Size(b1_) / Size(b2_) : 1;
      p_ = std::max<std::int64_t>(p_ - delta, 0);
      replace(e);
      e->setMRU(&t2_);
      return;
    }
    const std::int64_t l1 = Size(t1_) + Size(b1_);
    if (l1 == c_) {
      if (Size(t1_) < c_) {
        delLRU(b1_);
        replace(e);
      } else {
        delLRU(t1_);
      }
    } else if (l1 < c_) {
      const std::int64_t total = Size(t1_) + Size(b1_) + Size(t2_) + Size(b2_);
      if (total >= c_) {
        if (total == 2 * c_) delLRU(b2_);
        replace(e);
      }
    }
    e->setMRU(&t1_);
  }

  void replace(Entry* e) {
    // With t2 empty the demotion falls on t1, so the live count stays bound.
    if (!t1_.empty() && (Size(t1_) > p_ || (e->ll == &b2_ && Size(t1_) == p_) || t2_.empty())) {
      Entry* old = t1_.back();
      old->value = V{};
      old->ghost = true;
      --len_;
      old->setMRU(&b1_);
    } else if (!t2_.empty()) {
      Entry* old = t2_.back();
      if (!old->ghost) --len_;
      old->value = V{};
      old->ghost = true;
      old->setMRU(&b2_);
    }
  }

  void delLRU(List& list) {
    if (list.empty()) return;
    Entry* e = list.back();
    e->detach();
    if (!e->ghost) --len_;
    cache_.erase(e->key);
  }

  std::int64_t p_ = 0;
  std::int64_t c_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  std::int64_t len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;
};

template <class K, class V, class Hash = std::hash<K>, class... Opts>
std::unique_ptr<ARC<K, V, Hash>> New(Opts... opts) {
  return std::make_unique<ARC<K, V, Hash>>(opts...);
}

}  // namespace ostrel::arc
