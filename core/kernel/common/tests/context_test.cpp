/*
 * Checks how contexts end: by cancel, by their own deadline or by a parent's, and what callbacks
 * and waiting coroutines see when that happens. One test uses real time with short sleeps, another
 * moves a driven clock so that hour-long deadlines pass at once. The last test joins contexts to
 * coroutines by cancelling from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "testsupport/wait.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  int ran = 0;
  auto id = child->AfterFunc([&] { ++ran; });
  // Adding 100 makes a wrongly run callback stand out: after the cancel ran must be 1, not 101.
  auto stopped = child->AfterFunc([&] { ran += 100; });
  EXPECT_TRUE(child->Stop(stopped));
  EXPECT_FALSE(child->Done());
  cancelParent();
  EXPECT_TRUE(child->Err().Is(errors::Canceled()));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(child->Stop(id));  // already ran
  // Registering on an ended context runs at once.
  EXPECT_EQ(child->AfterFunc([&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 2);
  (void)cancelChild;
}

// Callbacks run in the order they came, whichever were stopped before.
TEST(Context, CallbacksKeepTheirOrderAcrossStops) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::string order;
  auto a = ctx->AfterFunc([&] { order += 'a'; });
  ctx->AfterFunc([&] { order += 'b'; });
  EXPECT_TRUE(ctx->Stop(a));
  EXPECT_FALSE(ctx->Stop(a));
  // AfterFunc returns 0 when it has run the callback at once, so 0 names no registration and there
  // is nothing to stop.
  EXPECT_FALSE(ctx->Stop(0));
  auto c = ctx->AfterFunc([&] { order += 'c'; });
  ctx->AfterFunc([&] { order += 'd'; });
  EXPECT_TRUE(ctx->Stop(c));
  ctx->AfterFunc([&] { order += 'e'; });
  cancel();
  EXPECT_EQ(order, "bde");
}

TEST(Context, DeadlinePassesAndIsInherited) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // The child asks for 10 s under a parent with 50 ms. The earlier deadline wins, so both report
  // the same time point.
  auto [child, cancelChild] = Context::WithTimeout(ctx, 10s);
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *ctx->Deadline());
  // Polls for at least 2 s in total if the context does not end, far beyond the parent's 50 ms.
  for (int i = 0; i < 200 && !child->Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(child->Err().Is(errors::ContextDeadline()));
  EXPECT_TRUE(errors::IsTimeout(ctx->Err()));
  auto [past, c2] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  (void)cancel, (void)cancelChild, (void)c2;
}

// A deadline ends a context whether anything waits for the end or not: one
// nobody watches reads it off the clock, a watched one runs its callbacks,
// and a callback that comes after the deadline runs at once.
TEST(Context, DeadlineEndsWatchedAndUnwatchedContexts) {
  // Set up before the contexts are made, so that their one-hour deadlines are measured on the
  // driven clock.
  rt::testing::DrivenClock clock;
  auto [quiet, cancelQuiet] = Context::WithTimeout(Context::Background(), 1h);
  auto [watched, cancelWatched] = Context::WithTimeout(Context::Background(), 1h);
  std::atomic<int> watchedRan{0}, lateRan{0};
  watched->AfterFunc([&] { ++watchedRan; });
  clock.Advance(30min);
  EXPECT_FALSE(quiet->Done());
  // Together the steps make 61 minutes, just past the hour; after the first 30 both deadlines were
  // still ahead.
  clock.Advance(31min);
  EXPECT_TRUE(quiet->Err().Is(errors::ContextDeadline()));
  EXPECT_EQ(quiet->AfterFunc([&] { ++lateRan; }), 0u);
  EXPECT_EQ(lateRan, 1);
  // The callback of the watched context may run on another thread shortly after the clock moves,
  // hence the atomic counter and the bounded wait.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return watchedRan.load() == 1; }));
  EXPECT_TRUE(watched->Err().Is(errors::ContextDeadline()));
  // A context cancelled before its deadline keeps the cancel as its error.
  auto [early, cancelEarly] = Context::WithTimeout(Context::Background(), 1h);
  cancelEarly();
  clock.Advance(2h);
  EXPECT_TRUE(early->Err().Is(errors::Canceled()));
  (void)cancelQuiet, (void)cancelWatched;
}

TEST(Context, ValuesComeFromTheNearestHolder) {
  // Keys are compared by address, not by content: both hold 0, yet they are separate objects and
  // so separate keys.
  static const char key = 0, other = 0;
  auto a = Context::WithValue(Context::Background(), &key, std::make_shared<int>(1));
  auto b = Context::WithValue(a, &other, std::make_shared<int>(2));
  EXPECT_EQ(*std::static_pointer_cast<int>(b->Value(&key)), 1);
  EXPECT_EQ(*std::static_pointer_cast<int>(b->Value(&other)), 2);
  EXPECT_EQ(a->Value(&other), nullptr);
}

Task<void> WaitThenCheck(ContextPtr ctx) {
  co_await ctx->Wait();
  EXPECT_TRUE(ctx->Done());
}

TEST(Context, WaitResumesOnCancelFromAnotherThread) {
  // Repeating the race lets the cancel fall before, during or after the coroutine's start of the
  // wait. A lost wake-up shows as a future that is not ready within 5 s.
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto fut = asio::co_spawn(rt::NewStrand(), WaitThenCheck(ctx), asio::use_future);
    std::thread t([c = cancel] { c(); });
    t.join();
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  }
  auto [done, cancel] = Context::WithCancel(Context::Background());
  // Here the context has ended before anyone waits, so Wait must finish without a further signal.
  cancel();
  testing::RunTask(WaitThenCheck(done));
}

}  // namespace
}  // namespace ostrel
