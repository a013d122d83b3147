#include <gtest/gtest.h>

#include "client/providers/runtime_providers.hpp"
#include "client/providers/tests/manual_loop.hpp"

namespace talvane::providers {
namespace {

using Delays = std::vector<core::Delay>;

// Applying a batch at once must leave what the same results one by one
// leave, while telling the listeners once (or not at all for no change).
TEST(DelayBatch, OneNotificationAndTheSameMapAsSingleResults) {
  struct Case {
    const char* name;
    Delays before;
    Delays batch;
    int notifications;
  } cases[] = {
      {"empty batch", {{"a", "http://t/", 5}}, {}, 0},
      {"new rows for two addresses", {}, {{"a", "http://t/", 5}, {"b", "http://u/", 7}, {"c", "http://t/", 9}}, 1},
      {"later result for a proxy wins",
       {},
       {{"a", "http://t/", 0}, {"a", "http://t/", 40}, {"b", "http://t/", std::nullopt}},
       1},
      {"only unchanged values", {{"a", "http://t/", 5}, {"b", "http://t/", -1}},
       {{"b", "http://t/", std::nullopt}, {"a", "http://t/", 5}}, 0},
      {"existing rows and order kept",
       {{"x", "http://first/", 1}, {"a", "http://t/", 5}, {"y", "http://last/", 2}},
       {{"z", "http://t/", 3}, {"a", "http://t/", 6}},
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ManualLoop loop;
    state::Container batched{{}, loop.Poster()}, single{{}, loop.Poster()};
    for (const auto& d : k.before) {
      batched.NotifierOf(delayDataSourceProvider).SetDelay(d);
      single.NotifierOf(delayDataSourceProvider).SetDelay(d);
    }
    int heard = 0;
    auto sub = batched.Listen(delayDataSourceProvider, [&](const DelayMap&, const DelayMap&) { ++heard; });
    batched.NotifierOf(delayDataSourceProvider).SetDelays(k.batch);
    for (const auto& d : k.batch) single.NotifierOf(delayDataSourceProvider).SetDelay(d);
    EXPECT_EQ(heard, k.notifications);
    const DelayMap& got = batched.Read(delayDataSourceProvider);
    const DelayMap& want = single.Read(delayDataSourceProvider);
    EXPECT_TRUE(got == want);
    // Same order of addresses and of proxies, not only the same entries.
    std::vector<std::string> gotKeys, wantKeys;
    for (const auto& [url, row] : got)
      for (const auto& [name, v] : row) gotKeys.push_back(url + " " + name + " " + std::to_string(v.value_or(-2)));
    for (const auto& [url, row] : want)
      for (const auto& [name, v] : row) wantKeys.push_back(url + " " + name + " " + std::to_string(v.value_or(-2)));
    EXPECT_EQ(gotKeys, wantKeys);
  }
}

}  // namespace
}  // namespace talvane::providers
