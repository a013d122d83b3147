/*
 * Runs keyed jobs through a batch and checks its concurrency limit, error handling and result map.
 * Jobs are started with Go and collected with WaitAndGetResult, which yields the results by key
 * and the first failure, if there was one. The limit test parks coroutine jobs on a gate so that
 * it can count them while they are held; the others use plain functions that return or throw.
 */
#include "core/kernel/common/batch/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testsupport/wait.hpp"

namespace ostrel::batch {
namespace {

using namespace std::chrono_literals;

struct Load {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> started{0};
  // Nothing is ever sent on this channel, so receivers stay parked until Close releases them
  // together.
  std::shared_ptr<queue::Chan<std::monostate>> gate = std::make_shared<queue::Chan<std::monostate>>(0);
};

Task<ostrel::errors::Result<bool>> Held(Load* l) {
  l->started.fetch_add(1);
  // fetch_add returns the old count, so 1 is added to include this job before the peak is raised.
  int now = l->running.fetch_add(1) + 1;
  int peak = l->peak.load();
  while (now > peak && !l->peak.compare_exchange_weak(peak, now)) {
  }
  co_await l->gate->AsyncReceive();  // until the gate closes
  l->running.fetch_sub(1);
  co_return ostrel::errors::Result<bool>{true, ostrel::Error()};
}

TEST(Batch, ConcurrencyLimitHoldsBackTheRestWithoutBlockingGo) {
  auto [b, ctx] = New<bool>(Context::Background(), WithConcurrencyNum(50));
  Load load;
  for (int i = 0; i < 60; ++i) b->Go("job" + std::to_string(i), [l = &load] { return Held(l); });
  // Every Go has returned while all jobs are held.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return load.running.load() == 50; }));
  std::this_thread::sleep_for(100ms);  // proves that no job past the limit starts
  EXPECT_EQ(load.started.load(), 50);
  // Frees the 50 held jobs, which makes room for the remaining 10; these find the gate closed and
  // pass straight through.
  load.gate->Close();
  auto [results, err] = b->WaitAndGetResult();
  EXPECT_EQ(results.size(), 60u);
  EXPECT_FALSE(err.has_value());
  EXPECT_LE(load.peak.load(), 50);
  EXPECT_EQ(load.started.load(), 60);
  EXPECT_FALSE(ctx->Done());
}

TEST(Batch, FirstFailureIsKeptAndCancelsOnce) {
  auto [b, ctx] = New<int>(Context::Background());
  std::atomic<int> cancels{0};
  ctx->AfterFunc([&] { cancels.fetch_add(1); });
  b->Go("first", [] { return ostrel::errors::Result<int>{1, ostrel::Error::New("one")}; });
  // Waiting for the cancellation first makes sure "first" has failed before "second" is queued;
  // otherwise either could be recorded as the first error.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ctx->Done(); }));
  b->Go("second", [] { return ostrel::errors::Result<int>{2, ostrel::Error::New("two")}; });
  b->Go("ok", [] { return ostrel::errors::Result<int>{3, ostrel::Error()}; });  // later jobs still run
  auto [results, err] = b->WaitAndGetResult();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Key, "first");
  EXPECT_EQ(err->Err.Text(), "one");
  // A failed job still has its entry in the results, with its own error.
  EXPECT_EQ(results.at("second").err().Text(), "two");
  EXPECT_EQ(results.at("ok").value(), 3);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(ctx->Err().Is(errors::Canceled()));
}

TEST(Batch, SameKeyOverwritesAndThrowingJobCountsAsFailure) {
  auto [b, ctx] = New<int>(Context::Background(), WithConcurrencyNum(1));
  b->Go("k", [] { return ostrel::errors::Result<int>{1, ostrel::Error()}; });
  auto [r1, e1] = b->WaitAndGetResult();
  // The batch is used again after a wait, and the new result for "k" replaces the old one.
  b->Go("k", [] { return ostrel::errors::Result<int>{2, ostrel::Error()}; });
  b->Go("t", []() -> ostrel::errors::Result<int> { throw std::runtime_error("x"); });
  auto [r2, e2] = b->WaitAndGetResult();
  EXPECT_EQ(r2.at("k").value(), 2);
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->Key, "t");
}

}  // namespace
}  // namespace ostrel::batch
