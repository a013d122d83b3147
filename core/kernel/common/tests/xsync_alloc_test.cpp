// A map that was never written to costs no allocation to read: every proxy
// keeps one for its delay records per URL, read each time the proxies are
// listed, and most are never written. Every operator new of this program is
// counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace ostrel::xsync
