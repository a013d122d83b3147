/*
 * Covers the coroutine mutex and the blocking bridge from plain threads to runtime tasks. In the
 * first test, 40 tasks on separate strands pass through one shared record that counts how many are
 * inside the lock at once. The second queues tasks behind a lock held by the test thread and
 * checks their wake order. The last shows that RunAndWait waits on an ordinary thread but throws
 * on an io or pool thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

struct Shared {
  queue::AsyncMutex mu;
  queue::WaitGroup wg;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> entered{0};
};

// Holds the mutex across a suspension, as the group's failure report does.
Task<void> holdAcrossSleep(std::shared_ptr<Shared> s) {
  {
    queue::AsyncMutex::Guard g = co_await s->mu.Scoped();
    int now = ++s->inside;
    int seen = s->maxInside.load();
    // A failed exchange reloads seen, so the loop stops once the stored maximum is at least now,
    // and a larger value is never overwritten.
    while (now > seen && !s->maxInside.compare_exchange_weak(seen, now)) {
    }
    co_await rt::Sleep(2ms);
    ++s->entered;
    --s->inside;
  }
  // Called after the guard's scope ends, so Wait cannot return while a task still holds the mutex.
  s->wg.Done();
}

TEST(AsyncMutex, ExcludesTasksOnEveryThreadAcrossSuspensions) {
  auto s = std::make_shared<Shared>();
  constexpr int kTasks = 40;
  s->wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) rt::Spawn(rt::NewStrand(), holdAcrossSleep(s), "mutex test");
  s->wg.Wait();
  EXPECT_EQ(s->entered.load(), kTasks);
  EXPECT_EQ(s->maxInside.load(), 1);
  EXPECT_FALSE(s->mu.Locked());
}

Task<void> lockAndRecord(queue::AsyncMutex* mu, std::vector<int>* order, int id) {
  co_await mu->Lock();
  order->push_back(id);
  mu->Unlock();
}

TEST(AsyncMutex, WaitersGetItInArrivalOrderWithoutBlockingTheirThread) {
  queue::AsyncMutex mu;
  ASSERT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryLock());
  std::vector<int> order;
  auto strand = rt::NewStrand();
  std::vector<std::future<void>> done;
  // The round trip through the same strand lets task i queue on the mutex before task i + 1 is
  // spawned, which fixes the arrival order.
  for (int i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(strand, lockAndRecord(&mu, &order, i), asio::use_future));
    // The strand still runs other work while its tasks wait for the mutex.
    EXPECT_EQ(RunTask(strand, [](int v) -> Task<int> { co_return v; }(i)), i);
  }
  mu.Unlock();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mu.Locked());
}

Task<int> answer() {
  co_await rt::Sleep(1ms);
  co_return 42;
}

Task<std::string> waitInside() {
  try {
    rt::RunAndWait(answer());
  } catch (const std::logic_error& e) {
    co_return e.what();
  }
  co_return "waited";
}

TEST(RunAndWait, WaitsFromOtherThreadsAndRefusesOnTheRuntime) {
  EXPECT_FALSE(rt::OnRuntimeThread());
  EXPECT_EQ(rt::RunAndWait(answer()), 42);
  EXPECT_EQ(RunTask(waitInside()), "a runtime thread may not block waiting for a task") << "io thread";
  auto onPool = [] {
    try {
      return std::to_string(rt::RunAndWait(answer()));
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(RunTask(rt::Offload(onPool)), "a runtime thread may not block waiting for a task") << "blocking pool";
}

}  // namespace
}  // namespace ostrel
