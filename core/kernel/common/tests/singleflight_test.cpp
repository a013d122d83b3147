/*
 * Checks how Group<int> merges requests for one key, made through the blocking Do or through
 * DoChan, whose result is received later. Overlap tests mostly follow one order: start a run that
 * blocks on a gate, wait until the run count and Joined() show the other requests attached, then
 * open the gate and compare results. The shared flag is also true for the request that did the
 * running, once another has joined it.
 */
#include "core/kernel/common/singleflight/singleflight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/tests/run_task.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::singleflight {
namespace {

using namespace std::chrono_literals;
using Out = std::tuple<int, Error, bool>;

// A work that blocks until released and counts its runs.
struct Gate {
  // Must stay declared before opened, whose initializer takes its future from this promise.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> runs{0};
  // The work copies value and err but points back to this Gate, which must outlive the run. Once
  // opened, the gate stays open, so later runs pass straight through.
  auto Work(int value, Error err = Error()) {
    return [this, value, err] {
      runs.fetch_add(1);
      opened.wait();
      return errors::Result<int>{value, err};
    };
  }
};

TEST(Group, ConcurrentRequestsShareOneRun) {
  struct Case {
    const char* name;
    Error err;
  };
  for (const Case& c : {Case{"value", Error()}, Case{"failure", Error::New("boom")}}) {
    Group<int> g;
    Gate gate;
    std::vector<std::future<Out>> outs;
    outs.push_back(std::async(std::launch::async, [&] { return g.Do("k", gate.Work(42, c.err)); }));
    // The request for 42 must be running before the others start, or one of the 7s could become
    // the run.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.runs.load() == 1; }));
    for (int i = 0; i < 9; ++i)
      outs.push_back(std::async(std::launch::async, [&] { return g.Do("k", gate.Work(7)); }));
    // Joined counts the nine waiting requests, not the runner. Opening the gate earlier could let
    // a late one start its own run and return 7.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Joined("k") == 9; }));
    gate.open.set_value();
    for (auto& f : outs) {
      auto [v, err, shared] = f.get();
      EXPECT_EQ(v, 42) << c.name;
      EXPECT_EQ(err, c.err) << c.name;  // the very same error value
      EXPECT_TRUE(shared) << c.name;
    }
    EXPECT_EQ(gate.runs.load(), 1) << c.name;
  }
}

TEST(Group, LoneRequestIsNotShared) {
  Group<int> g;
  auto [v, err, shared] = g.Do("k", [] { return errors::Result<int>{1, Error()}; });
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(err);
  EXPECT_FALSE(shared);
  // Without StoreResult the next request runs again.
  auto [v2, err2, shared2] = g.Do("k", [] { return errors::Result<int>{2, Error()}; });
  EXPECT_EQ(v2, 2);
  EXPECT_FALSE(shared2);
}

TEST(Group, StoredResultAnswersUntilForgetOrReset) {
  // With true the group keeps a finished result under its key; the default group above runs again
  // for each lone request.
  Group<int> g(true);
  int runs = 0;
  auto work = [&] { return errors::Result<int>{++runs, Error()}; };
  EXPECT_EQ(g.Do("k", work), (Out{1, Error(), false}));
  // An answer from a kept result counts as shared, though no other request was waiting.
  EXPECT_EQ(g.Do("k", work), (Out{1, Error(), true}));
  EXPECT_EQ(runs, 1);
  g.Forget("k");
  EXPECT_EQ(g.Do("k", work), (Out{2, Error(), false}));
  g.Reset();
  EXPECT_EQ(g.Do("k", work), (Out{3, Error(), false}));
  // A separate key gets its own run, 4, and leaves the 3 kept for "k" in place for the DoChan
  // below.
  EXPECT_EQ(g.Do("other", work), (Out{4, Error(), false}));
  // A DoChan for a kept key is answered at once.
  auto r = g.DoChan("k", work).ReceiveFor(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 3);
  EXPECT_TRUE(r->Shared);
}

TEST(Group, ForgetDuringRunLetsSecondRunStandAlone) {
  Group<int> g;
  // Two gates let the test end the first run while the second is still blocked.
  Gate first, second;
  auto a = std::async(std::launch::async, [&] { return g.Do("k", first.Work(1)); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return first.runs.load() == 1; }));
  // Detaches the running call from its key, so b starts a second run instead of joining the first.
  g.Forget("k");
  auto b = std::async(std::launch::async, [&] { return g.Do("k", second.Work(2)); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return second.runs.load() == 1; }));
  first.open.set_value();
  EXPECT_EQ(a.get(), (Out{1, Error(), false}));
  // The first run's end left the second run's entry alone: a third request joins it.
  auto c = std::async(std::launch::async, [&] { return g.Do("k", first.Work(3)); });
  // Had the first run's end removed the second's entry, c would have run first.Work(3) through the
  // already open gate and returned 3.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Joined("k") == 1; }));
  second.open.set_value();
  EXPECT_EQ(b.get(), (Out{2, Error(), true}));
  EXPECT_EQ(c.get(), (Out{2, Error(), true}));
  EXPECT_EQ(first.runs.load(), 1);
}

TEST(Group, DoChanJoiningARunGetsSharedResult) {
  Group<int> g;
  Gate gate;
  auto runner = std::async(std::launch::async, [&] { return g.Do("k", gate.Work(5)); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.runs.load() == 1; }));
  // The run is still blocked, so this request joins it and its channel stays empty until the gate
  // opens. Its own work, which would give 6, is not run.
  auto q = g.DoChan("k", gate.Work(6));
  EXPECT_EQ(q.TryReceive().has_value(), false);
  gate.open.set_value();
  auto r = q.ReceiveFor(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 5);
  EXPECT_TRUE(r->Shared);
  // A DoChan joiner makes the runner's result shared just as a second Do would.
  EXPECT_EQ(runner.get(), (Out{5, Error(), true}));
  EXPECT_EQ(gate.runs.load(), 1);
}

Task<errors::Result<int>> Answer(int v) {
  co_await rt::Sleep(1ms);
  co_return errors::Result<int>{v, Error()};
}

// Throws after a suspension, so the exception surfaces when the task is resumed, not in the call
// that created it.
Task<errors::Result<int>> Explode() {
  co_await rt::Sleep(1ms);
  throw std::runtime_error("exploded");
}

// Nothing suspends between the two DoChan calls, and Answer sleeps 1ms, so the second request
// finds the first run under way. Both therefore receive 11 and the work for 12 is dropped.
Task<std::vector<Outcome<int>>> AskTwice(Group<int>* g) {
  auto a = g->DoChan("q", [] { return Answer(11); });
  auto b = g->DoChan("q", [] { return Answer(12); });
  std::vector<Outcome<int>> out;
  auto ra = co_await a.AsyncReceive();
  auto rb = co_await b.AsyncReceive();
  out.push_back(*ra);
  out.push_back(*rb);
  co_return out;
}

TEST(Group, DoChanWithCoroutineWork) {
  Group<int> g;
  auto got = testing::RunTask(AskTwice(&g));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Val, 11);
  EXPECT_EQ(got[1].Val, 11);
  EXPECT_TRUE(got[0].Shared);
  EXPECT_TRUE(got[1].Shared);
}

TEST(Group, ThrowingWorkGivesEveryRequestTheErrorAndNeverEndsTheProcess) {
  Group<int> g;
  Gate gate;
  auto thrower = [&]() -> errors::Result<int> {
    gate.runs.fetch_add(1);
    gate.opened.wait();
    throw std::runtime_error("bad input");
  };
  auto a = std::async(std::launch::async, [&] { return g.Do("k", thrower); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.runs.load() == 1; }));
  auto b = std::async(std::launch::async, [&] { return g.Do("k", thrower); });
  auto q = g.DoChan("k", thrower);
  // The two joiners are b and the DoChan request; a is the runner and is not counted.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Joined("k") == 2; }));
  gate.open.set_value();
  auto [va, ea, sa] = a.get();
  auto [vb, eb, sb] = b.get();
  auto r = q.ReceiveFor(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(ea.Text(), "bad input\n\n");
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(r->Err, ea);
  EXPECT_EQ(gate.runs.load(), 1);

  // A raised Error value is wrapped; coroutine work that throws is caught too.
  auto [v, e, s] = g.Do("e", []() -> errors::Result<int> { throw Error::New("inner"); });
  EXPECT_EQ(e.Text(), "inner\n\n");
  // Unwrap gives back the thrown Error, whose text lacks the two newlines that the wrapper's text
  // ends with.
  EXPECT_EQ(e.Unwrap().Text(), "inner");
  // The 20s limit turns an answer that never comes into a failed assertion instead of a hang.
  auto cr = g.DoChan("c", [] { return Explode(); }).ReceiveFor(20s);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->Err.Text(), "exploded\n\n");
}

}  // namespace
}  // namespace ostrel::singleflight
