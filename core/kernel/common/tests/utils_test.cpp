/*
 * Checks callback dispatch first, then a run of small value helpers: time stamps, bit rates,
 * integer ranges, digests, UUIDs and list conversion. The callback tests hand work to other tasks
 * and meet them again through a Calls counter, which the registered functions raise and the test
 * thread waits on. The value tests mostly compare inputs with an expected text or number, often
 * row by row from a table. The range and list parsers return a value paired with an error, and an
 * error that tests false means success. The time stamp test changes the process-wide TZ variable,
 * so it saves and restores it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/kernel/common/utils/callback.hpp"
#include "core/kernel/common/utils/timefmt.hpp"

namespace ostrel::utils {
namespace {

using namespace std::chrono_literals;

// Counts calls and lets the test wait for a number of them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Hit() {
    // Counting and notifying under the lock that WaitFor also takes means a waiter cannot see the
    // new count, return and destroy cv while notify_all is still using it.
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock lk(mu);
    // The count is never reset, so want is a running total and hits from before the wait count
    // too. The predicate also covers spurious wakeups, and after 20 seconds without enough hits
    // the result is false instead of a hung test.
    return cv.wait_for(lk, 20s, [&] { return n >= want; });
  }
  int Count() {
    std::lock_guard lk(mu);
    return n;
  }
};

TEST(Callback, EmitStartsEveryRegisteredFunctionUntilClosed) {
  Callback<int> cb;
  cb.Emit(1);  // nobody registered: nothing happens

  Calls calls;
  std::atomic<int> sum{0};
  auto f = [&](int v) {
    // The sum is raised before the hit, so once WaitFor has seen a hit, that call's share is
    // already in sum.
    sum.fetch_add(v);
    calls.Hit();
  };
  auto c1 = cb.Register(f);
  auto c2 = cb.Register(f);
  auto c3 = cb.Register(f);
  // Registering one function three times makes three entries, so this gives 3 hits and 3 * 10 =
  // 30.
  cb.Emit(10);
  ASSERT_TRUE(calls.WaitFor(3));
  EXPECT_EQ(sum.load(), 30);

  c2.Close();
  c2.Close();  // second close: nothing removed
  cb.Emit(1);
  ASSERT_TRUE(calls.WaitFor(5));
  // Waiting for 3 + 2 = 5 hits cannot show a sixth, so the pause gives a call through the closed
  // c2 time to turn up before the exact count is checked. The sum then is 30 + 2 * 1 = 32.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.Count(), 5);
  EXPECT_EQ(sum.load(), 32);
}

TEST(Callback, EmitDoesNotWaitAndAFailingFunctionStaysInItsTask) {
  Callback<bool> cb;
  std::mutex gate;
  // The gate must be held before Emit runs. Only this thread opens it, so an Emit that waited for
  // its functions would block here for good.
  std::unique_lock hold(gate);
  Calls calls;
  // The gate is let go before the hit: once the test has seen the hit, its
  // locals may go, and this task must touch none of them any more.
  auto slow = cb.Register([&](bool) {
    { std::lock_guard lk(gate); }
    calls.Hit();
  });
  // An exception that leaves a thread's function ends the whole process through std::terminate, so
  // letting this one out of its task would take the test program down.
  auto bad = cb.Register([](bool) { throw std::runtime_error("boom"); });
  cb.Emit(true);  // returns while slow is blocked
  hold.unlock();
  // Only slow reports a hit, so one is the full number to wait for.
  EXPECT_TRUE(calls.WaitFor(1));
}

}  // namespace
}  // namespace ostrel::utils

// ---- small value utilities ----------------------------------------------

#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/common/utils/global_id.hpp"
#include "core/kernel/common/utils/hash.hpp"
#include "core/kernel/common/utils/mbps.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/common/utils/slice.hpp"
#include "core/kernel/common/utils/uuid.hpp"

namespace ostrel::utils {
namespace {

// The stamp of a connection record: fraction with or without trailing zeros,
// and the zone as Z or a signed hours:minutes offset (POSIX zone texts, so no
// zone database is needed). Stamps of one second share their texts, so the
// rows also switch zones within a second and step from second to second.
TEST(FormatRFC3339Nano, FractionAndZoneForms) {
  struct Case {
    const char* zone;
    long nanos;
    bool trim;
    const char* want;
    // Added to the base second 1700000000, which is 2023-11-14T22:13:20 UTC. Rows that leave it at
    // 0 share that second.
    int plusSecs = 0;
  };
  // POSIX zone texts count hours west of UTC, so their sign is the reverse of the printed one.
  // IST-5:30 lies east and turns 22:13:20 into 03:43:20 of the next day with +05:30, while BRT3
  // gives 19:13:20 with -03:00.
  const Case cases[] = {
      {"UTC0", 123456789, true, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", 120000000, true, "2023-11-14T22:13:20.12Z"},
      {"UTC0", 120000000, false, "2023-11-14T22:13:20.120000000Z"},
      {"UTC0", 0, true, "2023-11-14T22:13:20Z"},
      {"UTC0", 0, false, "2023-11-14T22:13:20.000000000Z"},
      {"UTC0", 5, true, "2023-11-14T22:13:21.000000005Z", 1},
      {"UTC0", 0, true, "2023-11-14T22:13:20Z"},
      {"UTC0", 0, true, "2023-11-15T22:13:20Z", 86400},
      {"IST-5:30", 5000, true, "2023-11-15T03:43:20.000005+05:30"},
      {"BRT3", 1, true, "2023-11-14T19:13:20.000000001-03:00"},
      {"UTC0", 1, true, "2023-11-14T22:13:20.000000001Z"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv pointed to.
  const std::string old = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    // The clock's own tick may be coarser than a nanosecond, in which case the sum would not
    // convert without the cast. The rows with 1 and 5 nanoseconds need a clock that ticks in
    // nanoseconds.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + c.plusSecs)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.nanos));
    EXPECT_EQ(FormatRFC3339Nano(t, c.trim), c.want);
  }
  // An unset TZ and an empty one are different settings, so the variable is removed again if it
  // was not there before. The tzset that follows makes the C library take up the restored zone.
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(StringToBps, Table) {
  struct Case {
    const char* in;
    std::uint64_t want;
  };
  // Results are bytes per second. A bare number counts as megabits, so 100 gives 100 * 1000000 / 8
  // = 12500000, while a capital B means bytes and skips the division. Units are case-sensitive,
  // and fractions, minus signs and trailing blanks give 0. A number too large for 64 bits stops at
  // UINT64_MAX.
  for (const Case& c : {Case{"100", 12500000}, Case{"100 Mbps", 12500000}, Case{"10MBps", 10000000},
                        Case{"1 Gbps", 125000000}, Case{"512 Kbps", 64000}, Case{"100 mbps", 0},
                        Case{"1.5 Mbps", 0}, Case{"fast", 0}, Case{"0", 0}, Case{"+10", 1250000},
                        Case{"-5", 0}, Case{"10 Kbps ", 0}, Case{"", 0}, Case{"8bps", 1}, Case{"3Bps", 3},
                        Case{"1 Tbps", 125000000000ull}, Case{"99999999999999999999Bps", UINT64_MAX}}) {
    EXPECT_EQ(StringToBps(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(IntRanges, ParsesTheGrammar) {
  // Comma and slash both separate parts, and blanks around a part are dropped. Printing uses the
  // slash only.
  auto [r, err] = NewUnsignedRanges<std::uint16_t>("  80, 443 / 8000-9000  ");
  ASSERT_FALSE(err);
  EXPECT_EQ(r.String(), "80/443/8000-9000");
  EXPECT_TRUE(r.Check(8500));
  EXPECT_FALSE(r.Check(81));

  struct Case {
    const char* in;
    const char* printed;  // null: the parse fails with `error`
    const char* error;
  };
  // Empty text reads as "*", and reversed bounds are swapped. An empty part is dropped, but a part
  // made of blanks reads as 0, which is why "1/ /2" prints with three parts.
  for (const Case& c : {Case{"*", "*", ""}, Case{"", "*", ""}, Case{"9000-8000", "8000-9000", ""},
                        Case{"[200-299]", "200-299", ""}, Case{"70000", nullptr, "invalid range: 70000"}, Case{"1-70000", nullptr, "invalid range: 1-70000"},
                        Case{"65535", "65535", ""},
                        Case{"1//2", "1/2", ""}, Case{"1/ /2", "1/0/2", ""},
                        Case{"200-", nullptr, "invalid range: 200-"}, Case{"1-2-3", nullptr, "invalid range: 1-2-3"},
                        Case{"+5", nullptr, "invalid range: +5"}, Case{"0x10", nullptr, "invalid range: 0x10"}}) {
    auto [got, e] = NewUnsignedRanges<std::uint16_t>(c.in);
    if (c.printed) {
      EXPECT_FALSE(e) << c.in << ": " << e.Text();
      EXPECT_EQ(got.String(), c.printed) << c.in;
    } else {
      EXPECT_EQ(e.Text(), c.error) << c.in;
    }
  }
  // "*" accepts the whole width of the type, both ends included.
  auto [any, anyErr] = NewUnsignedRanges<std::uint16_t>("*");
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));

  // A bound the width cannot hold is refused, never wrapped onto another value.
  auto [dscp, dErr] = NewUnsignedRanges<std::uint8_t>("300");
  EXPECT_EQ(dErr.Text(), "invalid range: 300");
  auto [top8, top8Err] = NewUnsignedRanges<std::uint8_t>("255");
  EXPECT_EQ(top8.String(), "255");
}

TEST(IntRanges, AtMost28Parts) {
  std::string text = "1";
  for (int i = 2; i <= 28; ++i) text += "/" + std::to_string(i);
  auto [ok, okErr] = NewUnsignedRanges<std::uint16_t>(text);
  EXPECT_FALSE(okErr);
  EXPECT_EQ(ok.Len(), 28u);
  // "1//2" shows that empty parts are dropped, yet the one after this comma still counts towards
  // the limit, so the count is taken before dropping.
  auto [bad, badErr] = NewUnsignedRanges<std::uint16_t>(text + ",");  // the 29th part is empty
  EXPECT_EQ(badErr.Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(badErr.Is(ErrIntRanges()));
}

TEST(IntRanges, FromListRangeAndMerge) {
  auto [l, err] = NewUnsignedRangesFromList({"80", "", "443-444"});
  EXPECT_FALSE(err);
  EXPECT_EQ(l.String(), "80/443-444");
  // The list form skips empty items but has no wildcard, unlike the single-text form, which
  // accepts "*".
  auto [star, starErr] = NewUnsignedRangesFromList({"*"});
  EXPECT_EQ(starErr.Text(), "invalid range: *");

  // The range ends at the largest 16-bit value. A loop that stepped a 16-bit counter past it would
  // wrap to 0 and never finish.
  auto [top, topErr] = NewUnsignedRanges<std::uint16_t>("65534-65535");
  std::vector<std::uint16_t> seen;
  top.Range([&](std::uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{65534, 65535}));
  int calls = 0;
  // The list holds 80, 443 and 444. The callback returns false on its second call, so 444 is not
  // visited.
  l.Range([&](std::uint16_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  std::vector<Range<std::uint64_t>> parts;
  for (const char* t : {"10-20", "1-5", "6-8", "30-40"}) parts.push_back(NewUnsignedRange(t).value());
  IntRanges<std::uint64_t> m(parts);
  // Ranges that touch are joined as well as those that overlap: 1-5 and 6-8 become 1-8, but 9 is
  // missing, so 10-20 stays apart.
  EXPECT_EQ(m.Merge().String(), "1-8/10-20/30-40");
  // The last two ranges overlap at UINT64_MAX, where adding one to an upper bound to look for a
  // neighbour would wrap to 0.
  IntRanges<std::uint64_t> apart({NewRange<std::uint64_t>(1, 5), NewRange<std::uint64_t>(7, 9),
                                  NewRange<std::uint64_t>(UINT64_MAX - 1, UINT64_MAX),
                                  NewRange<std::uint64_t>(UINT64_MAX, UINT64_MAX)});
  EXPECT_EQ(apart.Merge().String(), "1-5/7-9/18446744073709551614-18446744073709551615");
  EXPECT_EQ(IntRanges<std::uint64_t>().Merge().Len(), 0u);
}

TEST(HashType, DigestAndTextForms) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  HashType h = MakeHash("hello");
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(h.String(), "5d41402abc4b2a76b9719d911017c592");  // RFC 1321 MD5
  EXPECT_EQ(MakeHash("").String(), "d41d8cd98f00b204e9800998ecf8427e");

  HashType back;
  EXPECT_FALSE(back.SetFromText("5D41402ABC4B2A76B9719D911017C592"));
  EXPECT_TRUE(back.Equal(h));
  struct Case {
    std::string in;
    const char* error;
  };
  // Which error comes back depends on the length: 31 and 34 digits give the hash length error, 33
  // the odd length one. The last row has the right 32 characters, so it gets as far as the bad
  // digit.
  for (const Case& c : {Case{std::string(31, 'a'), "invalid hash length"},
                        Case{std::string(34, 'a'), "invalid hash length"},
                        Case{std::string(33, 'a'), "encoding/hex: odd length hex string"},
                        Case{std::string(31, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"}}) {
    EXPECT_EQ(back.SetFromText(c.in).Text(), c.error) << c.in;
  }
  EXPECT_TRUE(back.Equal(h)) << "a failed read changes nothing";
  auto bin = h.AsBinary();
  EXPECT_EQ(bin.size(), 16u);
  HashType fromBin;
  EXPECT_FALSE(fromBin.SetFromBinary(bin));
  EXPECT_EQ(fromBin, h);
  bin.pop_back();
  EXPECT_EQ(fromBin.SetFromBinary(bin).Text(), "invalid hash length");
}

TEST(UUID, MapParsesEveryFormOrFallsBackToVersion5) {
  const std::string canon = "a3bb189e-8bf9-3888-9912-ace4e6543002";
  UUID u = UUIDMap(canon);
  EXPECT_EQ(u.String(), canon);
  for (const std::string& form : {std::string("A3BB189E-8BF9-3888-9912-ACE4E6543002"), "{" + canon + "}",
                                  "urn:uuid:" + canon, std::string("a3bb189e8bf938889912ace4e6543002"),
                                  std::string("{a3bb189e8bf938889912ace4e6543002}")}) {
    EXPECT_EQ(UUIDMap(form), u) << form;
  }
  UUID named = UUIDMap("my-user");
  EXPECT_EQ(named, UUIDMap("my-user"));
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant. The
  // canonical id above is version 3, so a 5 shows that the name was hashed and not parsed.
  EXPECT_EQ(named.bytes[6] >> 4, 5);
  EXPECT_EQ(named.bytes[8] >> 6, 2);
  EXPECT_NE(named, UUIDMap("my-user2"));
  // The layout is right but "g" is no hex digit, so the text is hashed as a name.
  EXPECT_EQ(UUIDMap("g3bb189e-8bf9-3888-9912-ace4e6543002").bytes[6] >> 4, 5);

  // RFC 4122 appendix B: "www.example.com" in the DNS namespace.
  UUID dns = *ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");

  // Unset random bits would match this version and variant by luck once in 16 * 4 = 64 ids, so one
  // id would prove little.
  for (int i = 0; i < 50; ++i) {
    UUID r = NewUUIDV4();
    EXPECT_EQ(r.bytes[6] >> 4, 4);
    EXPECT_EQ(r.bytes[8] >> 6, 2);
  }
  EXPECT_NE(NewUUIDV4(), NewUUIDV4());
}

// The cheap per-thread ids carry the version-4 bits like the OS-random ones,
// and threads that start together do not hand out the same ids.
TEST(UUID, PerThreadIdsAreVersion4AndDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<UUID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own list, and the outer vector has its full size beforehand,
    // so no lock is needed. The lists are read after the joins.
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewIDV4());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : got) {
    for (const UUID& u : list) {
      EXPECT_EQ(u.bytes[6] >> 4, 4);
      EXPECT_EQ(u.bytes[8] >> 6, 2);
      EXPECT_TRUE(ParseUUID(u.String()).has_value());
      seen.insert(u.String());
    }
  }
  // A repeated id would collapse in the set and leave fewer than 4 * 2000 = 8000 entries.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Slice, ToStringSliceAndHelpers) {
  using structure::Value;
  auto [list, err] = ToStringSlice(Value::MakeSeq(
      {Value::String("a"), Value::Int(1), Value::Bool(true), Value::Float(1.5), Value::Float(1e6),
       Value::Float(std::nan("")), Value::Float(HUGE_VAL), Value::Float(-HUGE_VAL)}));
  EXPECT_FALSE(err);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "1", "true", "1.5", "1e+06", "NaN", "+Inf", "-Inf"}));
  auto [one, oneErr] = ToStringSlice(Value::String("x"));
  EXPECT_EQ(one, (std::vector<std::string>{"x"}));
  // A lone string becomes a list of one, but a number, a map and an empty value are refused.
  for (const Value& bad : {Value::Int(3), Value::MakeMap(), Value()}) {
    EXPECT_EQ(ToStringSlice(bad).err().Text(), "value format error, must be string or array");
  }

  EXPECT_EQ(Reverse("moc.elgoog"), "google.com");
  // The ñ takes two bytes in UTF-8, so reversing byte by byte would break it.
  EXPECT_EQ(Reverse("añb"), "bña");
  EXPECT_EQ(Reverse(""), "");
  EXPECT_EQ(Filter(std::vector<int>{1, 2, 3, 4}, [](int v) { return v % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_EQ(Map(std::vector<int>{1, 2}, [](int v) { return std::to_string(v); }), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(MustOK(5, true), 5);
  EXPECT_THROW(MustOK(5, false), std::logic_error);
  std::string s = "bytes";
  // Equal pointers show that neither conversion copies, so the result is usable only while s lives
  // and keeps its buffer.
  EXPECT_EQ(StringFromImmutableBytes(ImmutableBytesFromString(s)).data(), s.data());
}

TEST(MapHash, StableWithinRun) {
  EXPECT_EQ(MapHash("a"), MapHash("a"));
  EXPECT_NE(MapHash("a"), MapHash("b"));
  auto id = GlobalID("material");
  const std::uint64_t h = MapHash("material");
  // The first eight bytes of the id are the hash, lowest byte first; the cast keeps the low 8 bits
  // of each shift.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(h >> (8 * i)));
}

}  // namespace
}  // namespace ostrel::utils
