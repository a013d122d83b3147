#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "testsupport/wait.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

bool Ready(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// A runtime timer up to a time fixed before it starts, so a move made
// before the task runs still counts.
Task<void> SleepUntil(TimePoint at) {
  Timer t(co_await asio::this_coro::executor);
  t.expires_at(at);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Every kind of kernel wait that sleeps an hour ends once the clock has
// moved an hour: a runtime task, a context deadline, a timer of the test's
// own io_context (which only the driven clock's shorter waits wake).
TEST(DrivenClock, MovingTheClockEndsTheWaitsItReached) {
  rt::testing::DrivenClock clock;
  const TimePoint before = Clock::now();

  auto sleeping = asio::co_spawn(rt::NewStrand(), SleepUntil(before + 1h), asio::use_future);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  asio::io_context own;
  Timer ownTimer(own, 1h);
  std::atomic<bool> ownFired{false};
  ownTimer.async_wait([&](const boost::system::error_code& ec) { ownFired = !ec; });
  std::thread ownThread([&] { own.run(); });

  // Short of the hour nothing ends: the pause proves it.
  clock.Advance(30min);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(Ready(sleeping));
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ownFired);

  clock.Advance(31min);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Ready(sleeping); }));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ctx->Done(); }));
  EXPECT_TRUE(ctx->Err().Is(errors::ContextDeadline()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ownFired.load(); }));
  ownThread.join();
  EXPECT_GE(Clock::now() - before, 61min);
  cancel();
}

// Moves go forward only: a zero or negative move changes nothing.
TEST(DrivenClock, NeverGoesBack) {
  const TimePoint a = Clock::now();
  rt::testing::AdvanceClock(-1h);
  rt::testing::AdvanceClock(Duration::zero());
  const TimePoint b = Clock::now();
  EXPECT_GE(b, a);
  EXPECT_LT(b - a, 30min);
}

// AdvanceUntil stops at the first step after which the timer's work shows.
TEST(DrivenClock, AdvanceUntilTakesTheStepsTheTimerNeeds) {
  rt::testing::DrivenClock clock;
  auto sleeping = asio::co_spawn(rt::NewStrand(), SleepUntil(Clock::now() + 1h), asio::use_future);
  int steps = 0;
  ASSERT_TRUE(testing::AdvanceUntil(clock, [&] { return Ready(sleeping); }, 25min, 10, &steps));
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace ostrel
