/*
 * Checks the concurrent map's contents, its table layout and its behaviour under threads. The
 * layout tests use Probe keys, whose hash is chosen by the test, so that Fill can place entries in
 * known buckets and Stats can be compared with exact bucket counts for overflow, growth and
 * shrinking. The later tests change the map from inside Range and from several threads at once.
 * They note broken rules in flags or counters while the work runs and check exact contents and
 * sizes once it has stopped.
 */
#include "core/kernel/common/xsync/map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {

// A key whose hash the test chooses: bits 7 and up pick the bucket, the low
// 7 bits the tag. The seed is ignored so that the layout is known.
struct Probe {
  // Equality looks at id alone, so one id must always come with the same hash, or equal keys would
  // be looked for in different buckets.
  std::uint64_t hash;
  int id;
  bool operator==(const Probe& o) const { return id == o.id; }
};

// This specialization has to come before the first use of a map keyed by Probe, because a template
// may not be specialized after it has been instantiated.
template <>
struct maphash::Hasher<Probe> {
  static std::uint64_t Hash(std::uint64_t, const Probe& p) { return p.hash; }
};

namespace xsync {
namespace {

// InBucket(3, 5) gives 3 * 128 + 5 = 389, which is bucket 3 with tag 5. Ids that differ by a
// multiple of 128 share a tag.
Probe InBucket(std::uint64_t bucket, int id) { return Probe{(bucket << 7) | (id & 0x7f), id}; }

TEST(Map, FreshMapIsEmptyAndSetsItselfUp) {
  Map<int, int> m;
  EXPECT_EQ(m.Size(), 0u);
  // A miss returns a zero value, so only the flag tells it from a stored 0.
  EXPECT_EQ(m.Load(7), (std::pair<int, bool>{0, false}));
  int calls = 0;
  m.Range([&](int, int) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
  MapStats s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32u);
  EXPECT_EQ(s.CounterLen, 8u);
  EXPECT_NE(s.Seed, 0u);
}

TEST(Map, StoreLoadAndTheLoadOrForms) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(m.Load("a"), (std::pair<int, bool>{2, true}));

  EXPECT_EQ(m.LoadOrStore("a", 9), (std::pair<int, bool>{2, true}));
  int made = 0;
  // Counts its runs to show that the value is made only when the key is missing.
  auto fn = [&] {
    ++made;
    return 5;
  };
  EXPECT_EQ(m.LoadOrStoreFn("a", fn), (std::pair<int, bool>{2, true}));
  EXPECT_EQ(made, 0);
  // The flag says whether the value was already there, so false here means that this call stored
  // it.
  EXPECT_EQ(m.LoadOrStoreFn("b", fn), (std::pair<int, bool>{5, false}));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(m.LoadOrStore("c", 3), (std::pair<int, bool>{3, false}));
  EXPECT_EQ(m.Size(), 3u);

  EXPECT_EQ(m.LoadAndDelete("zz"), (std::pair<int, bool>{0, false}));
  m.Delete("zz");
  EXPECT_EQ(m.Size(), 3u);
  EXPECT_EQ(m.LoadAndDelete("b"), (std::pair<int, bool>{5, true}));
  m.Delete("c");
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_FALSE(m.Load("b").second);
  EXPECT_FALSE(m.Load("c").second);
}

TEST(Map, SharedTagsInOneChainAreKeptApartByKey) {
  Map<Probe, int> m;
  // Twelve keys with one hash: one root bucket and two overflow buckets.
  for (int i = 0; i < 12; ++i) m.Store(Probe{0x1234 << 7 | 0x55, i}, i * 10);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m.Load(Probe{0x1234 << 7 | 0x55, i}), (std::pair<int, bool>{i * 10, true}));
  EXPECT_FALSE(m.Load(Probe{0x1234 << 7 | 0x55, 99}).second);
  // A bucket holds 5 entries, so twelve keys need 5 + 5 + 2: a chain of three, and 32 + 2 = 34
  // buckets in all.
  MapStats s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32u);
  EXPECT_EQ(s.TotalBuckets, 34u);
  EXPECT_EQ(s.MaxChainLen, 3u);
  m.Delete(Probe{0x1234 << 7 | 0x55, 3});
  EXPECT_FALSE(m.Load(Probe{0x1234 << 7 | 0x55, 3}).second);
  EXPECT_EQ(m.Size(), 11u);
}

// 5 keys fill bucket 0; `others` more spread over buckets 1..31.
void Fill(Map<Probe, int>& m, int others) {
  for (int i = 0; i < 5; ++i) m.Store(InBucket(0, i), i);
  // With 116 others, buckets 1 to 31 get 3 or 4 entries each, below the 5 that fill one, so only
  // bucket 0 is full and no overflow bucket is made yet.
  for (int i = 0; i < others; ++i) m.Store(InBucket(1 + i % 31, 1000 + i), i);
}

TEST(Map, FullChainGrowsOnlyPastThreshold) {
  struct Case {
    int others;
    std::size_t roots;
    std::size_t totalBuckets;
  };
  // Size before the sixth bucket-0 key: 120 links an overflow bucket, 121
  // grows to 64 buckets first (the keys stay in bucket 0, so it overflows
  // there too).
  for (const Case& c : {Case{115, 32, 33}, Case{116, 64, 65}}) {
    // The fill leaves 5 + 115 = 120 or 5 + 116 = 121 entries. 120 is three quarters of the 32 * 5
    // = 160 slots, and only a size above it makes the table grow.
    Map<Probe, int> m;
    Fill(m, c.others);
    MapStats before = m.Stats();
    EXPECT_EQ(before.RootBuckets, 32u) << "inserting into free slots never grows";
    EXPECT_EQ(before.TotalBuckets, 32u);
    m.Store(InBucket(0, 5), 5);
    MapStats after = m.Stats();
    EXPECT_EQ(after.RootBuckets, c.roots) << c.others;
    // One overflow bucket is needed either way, which gives 32 + 1 = 33 or 64 + 1 = 65.
    EXPECT_EQ(after.TotalBuckets, c.totalBuckets) << c.others;
    EXPECT_EQ(after.Seed, before.Seed);
    EXPECT_EQ(m.Size(), static_cast<std::size_t>(c.others + 6));
    EXPECT_EQ(after.Size, m.Size());
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(m.Load(InBucket(0, i)).second);
    for (int i = 0; i < c.others; ++i) EXPECT_EQ(m.Load(InBucket(1 + i % 31, 1000 + i)), (std::pair<int, bool>{i, true}));
  }
}

TEST(Map, DeleteThatEmptiesABucketShrinksNearlyEmptyTable) {
  Map<Probe, int> m;
  Fill(m, 116);
  m.Store(InBucket(0, 5), 5);  // grows to 64; bucket 0 holds 5 + 1 overflow
  const std::uint64_t seed = m.Stats().Seed;
  ASSERT_EQ(m.Stats().RootBuckets, 64u);
  // This takes the map from 122 entries to 6 and empties buckets on the way, but never gets down
  // to 2 entries.
  for (int i = 0; i < 116; ++i) m.Delete(InBucket(1 + i % 31, 1000 + i));
  EXPECT_EQ(m.Stats().RootBuckets, 64u) << "emptied buckets while more than 2 entries remain";
  // Keys 3 and 4 stay in the root bucket and key 5 is alone in the overflow bucket, as it was
  // stored last. The next delete relies on that.
  for (int i = 0; i < 3; ++i) m.Delete(InBucket(0, i));
  EXPECT_EQ(m.Stats().RootBuckets, 64u) << "no bucket emptied yet";
  m.Delete(InBucket(0, 5));  // empties the overflow bucket with 2 entries left
  MapStats s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32u);
  EXPECT_EQ(s.TotalShrinks, 1);
  EXPECT_EQ(s.Seed, seed);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_TRUE(m.Load(InBucket(0, 3)).second);
  EXPECT_TRUE(m.Load(InBucket(0, 4)).second);

  // A 32-bucket table never shrinks.
  m.Delete(InBucket(0, 3));
  m.Delete(InBucket(0, 4));
  EXPECT_EQ(m.Stats().RootBuckets, 32u);
  EXPECT_EQ(m.Stats().TotalShrinks, 1);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(Map, ClearInstallsFreshEmptyTable) {
  Map<int, int> empty;
  const std::uint64_t s0 = empty.Stats().Seed;
  empty.Clear();
  // Clear picks a new seed even if the map was already empty, while growing and shrinking keep the
  // old one.
  EXPECT_NE(empty.Stats().Seed, s0);
  EXPECT_EQ(empty.Size(), 0u);

  Map<int, int> m;
  for (int i = 0; i < 1000; ++i) m.Store(i, i);
  // 1000 entries are far more than the 160 slots of 32 root buckets, so the table has grown and
  // Clear has something to undo.
  ASSERT_GT(m.Stats().RootBuckets, 32u);
  const std::uint64_t s1 = m.Stats().Seed;
  m.Clear();
  MapStats s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32u);
  EXPECT_NE(s.Seed, s1);
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(m.Load(5).second);
  m.Store(5, 50);
  EXPECT_EQ(m.Load(5), (std::pair<int, bool>{50, true}));
}

TEST(Map, RangeStopsAndToleratesWritesFromItsCallback) {
  Map<int, int> m;
  for (int i = 0; i < 500; ++i) m.Store(i, i);
  int seen = 0;
  // The tenth call returns false, which ends the walk at exactly 10.
  m.Range([&](int, int) { return ++seen < 10; });
  EXPECT_EQ(seen, 10);

  std::set<int> visited;
  bool twice = false;
  m.Range([&](int k, int v) {
    twice |= !visited.insert(k).second;
    // Returning early keeps a new key from adding yet another one, which could keep the walk
    // going, and its value of -1 would fail the comparison below.
    if (k >= 100000) return true;  // added during this call: may be seen
    EXPECT_EQ(k, v);
    m.Delete(k);                   // the entry it was given
    m.Store(100000 + k, -1);       // and new keys, which may grow the table
    return true;
  });
  EXPECT_FALSE(twice);
  // Each original key must be visited although the table may have been replaced by a larger one
  // during the walk.
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(visited.count(i)) << i;
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(m.Load(i).second);
}

TEST(Map, ConcurrentWritersReadersAndRangesEndWithExactSize) {
  Map<int, int> m;
  constexpr int kPerWriter = 10000;
  std::atomic<bool> writing{true};
  std::atomic<bool> bad{false};
  std::atomic<int> started{0};  // writers start once every helper runs
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      while (started.load() < 5) std::this_thread::yield();
      // The two writers use separate key ranges, and each key is stored once with twice its number
      // as value, so a reader can check an entry by itself.
      for (int i = 0; i < kPerWriter; ++i) m.Store(w * kPerWriter + i, (w * kPerWriter + i) * 2);
    });
  }
  // Deleters remove the multiples of 3, again and again while writers run.
  std::vector<std::thread> helpers;
  for (int d = 0; d < 2; ++d) {
    helpers.emplace_back([&] {
      started.fetch_add(1);
      while (writing.load())
        for (int k = 0; k < 2 * kPerWriter; k += 3) m.Delete(k);
    });
  }
  for (int r = 0; r < 2; ++r) {
    helpers.emplace_back([&] {
      started.fetch_add(1);
      while (writing.load()) {
        for (int k = 0; k < 2 * kPerWriter; k += 7) {
          auto [v, ok] = m.Load(k);
          if (ok && v != k * 2) bad.store(true);
        }
      }
    });
  }
  helpers.emplace_back([&] {
    started.fetch_add(1);
    while (writing.load()) {
      std::set<int> seen;
      m.Range([&](int k, int v) {
        // No key is stored again after a delete, so meeting one twice in a single pass is an error
        // even with deleters running.
        if (v != k * 2 || !seen.insert(k).second) bad.store(true);
        return true;
      });
    }
  });
  for (auto& t : threads) t.join();
  // The helpers loop until this flag drops, so it is cleared after the writers are joined and
  // before the helpers are; joining the helpers first would hang.
  writing.store(false);
  for (auto& t : helpers) t.join();
  // A deleter may have passed a key before its writer stored it, so some multiples of 3 can be
  // left over.
  for (int k = 0; k < 2 * kPerWriter; k += 3) m.Delete(k);

  EXPECT_FALSE(bad.load());
  int expected = 0;
  for (int k = 0; k < 2 * kPerWriter; ++k) {
    const bool kept = k % 3 != 0;
    expected += kept;
    ASSERT_EQ(m.Load(k).second, kept) << k;
  }
  // Of 20000 keys 6667 are multiples of 3, so 13333 remain. Both sizes must match that exactly,
  // with no update lost between threads.
  EXPECT_EQ(m.Size(), static_cast<std::size_t>(expected));
  EXPECT_EQ(m.Stats().Size, static_cast<std::size_t>(expected));

  // Everyone deletes everything at once; the map ends empty.
  threads.clear();
  for (int d = 0; d < 4; ++d) {
    threads.emplace_back([&, d] {
      // Threads 0 and 2 share the even keys, 1 and 3 the odd ones, so nearly every key is deleted
      // by two threads at once. The one that comes too late must not lower the size again.
      for (int k = d; k < 2 * kPerWriter; k += 2) m.LoadAndDelete(k);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.Stats().Size, 0u);
}

TEST(Map, ConcurrentLoadOrStoreStoresEachKeyOnce) {
  Map<std::string, int> m;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // All four threads ask for the same 5000 keys, 20000 calls in all, and exactly one call
        // per key may report that it stored the value.
        auto [v, loaded] = m.LoadOrStoreFn("k" + std::to_string(i), [&] { return t; });
        if (!loaded) stored.fetch_add(1);
        (void)v;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 5000);
  EXPECT_EQ(m.Size(), 5000u);
}

}  // namespace
}  // namespace xsync
}  // namespace ostrel
