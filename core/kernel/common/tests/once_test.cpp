/*
 * Checks the run-once helpers. OnceFunc and OnceValue wrap one body and keep its outcome, a value
 * or an exception, for later calls; OnceGuard is given a body at each Do and can be armed again
 * with Reset. The threaded tests release ten callers together and count runs in atomics. The
 * failure tests compare serial numbers to tell a kept exception from a newly raised one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/once/once.hpp"

namespace ostrel::once {
namespace {

using namespace std::chrono_literals;

// Each construction gets its own serial, so a later catch can tell whether it
// saw the very failure the first run raised or a new one.
struct InitFailure : std::runtime_error {
  // Shared by all tests in the program, so serials are compared with one another and not with
  // fixed numbers.
  static inline std::atomic<int> next{0};
  int serial;
  // Only this constructor draws a number. A copy keeps the serial it was copied from, so an
  // exception that is stored and raised again still matches.
  InitFailure() : std::runtime_error("open failed"), serial(++next) {}
};

// Runs `call` from ten threads released together.
template <class F>
void FromTenThreads(F call) {
  // The latch opens only when this many threads have arrived, so its count and the number of
  // threads must be equal or the callers wait forever.
  constexpr int kThreads = 10;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      call(t);
    });
  // The threads use start and call by reference, so they must end before this function returns.
  for (auto& th : threads) th.join();
}

TEST(OnceFunc, TenThreadsRunTheBodyOnceAndReturnAfterIt) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  auto f = OnceFunc([&] {
    ++runs;
    // Long enough that the other callers arrive while the run is in progress.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::atomic<int> returnedEarly{0};
  FromTenThreads([&](int) {
    f();
    // The body sets finished as its last step; a caller that still sees false came back before the
    // run was over.
    if (!finished) ++returnedEarly;
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(returnedEarly.load(), 0);
  // A copy shares the record of the run, so calling it must not start the body again.
  auto copy = f;
  copy();
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceFunc, FailureIsKeptAndRaisedAgain) {
  int runs = 0;
  auto f = OnceFunc([&] {
    ++runs;
    throw InitFailure();
  });
  int first = 0;
  try {
    f();
    FAIL() << "the first call must raise";
  } catch (const InitFailure& e) {
    first = e.serial;
  }
  for (int i = 0; i < 3; ++i) {
    try {
      f();
      FAIL() << "a later call must raise";
    } catch (const InitFailure& e) {
      // A second run of the body would raise a higher serial than the first.
      EXPECT_EQ(e.serial, first);
    }
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnceValue, ComputesOnceAndReturnsTheSameValue) {
  std::atomic<int> runs{0};
  auto pick = OnceValue([&] {
    ++runs;
    std::this_thread::sleep_for(20ms);
    return std::make_shared<const std::string>("chrome");
  });
  std::vector<std::shared_ptr<const std::string>> got(10);
  // Each thread writes only its own slot, so the vector needs no lock.
  FromTenThreads([&](int t) { got[t] = pick(); });
  EXPECT_EQ(runs.load(), 1);
  // Comparing the pointers shows that all callers got one object, not merely equal strings.
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(*pick(), "chrome");

  auto explicitType = OnceValue<long>([] { return 7; });
  EXPECT_EQ(explicitType(), 7L);
}

TEST(OnceValue, BodyIsDroppedAfterSuccess) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // The closure takes over the only strong reference, so watch expires exactly when the body is
  // destroyed. The later call can then only be answered from the kept value.
  auto f = OnceValue([t = std::move(token)] { return *t + 1; });
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(f(), 2);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(f(), 2);
}

TEST(OnceValue, FailingBodyRaisesTheSameFailureWithoutRunningAgain) {
  int runs = 0;
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto f = OnceValue([&]() -> int {
    ++runs;
    throw InitFailure();
  });
  int first = 0;
  try {
    (void)f();
    FAIL() << "the first call must raise";
  } catch (const InitFailure& e) {
    first = e.serial;
  }
  try {
    (void)f();
    FAIL() << "the second call must raise";
  } catch (const InitFailure& e) {
    EXPECT_EQ(e.serial, first);
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnceGuard, DoneAndReset) {
  OnceGuard g;
  int runs = 0;
  EXPECT_FALSE(g.Done());
  g.Reset();  // on a guard that never ran: nothing changes
  EXPECT_FALSE(g.Done());

  g.Do([&] { ++runs; });
  EXPECT_TRUE(g.Done());
  // The added amounts tell which bodies ran: 1 here means this one was skipped, and 101 below
  // means the first and the one after Reset.
  g.Do([&] { runs += 10; });
  EXPECT_EQ(runs, 1);

  g.Reset();
  EXPECT_FALSE(g.Done());
  g.Do([&] { runs += 100; });  // a different function runs after Reset
  EXPECT_EQ(runs, 101);
  EXPECT_TRUE(g.Done());
}

TEST(OnceGuard, RaisingRunCountsAsRan) {
  // A run that throws still uses up the guard: the next Do is skipped without an error until
  // Reset.
  OnceGuard g;
  EXPECT_THROW(g.Do([] { throw std::runtime_error("database missing"); }), std::runtime_error);
  EXPECT_TRUE(g.Done());
  bool ran = false;
  g.Do([&] { ran = true; });
  EXPECT_FALSE(ran);
  g.Reset();
  g.Do([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Reset waits for a run in progress, so the run cannot mark the guard done
// after it was re-armed.
TEST(OnceGuard, ResetWaitsForRunInProgress) {
  OnceGuard g;
  std::atomic<bool> inRun{false}, release{false}, resetReturned{false};
  std::thread runner([&] {
    g.Do([&] {
      inRun = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  while (!inRun) std::this_thread::sleep_for(1ms);
  std::thread resetter([&] {
    g.Reset();
    resetReturned = true;
  });
  // Gives the resetter time to reach Reset while the run is still held. A slow thread cannot make
  // the check below fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resetReturned.load());
  release = true;
  runner.join();
  resetter.join();
  EXPECT_TRUE(resetReturned.load());
  // The run marks the guard done first and the waiting Reset clears it afterwards, so it ends up
  // armed.
  EXPECT_FALSE(g.Done());
}

}  // namespace
}  // namespace ostrel::once
