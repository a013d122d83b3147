/*
 * Checks a connection pool of plain ints, with a clock the test moves by hand and factories whose
 * results are easy to tell apart. Pooled values come back in the order they were put in; when none
 * is usable the factory is asked, and its error reaches the caller unchanged. Values dropped for
 * age, for lack of room or with the pool itself go to the evict callback, which records them.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/pool/pool.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

struct Made {
  // Starts far from the pooled values 1, 2 and 3, so a result of 100 can only come from the
  // factory.
  int next = 100;
  std::vector<int> evicted;
};

Task<errors::Result<int>> Factory(std::shared_ptr<Made> m, ContextPtr) { co_return errors::Result<int>{m->next++, {}}; }
Task<errors::Result<int>> Failing(ContextPtr) { co_return errors::Result<int>{0, Error::New("no more")}; }

TEST(ConnPool, AgeLimitIsInWholeMillisecondsMoreThan) {
  auto made = std::make_shared<Made>();
  TimePoint now = Clock::now();
  {
    connpool::Pool<int> p([made](ContextPtr c) { return Factory(made, std::move(c)); }, [&] { return now; });
    p.SetAge(15000);
    p.SetEvict([made](int v) { made->evicted.push_back(v); });
    p.Put(1);
    p.Put(2);
    now += 15000ms;
    auto [a, err] = RunTask(p.Get());
    EXPECT_FALSE(err);
    EXPECT_EQ(a, 1);  // exactly at the limit: still handed out
    now += 1ms;
    auto [b, err2] = RunTask(p.Get());
    EXPECT_EQ(b, 100);  // 2 was too old: evicted, then the factory
    EXPECT_EQ(made->evicted, std::vector<int>{2});
    p.Put(3);
  }
  // A discarded pool evicts what it still holds.
  EXPECT_EQ(made->evicted, (std::vector<int>{2, 3}));
}

TEST(ConnPool, FullPoolEvictsAndFactoryErrorsPassThrough) {
  auto made = std::make_shared<Made>();
  auto p = connpool::New<int>(Failing, {connpool::WithSize<int>(2),
                                        connpool::WithEvict<int>([made](int v) { made->evicted.push_back(v); })});
  p->Put(1);
  p->Put(2);
  // With room for two, the newcomer is evicted and the values already held stay.
  p->Put(3);
  EXPECT_EQ(made->evicted, std::vector<int>{3});
  EXPECT_EQ(RunTask(p->Get()).value(), 1);
  EXPECT_EQ(RunTask(p->Get()).value(), 2);
  EXPECT_EQ(RunTask(p->Get()).err().Text(), "no more");
}

}  // namespace
}  // namespace ostrel
