/*
 * Pins down when LruCache drops an entry, whether for size, for age in whole seconds or on
 * request, and how stale returns, age renewal, Compute, GetOrStore and cloning behave around that.
 * Tests that depend on time hand the cache a FakeClock and move it with Advance, so nothing
 * sleeps. Presence is mostly checked with Exist, which leaves an expired entry where it is, while
 * Get may remove it and sweep others; the order of checks inside a test therefore matters.
 */
#include "core/kernel/common/lru/lrucache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::lru {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A wall clock the test moves by hand.
struct FakeClock {
  // Shared with the lambda from AsOption, so Advance moves the time for caches already built from
  // this clock, and works on a const FakeClock.
  std::shared_ptr<Seconds> t = std::make_shared<Seconds>(1'700'000'000);
  Option AsOption() const {
    return WithClock([t = t] { return *t; });
  }
  void Advance(Seconds s) const { *t += s; }
  system_clock::time_point At(Seconds offset) const { return system_clock::time_point(seconds(*t + offset)); }
};

using Cache = LruCache<std::string, int>;

// The result follows the order of probe, not how recently the keys were used, so it can be
// compared with a fixed list.
std::vector<std::string> Keys(Cache& c, const std::vector<std::string>& probe) {
  std::vector<std::string> out;
  for (const auto& k : probe)
    if (c.Exist(k)) out.push_back(k);
  return out;
}

TEST(LruCache, SizeBoundEvictsLeastRecentlyUsed) {
  struct Case {
    std::vector<std::string> ops;  // "+k" sets k, "?k" reads k
    std::vector<std::string> left;
  };
  const std::vector<std::string> all{"a", "b", "c"};
  // In the second case reading a makes b the least recently used, so adding c to the full cache
  // evicts b and leaves a and c.
  for (const Case& c : {Case{{"+a", "+b", "+c"}, {"b", "c"}},
                        Case{{"+a", "+b", "?a", "+c"}, {"a", "c"}},
                        Case{{"+a", "+b", "+a", "+a"}, {"a", "b"}}}) {  // updates never evict
    Cache cache(WithSize(2));
    for (const auto& op : c.ops) {
      if (op[0] == '+') cache.Set(op.substr(1), 1);
      else cache.Get(op.substr(1));
    }
    EXPECT_EQ(Keys(cache, all), c.left);
  }
}

TEST(LruCache, NoBoundAndNoAgeStoreExpiriesOnly) {
  FakeClock clock;
  // A size of 0 and a negative age turn the two limits off: all 1000 entries stay.
  Cache cache(WithSize(0), WithAge(-1), clock.AsOption());
  for (int i = 0; i < 1000; ++i) cache.Set(std::to_string(i), i);
  EXPECT_EQ(cache.Len(), 1000u);
  auto [v, exp, ok] = cache.GetWithExpire("7");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(exp, ExpireTime{});  // stored without an age: the start of 1970

  cache.SetWithExpire("past", 1, clock.At(-100));
  clock.Advance(1000);
  // With no age set, an expiry is stored and reported but not acted on, so even one already in the
  // past is returned.
  auto [pv, pexp, pok] = cache.GetWithExpire("past");
  EXPECT_TRUE(pok);
  // Stored as start - 100, and the clock has moved 1000 since, which makes it now - 1100.
  EXPECT_EQ(pexp.time_since_epoch(), seconds(*clock.t - 1100));
}

TEST(LruCache, AgeHidesAndSweepsExpiredEntries) {
  FakeClock clock;
  Cache cache(WithAge(10), clock.AsOption());
  cache.Set("old1", 1);
  cache.Set("old2", 2);
  clock.Advance(5);
  cache.Set("young", 3);
  clock.Advance(5);  // old ones reach their expiry second exactly

  EXPECT_TRUE(cache.Exist("old2"));  // not removed until read
  EXPECT_EQ(cache.Get("old2"), (std::pair<int, bool>{0, false}));
  // The read removed old2, then swept old1 from the oldest end.
  EXPECT_FALSE(cache.Exist("old1"));
  EXPECT_FALSE(cache.Exist("old2"));
  EXPECT_EQ(cache.Get("young"), (std::pair<int, bool>{3, true}));

  // One-second resolution: expired once the second count reaches set + age.
  clock.Advance(4);
  // young was set at +5 with an age of 10, so it is alive at +14 and gone at +15. The read at +10
  // did not extend it.
  EXPECT_TRUE(cache.Get("young").second);
  clock.Advance(1);
  EXPECT_FALSE(cache.Get("young").second);
}

TEST(LruCache, PastExpiryFromSetWithExpireGoesOnlyWhenOldest) {
  FakeClock clock;
  Cache cache(WithAge(60), clock.AsOption());
  cache.Set("live", 1);
  // Storing sweeps expired entries from the oldest end and stops at the first live one. Here that
  // is live, so gone is not reached although its expiry has passed.
  cache.SetWithExpire("gone", 2, clock.At(-1));
  EXPECT_TRUE(cache.Exist("gone")) << "an older live entry stops the sweep";

  Cache alone(WithAge(60), clock.AsOption());
  alone.SetWithExpire("gone", 2, clock.At(-1));
  EXPECT_FALSE(alone.Exist("gone")) << "removed at once when it is the oldest";
}

TEST(LruCache, StaleReturnKeepsExpiredEntries) {
  FakeClock clock;
  Cache cache(WithAge(10), WithStale(true), WithSize(2), clock.AsOption());
  cache.Set("a", 1);
  clock.Advance(100);
  EXPECT_EQ(cache.Get("a"), (std::pair<int, bool>{1, true}));
  auto [v, exp, ok] = cache.GetWithExpire("a");
  EXPECT_TRUE(ok);
  // The expiry is start + 10 and the clock stands at start + 100, hence now - 90: a stale read
  // reports the old expiry and does not renew it.
  EXPECT_EQ(exp.time_since_epoch(), seconds(*clock.t - 90));
  // Fills the bound of two and leaves a as the oldest, so storing c evicts a.
  cache.Set("b", 2);
  cache.Set("c", 3);  // the bound still applies
  EXPECT_FALSE(cache.Exist("a"));
}

TEST(LruCache, UpdateAgeOnGetRenewsEveryRead) {
  FakeClock clock;
  Cache cache(WithAge(10), WithUpdateAgeOnGet(), clock.AsOption());
  // Expires at +2. The read at +1 moves that to +11, the read at +10 moves it to +20, and at +20
  // the entry is gone.
  cache.SetWithExpire("k", 1, clock.At(2));
  clock.Advance(1);
  ASSERT_TRUE(cache.Get("k").second);  // expiry now +10 from here
  clock.Advance(9);
  auto [v, exp, ok] = cache.GetWithExpire("k");
  ASSERT_TRUE(ok);
  // The expiry returned is the renewed one, not the one the entry had before this read.
  EXPECT_EQ(exp.time_since_epoch(), seconds(*clock.t + 10));
  clock.Advance(10);
  EXPECT_FALSE(cache.Get("k").second);
}

TEST(LruCache, ComputeAndGetOrStore) {
  FakeClock clock;
  Cache cache(WithAge(10), clock.AsOption());
  // The second value returned asks for deletion. A missing key is passed in as 0, so the first
  // call stores 1 and the next 2.
  auto inc = [](int v, bool) { return std::pair<int, bool>{v + 1, false}; };
  EXPECT_EQ(cache.Compute("n", inc), (std::pair<int, bool>{1, true}));
  EXPECT_EQ(cache.Compute("n", inc), (std::pair<int, bool>{2, true}));

  clock.Advance(10);
  bool sawFound = true;
  cache.Compute("n", [&](int v, bool found) {
    sawFound = found;
    return std::pair<int, bool>{v, false};
  });
  EXPECT_FALSE(sawFound) << "an expired entry is removed before f runs";

  auto del = [](int, bool) { return std::pair<int, bool>{0, true}; };
  // Asking to delete a key that is not there stores nothing; the false in the result says that no
  // entry remains.
  EXPECT_EQ(cache.Compute("missing", del), (std::pair<int, bool>{0, false}));
  EXPECT_FALSE(cache.Exist("missing"));
  EXPECT_EQ(cache.Compute("n", del), (std::pair<int, bool>{0, false}));
  EXPECT_FALSE(cache.Exist("n"));

  int made = 0;
  // Counts its calls, so the values 100 and 200 tell a fresh construction from a stored value. The
  // flag from GetOrStore is true when the entry was already there.
  auto make = [&] { return ++made * 100; };
  EXPECT_EQ(cache.GetOrStore("g", make), (std::pair<int, bool>{100, false}));
  EXPECT_EQ(cache.GetOrStore("g", make), (std::pair<int, bool>{100, true}));
  EXPECT_EQ(made, 1);
  clock.Advance(10);
  EXPECT_EQ(cache.GetOrStore("g", make), (std::pair<int, bool>{200, false})) << "expired counts as a miss";

  // A throwing constructor stores nothing and leaves the cache usable.
  EXPECT_THROW(cache.GetOrStore("t", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(cache.Exist("t"));
  cache.Set("t", 1);
  EXPECT_TRUE(cache.Exist("t"));
}

TEST(LruCache, CloneToCopiesEverythingAndClearKeepsOptions) {
  FakeClock clock;
  Cache src(WithAge(10), WithStale(true), clock.AsOption());
  for (int i = 0; i < 5; ++i) src.Set(std::to_string(i), i);
  Cache dst(WithSize(2));
  dst.Set("x", 9);
  src.CloneTo(dst);
  // Cloning replaces what dst held and does not apply its bound of 2, so all five entries arrive,
  // in their order of use.
  EXPECT_EQ(dst.Len(), 5u);
  EXPECT_FALSE(dst.Exist("x"));
  dst.Set("new", 1);  // one insertion evicts one entry: the oldest, "0"
  EXPECT_EQ(dst.Len(), 5u);
  EXPECT_FALSE(dst.Exist("0"));
  // The two caches are independent after the clone: this write does not show in dst.
  src.Set("1", 100);
  EXPECT_EQ(dst.Get("1"), (std::pair<int, bool>{1, true}));

  Cache bounded(WithSize(128));
  bounded.Clear();
  // The bound has to survive Clear for 200 insertions to end at 128 entries.
  for (int i = 0; i < 200; ++i) bounded.Set(std::to_string(i), i);
  EXPECT_EQ(bounded.Len(), 128u);
}

TEST(LruCache, EvictCallbackSeesRemovedEntries) {
  std::vector<std::string> evicted;
  LruCache<std::string, int> cache(WithSize(1), WithEvict<std::string, int>([&](const std::string& k, const int&) {
                                     evicted.push_back(k);
                                   }));
  cache.Set("a", 1);
  cache.Set("b", 2);
  cache.Delete("b");
  // a left because of the bound and b by Delete; the callback runs for both, in the order of
  // removal.
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ostrel::lru
