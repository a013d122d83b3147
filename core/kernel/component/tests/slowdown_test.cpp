/*
 * These tests check the back-off arithmetic and the way slowdown's Do uses it: failures are
 * counted, calls beyond a threshold wait first, and a success resets both. Action stands for the
 * guarded work and counts its runs, so a test can tell a skipped call from a failed one.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/slowdown/slowdown.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

TEST(Backoff, ForAttempt) {
  slowdown::Backoff plain(2, false, 10ms, 1s);
  // The wait is 10 ms times 2 to the power n, capped at 1 s: attempt 6 gives 640 ms, attempt 7
  // would give 1280 ms. For 1e6 the power overflows a double and must still end at the cap.
  const std::pair<double, Duration> cases[] = {
      {0, 10ms}, {1, 20ms}, {2, 40ms}, {6, 640ms}, {7, 1s}, {100, 1s}, {1e6, 1s},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(plain.ForAttempt(n), want) << n;

  // With a minimum above the maximum, the maximum wins.
  slowdown::Backoff inverted(2, false, 5s, 1s);
  EXPECT_EQ(inverted.ForAttempt(0), 1s);
  slowdown::Backoff defaults;
  EXPECT_EQ(defaults.ForAttempt(0), 100ms);
  EXPECT_EQ(defaults.ForAttempt(1), 200ms);
  EXPECT_EQ(defaults.ForAttempt(50), 10s);

  slowdown::Backoff jitter(2, true, 10ms, 1s);
  for (int i = 0; i < 200; ++i) {
    // Jitter draws between the minimum and the plain value, 10 ms times 8.
    Duration d = jitter.ForAttempt(3);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, 80ms);
  }
}

TEST(Backoff, DurationCountsAttempts) {
  slowdown::Backoff b(2, false, 10ms, 1s);
  EXPECT_EQ(b.Duration(), 10ms);
  EXPECT_EQ(b.Duration(), 20ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.AddAttempt();
  // Two calls and AddAttempt bring the count to 3, hence 80 ms; the 40 ms step is skipped.
  EXPECT_EQ(b.Duration(), 80ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_EQ(b.Duration(), 10ms);
}

using Outcome = errors::Result<int>;

struct Action {
  bool fail;
  int* runs;
  Task<Outcome> operator()() const {
    ++*runs;
    return Make(fail);
  }
  // Static with a by-value parameter: the coroutine keeps its own copy and does not depend on the
  // Action still existing.
  static Task<Outcome> Make(bool fail) {
    if (fail) co_return Outcome{0, Error::New("failed")};
    co_return Outcome{1, {}};
  }
};

TEST(SlowDown, DoWaitsOnlyAfterElevenFailures) {
  auto s = slowdown::New();
  int runs = 0;
  for (int i = 0; i < 11; ++i) {
    Outcome o = RunTask(slowdown::Do<Outcome>(s, Context::Background(), Action{true, &runs}));
    EXPECT_TRUE(o.err());
  }
  EXPECT_EQ(s->errTimes.load(), 11);
  EXPECT_EQ(s->backoff.Attempt(), 0);  // no wait yet
  (void)RunTask(slowdown::Do<Outcome>(s, Context::Background(), Action{true, &runs}));
  EXPECT_EQ(s->backoff.Attempt(), 1);  // the twelfth call waited once
  (void)RunTask(slowdown::Do<Outcome>(s, Context::Background(), Action{false, &runs}));
  EXPECT_EQ(s->backoff.Attempt(), 0);
  EXPECT_EQ(s->errTimes.load(), 0);
  EXPECT_EQ(runs, 13);

  // After the reset the next failures run at once again.
  (void)RunTask(slowdown::Do<Outcome>(s, Context::Background(), Action{true, &runs}));
  EXPECT_EQ(s->backoff.Attempt(), 0);
}

TEST(SlowDown, EndedContextSkipsTheAction) {
  auto s = slowdown::New();
  // Above the threshold, so Do has to wait first and meets the ended context there.
  s->errTimes.store(20);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int runs = 0;
  Outcome o = RunTask(slowdown::Do<Outcome>(s, ctx, Action{false, &runs}));
  EXPECT_TRUE(o.err().Is(errors::Canceled()));
  EXPECT_EQ(runs, 0);
}

TEST(SlowDown, WaitEndsWithTheContext) {
  slowdown::SlowDown s(2, false, 30s, 60s);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  Error err = RunTask(s.Wait(ctx));
  EXPECT_TRUE(err.Is(errors::ContextDeadline())) << err.Text();
  cancel();
}

}  // namespace
}  // namespace ostrel
