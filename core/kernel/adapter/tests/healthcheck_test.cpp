/*
 * Exercises the provider health check against FakeProxy objects, whose call counts and recorded
 * URLs show what was tested. Most tests build a check, register group URLs and run one pass to its
 * end with RunTask. The loop tests spawn process() on its own strand with a shortened interval,
 * poll for progress, and must call close() because the loop otherwise keeps running.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/kernel/adapter/provider/healthcheck.hpp"
#include "core/kernel/adapter/tests/group_fakes.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/log/tests/recorder.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::provider {
namespace {

using testing::Fake;
using testing::FakeProxy;
using testing::FakeProxyPtr;
using testing::RunTask;

constexpr const char* kOwn = "https://own.example/generate_204";

template <class P>
bool Eventually(P pred, int seconds = 20) {
  // Sleeps 10 ms between tries, 100 tries to the second, so the default allows 2000 tries. The
  // final call catches a condition that came true during the last sleep.
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::vector<ProxyPtr> L(const std::vector<FakeProxyPtr>& ps) { return {ps.begin(), ps.end()}; }

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

TEST(HealthCheck, Construction) {
  // An interval of 300 and a status range are passed in, yet without a URL both are without
  // effect. The timeout of 0 turns into 5000 ms.
  auto hc = NewHealthCheck({}, "", 0, 300, true, StatusRanges({utils::NewRange<std::uint16_t>(200, 299)}));
  EXPECT_FALSE(hc->auto_());  // no URL: no periodic check, no ranges
  EXPECT_EQ(hc->expectedStatus().String(), "*");
  EXPECT_EQ(hc->timeout(), std::chrono::milliseconds(5000));
  // The timeout is in milliseconds, the interval in seconds.
  auto hc2 = NewHealthCheck({}, kOwn, 1500, 60, false, {});
  EXPECT_TRUE(hc2->auto_());
  EXPECT_EQ(hc2->interval(), std::chrono::seconds(60));
  EXPECT_EQ(hc2->timeout(), std::chrono::milliseconds(1500));
}

TEST(HealthCheck, WithoutOwnURLOnlyRegisteredURLsAreTested) {
  auto a = Fake("A");
  auto hc = NewHealthCheck(L({a}), "", 1000, 0, true, {});
  hc->registerHealthCheckTask("https://group.example/", {}, "", 120);
  EXPECT_EQ(hc->interval(), std::chrono::seconds(120));  // adopted from the group
  RunTask(hc->check());
  // The whole list is compared, which also shows that no test was sent to the empty own URL.
  EXPECT_EQ(a->testedURLs(), (std::vector<std::string>{"https://group.example/"}));
}

TEST(HealthCheck, RegistrationRules) {
  auto hc = NewHealthCheck({}, kOwn, 1000, 30, true, {});
  hc->registerHealthCheckTask(kOwn, {}, "HK", 60);        // the own URL: ignored
  hc->registerHealthCheckTask("  ", {}, "HK", 60);        // empty: ignored
  EXPECT_TRUE(hc->extras().empty());
  EXPECT_EQ(hc->interval(), std::chrono::seconds(30));    // set already
  // The URL is trimmed, so the next registration lands in the same entry. The filter is split at
  // backticks and its parts trimmed: " HK ` ` US" gives HK and US, and the blank middle part is
  // dropped.
  hc->registerHealthCheckTask(" https://g.example/ ", StatusRanges({utils::NewRange<std::uint16_t>(204, 204)}),
                              " HK ` ` US", 60);
  hc->registerHealthCheckTask("https://g.example/", {}, "JP", 60);
  auto extras = hc->extras();
  ASSERT_EQ(extras.size(), 1u);
  const auto& e = extras.at("https://g.example/");
  EXPECT_EQ(e.filters, (std::set<std::string>{"HK", "US", "JP"}));
  EXPECT_EQ(e.expectedStatus.String(), "204");  // the first registration's ranges stay
}

TEST(HealthCheck, FiltersOfTwoGroupsShareOneURL) {
  auto hk = Fake("HK-1"), us = Fake("US-1"), jp = Fake("JP-1");
  auto hc = NewHealthCheck(L({hk, us, jp}), kOwn, 1000, 0, true, {});
  hc->registerHealthCheckTask("https://g.example/", {}, "HK", 0);
  hc->registerHealthCheckTask("https://g.example/", {}, "US", 0);
  RunTask(hc->check());
  // A proxy is tested on the shared URL if it matches either group's filter, and once, not once
  // per group. JP-1 matches neither but still gets the unfiltered own URL.
  EXPECT_EQ(Count(hk->testedURLs(), "https://g.example/"), 1);
  EXPECT_EQ(Count(us->testedURLs(), "https://g.example/"), 1);
  EXPECT_EQ(Count(jp->testedURLs(), "https://g.example/"), 0);
  EXPECT_EQ(Count(jp->testedURLs(), kOwn), 1);
}

// Each group's filter keeps its own options when the filters are joined:
// the (?i) of one does not make the other ignore case.
TEST(HealthCheck, JoinedFiltersKeepTheirOwnOptions) {
  // us-2 is the telling case: it would be tested if the (?i) from the HK filter reached the US
  // filter too.
  auto hk = Fake("hk-1"), upper = Fake("US-1"), lower = Fake("us-2"), jp = Fake("JP-1");
  auto hc = NewHealthCheck(L({hk, upper, lower, jp}), "", 1000, 0, true, {});
  hc->registerHealthCheckTask("https://g.example/", {}, "(?i)HK", 0);
  hc->registerHealthCheckTask("https://g.example/", {}, "US", 0);
  RunTask(hc->check());
  EXPECT_EQ(hk->tests(), 1);
  EXPECT_EQ(upper->tests(), 1);
  EXPECT_EQ(lower->tests(), 0);
  EXPECT_EQ(jp->tests(), 0);
}

TEST(HealthCheck, UnfilteredThenFilteredRegistrationRestricts) {
  auto hk = Fake("HK-1"), jp = Fake("JP-1");
  auto hc = NewHealthCheck(L({hk, jp}), "", 1000, 0, true, {});
  // The empty filter does not count as "match everything" once another group names a real one, so
  // JP-1 drops out.
  hc->registerHealthCheckTask("https://g.example/", {}, "", 0);
  hc->registerHealthCheckTask("https://g.example/", {}, "HK", 0);
  RunTask(hc->check());
  EXPECT_EQ(hk->tests(), 1);
  EXPECT_EQ(jp->tests(), 0);
}

TEST(HealthCheck, AtMostTenTestsInFlight) {
  std::vector<FakeProxyPtr> ps;
  for (int i = 0; i < 25; ++i) {
    ps.push_back(Fake("P" + std::to_string(i)));
    // Long enough for tests to overlap; instant ones might never be in flight together.
    ps.back()->SetTestDuration(std::chrono::milliseconds(40));
  }
  // The counters are shared across the process, so values left by earlier tests must go.
  FakeProxy::InFlight() = 0;
  FakeProxy::MaxInFlight() = 0;
  auto hc = NewHealthCheck(L(ps), kOwn, 5000, 0, true, {});
  hc->registerHealthCheckTask("https://g.example/", {}, "", 0);
  RunTask(hc->check());
  int total = 0;
  for (auto& p : ps) total += p->tests();
  // 25 proxies times two URLs, the own one and the registered one.
  EXPECT_EQ(total, 50);
  EXPECT_EQ(FakeProxy::InFlight().load(), 0);  // every test ended before the pass did
  EXPECT_LE(FakeProxy::MaxInFlight().load(), kMaxConcurrentTests);
  // The upper limit alone would also hold for a pass that ran its tests one after another.
  EXPECT_GE(FakeProxy::MaxInFlight().load(), 2);
}

TEST(HealthCheck, PassesAreCoalesced) {
  auto a = Fake("A");
  // Keeps the first pass running while the second thread asks. If that thread comes late, the
  // one-second window covers it, so one test is expected either way.
  a->SetTestDuration(std::chrono::milliseconds(200));
  auto hc = NewHealthCheck(L({a}), kOwn, 5000, 0, true, {});
  std::thread t1([&] { RunTask(hc->check()); });
  std::thread t2([&] { RunTask(hc->check()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a->tests(), 1);
  RunTask(hc->check());  // within 1 s of the last pass
  EXPECT_EQ(a->tests(), 1);
}

TEST(HealthCheck, EmptyListTestsNothing) {
  auto hc = NewHealthCheck({}, kOwn, 5000, 0, true, {});
  // A pass over an empty list must not open the one-second window, or the check right after
  // setProxies would be skipped.
  RunTask(hc->check());
  auto a = Fake("A");
  hc->setProxies(L({a}));
  RunTask(hc->check());
  EXPECT_EQ(a->tests(), 1);
}

TEST(HealthCheck, LazyLoopSkipsUntilTouched) {
  auto a = Fake("A");
  auto hc = NewHealthCheck(L({a}), kOwn, 5000, 300, true, {});
  // Replaces the 300 second interval, which no test could wait for.
  hc->SetIntervalForTest(std::chrono::milliseconds(150));
  rt::Spawn(rt::NewStrand(), hc->process(), "test loop");
  log::testing::Recorder rec;
  ASSERT_TRUE(Eventually([&] { return a->tests() == 1; }));  // the pass at start
  // Never touched: eight ticks come and every one is skipped.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rec.Count("Skip once health check because we are lazy") >= 8; }));
  EXPECT_EQ(a->tests(), 1);
  // Touched, the next tick tests. A tick a load holds back past the period
  // finds the touch old and skips, so the touch is renewed until one tests.
  EXPECT_TRUE(Eventually([&] {
    hc->touch();
    return a->tests() >= 2;
  }));
  hc->close();
}

TEST(HealthCheck, EagerLoopKeepsTesting) {
  auto a = Fake("A");
  auto hc = NewHealthCheck(L({a}), kOwn, 5000, 300, false, {});
  hc->SetIntervalForTest(std::chrono::milliseconds(100));
  rt::Spawn(rt::NewStrand(), hc->process(), "test loop");
  EXPECT_TRUE(Eventually([&] { return a->tests() >= 3; }));
  // Ends the loop, which would go on testing after this test has returned.
  hc->close();
}

TEST(HealthCheck, CloseAbortsRunningTests) {
  std::vector<FakeProxyPtr> ps;
  for (int i = 0; i < 3; ++i) {
    ps.push_back(Fake("P" + std::to_string(i)));
    ps.back()->SetTestDuration(std::chrono::seconds(30));
  }
  // The tests sleep 30 s and the timeout is 60 s, so neither can end the pass within the 20 s
  // allowed below. A quick finish must come from close() cancelling the context, which the fake
  // looks at every 5 ms.
  auto hc = NewHealthCheck(L(ps), kOwn, 60000, 0, true, {});
  std::atomic<bool> done{false};
  std::thread t([&] {
    RunTask(hc->pass());
    done = true;
  });
  // Waits for the last proxy to start, so that close() meets tests in progress and not a pass that
  // has yet to begin.
  ASSERT_TRUE(Eventually([&] { return ps[2]->tests() == 1; }));
  const auto start = Clock::now();
  hc->close();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(HealthCheck, CloseEndsTheLoop) {
  auto a = Fake("A");
  auto hc = NewHealthCheck(L({a}), kOwn, 5000, 300, false, {});
  hc->SetIntervalForTest(std::chrono::milliseconds(50));
  std::atomic<bool> ended{false};
  // A static function with parameters, not a capturing lambda: the coroutine frame copies its
  // parameters, so its own hc keeps the check alive while the loop runs.
  struct Run {
    static Task<void> Loop(std::shared_ptr<HealthCheck> hc, std::atomic<bool>* ended) {
      co_await hc->process();
      *ended = true;
    }
  };
  rt::Spawn(rt::NewStrand(), Run::Loop(hc, &ended), "test loop");
  // Makes sure the loop is running before it is closed.
  ASSERT_TRUE(Eventually([&] { return a->tests() >= 1; }));
  hc->close();
  // The flag is set after process() returns, so this shows that the loop really ended and did not
  // just stop testing.
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace ostrel::provider
