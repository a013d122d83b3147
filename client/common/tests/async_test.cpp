/*
 * Drives WithTimeout, SafeComplete and Retry, nearly always on a FakeTimers clock that stands
 * still until a test advances it. Collect starts the task under test and stores its value or error
 * text in an Outcome. The usual order is then Advance, which fires the timers due, Pump, which
 * runs the resumptions they queued, and only then the checks. One test uses the real Qt timers
 * instead and has to wait on the event loop.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <QtCore/QElapsedTimer>

#include "client/common/async.hpp"
#include "client/common/tests/task_support.hpp"

namespace talvane {
namespace {

using namespace std::chrono_literals;

// A task that yields value once the fake clock passed `after`.
QCoro::Task<int> Later(int value, Millis after, TimerHost* host) {
  co_await Sleep(after, *host);
  co_return value;
}

// The throw comes after the sleep, so the error appears in a resumed coroutine and not during the
// call that made the task.
QCoro::Task<int> FailsAfter(Millis after, TimerHost* host) {
  co_await Sleep(after, *host);
  throw std::runtime_error("core gone");
}

TEST(WithTimeout, ResultInTimeIsPassedOnAndCleanupStillRunsAfterTheDeadline) {
  FakeTimers clock;
  std::optional<Millis> cleanedAt;
  Outcome<int> out;
  Collect(WithTimeout<int>(
              Later(7, 1s, &clock), [] { return -1; }, [&] { cleanedAt = clock.Now(); }, 10s, clock),
          &out);
  clock.Advance(1s);
  Pump();
  ASSERT_EQ(out.value, 7);
  // The clock stands at 1 s, so this reaches 10299 ms, one short of the 10 s limit plus 300 ms at
  // which the clean-up is due.
  clock.Advance(9300ms - 1ms);
  EXPECT_FALSE(cleanedAt);
  clock.Advance(1ms);
  EXPECT_EQ(cleanedAt, Millis(10300));
  // An hour on, nothing may be left waiting on the clock, neither the limit nor the clean-up.
  clock.Advance(1h);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(WithTimeout, LateResultGivesTheFallbackAndCleanupRunsOnce) {
  FakeTimers clock;
  int cleanups = 0;
  Outcome<int> out;
  Collect(WithTimeout<int>(
              Later(7, 20s, &clock), [] { return -1; }, [&] { ++cleanups; }, 10s, clock),
          &out);
  // At 9999 ms the limit has not been reached, so neither a value nor an error may be there.
  clock.Advance(10s - 1ms);
  Pump();
  EXPECT_FALSE(out.Done());
  clock.Advance(1ms);
  Pump();
  EXPECT_EQ(out.value, -1);
  clock.Advance(300ms);
  EXPECT_EQ(cleanups, 1);
  // The late result arrives and changes nothing.
  clock.Advance(20s);
  // The clock is now at 30.3 s, past the 20 s of the task, whose 7 must not replace the fallback.
  Pump();
  EXPECT_EQ(out.value, -1);
  EXPECT_EQ(cleanups, 1);
}

TEST(WithTimeout, ErrorInTimeReachesTheCaller) {
  FakeTimers clock;
  Outcome<int> out;
  Collect(WithTimeout<int>(
              FailsAfter(1s, &clock), [] { return -1; }, {}, 10s, clock),
          &out);
  clock.Advance(1s);
  Pump();
  EXPECT_EQ(out.error, "core gone");
  EXPECT_FALSE(out.value);
}

TEST(WithTimeout, DefaultsToThreeMinutes) {
  FakeTimers clock;
  Outcome<int> out;
  Collect(WithTimeout<int>(
              Later(1, 1h, &clock), [] { return 0; }, {}, kDefaultCallTimeout, clock),
          &out);
  // 179 s and then 1 s make the 180 s of the default. The task itself needs an hour, so the 0 can
  // only be the fallback.
  clock.Advance(179s);
  Pump();
  EXPECT_FALSE(out.Done());
  clock.Advance(1s);
  Pump();
  EXPECT_EQ(out.value, 0);
}

// The same on the application's own timers, as the client runs it.
TEST(WithTimeout, RunsOnTheQtTimersByDefault) {
  Completer<int> never;
  // The completer is a by-value parameter, so the coroutine keeps its own copy for as long as it
  // is suspended.
  auto wait = [](Completer<int> c) -> QCoro::Task<int> { co_return *co_await c.Wait(); };
  bool cleaned = false, answeredFirst = false;
  Outcome<int> out;
  QElapsedTimer t;
  t.start();
  Collect(WithTimeout<int>(
              wait(never), [] { return -1; },
              [&] {
                cleaned = true;
                // Read inside the clean-up, because afterwards the order of answer and clean-up
                // could no longer be told.
                answeredFirst = out.Done();
              },
              20ms),
          &out);
  while (!cleaned && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(out.value, -1);
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(answeredFirst) << "the caller has its fallback before the clean-up runs";
}

TEST(SafeComplete, OnlyTheFirstValueCounts) {
  Completer<int> c;
  EXPECT_TRUE(SafeComplete(c, 1));
  EXPECT_FALSE(SafeComplete(c, 2));
  Outcome<int> out;
  auto wait = [](Completer<int> c) -> QCoro::Task<int> { co_return *co_await c.Wait(); };
  // Waiting begins after both completions and still yields 1, the value that was accepted.
  Collect(wait(c), &out);
  Pump();
  EXPECT_EQ(out.value, 1);
}

// Each attempt yields the next entry of results (an empty list asks for a
// retry), after 50 ms on the fake clock.
struct Attempts {
  FakeTimers* clock;
  std::vector<int> results;
  std::vector<Millis> startedAt;
  QCoro::Task<int> Run() {
    // Pushed before the lookup, so that size() - 1 is the index of this attempt. The results need
    // one entry for each attempt made.
    startedAt.push_back(clock->Now());
    int r = results[startedAt.size() - 1];
    co_await Sleep(50ms, *clock);
    co_return r;
  }
};

TEST(Retry, RepeatsWhileAskedWithTwoPausesThenFails) {
  struct Case {
    const char* name;
    std::vector<int> results;
    std::optional<int> value;
    std::vector<Millis> startedAt;
  };
  // An attempt takes 50 ms and the pause after it 200 ms, which gives starts at 0, 250 and 500 ms.
  // A result of 0 asks for a repeat.
  const Case cases[] = {
      {"first result is fine", {5, 0, 0}, 5, {0ms}},
      {"second result is fine", {0, 6, 0}, 6, {0ms, 250ms}},
      {"third result is fine", {0, 0, 7}, 7, {0ms, 250ms, 500ms}},
      {"never fine", {0, 0, 0}, std::nullopt, {0ms, 250ms, 500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTimers clock;
    Attempts a{&clock, c.results, {}};
    Outcome<int> out;
    Collect(Retry([&a] { return a.Run(); }, [](int r) { return r == 0; }, clock), &out);
    // Small steps let each resumed attempt set its next timer at the right moment. Twenty of them
    // cover 1000 ms, while three attempts end at 550 ms.
    for (int i = 0; i < 20 && !out.Done(); ++i) {
      clock.Advance(50ms);
      Pump();
    }
    EXPECT_EQ(a.startedAt, c.startedAt);
    EXPECT_EQ(out.value, c.value);
    if (!c.value) {
      EXPECT_EQ(out.error, "retry error");
    }
    EXPECT_EQ(clock.Pending(), 0u);
  }
}

TEST(Retry, ErrorOfTheTaskIsPassedOnWithoutRepeating) {
  FakeTimers clock;
  int runs = 0;
  Outcome<int> out;
  // The predicate would always ask for a repeat, so a single run shows that it has no say over a
  // thrown error.
  Collect(Retry([&] { ++runs; return FailsAfter(10ms, &clock); }, [](int) { return true; }, clock), &out);
  clock.Advance(10ms);
  Pump();
  EXPECT_EQ(out.error, "core gone");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace talvane
