// The records every proxy keeps, its last delays and its delay records per
// URL, cost nothing while they hold nothing, and reading them allocates
// nothing: a profile has many proxies that are never tested, and the
// records are read each time the proxies are listed. Every operator new of
// this program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/kernel/common/queue/queue.hpp"
#include "core/kernel/common/tests/counted_new.hpp"
#include "core/kernel/common/xsync/map.hpp"

namespace {
std::atomic<long> g_news{0};
}  // namespace

void OnOperatorNew() noexcept { g_news.fetch_add(1, std::memory_order_relaxed); }

namespace ostrel::xsync {
namespace {

template <class K>
void ExpectReadsAllocateNothing(const K& key) {
  Map<K, std::string> m;
  // The thread's first read registers it with the reclaimer, once.
  Map<K, std::string> first;
  first.Load(key);
  struct Read {
    const char* what;
    std::function<void(Map<K, std::string>&)> run;
  };
  const Read reads[] = {
      {"Load", [&](Map<K, std::string>& x) { EXPECT_FALSE(x.Load(key).second); }},
      {"Range", [](Map<K, std::string>& x) { x.Range([](const K&, const std::string&) { return true; }); }},
      {"Size", [](Map<K, std::string>& x) { EXPECT_EQ(x.Size(), 0u); }},
      {"LoadAndDelete", [&](Map<K, std::string>& x) { EXPECT_FALSE(x.LoadAndDelete(key).second); }},
      {"Delete", [&](Map<K, std::string>& x) { x.Delete(key); }},
  };
  for (const Read& r : reads) {
    const long before = g_news.load();
    r.run(m);
    EXPECT_EQ(g_news.load() - before, 0) << r.what;
  }
  // The first write makes the table; what it stored reads back.
  const long before = g_news.load();
  m.Store(key, "v");
  EXPECT_GT(g_news.load() - before, 0);
  EXPECT_EQ(m.Load(key).first, "v");
  EXPECT_EQ(m.Size(), 1u);
  int seen = 0;
  m.Range([&](const K&, const std::string& v) { return ++seen, v == "v"; });
  EXPECT_EQ(seen, 1);
  m.Delete(key);
  EXPECT_FALSE(m.Load(key).second);
}

TEST(XsyncMapAlloc, ReadingAMapNeverWrittenAllocatesNothing) {
  if (!OSTREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  ExpectReadsAllocateNothing<std::string>("https://example.com/generate_204");
  ExpectReadsAllocateNothing<std::uint16_t>(443);
}

TEST(QueueAlloc, AnEmptyQueueAllocatesNothing) {
  if (!OSTREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  long before = g_news.load();
  queue::Queue<std::uint16_t> q(10);
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.Last(), 0);
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_TRUE(q.Copy().empty());
  EXPECT_EQ(g_news.load() - before, 0);
  // Bounded as its users keep it: the oldest goes first.
  for (std::uint16_t i = 1; i <= 12; ++i) {
    q.Put(i);
    if (q.Len() > 10) q.Pop();
  }
  EXPECT_EQ(q.Copy(), (std::vector<std::uint16_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(q.Last(), 12);
  EXPECT_EQ(q.Pop(), 3);
}

}  // namespace
}  // namespace ostrel::xsync
