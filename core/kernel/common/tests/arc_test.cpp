/*
 * Drives a string-to-int cache through stores and lookups and compares its key lists, its live
 * count and P() with values worked out by hand. Each step builds on the state left by the one
 * before, so steps cannot be reordered or dropped without working out the later lists again.
 */
#include "core/kernel/common/arc/arc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::arc {
namespace {

using Cache = ARC<std::string, int>;
using L = Cache::ListId;
using Keys = std::vector<std::string>;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed time keeps runs independent of the clock.
const auto kExp = system_clock::time_point(seconds(1'700'000'000));

// The value is the code of the key's first character, so "a" stores 97.
void Store(Cache& c, const std::string& k) { c.SetWithExpire(k, static_cast<int>(k[0]), kExp); }

TEST(ARC, WorkedExampleWithCapacityThree) {
  Cache c(WithSize(3));
  // Keys lists the newest first: storing a, b, c reads back as c, b, a.
  for (const char* k : {"a", "b", "c"}) Store(c, k);
  EXPECT_EQ(c.Keys(L::T1), (Keys{"c", "b", "a"}));

  Store(c, "d");  // a is forgotten, not a ghost
  EXPECT_EQ(c.Keys(L::T1), (Keys{"d", "c", "b"}));
  EXPECT_TRUE(c.Keys(L::B1).empty());

  EXPECT_TRUE(c.Get("b").second);
  EXPECT_EQ(c.Keys(L::T2), (Keys{"b"}));

  Store(c, "e");  // c becomes a ghost
  EXPECT_EQ(c.Keys(L::T1), (Keys{"e", "d"}));
  EXPECT_EQ(c.Keys(L::B1), (Keys{"c"}));

  EXPECT_FALSE(c.Get("c").second);  // a ghost hit: p grows, d is demoted
  EXPECT_EQ(c.P(), 1);
  EXPECT_EQ(c.Keys(L::B1), (Keys{"d"}));
  EXPECT_EQ(c.Keys(L::T2), (Keys{"c", "b"}));

  Store(c, "c");  // revived in place
  EXPECT_EQ(c.Len(), 3);
  EXPECT_EQ(c.Keys(L::T2), (Keys{"c", "b"}));

  Store(c, "f");  // |t1| is not above p: b goes to b2
  EXPECT_EQ(c.Keys(L::T1), (Keys{"f", "e"}));
  EXPECT_EQ(c.Keys(L::B2), (Keys{"b"}));

  Store(c, "g");  // d forgotten from b1, e demoted
  EXPECT_EQ(c.Keys(L::T1), (Keys{"g", "f"}));
  EXPECT_EQ(c.Keys(L::T2), (Keys{"c"}));
  EXPECT_EQ(c.Keys(L::B1), (Keys{"e"}));
  EXPECT_EQ(c.Len(), 3);
  // Lookups of forgotten keys come last, since a missed Get can itself move keys, as Get("c") did
  // above.
  EXPECT_FALSE(c.Get("d").second);
  EXPECT_FALSE(c.Get("a").second);
}

TEST(ARC, SecondStoreMovesToT2AndMissesChangeNothing) {
  Cache c(WithSize(4));
  Store(c, "a");
  Store(c, "b");
  Store(c, "a");
  EXPECT_EQ(c.Keys(L::T1), (Keys{"b"}));
  EXPECT_EQ(c.Keys(L::T2), (Keys{"a"}));
  EXPECT_FALSE(c.Get("never").second);
  EXPECT_EQ(c.Keys(L::T1), (Keys{"b"}));
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, ExpiryIsStoredOnlyAndClearKeepsCapacity) {
  Cache c(WithSize(2));
  const auto past = system_clock::time_point(seconds(5));
  c.SetWithExpire("old", 1, past);
  auto [v, exp, ok] = c.GetWithExpire("old");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  // The expiry is long past, yet the entry is still found and its time comes back unchanged.
  EXPECT_EQ(exp.time_since_epoch(), seconds(5));
  auto [mv, mexp, mok] = c.GetWithExpire("none");
  EXPECT_FALSE(mok);
  EXPECT_EQ(mexp, ExpireTime{});

  Store(c, "a");
  EXPECT_FALSE(c.Get("x").second);
  c.Get("old");
  Store(c, "b");
  Store(c, "c");
  EXPECT_EQ(c.Len(), 2);
  c.Clear();
  EXPECT_EQ(c.P(), 0);
  EXPECT_EQ(c.Len(), 0);
  // Four stores leave two entries, so Clear kept the capacity of 2.
  for (const char* k : {"a", "b", "c", "d"}) Store(c, k);
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, NegativeCapacityNeverEvicts) {
  Cache c(WithSize(-1));
  for (int i = 0; i < 100; ++i) c.SetWithExpire(std::to_string(i), i, kExp);
  EXPECT_EQ(c.Len(), 100);
  EXPECT_TRUE(c.Get("5").second);
  EXPECT_EQ(c.Keys(L::T2), (Keys{"5"}));
  // Of the 100 keys, the lookup moved only "5".
  EXPECT_EQ(c.Keys(L::T1).size(), 99u);
}

TEST(ARC, LiveCountStaysWithinCapacityUnderMixedLoad) {
  Cache c(WithSize(8));
  for (int i = 0; i < 2000; ++i) {
    // 7919 leaves 1 when divided by 37, so the keys run from 0 to 36 in turn, far more than the 8
    // that fit.
    const std::string k = std::to_string((i * 7919) % 37);
    if (i % 3 == 0) c.Get(k);
    else c.SetWithExpire(k, i, kExp);
    ASSERT_LE(c.Len(), 8);
    // Looser than the live count, because T2 can list a key before its value is stored again, as
    // with c in the worked example.
    ASSERT_LE(c.Keys(L::T1).size() + c.Keys(L::T2).size(), 16u);
  }
}

}  // namespace
}  // namespace ostrel::arc
