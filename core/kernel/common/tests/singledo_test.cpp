/*
 * Checks how one Single<int> answers overlapping and repeated requests by comparing the value,
 * error and shared flag they return. Expiry cases use a clock moved by hand. Overlap cases hold a
 * run at a promise and open it only once the run count and Joined() show both threads in place;
 * opened sooner, the run could end before the second request arrives.
 */
#include "core/kernel/common/singledo/singledo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::singledo {
namespace {

using namespace std::chrono_literals;
using Out = std::tuple<int, Error, bool>;

// The returned function copies the shared_ptr, so moving *t also moves the time seen by a Single
// built earlier.
struct FakeClock {
  std::shared_ptr<TimePoint> t = std::make_shared<TimePoint>(TimePoint() + 1h);
  std::function<TimePoint()> Fn() const {
    return [t = t] { return *t; };
  }
};

TEST(Single, KeptOutcomeIsReusedStrictlyWithinWait) {
  FakeClock clock;
  Single<int> s(10s, clock.Fn());
  int runs = 0;
  // The value is the run's number, so a repeated 1 means reuse and a 2 means the work ran again.
  auto work = [&] { return errors::Result<int>{++runs, Error()}; };
  EXPECT_EQ(s.Do(work), (Out{1, Error(), false}));
  *clock.t += 9s;
  EXPECT_EQ(s.Do(work), (Out{1, Error(), true}));
  *clock.t += 1s;  // exactly wait old
  // The age is now 9s + 1s = 10s, equal to the wait, and that no longer counts as fresh.
  EXPECT_EQ(s.Do(work), (Out{2, Error(), false}));

  // A failure is kept like a value.
  Single<int> f(10s, clock.Fn());
  const Error boom = Error::New("boom");
  EXPECT_EQ(f.Do([&] { return errors::Result<int>{0, boom}; }), (Out{0, boom, false}));
  EXPECT_EQ(f.Do(work), (Out{0, boom, true}));

  // The clock stands still between the two calls, yet with a zero wait even an outcome of age 0 is
  // not reused. Values go on from 3 because f never called work.
  Single<int> zero(0s, clock.Fn());
  EXPECT_EQ(zero.Do(work), (Out{3, Error(), false}));
  EXPECT_EQ(zero.Do(work), (Out{4, Error(), false}));
}

TEST(Single, ResetDuringRunStillAnswersJoinersButKeepsNothing) {
  Single<int> s(1h);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> runs{0};
  auto slow = [&] {
    int n = runs.fetch_add(1) + 1;
    // Only run 1 waits. Run 2 happens on the test's own thread before the promise is set, so
    // waiting there would hang the test.
    if (n == 1) opened.wait();
    return errors::Result<int>{n, Error()};
  };
  auto a = std::async(std::launch::async, [&] { return s.Do(slow); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runs.load() == 1; }));
  auto b = std::async(std::launch::async, [&] { return s.Do(slow); });
  // Makes sure b has joined run 1; if Reset came first, b would start a run of its own.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.Joined() == 1; }));
  s.Reset();
  // The next request starts a new run at once.
  EXPECT_EQ(s.Do(slow), (Out{2, Error(), false}));
  open.set_value();
  EXPECT_EQ(a.get(), (Out{1, Error(), false}));
  EXPECT_EQ(b.get(), (Out{1, Error(), true}));
  // Run 2 is the kept one, not run 1.
  EXPECT_EQ(s.Do(slow), (Out{2, Error(), true}));
}

TEST(Single, ThrowingWorkGivesJoinersTheErrorAndIsNotKept) {
  Single<int> s(1h);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> runs{0};
  auto thrower = [&]() -> errors::Result<int> {
    runs.fetch_add(1);
    opened.wait();
    throw std::runtime_error("bad");
  };
  auto a = std::async(std::launch::async, [&] { return s.Do(thrower); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runs.load() == 1; }));
  auto b = std::async(std::launch::async, [&] { return s.Do(thrower); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.Joined() == 1; }));
  open.set_value();
  auto [va, ea, sa] = a.get();
  auto [vb, eb, sb] = b.get();
  EXPECT_EQ(ea.Text(), "bad\n\n");
  EXPECT_EQ(ea, eb);
  EXPECT_FALSE(sa);
  EXPECT_TRUE(sb);
  // Had the error been kept for the 1h wait, this work would be skipped and 5 would not come back.
  EXPECT_EQ(s.Do([] { return errors::Result<int>{5, Error()}; }), (Out{5, Error(), false}));
}

Task<errors::Result<int>> Check(std::atomic<int>* runs) {
  runs->fetch_add(1);
  co_await rt::Sleep(20ms);
  co_return errors::Result<int>{7, Error()};
}

Task<Out> AsyncDo(Single<int>* s, std::atomic<int>* runs) {
  co_return co_await s->DoAsync([runs] { return Check(runs); });
}

TEST(Single, CoroutineRequestsShareOneRun) {
  // The 1s wait outlasts the 20ms run, so a second request that comes too late to join still gets
  // the kept outcome instead of a second run.
  Single<int> s(1s);
  std::atomic<int> runs{0};
  auto f1 = asio::co_spawn(rt::NewStrand(), AsyncDo(&s, &runs), asio::use_future);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runs.load() == 1; }));
  auto f2 = asio::co_spawn(rt::NewStrand(), AsyncDo(&s, &runs), asio::use_future);
  auto [v1, e1, sh1] = f1.get();
  auto [v2, e2, sh2] = f2.get();
  EXPECT_EQ(v1, 7);
  EXPECT_EQ(v2, 7);
  EXPECT_FALSE(sh1);
  EXPECT_TRUE(sh2);  // joined the run or was answered from the kept outcome
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace ostrel::singledo
