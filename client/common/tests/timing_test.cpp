/*
 * Checks Debouncer, Throttler, Render and Snowflake against clocks the tests move themselves, so
 * that limits can be tested to the millisecond. Advance fires the timers that fall due, and their
 * functions run inside that call, so no event loop is needed. Render pauses through the Throttler
 * it is given, which is why its tests follow the throttling rules. One test uses real Qt timers
 * and has to run the loop.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include "client/common/ids.hpp"
#include "client/common/timing.hpp"

namespace talvane {
namespace {

using namespace std::chrono_literals;

TEST(Debouncer, OnlyTheLastCallOfABurstRunsWithItsOwnArguments) {
  FakeTimers clock;
  Debouncer d(clock);
  std::vector<std::pair<int, Millis>> runs;
  for (int i = 1; i <= 10; ++i) {
    // i is captured by value, since each call must keep its own number; the rest is shared by
    // reference.
    d.Call("changeProxy", [&, i] { runs.emplace_back(i, clock.Now()); });
    clock.Advance(100ms);
  }
  // The last call was made at 900 ms and the clock stands at 1000. 499 ms more give 1499, one
  // short of 900 + 600.
  clock.Advance(499ms);
  EXPECT_TRUE(runs.empty());
  clock.Advance(1ms);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], std::make_pair(10, Millis(900 + 600)));
  EXPECT_FALSE(d.Pending("changeProxy"));
}

TEST(Debouncer, TagsAreIndependentAndCancelDrops) {
  FakeTimers clock;
  Debouncer d(clock);
  std::vector<std::string> runs;
  d.Call("a", [&] { runs.push_back("a"); }, 300ms);
  d.Call("b", [&] { runs.push_back("b"); }, 5000ms);
  d.Call("c", [&] { runs.push_back("c"); });
  d.Cancel("c");
  clock.Advance(300ms);
  d.Call("b2", [&] { runs.push_back("b2"); }, 10ms);
  clock.Advance(10s);
  // a runs at 300 ms, b2 at 300 + 10 and b at 5000, so the order follows the due times and not the
  // calls.
  EXPECT_EQ(runs, (std::vector<std::string>{"a", "b2", "b"}));
  EXPECT_EQ(clock.Pending(), 0u);
  // A function may debounce its own tag again.
  d.Call("again", [&] { d.Call("again", [&] { runs.push_back("second"); }); });
  // The outer function runs at 600 ms and sets the inner one for 1200 ms, so one Advance has to
  // fire a timer that was set while it ran.
  clock.Advance(1200ms);
  EXPECT_EQ(runs.back(), "second");
}

TEST(Throttler, FireNowOrAtTheEndOfThePeriod) {
  // Times count from the start of the case, and the runs are those counted right after the call.
  struct Step {
    Millis at;
    bool wantThrottled;
    int wantRunsAfter;
  };
  struct Case {
    bool fire;
    std::vector<Step> steps;
    int wantRunsAtEnd;
  } cases[] = {
      // fire: runs at once; calls within 600 ms do nothing; later ones run again.
      {true, {{0ms, false, 1}, {300ms, true, 1}, {599ms, true, 1}, {600ms, false, 2}}, 2},
      // not fire: runs when the timer fires; calls in between are dropped.
      {false, {{0ms, false, 0}, {300ms, true, 0}, {600ms, false, 1}}, 2},
  };
  for (const auto& c : cases) {
    FakeTimers clock;
    Throttler t(clock);
    int runs = 0;
    for (const auto& s : c.steps) {
      // Advances only by the difference. A timer due exactly at this time fires before the call is
      // made, so in the delayed case the call at 600 ms is accepted and leads to the second run.
      clock.Advance(s.at - clock.Now());
      EXPECT_EQ(t.Call("logs", [&] { ++runs; }, 600ms, c.fire), s.wantThrottled) << c.fire << " " << s.at.count();
      EXPECT_EQ(runs, s.wantRunsAfter) << c.fire << " " << s.at.count();
    }
    clock.Advance(10s);
    EXPECT_EQ(runs, c.wantRunsAtEnd) << c.fire;
  }
}

TEST(Throttler, AFailingFunctionDoesNotBlockItsTag) {
  FakeTimers clock;
  Throttler t(clock);
  // With fire set the function runs inside Call, so its error comes straight to the caller.
  EXPECT_THROW(t.Call("x", [] { throw std::runtime_error("boom"); }, 10ms, true), std::runtime_error);
  clock.Advance(10ms);
  EXPECT_FALSE(t.Call("x", [] {}, 10ms, true));
  t.Call("y", [] { throw std::runtime_error("late"); }, 10ms);
  // A delayed function runs from the timer, so its error comes out of Advance. The tag must be
  // free again afterwards.
  EXPECT_THROW(clock.Advance(10ms), std::runtime_error);
  EXPECT_FALSE(t.Call("y", [] {}, 10ms));
}

// The members are built in this order: the throttler needs the clock, and render needs the
// throttler. The callbacks hold this, so a fixture must stay where it was built.
struct RenderFixture {
  FakeTimers clock;
  Throttler throttler{clock};
  std::vector<std::string> events;
  Render render{throttler,
                {[this] { events.push_back("stop"); }, [this] { events.push_back("start"); },
                 [this] { events.push_back("frame"); }, [this](const std::string& l) { events.push_back("log:" + l); }}};
};

TEST(Render, PausesFiveSecondsAfterTheFirstRequest) {
  {
    RenderFixture f;
    f.render.Pause();
    f.clock.Advance(4s);
    f.render.Resume();
    f.clock.Advance(10s);
    EXPECT_TRUE(f.events.empty()) << "a resume within 5 s keeps the frames running";
  }
  {
    RenderFixture f;
    f.render.Pause();
    f.clock.Advance(3s);
    f.render.Pause();  // dropped: the first request decides
    // 3 s and 2 s make the 5 s since the first request. Had the second one restarted the wait,
    // nothing would have happened yet.
    f.clock.Advance(2s);
    EXPECT_TRUE(f.render.Paused());
    EXPECT_EQ(f.events, (std::vector<std::string>{"stop", "log:pause"}));
    f.render.ForceResume();
    EXPECT_EQ(f.events, (std::vector<std::string>{"stop", "log:pause", "start", "frame", "log:resume"}));
  }
  {
    RenderFixture f;
    f.render.ForceResume();
    // There is no "start" or log entry, since the frames were never stopped.
    EXPECT_EQ(f.events, std::vector<std::string>{"frame"}) << "while running only a frame is asked for";
    f.events.clear();
    f.render.Active();  // resumes, then pauses 5 s later
    f.clock.Advance(5s);
    EXPECT_EQ(f.events, (std::vector<std::string>{"stop", "log:pause"}));
  }
}

TEST(QtTimers, FireOnTheLoopAndCancel) {
  Debouncer d;  // real Qt timers
  int runs = 0;
  d.Call("t", [&] { ++runs; }, 20ms);
  // Same tag, so it replaces the call above. The amounts 1, 10 and 100 show in the sum which
  // functions ran.
  d.Call("t", [&] { runs += 10; }, 20ms);
  d.Call("u", [&] { runs += 100; }, 20ms);
  d.Cancel("u");
  QElapsedTimer clock;
  clock.start();
  while (runs == 0 && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // One more pass, so that a timer that should have been dropped gets its chance to show.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(runs, 10);
}

}  // namespace
}  // namespace talvane

namespace talvane {
namespace {

TEST(Snowflake, FakeClockIdsGrowAndABackwardsClockNeverStopsThem) {
  int64_t now = Snowflake::kEpochMillis + 1000;  // 2024-01-01 00:00:01 UTC
  Snowflake s([&] { return now; });
  // 1000 ms shifted by 22 bits is 4,194,304,000, and the worker bit 0x1000 adds 4096. The next id
  // differs only in its sequence.
  EXPECT_EQ(s.Id(), 4'194'308'096);
  EXPECT_EQ(s.Id(), 4'194'308'097);
  now += 5;
  int64_t fresh = s.Id();
  EXPECT_EQ(fresh & 0xFFF, 0) << "a new millisecond starts at sequence 0";

  // The clock steps back an hour: ids go on, still growing, no error.
  now -= 3'600'000;
  int64_t last = fresh;
  for (int i = 0; i < 5000; ++i) {  // more than one millisecond's 4096
    int64_t id = 0;
    ASSERT_NO_THROW(id = s.Id());
    // The time of the last id has to be kept while the clock is behind, or ids would fall below
    // earlier ones.
    ASSERT_GT(id, last);
    ASSERT_NE(id & 0x1000, 0);
    last = id;
  }
  EXPECT_GT(last >> 22, fresh >> 22) << "the spent millisecond was left for the next one";
  // When the clock catches up, its own millisecond is used again.
  now += 7'200'000;
  // The clock is now an hour ahead of where it was before the step back, so the time part follows
  // it again.
  EXPECT_EQ(s.Id() >> 22, now - Snowflake::kEpochMillis);
}

TEST(Snowflake, AFullMillisecondWaitsForTheNext) {
  int64_t now = Snowflake::kEpochMillis + 50;
  // The clock moves itself by counting its reads, since the test cannot advance it while Id is
  // waiting for the next millisecond.
  int reads = 0;
  Snowflake s([&] {
    // The clock turns over once the sequence is spent.
    if (++reads > 4096) now = Snowflake::kEpochMillis + 51;
    return now;
  });
  int64_t id = 0;
  // 4096 ids use up the sequence of millisecond 50, so the last one must come from millisecond 51,
  // at sequence 0.
  for (int i = 0; i < 4097; ++i) id = s.Id();
  EXPECT_EQ(id >> 22, 51);
  EXPECT_EQ(id & 0xFFF, 0);
}

}  // namespace
}  // namespace talvane
