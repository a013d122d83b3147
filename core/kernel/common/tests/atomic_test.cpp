/*
 * Checks the atomic wrappers in three layers: single-threaded semantics, behaviour under racing
 * threads, and conversion to and from JSON and YAML. The basic tests fix what each operation
 * returns and how a never-stored TypedValue differs from one holding a zero value. The stress
 * tests share one object between threads, join them, and only then check totals, torn reads or the
 * count of live copies. The conversion tests require that a failed decode reports an error and
 * leaves the old value in place.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/atomic/atomic_json.hpp"
#include "core/kernel/common/atomic/atomic_yaml.hpp"

namespace ostrel::atomic {
namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows memory accesses heavily, so the stress loops run a tenth of the rounds
// under it.
constexpr int kRounds = 2000;
#else
constexpr int kRounds = 20000;
#endif

enum class TunnelStatus : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };

// Counts live instances, so a test can tell that replaced copies are freed.
struct Tracked {
  // Atomic because the concurrent test creates and destroys instances on several threads.
  static inline std::atomic<int> live{0};
  int v = 0;
  Tracked() { ++live; }
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  // Assignment leaves the count alone, since its target already exists. The declared copy
  // constructor also suppresses an implicit move, so moves are counted as copies.
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
  friend bool operator==(const Tracked& a, const Tracked& b) { return a.v == b.v; }
};

// Has no operator==, so holders of it can be compared only by pointer.
struct Finder {
  std::string name;
};

TEST(AtomicBool, LoadStoreSwapString) {
  Bool b;
  EXPECT_FALSE(b.Load());
  EXPECT_EQ(b.String(), "false");
  b.Store(true);
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(b.String(), "true");
  // Swap hands back the previous value: true here, leaving false, which the next Swap returns in
  // turn.
  EXPECT_TRUE(b.Swap(false));
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Load());

  auto n = NewBool(true);
  EXPECT_TRUE(n.Load());
}

TEST(AtomicInt64, Operations) {
  Int64 i;
  EXPECT_EQ(i.Load(), 0);
  // Add returns the new value, unlike Swap: 0 + 5 gives 5, then 5 - 10 gives -5.
  EXPECT_EQ(i.Add(5), 5);
  EXPECT_EQ(i.Add(-10), -5);
  EXPECT_EQ(i.String(), "-5");
  EXPECT_EQ(i.Swap(42), -5);
  EXPECT_EQ(i.Load(), 42);

  // Overflow wraps round: the largest value plus 1 becomes the smallest.
  auto max = NewInt64(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(max.Add(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(max.String(), "-9223372036854775808");
}

TEST(AtomicInt32, CompareAndSwapFromZero) {
  auto mark = NewInt32(0);
  EXPECT_TRUE(mark.CompareAndSwap(0, 255));
  // The value is 255 by now, so expecting 0 fails and the 7 is not written.
  EXPECT_FALSE(mark.CompareAndSwap(0, 7));
  EXPECT_EQ(mark.Load(), 255);
  EXPECT_TRUE(mark.CompareAndSwap(255, 0));
  EXPECT_EQ(mark.Swap(3), 0);
  mark.Store(-1);
  EXPECT_EQ(mark.Load(), -1);
}

TEST(AtomicInt32Enum, LoadStore) {
  Int32Enum<TunnelStatus> s;
  EXPECT_EQ(s.Load(), TunnelStatus::Suspend);
  s.Store(TunnelStatus::Running);
  EXPECT_EQ(s.Load(), TunnelStatus::Running);
  auto n = NewInt32Enum(TunnelStatus::Inner);
  EXPECT_EQ(n.Load(), TunnelStatus::Inner);
  EXPECT_EQ(n.AsYAML(), TunnelStatus::Inner);
}

TEST(TypedValue, NeverStored) {
  // Load gives the zero value for an empty holder, so only the flag from LoadOk tells "never
  // stored" from "stored an empty string".
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  auto [val, ok] = v.LoadOk();
  EXPECT_EQ(val, "");
  EXPECT_FALSE(ok);

  EXPECT_EQ(v.Swap("eth0"), "");
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string("eth0"), true));

  TypedValue<std::string> cas;
  // An empty holder compares as the zero value, so expecting "" matches and installs the new
  // string.
  EXPECT_TRUE(cas.CompareAndSwap("", "wlan0"));
  EXPECT_EQ(cas.Load(), "wlan0");

  TypedValue<std::string> miss;
  EXPECT_FALSE(miss.CompareAndSwap("x", "y"));
  // A failed exchange must not mark the holder as stored.
  EXPECT_FALSE(miss.LoadOk().second);
}

TEST(TypedValue, ConstructedWithZeroValueCountsAsStored) {
  auto v = NewTypedValue<std::string>("");
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string(), true));
}

TEST(TypedValue, CompareAndSwap) {
  auto v = NewTypedValue<std::string>("a");
  EXPECT_FALSE(v.CompareAndSwap("b", "c"));
  EXPECT_EQ(v.Load(), "a");
  EXPECT_TRUE(v.CompareAndSwap("a", "c"));
  EXPECT_EQ(v.Load(), "c");
  EXPECT_EQ(v.Swap("d"), "c");
  v.Store("e");
  EXPECT_EQ(v.Load(), "e");
}

// The interface-finder pattern: install from empty, remove back to empty.
// Holders compare by identity, so an equal object elsewhere does not match.
TEST(TypedValue, CompareAndSwapOfInterfaceHolder) {
  using Holder = std::shared_ptr<const Finder>;
  TypedValue<Holder> v;
  // Storing null counts as a store, which is why the final LoadOk gives a null holder together
  // with true.
  v.Store(nullptr);
  auto mine = std::make_shared<const Finder>(Finder{"tun"});
  auto twin = std::make_shared<const Finder>(Finder{"tun"});

  EXPECT_TRUE(v.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(v.CompareAndSwap(nullptr, twin));
  EXPECT_FALSE(v.CompareAndSwap(twin, nullptr));
  EXPECT_EQ(v.Load(), mine);
  EXPECT_TRUE(v.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(v.LoadOk(), std::make_pair(Holder(), true));
}

TEST(TypedValue, ReplacedAndFinalCopiesAreFreed) {
  ASSERT_EQ(Tracked::live.load(), 0);
  {
    TypedValue<Tracked> v;
    v.Store(Tracked(1));
    // The temporary dies at the end of its statement, leaving just the copy inside v.
    EXPECT_EQ(Tracked::live.load(), 1);
    v.Store(Tracked(2));
    EXPECT_EQ(v.Swap(Tracked(3)).v, 2);
    // Matching goes by operator==, so a fresh Tracked(3) equals the stored one. The next call
    // expects 3 again, but 4 is stored, so it fails and its Tracked(5) must be freed too.
    EXPECT_TRUE(v.CompareAndSwap(Tracked(3), Tracked(4)));
    EXPECT_FALSE(v.CompareAndSwap(Tracked(3), Tracked(5)));
    EXPECT_EQ(v.Load().v, 4);
    EXPECT_EQ(Tracked::live.load(), 1);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Every stored value is eight copies of one number; a torn or freed read
// would show differing words.
TEST(TypedValue, ConcurrentReadersSeeWholeValues) {
  using Value = std::array<std::uint64_t, 8>;
  auto make = [](std::uint64_t n) {
    Value v;
    v.fill(n);
    return v;
  };
  auto whole = [](const Value& v) {
    for (auto x : v)
      if (x != v[0]) return false;
    return true;
  };
  auto v = NewTypedValue(make(0));
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; ++i) {
        // Gives each writer its own numbers: w = 0 writes even ones and w = 1 odd ones, so i = 5
        // yields 10 and 11.
        auto n = static_cast<std::uint64_t>(i * 2 + w);
        // Rotates through the three ways to replace a value: i = 3 stores, i = 4 swaps, i = 5
        // loads and then exchanges.
        switch (i % 3) {
          case 0: v.Store(make(n)); break;
          case 1:
            if (!whole(v.Swap(make(n)))) ++torn;
            break;
          default: {
            Value cur = v.Load();
            // The result is ignored because losing to the other writer is a valid outcome; this
            // test is about whole values, not about who wins.
            v.CompareAndSwap(cur, make(n));
          }
        }
      }
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 2; ++i) {
        auto [val, ok] = v.LoadOk();
        // The holder was built with a value, so ok must be true from the first read on.
        if (!ok || !whole(val)) ++torn;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(TypedValue, ConcurrentCopiesAreAllFreed) {
  ASSERT_EQ(Tracked::live.load(), 0);
  {
    TypedValue<Tracked> v;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Threads 0 and 2 store while 1 and 3 load; a reader that runs before the first store
          // gets a default value.
          if (t % 2 == 0)
            v.Store(Tracked(i));
          else
            (void)v.Load();
        }
      });
    for (auto& t : threads) t.join();
    // With the threads joined, the current value is the only copy left, however many were
    // replaced.
    EXPECT_EQ(Tracked::live.load(), 1);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Counting up through CompareAndSwap loses no increment when tasks race.
TEST(TypedValue, ConcurrentCompareAndSwapIsAtomic) {
  TypedValue<std::int64_t> v;
  constexpr int kThreads = 4;
  // With 20000 rounds each of the 4 threads adds 5000, so the expected total is 20000.
  const int per = kRounds / 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < per; ++i) {
        // A failed exchange means another thread got in first, so the value is loaded again. Each
        // success adds exactly one to the value it saw, starting from the zero of an empty holder.
        for (;;) {
          auto cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Load(), std::int64_t{kThreads} * per);
}

TEST(AtomicInt64, ConcurrentAdd) {
  Int64 total;
  Bool seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) total.Add(1);
      seen.Store(true);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.Load(), 4 * kRounds);
  EXPECT_TRUE(seen.Load());
}

TEST(AtomicJson, MarshalsThePlainValue) {
  auto b = NewBool(true);
  EXPECT_EQ(AsJSON(b), "true");
  b.Store(false);
  EXPECT_EQ(AsJSON(b), "false");

  auto i = NewInt64(-5);
  EXPECT_EQ(AsJSON(i), "-5");

  // An enum is written as its underlying number, not as a name.
  EXPECT_EQ(AsJSON(NewInt32Enum(TunnelStatus::Running)), "2");

  TypedValue<std::string> never;
  EXPECT_EQ(AsJSON(never), "\"\"");
  EXPECT_EQ(AsJSON(NewTypedValue<std::string>("a\"b")), R"("a\"b")");
  // The byte 0xFF is not valid UTF-8; it comes out as the replacement character U+FFFD, bytes EF
  // BF BD, instead of failing the dump.
  EXPECT_EQ(AsJSON(NewTypedValue<std::string>("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(AtomicJson, UnmarshalStoresDecodedValue) {
  Int64 i;
  // The result is an Error that tests false on success, so EXPECT_FALSE means the decode worked.
  EXPECT_FALSE(SetFromJSON(i, "7"));
  EXPECT_EQ(i.Load(), 7);
  EXPECT_FALSE(SetFromJSON(i, "-9223372036854775808"));
  EXPECT_EQ(i.Load(), std::numeric_limits<std::int64_t>::min());

  Bool b;
  EXPECT_FALSE(SetFromJSON(b, " true "));
  EXPECT_TRUE(b.Load());

  Int32Enum<TunnelStatus> s;
  EXPECT_FALSE(SetFromJSON(s, "1"));
  EXPECT_EQ(s.Load(), TunnelStatus::Inner);

  TypedValue<std::string> name;
  EXPECT_FALSE(SetFromJSON(name, "\"eth0\""));
  EXPECT_EQ(name.LoadOk(), std::make_pair(std::string("eth0"), true));
}

TEST(AtomicJson, InvalidInputKeepsOldValue) {
  // Covers a string, a fraction, one past the int64 maximum, two wrong types, truncated text and
  // empty input. None is coerced to a number.
  for (const char* text : {"\"7\"", "7.5", "9223372036854775808", "true", "null", "{", ""}) {
    SCOPED_TRACE(text);
    auto i = NewInt64(3);
    Error err = SetFromJSON(i, text);
    EXPECT_TRUE(err);
    EXPECT_EQ(i.Load(), 3);
  }
  for (const char* text : {"1", "\"true\"", "tru"}) {
    SCOPED_TRACE(text);
    auto b = NewBool(true);
    EXPECT_TRUE(SetFromJSON(b, text));
    EXPECT_TRUE(b.Load());
  }
  auto name = NewTypedValue<std::string>("eth0");
  Error err = SetFromJSON(name, "5");
  ASSERT_TRUE(err);
  // The library's exception is turned into an Error whose text still names its kind.
  EXPECT_NE(err.Text().find("type_error"), std::string::npos) << err.Text();
  EXPECT_EQ(name.Load(), "eth0");
}

// A record holding atomics is written and read through the nlohmann hooks.
struct ConnRecord {
  Int64 upload;
  Int64 download;
  Bool alive;
};
// Found by nlohmann through argument-dependent lookup, so it must stay in the namespace of
// ConnRecord. ordered_json keeps insertion order, which makes these lines fix the order of keys in
// the dump.
void to_json(nlohmann::ordered_json& j, const ConnRecord& r) {
  j["upload"] = r.upload;
  j["download"] = r.download;
  j["alive"] = r.alive;
}

TEST(AtomicJson, RecordFieldsAreNumbers) {
  ConnRecord r;
  r.upload.Add(1024);
  // 1 << 40 is 1099511627776, too large for 32 bits, so a narrowing on the way out or back would
  // show.
  r.download.Add(1LL << 40);
  r.alive.Store(true);
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(), R"({"upload":1024,"download":1099511627776,"alive":true})");

  ConnRecord back;
  j.at("download").get_to(back.download);
  j.at("alive").get_to(back.alive);
  EXPECT_EQ(back.download.Load(), 1LL << 40);
  EXPECT_TRUE(back.alive.Load());
  // Unlike SetFromJSON, the get_to hook reports a wrong type by throwing; the old value survives
  // here as well.
  EXPECT_THROW(nlohmann::json("x").get_to(back.download), nlohmann::json::type_error);
  EXPECT_EQ(back.download.Load(), 1LL << 40);
}

TEST(AtomicYaml, MarshalGivesThePlainValue) {
  auto b = NewBool(true);
  auto i = NewInt64(-5);
  auto s = NewTypedValue<std::string>("eth0");
  EXPECT_TRUE(b.AsYAML());
  EXPECT_EQ(i.AsYAML(), -5);
  EXPECT_EQ(s.AsYAML(), "eth0");

  YAML::Node n;
  n["alive"] = b;
  n["upload"] = i;
  n["interface-name"] = s;
  EXPECT_EQ(YAML::Dump(n), "alive: true\nupload: -5\ninterface-name: eth0");
}

TEST(AtomicYaml, UnmarshalThroughNodeDecoder) {
  Bool b;
  EXPECT_FALSE(b.SetFromYAML(YamlDecoder(YAML::Load("true"))));
  EXPECT_TRUE(b.Load());

  auto i = NewInt64(1);
  EXPECT_FALSE(i.SetFromYAML(YamlDecoder(YAML::Load("7"))));
  EXPECT_EQ(i.Load(), 7);
  // The scalar is not a number, so an error comes back and the earlier 7 stays.
  EXPECT_TRUE(i.SetFromYAML(YamlDecoder(YAML::Load("seven"))));
  EXPECT_EQ(i.Load(), 7);

  TypedValue<std::string> s;
  EXPECT_FALSE(s.SetFromYAML(YamlDecoder(YAML::Load("wlan0"))));
  EXPECT_EQ(s.LoadOk(), std::make_pair(std::string("wlan0"), true));
  EXPECT_TRUE(s.SetFromYAML(YamlDecoder(YAML::Load("[1, 2]"))));
  EXPECT_EQ(s.Load(), "wlan0");
}

// The decoder's own error comes back unchanged and nothing is stored; a
// successful decoder's value is stored.
TEST(AtomicYaml, UnmarshalPassesDecoderErrorThrough) {
  Error failure = Error::New("yaml: bad value");
  auto failing = [&](auto& target) {
    // Clears its target before failing, so the old values below survive only if decoding goes into
    // a temporary and not into the live atomic. The auto& parameter lets one decoder serve bool,
    // integer, enum and string.
    target = {};
    return failure;
  };
  auto b = NewBool(true);
  auto i = NewInt64(9);
  auto e = NewInt32Enum(TunnelStatus::Running);
  TypedValue<std::string> s;
  EXPECT_EQ(b.SetFromYAML(failing), failure);
  EXPECT_EQ(i.SetFromYAML(failing), failure);
  EXPECT_EQ(e.SetFromYAML(failing), failure);
  EXPECT_EQ(s.SetFromYAML(failing), failure);
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(i.Load(), 9);
  EXPECT_EQ(e.Load(), TunnelStatus::Running);
  // The holder was empty before the failed decode and must still count as never stored.
  EXPECT_FALSE(s.LoadOk().second);

  EXPECT_FALSE(e.SetFromYAML([](TunnelStatus& t) {
    t = TunnelStatus::Inner;
    return Error();
  }));
  EXPECT_EQ(e.Load(), TunnelStatus::Inner);
}

}  // namespace
}  // namespace ostrel::atomic
