/*
 * Exercises the wrapper around a rule and the atomic time it uses for its hit and miss stamps.
 * Rules come from configuration lines through Wrapped, are matched against small metadata objects,
 * and the counters are then read back. The time tests convert text to a stored time and back under
 * a fixed time zone, which the fixture sets for the process and restores afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/kernel/rules/tests/rule_test_util.hpp"
#include "core/kernel/rules/wrapper/wrapper.hpp"

namespace ostrel::rules::wrapper {
namespace {

using std::chrono::system_clock;

std::shared_ptr<RuleWrapper> Wrapped(std::string_view line) {
  auto [rule, err] = testing::ParseLine(line);
  EXPECT_FALSE(err) << err.Text();
  return NewRuleWrapper(rule);
}

TEST(RuleWrapper, PassesTheRuleThrough) {
  auto w = Wrapped("DOMAIN-SUFFIX,Example.com,proxy");
  EXPECT_EQ(w->Adapter(), "proxy");
  // The suffix was written as "Example.com"; the parsed rule holds it in lower case.
  EXPECT_EQ(w->Payload(), "example.com");
  EXPECT_EQ(w->RuleType(), constant::RuleType::DomainSuffix);
  EXPECT_TRUE(w->ProviderNames().empty());
  EXPECT_EQ(w->Unwrap()->Payload(), "example.com");
}

TEST(RuleWrapper, CountsHitsAndMisses) {
  auto w = Wrapped("DOMAIN,a.com,proxy");
  EXPECT_EQ(w->HitAt().time_since_epoch().count(), 0);
  EXPECT_EQ(w->MissAt().time_since_epoch().count(), 0);

  constant::Metadata hit;
  hit.Host = "a.com";
  constant::Metadata miss;
  miss.Host = "b.com";
  // Taken before the matches so that both stamps can be bounded from below; equality is allowed
  // because the clock may not have ticked in between.
  const auto before = system_clock::now();
  auto r = w->Match(hit, {});
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Target, "proxy");
  EXPECT_FALSE(w->Match(miss, {}).Matched);
  EXPECT_FALSE(w->Match(miss, {}).Matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GE(w->HitAt(), before);
  EXPECT_GE(w->MissAt(), before);
}

TEST(RuleWrapper, DisabledRuleNeverMatchesNorCounts) {
  // MATCH accepts the empty metadata, as the last part of the test shows, so the refusal can only
  // come from the switch.
  auto w = Wrapped("MATCH,proxy");
  constant::Metadata md;
  w->SetDisabled(true);
  EXPECT_TRUE(w->IsDisabled());
  const auto r = w->Match(md, {});
  EXPECT_FALSE(r.Matched);
  EXPECT_EQ(r.Target, "");
  EXPECT_EQ(w->HitCount(), 0u);
  EXPECT_EQ(w->MissCount(), 0u);
  EXPECT_EQ(w->HitAt().time_since_epoch().count(), 0);

  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(md, {}).Matched);
  EXPECT_EQ(w->HitCount(), 1u);
}

TEST(RuleWrapper, LogicRuleCountsOnce) {
  // Three inner rules are evaluated, but the counters sit around the AND as a whole, so one match
  // adds one hit.
  auto w = Wrapped("AND,((NETWORK,TCP),(DST-PORT,80),(DOMAIN,a.com)),proxy");
  constant::Metadata md;
  md.Host = "a.com";
  md.DstPort = 80;
  EXPECT_TRUE(w->Match(md, {}).Matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 0u);
}

TEST(RuleWrapper, ConcurrentCounting) {
  auto w = Wrapped("DST-PORT,80,proxy");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([w, t] {
      constant::Metadata md;
      // Threads 0 and 2 hit and threads 1 and 3 miss, 1000 times each, which gives the 2000 and
      // 2000 below. The totals are exact because atomic increments are not lost, and they are read
      // only after the joins.
      md.DstPort = t % 2 == 0 ? 80 : 81;
      for (int i = 0; i < 1000; ++i) w->Match(md, {});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(w->HitCount(), 2000u);
  EXPECT_EQ(w->MissCount(), 2000u);
}

class AtomicTimeText : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid after setenv. had_
    // tells an unset variable from one set to an empty string, so TearDown can restore either
    // state.
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library's zone data follows TZ only once it is read again.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(AtomicTimeText, MarshalAndUnmarshal) {
  AtomicTime t;
  EXPECT_EQ(t.AsTextForm(), "1970-01-01T00:00:00Z");
  // The offset is taken off to get UTC: 12:34:56 at +02:00 is 10:34:56Z.
  ASSERT_FALSE(t.SetFromText("2024-02-29T12:34:56.123456789+02:00"));
  EXPECT_EQ(t.AsTextForm(), "2024-02-29T10:34:56.123456789Z");
  ASSERT_FALSE(t.SetFromText("2000-01-01T00:00:00Z"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.Load().time_since_epoch()).count(), 946684800);
  // A negative offset moves the time forward, here by 30 minutes and across the epoch into 1970.
  ASSERT_FALSE(t.SetFromText("1969-12-31T23:59:59.5-00:30"));
  EXPECT_EQ(t.AsTextForm(), "1970-01-01T00:29:59.5Z");
}

// Times are written in the machine's zone, with its offset.
TEST_F(AtomicTimeText, WrittenInLocalTime) {
  // POSIX zone strings count westward, so "-5:30" means 5 hours 30 minutes east of UTC, and "YST4"
  // below means 4 hours west. Changing the zone alters only the text, not the stored time.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  AtomicTime t;
  EXPECT_EQ(t.AsTextForm(), "1970-01-01T05:30:00+05:30");
  ASSERT_FALSE(t.SetFromText("2024-02-29T12:34:56.123456789+02:00"));
  EXPECT_EQ(t.AsTextForm(), "2024-02-29T16:04:56.123456789+05:30");
  setenv("TZ", "YST4", 1);
  tzset();
  EXPECT_EQ(t.AsTextForm(), "2024-02-29T06:34:56.123456789-04:00");
}

TEST_F(AtomicTimeText, StrictParsingStoresNothingOnFailure) {
  AtomicTime t;
  ASSERT_FALSE(t.SetFromText("2020-05-06T07:08:09Z"));
  const auto kept = t.Load();
  // Most of these break the syntax or a field's range; the year 9999 is well formed but does not
  // fit in 64 bits of nanoseconds.
  for (const char* bad : {"", "2020-05-06", "2020-05-06 07:08:09Z", "2020-05-06T07:08:09", "2020-13-01T00:00:00Z",
                          "2021-02-29T00:00:00Z", "2020-05-06T24:00:00Z", "2020-05-06T07:08:60Z",
                          "2020-05-06T07:08:09.Z", "2020-05-06T07:08:09.1234567891Z", "2020-05-06T07:08:09+0200",
                          "2020-05-06T07:08:09Zjunk", "2020-5-06T07:08:09Z", "9999-01-01T00:00:00Z"}) {
    EXPECT_TRUE(t.SetFromText(bad)) << bad;
    EXPECT_EQ(t.Load(), kept) << bad;
  }
}

TEST(AtomicTime, Swap) {
  AtomicTime t;
  const auto now = system_clock::now();
  EXPECT_EQ(t.Swap(now).time_since_epoch().count(), 0);
  // Gives back the time stored one line earlier, unchanged by the trip through nanoseconds.
  EXPECT_EQ(t.Swap(system_clock::time_point{}), now);
  EXPECT_EQ(t.Load().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace ostrel::rules::wrapper
