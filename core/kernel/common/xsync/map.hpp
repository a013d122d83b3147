// A concurrent hash map with lock-free lookups.
//
// Buckets fill one cache line each: a word of one-byte slot tags, five entry
// pointers, the overflow link and a 4-byte lock that guards the whole chain.
// Lookups walk a chain with atomic loads only; a write locks the chain's root
// bucket. Entries are immutable once published (an update publishes a new
// one), and everything a reader may still hold is freed through the epoch
// scheme in xsync/epoch.hpp. The table doubles when an insert meets a full
// chain while the map is fuller than 3/4 of its slots, and halves when a
// delete empties a bucket while the map is nearly empty; writers that run
// into a resize help moving the buckets.
//
// A default-constructed map is empty and is set up by its first operation.
// It is shared by reference and never copied.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/kernel/common/maphash/maphash.hpp"
#include "core/kernel/common/xsync/epoch.hpp"

namespace ostrel::xsync {

// What the value function of a compute decides.
enum class ComputeOp : int { Cancel = 0, Update = 1, Delete = 2 };

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr std::size_t kDefaultMinTableLen = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr std::uint64_t kBroadcastMul = 0x0101010101010101ull;
inline constexpr std::uint64_t kMetaMask = 0x8080808080ull;
inline constexpr std::int64_t kMinTransferChunk = 64;
inline constexpr std::size_t kRangeInline = 80;
inline constexpr std::uint64_t kWorkerBits = 5;
inline constexpr std::uint64_t kWorkerMask = 31;

// Workers that may join a resize besides its leader: P - 1 within [1, 31].
std::int64_t ResizeWorkerLimit();
[[noreturn]] void Fatal(const std::string& text);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A 4-byte lock (unlocked, locked, locked with waiters) so that a bucket
// stays one cache line. Waiters park on the word itself.
class TinyMutex {
 public:
  void lock() {
    std::uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1)) return;
    LockSlow();
  }
  void unlock() {
    if (s_.exchange(0) == 2) s_.notify_one();
  }

 private:
  void LockSlow() {
    for (int i = 0; i < 64; ++i) {
      CpuRelax();
      std::uint32_t c = 0;
      if (s_.load(std::memory_order_relaxed) == 0 && s_.compare_exchange_weak(c, 1)) return;
    }
    while (s_.exchange(2) != 0) s_.wait(2);
  }
  std::atomic<std::uint32_t> s_{0};
};

inline std::uint64_t H1(std::uint64_t h) { return h >> 7; }
inline std::uint8_t H2(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h & 0x7f)); }
inline std::uint64_t Broadcast(std::uint8_t b) { return kBroadcastMul * b; }
// Sets the top bit of every zero byte (false marks are possible after a
// true one; the caller checks the entry).
inline std::uint64_t MarkZeroBytes(std::uint64_t w) { return (w - kBroadcastMul) & ~w & kMetaMask; }
inline int FirstMarkedByteIndex(std::uint64_t w) { return std::countr_zero(w) >> 3; }
inline std::uint64_t SetByte(std::uint64_t w, std::uint8_t b, int idx) {
  const int shift = idx << 3;
  return (w & ~(std::uint64_t{0xff} << shift)) | (std::uint64_t{b} << shift);
}

inline std::uint64_t HashUint64(std::uint64_t x, std::uint64_t seed) {
  x ^= seed;
  x = maphash::Mix(x, 0x2d358dccaa6c78a5ull);
  return maphash::Mix(x, 0x8bb84b93962eacc9ull);
}

template <class K>
inline constexpr bool kIntKey = std::is_integral_v<K> && !std::is_same_v<K, bool>;

}  // namespace detail

// Counts of a map's current table, for tests and diagnostics.
struct MapStats {
  std::size_t RootBuckets = 0;
  std::size_t TotalBuckets = 0;  // roots and overflow buckets
  std::size_t EmptyBuckets = 0;
  std::size_t Capacity = 0;      // slots
  std::size_t Size = 0;          // entries found by walking
  std::size_t CounterLen = 0;    // size stripes
  std::size_t MaxChainLen = 0;
  std::uint64_t Seed = 0;
  std::int64_t TotalGrowths = 0;
  std::int64_t TotalShrinks = 0;
};

template <class K, class V>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (Table* t = table_.load()) DeleteTable(t, true);
  }

  // The value stored for key and true, or V{} and false. Never locks.
  std::pair<V, bool> Load(const K& key) const {
    epoch::Guard g;
    Table* t = table_.load();
    if (!t) return {V{}, false};
    if (const Entry* e = Find(t, key, Hash(key, t->seed))) return {e->value, true};
    return {V{}, false};
  }

  // Inserts key or replaces its value.
  void Store(const K& key, V value) {
    doCompute<false>(
        key,
        [&](const V*, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeOp::Update); },
        PreLookup::None);
  }

  // The present value and true; else stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return doCompute<true>(
        key,
        [&](const V*, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeOp::Cancel);
          return std::pair<V, ComputeOp>(std::move(value), ComputeOp::Update);
        },
        PreLookup::LoadOrCompute);
  }

  // As LoadOrStore, but the value is made by fn, called only when the key is
  // absent, under the chain's lock: fn must not use this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return doCompute<true>(
        key,
        [&](const V*, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeOp::Cancel);
          return std::pair<V, ComputeOp>(fn(), ComputeOp::Update);
        },
        PreLookup::LoadOrCompute);
  }

  // Removes key, returning its former value and true, or V{} and false.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return doCompute<true>(
        key, [](const V*, bool) { return std::pair<V, ComputeOp>(V{}, ComputeOp::Delete); },
        PreLookup::LoadAndDelete);
  }

  void Delete(const K& key) {
    doCompute<false>(
        key, [](const V*, bool) { return std::pair<V, ComputeOp>(V{}, ComputeOp::Delete); },
        PreLookup::LoadAndDelete);
  }

  // Calls f(key, value) for the entries, chain by chain, until it returns
  // false. Each chain is copied under its lock and f runs with no lock held,
  // so f may use this map. A key is never visited twice in one call.
  template <class F>
  void Range(F&& f) const {
    epoch::Guard g;
    Table* t = table_.load();
    if (!t) return;
    const Entry* inlineList[detail::kRangeInline];
    std::vector<const Entry*> more;
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      std::size_t n = 0;
      more.clear();
      root->mu.lock();
      for (Bucket* b = root; b; b = b->next.load()) {
        for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
          if (const Entry* e = b->entries[s].load()) {
            if (n < detail::kRangeInline) inlineList[n] = e;
            else more.push_back(e);
            ++n;
          }
        }
      }
      root->mu.unlock();
      for (std::size_t k = 0; k < n; ++k) {
        const Entry* e = k < detail::kRangeInline ? inlineList[k] : more[k - detail::kRangeInline];
        if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      }
    }
  }

  // The number of entries (exact when no write is in flight).
  std::size_t Size() const {
    epoch::Guard g;
    Table* t = table_.load();
    if (!t) return 0;
    std::int64_t n = t->SumSize();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }

  // Removes every entry by installing a new empty table with a new seed. A
  // clear that meets a running resize waits for it and then clears.
  void Clear() {
    epoch::Guard g;
    while (!resize(Current(), Hint::Clear)) {
    }
  }

  MapStats Stats() const {
    epoch::Guard g;
    Table* t = Current();
    MapStats s;
    s.RootBuckets = t->len;
    s.CounterLen = t->stripes;
    s.Seed = t->seed;
    s.TotalGrowths = totalGrowths_.load();
    s.TotalShrinks = totalShrinks_.load();
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      std::size_t chain = 0;
      root->mu.lock();
      for (Bucket* b = root; b; b = b->next.load()) {
        ++chain;
        ++s.TotalBuckets;
        s.Capacity += detail::kEntriesPerBucket;
        bool empty = true;
        for (int k = 0; k < detail::kEntriesPerBucket; ++k) {
          if (b->entries[k].load()) {
            ++s.Size;
            empty = false;
          }
        }
        if (empty) ++s.EmptyBuckets;
      }
      root->mu.unlock();
      s.MaxChainLen = std::max(s.MaxChainLen, chain);
    }
    return s;
  }

 private:
  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<std::uint64_t> meta{0};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    detail::TinyMutex mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket fills one cache line");

  struct alignas(64) Stripe {
    std::atomic<std::int64_t> c{0};
  };

  struct Table {
    Table(std::size_t n, std::uint64_t s)
        : buckets(new Bucket[n]), len(n), stripes(StripeCount(n)), size(new Stripe[stripes]), seed(s) {}
    static std::size_t StripeCount(std::size_t n) { return std::clamp<std::size_t>(n / 1024, 8, 32); }
    void AddSize(std::size_t bucketIdx, std::int64_t delta) { size[bucketIdx & (stripes - 1)].c.fetch_add(delta); }
    std::int64_t SumSize() const {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < stripes; ++i) sum += size[i].c.load();
      return sum;
    }
    std::unique_ptr<Bucket[]> buckets;
    std::size_t len;
    std::size_t stripes;
    std::unique_ptr<Stripe[]> size;
    std::uint64_t seed;
  };

  enum class PreLookup { None, LoadOrCompute, LoadAndDelete };
  enum class Hint : int { Grow = 0, Shrink = 1, Clear = 2 };

  static std::uint64_t Hash(const K& key, std::uint64_t seed) {
    if constexpr (detail::kIntKey<K>) {
      return detail::HashUint64(static_cast<std::uint64_t>(key), seed);
    } else {
      return maphash::Comparable(seed, key);
    }
  }

  static std::int64_t GrowThreshold(std::size_t len) {
    return static_cast<std::int64_t>(static_cast<double>(len) * detail::kEntriesPerBucket * detail::kLoadFactor);
  }
  static std::int64_t ShrinkThreshold(std::size_t len) {
    return static_cast<std::int64_t>((len * detail::kEntriesPerBucket) / 128);
  }

  // Frees a table that no reader can reach any more, with its overflow
  // buckets; its entries too when they were not moved to another table.
  static void DeleteTable(Table* t, bool withEntries) {
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* b = &t->buckets[i];
      while (b) {
        if (withEntries)
          for (auto& slot : b->entries) delete slot.load();
        Bucket* next = b->next.load();
        if (b != &t->buckets[i]) delete b;
        b = next;
      }
    }
    delete t;
  }

  // The table, made on first use. Reads do without it: a map that was never
  // written to is empty, and most (a proxy's delay records per URL, say)
  // never are, while a table is some kilobytes.
  Table* Current() const {
    Table* t = table_.load();
    if (t) return t;
    std::call_once(initOnce_, [this] { init(); });
    return table_.load();
  }

  void init() const {
    if (minTableLen_ == 0) minTableLen_ = detail::kDefaultMinTableLen;
    auto* t = new Table(minTableLen_, maphash::MakeSeed());
    minTableLen_ = t->len;
    table_.store(t);
  }

  static const Entry* Find(Table* t, const K& key, std::uint64_t h) {
    const std::uint64_t tags = detail::Broadcast(detail::H2(h));
    for (Bucket* b = &t->buckets[detail::H1(h) & (t->len - 1)]; b; b = b->next.load()) {
      const std::uint64_t meta = b->meta.load();
      for (std::uint64_t marks = detail::MarkZeroBytes(meta ^ tags); marks; marks &= marks - 1) {
        const Entry* e = b->entries[detail::FirstMarkedByteIndex(marks)].load();
        if (e && e->key == key) return e;
      }
    }
    return nullptr;
  }

  // The locked write path. fn(old value or null, loaded) gives the new value
  // and the decision. WantResult: copy the value that is returned.
  template <bool WantResult, class F>
  std::pair<V, bool> doCompute(const K& key, F&& fn, PreLookup mode) {
    epoch::Guard g;
    if (mode == PreLookup::LoadAndDelete && !table_.load()) return {V{}, false};
    while (true) {
      Table* t = Current();
      const std::uint64_t h = Hash(key, t->seed);
      const std::size_t idx = detail::H1(h) & (t->len - 1);
      const std::uint8_t tag = detail::H2(h);
      Bucket* root = &t->buckets[idx];

      if (mode != PreLookup::None) {
        const Entry* e = Find(t, key, h);
        if (mode == PreLookup::LoadOrCompute && e) return {e->value, true};
        if (mode == PreLookup::LoadAndDelete && !e) return {V{}, false};
      }

      root->mu.lock();
      const std::uint64_t ctl = resizeCtl_.load();
      if ((ctl >> detail::kWorkerBits) & 1) {
        root->mu.unlock();
        helpResize(ctl >> detail::kWorkerBits);
        continue;
      }
      if (table_.load() != t) {
        root->mu.unlock();
        continue;
      }

      Bucket* emptyBucket = nullptr;
      int emptySlot = 0;
      Bucket* last = root;
      const std::uint64_t tags = detail::Broadcast(tag);
      for (Bucket* b = root; b; b = b->next.load()) {
        last = b;
        const std::uint64_t meta = b->meta.load();
        if (!emptyBucket) {
          const std::uint64_t free = ~meta & detail::kMetaMask;
          if (free) {
            emptyBucket = b;
            emptySlot = detail::FirstMarkedByteIndex(free);
          }
        }
        for (std::uint64_t marks = detail::MarkZeroBytes(meta ^ tags); marks; marks &= marks - 1) {
          const int slot = detail::FirstMarkedByteIndex(marks);
          Entry* e = b->entries[slot].load();
          if (!e || !(e->key == key)) continue;
          auto [nv, op] = fn(static_cast<const V*>(&e->value), true);
          if (op == ComputeOp::Update) {
            auto* ne = new Entry{e->key, std::move(nv)};
            b->entries[slot].store(ne);
            root->mu.unlock();
            std::pair<V, bool> out = Result<WantResult>(e, true);
            epoch::RetireObject(e);
            return out;
          }
          if (op == ComputeOp::Delete) {
            const std::uint64_t newMeta = detail::SetByte(meta, 0, slot);
            b->meta.store(newMeta);
            b->entries[slot].store(nullptr);
            root->mu.unlock();
            t->AddSize(idx, -1);
            std::pair<V, bool> out = Result<WantResult>(e, true);
            epoch::RetireObject(e);
            if (newMeta == 0) resize(t, Hint::Shrink);
            return out;
          }
          root->mu.unlock();
          return Result<WantResult>(e, true);
        }
      }

      if (emptyBucket) {
        auto [nv, op] = fn(nullptr, false);
        if (op != ComputeOp::Update) {
          root->mu.unlock();
          return {V{}, false};
        }
        auto* ne = new Entry{key, std::move(nv)};
        emptyBucket->meta.store(detail::SetByte(emptyBucket->meta.load(), tag, emptySlot));
        emptyBucket->entries[emptySlot].store(ne);
        std::pair<V, bool> out = Result<WantResult>(ne, false);
        root->mu.unlock();
        t->AddSize(idx, 1);
        return out;
      }

      if (t->SumSize() > GrowThreshold(t->len)) {
        root->mu.unlock();
        resize(t, Hint::Grow);
        continue;
      }
      auto [nv, op] = fn(nullptr, false);
      if (op != ComputeOp::Update) {
        root->mu.unlock();
        return {V{}, false};
      }
      auto* ne = new Entry{key, std::move(nv)};
      auto* nb = new Bucket;
      nb->meta.store(tag);
      nb->entries[0].store(ne);
      last->next.store(nb);
      std::pair<V, bool> out = Result<WantResult>(ne, false);
      root->mu.unlock();
      t->AddSize(idx, 1);
      return out;
    }
  }

  template <bool WantResult>
  static std::pair<V, bool> Result(const Entry* e, bool flag) {
    if constexpr (WantResult) return {e->value, flag};
    else return {V{}, flag};
  }

  // True when this call led the resize (or found it needless).
  bool resize(Table* known, Hint hint) {
    if (hint == Hint::Shrink &&
        (growOnly_ || known->len == minTableLen_ || known->SumSize() > ShrinkThreshold(known->len)))
      return true;
    // A grow decided on a table that has been replaced meanwhile is stale.
    if (hint == Hint::Grow && table_.load() != known) return true;
    const std::uint64_t seq = resizeCtl_.load() >> detail::kWorkerBits;
    if (seq & 1) {
      helpResize(seq);
      return false;
    }
    std::uint64_t expected = seq << detail::kWorkerBits;
    if (!resizeCtl_.compare_exchange_strong(expected, (seq + 1) << detail::kWorkerBits)) {
      helpResize(seq);
      return false;
    }

    Table* t = table_.load();
    const std::size_t n = t->len;
    Table* nt = nullptr;
    switch (hint) {
      case Hint::Grow:
        if (t != known) {
          Abandon(seq);
          return true;
        }
        totalGrowths_.fetch_add(1);
        nt = new Table(n * 2, t->seed);
        break;
      case Hint::Shrink:
        if (minTableLen_ < n && t->SumSize() <= ShrinkThreshold(n)) {
          totalShrinks_.fetch_add(1);
          nt = new Table(n / 2, t->seed);
        } else {
          Abandon(seq);
          return true;
        }
        break;
      case Hint::Clear:
        nt = new Table(minTableLen_, maphash::MakeSeed());
        break;
      default:
        detail::Fatal("unexpected resize hint: " + std::to_string(static_cast<int>(hint)));
    }
    if (hint != Hint::Clear) {
      resizeIdx_.store(0);
      nextTable_.store(nt);
      transfer(t, nt);
    }
    while ((resizeCtl_.load() & detail::kWorkerMask) != 0) std::this_thread::yield();
    table_.store(nt);
    nextTable_.store(nullptr);
    {
      std::lock_guard lk(resizeMu_);
      while (true) {
        std::uint64_t busy = (seq + 1) << detail::kWorkerBits;
        if (resizeCtl_.compare_exchange_strong(busy, (seq + 2) << detail::kWorkerBits)) break;
        std::this_thread::yield();  // a late joiner still holds a count
      }
      resizeCond_.notify_all();
    }
    if (hint == Hint::Clear) epoch::Retire(t, [](void* p) { DeleteTable(static_cast<Table*>(p), true); });
    else epoch::Retire(t, [](void* p) { DeleteTable(static_cast<Table*>(p), false); });
    return true;
  }

  void Abandon(std::uint64_t seq) {
    std::lock_guard lk(resizeMu_);
    resizeCtl_.store((seq + 2) << detail::kWorkerBits);
    resizeCond_.notify_all();
  }

  void helpResize(std::uint64_t seq) {
    Table* t;
    Table* nt;
    while (true) {
      t = table_.load();
      nt = nextTable_.load();
      if ((resizeCtl_.load() >> detail::kWorkerBits) != seq) return;
      if (nt && nt != t) break;
      std::this_thread::yield();
    }
    std::uint64_t ctl = resizeCtl_.load();
    while ((ctl >> detail::kWorkerBits) == seq &&
           static_cast<std::int64_t>(ctl & detail::kWorkerMask) < detail::ResizeWorkerLimit()) {
      if (resizeCtl_.compare_exchange_weak(ctl, ctl + 1)) {
        transfer(t, nt);
        resizeCtl_.fetch_sub(1);
        break;
      }
    }
    waitForResize();
  }

  void waitForResize() {
    std::unique_lock lk(resizeMu_);
    while (resizeCtl_.load() & (std::uint64_t{1} << detail::kWorkerBits)) resizeCond_.wait(lk);
  }

  void transfer(Table* old, Table* nt) {
    const auto oldLen = static_cast<std::int64_t>(old->len);
    const auto copyLen = static_cast<std::int64_t>(std::min(old->len, nt->len));
    const std::int64_t chunk = std::max<std::int64_t>(detail::kMinTransferChunk, (oldLen / 8) / detail::ResizeWorkerLimit());
    while (true) {
      std::int64_t end = resizeIdx_.fetch_add(chunk) + chunk;
      const std::int64_t start = std::max<std::int64_t>(0, end - chunk);
      if (start >= copyLen) return;
      end = std::min(end, copyLen);
      std::int64_t moved = 0;
      for (std::int64_t i = start; i < end; ++i)
        for (std::int64_t j = i; j < oldLen; j += copyLen) moved += transferBucketUnsafe(&old->buckets[j], nt);
      nt->size[static_cast<std::size_t>(start) & (nt->stripes - 1)].c.fetch_add(moved);
    }
  }

  // Links the old chain's entries into the new table, which no reader can
  // reach yet; each new chain is fed by one worker only.
  static std::int64_t transferBucketUnsafe(Bucket* root, Table* nt) {
    std::int64_t n = 0;
    root->mu.lock();
    for (Bucket* b = root; b; b = b->next.load()) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load();
        if (!e) continue;
        const std::uint64_t h = Hash(e->key, nt->seed);
        appendToBucket(detail::H2(h), e, &nt->buckets[detail::H1(h) & (nt->len - 1)]);
        ++n;
      }
    }
    root->mu.unlock();
    return n;
  }

  static void appendToBucket(std::uint8_t tag, Entry* e, Bucket* b) {
    while (true) {
      const std::uint64_t meta = b->meta.load(std::memory_order_relaxed);
      const std::uint64_t free = ~meta & detail::kMetaMask;
      if (free) {
        const int slot = detail::FirstMarkedByteIndex(free);
        b->meta.store(detail::SetByte(meta, tag, slot), std::memory_order_relaxed);
        b->entries[slot].store(e, std::memory_order_relaxed);
        return;
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (!next) {
        auto* nb = new Bucket;
        nb->meta.store(tag, std::memory_order_relaxed);
        nb->entries[0].store(e, std::memory_order_relaxed);
        b->next.store(nb, std::memory_order_relaxed);
        return;
      }
      b = next;
    }
  }

  mutable std::once_flag initOnce_;
  std::atomic<std::int64_t> totalGrowths_{0};
  std::atomic<std::int64_t> totalShrinks_{0};
  mutable std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> nextTable_{nullptr};
  std::atomic<std::uint64_t> resizeCtl_{0};
  std::mutex resizeMu_;
  std::condition_variable resizeCond_;
  std::atomic<std::int64_t> resizeIdx_{0};
  mutable std::size_t minTableLen_ = 0;
  bool growOnly_ = false;
};

}  // namespace ostrel::xsync
