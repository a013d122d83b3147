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


TEST(DelayDataSource, AResultIsKeptAsMeasured) {
  const std::pair<std::optional<int64_t>, std::optional<int64_t>> cases[] = {
      {250, 250}, {5, 5}, {1, 1}, {-1, -1}, {0, 0}, {std::nullopt, -1}};
  for (const auto& [reported, stored] : cases) {
    SCOPED_TRACE(reported.value_or(-99));
    ManualLoop loop;
    state::Container c{{}, loop.Poster()};
    c.NotifierOf(delayDataSourceProvider).SetDelay(core::Delay{"a", "http://t/", reported});
    const auto* row = c.Read(delayDataSourceProvider).Find("http://t/");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->Find("a"), nullptr);
    EXPECT_EQ(*row->Find("a"), stored);
  }
}

// A delay test writes its results one by one: all of one loop turn reach the
// listeners and dependents as one notification holding every value.
TEST(DelaySingles, OneNotificationPerLoopTurnWithAllValues) {
  constexpr int kNodes = 300;
  ManualLoop loop;
  state::Container c{{}, loop.Poster()};
  auto& store = c.NotifierOf(delayDataSourceProvider);
  store.SetDelay({"seen", "http://t/", 1});
  int computes = 0;
  const state::Computed<size_t> rowSize{"rowSizeProvider", [&](state::Ref& r) {
                                          ++computes;
                                          const auto* row = r.Watch(delayDataSourceProvider).Find("http://t/");
                                          return row ? row->size() : 0;
                                        }};
  std::vector<DelayMap> heard;
  auto sub = c.Listen(delayDataSourceProvider, [&](const DelayMap&, const DelayMap& next) { heard.push_back(next); });
  auto mirror = c.Listen(rowSize, [](const size_t&, const size_t&) {});
  for (auto& f : std::exchange(loop.posted, {})) f();
  const int computesBefore = computes;
  for (int i = 0; i < kNodes; ++i) store.SetDelay({"n" + std::to_string(i), i % 2 ? "http://t/" : "http://u/", i});
  store.SetDelay({"n0", "http://u/", std::nullopt});  // a later result wins
  // The notifier's own value is current at once; nobody has been told yet.
  EXPECT_EQ(store.Value().Find("http://u/")->size(), size_t{kNodes / 2});
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(computes, computesBefore);
  ASSERT_EQ(loop.posted.size(), 1u);  // one flush for the whole turn
  for (auto& f : std::exchange(loop.posted, {})) f();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(computes, computesBefore + 1);
  EXPECT_EQ(c.Read(rowSize), size_t{kNodes / 2 + 1});
  const DelayMap& told = heard.front();
  EXPECT_EQ(told.Find("http://u/")->Find("n0")->value_or(0), -1);
  for (int i = 1; i < kNodes; ++i)
    EXPECT_EQ(told.Find(i % 2 ? "http://t/" : "http://u/")->Find("n" + std::to_string(i))->value_or(-2), i);

  // Results that leave the map as it was wake nobody.
  store.SetDelay({"seen", "http://t/", 99});
  store.SetDelay({"seen", "http://t/", 1});
  for (auto& f : std::exchange(loop.posted, {})) f();
  EXPECT_EQ(heard.size(), 1u);
}

// A read from outside a notification sees its dependents current before the
// loop turns, and a batch tells the held-back singles with it, in order.
TEST(DelaySingles, ReadsAndBatchesTellHeldBackResultsFirst) {
  ManualLoop loop;
  state::Container c{{}, loop.Poster()};
  const state::Computed<bool> hasA{"hasAProvider", [](state::Ref& r) {
                                     const auto* row = r.Watch(delayDataSourceProvider).Find("http://t/");
                                     return row && row->Find("a");
                                   }};
  auto keep = c.Listen(hasA, [](const bool&, const bool&) {});
  c.NotifierOf(delayDataSourceProvider).SetDelay({"a", "http://t/", 5});
  EXPECT_TRUE(c.Read(hasA));

  std::vector<size_t> sizes;
  auto sub = c.Listen(delayDataSourceProvider,
                      [&](const DelayMap&, const DelayMap& next) {
                        const auto* row = next.Find("http://t/");
                        sizes.push_back(row ? row->size() : 0);
                      });
  c.NotifierOf(delayDataSourceProvider).SetDelay({"b", "http://t/", 6});
  c.NotifierOf(delayDataSourceProvider).SetDelays({{"c", "http://t/", 7}});
  EXPECT_EQ(sizes, (std::vector<size_t>{3}));
  ResetForFullSetup(c);
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 0}));
  c.NotifierOf(delayDataSourceProvider).SetDelay({"d", "http://t/", 8});
  ResetForFullSetup(c);  // the held-back result is told before the map empties
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 0, 1, 0}));
  EXPECT_TRUE(c.Read(delayDataSourceProvider).empty());
  for (auto& f : std::exchange(loop.posted, {})) f();
  EXPECT_EQ(sizes.size(), 4u);
}

Traffic T(int up, int down) { return Traffic{Number{up}, Number{down}}; }

TEST(Traffics, RepeatedSamplesAreStoredOnceAndClearAlwaysTells) {
  struct Case {
    const char* name;
    std::vector<Traffic> samples;
    size_t stored;
  } cases[] = {
      {"two equal in a row", {T(1, 2), T(1, 2)}, 1},
      {"equal ones apart", {T(1, 2), T(3, 4), T(1, 2)}, 3},
      {"same up, other down", {T(1, 2), T(1, 3)}, 2},
      {"beyond the bound", [] {
         std::vector<Traffic> v;
         for (int i = 0; i < 31; ++i) v.push_back(T(i, 0));
         return v;
       }(), kTrafficsBound},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    state::Container c;
    for (const auto& t : k.samples) c.NotifierOf(trafficsProvider).AddTraffic(t);
    const auto& list = c.Read(trafficsProvider).List();
    ASSERT_EQ(list.size(), k.stored);
    EXPECT_TRUE(list.back() == k.samples.back());
  }
  state::Container c;
  int heard = 0;
  auto sub = c.Listen(trafficsProvider, [&](const auto&, const auto&) { ++heard; });
  c.NotifierOf(trafficsProvider).Clear();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(c.Read(trafficsProvider).MaxLength(), kTrafficsBound);
}

// The rate is the bytes between two readings of the totals over the time
// between them: a poll that comes late does not show a burst, one that comes
// early does not show nothing.
TEST(TrafficRate, BytesBetweenReadingsOverTheTimeBetween) {
  using std::chrono::milliseconds;
  struct Reading {
    int64_t up, down;
    int64_t atMs;
    bool onlyProxy;
    std::optional<std::pair<int64_t, int64_t>> rate;
  } readings[] = {
      {0, 0, 0, false, std::nullopt},                          // the first only starts
      {1000, 2000000, 2000, false, std::pair{500, 1000000}},   // 2 s apart
      {1000, 2500000, 2500, false, std::pair{0, 1000000}},     // half a second later
      {1000, 2500000, 5500, false, std::pair{0, 0}},           // idle
      {1000, 5500000, 8500, false, std::pair{0, 1000000}},     // 3 s late, no burst
      {1000, 5500000, 8500, false, std::nullopt},              // no time passed
      {10, 100, 9500, false, std::nullopt},                    // the counters were reset
      {10, 1100, 10500, false, std::pair{0, 1000}},
      {5, 600, 11500, true, std::nullopt},                     // other counters
      {5, 1600, 12500, true, std::pair{0, 1000}},
  };
  TrafficRate rate;
  int i = 0;
  for (const auto& r : readings) {
    SCOPED_TRACE(i++);
    const std::optional<Traffic> got = rate.Next(r.up, r.down, milliseconds(r.atMs), r.onlyProxy);
    ASSERT_EQ(got.has_value(), r.rate.has_value());
    if (!got) continue;
    EXPECT_EQ(got->up.value, r.rate->first);
    EXPECT_EQ(got->down.value, r.rate->second);
  }
  rate.Reset();
  EXPECT_FALSE(rate.Next(20, 2000, milliseconds(20000), true));
}

TEST(Providers, SetProviderReplacesOnlyTheFirstKnownName) {
  const std::vector<Json> start{{{"name", "a"}, {"count", 1}}, {{"name", "b"}, {"count", 1}},
                                {{"name", "a"}, {"count", 1}}};
  struct Case {
    const char* name;
    std::optional<Json> provider;
    std::vector<int> counts;
    int notifications;
  } cases[] = {
      {"absent", std::nullopt, {1, 1, 1}, 0},
      {"unknown name", Json{{"name", "z"}, {"count", 9}}, {1, 1, 1}, 0},
      {"name held twice", Json{{"name", "a"}, {"count", 9}}, {9, 1, 1}, 1},
      {"second name", Json{{"name", "b"}, {"count", 5}}, {1, 5, 1}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    state::Container c;
    c.NotifierOf(providersProvider).Set(start);
    int heard = 0;
    auto sub = c.Listen(providersProvider, [&](const auto&, const auto&) { ++heard; });
    c.NotifierOf(providersProvider).SetProvider(k.provider);
    std::vector<int> counts;
    for (const auto& p : c.Read(providersProvider)) counts.push_back(p["count"].get<int>());
    EXPECT_EQ(counts, k.counts);
    EXPECT_EQ(heard, k.notifications);
  }
}

TEST(SortNum, AddYieldsTheNumberBefore) {
  state::Container c;
  EXPECT_EQ(c.NotifierOf(sortNumProvider).Add(), 0);
  EXPECT_EQ(c.NotifierOf(sortNumProvider).Add(), 1);
  EXPECT_EQ(c.Read(sortNumProvider), 2);
}

// Each step: wait, then start or stop; then the flag's value is checked.
TEST(Loading, StaysShownAtLeastASecondAfterTheLatestStart) {
  using namespace std::chrono_literals;
  struct Step {
    Millis wait;
    char op;  // 's' start, 'x' stop, '-' nothing
    bool shown;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"stop soon after start", {{0ms, 's', true}, {200ms, 'x', true}, {799ms, '-', true}, {1ms, '-', false}}},
      {"stop late", {{0ms, 's', true}, {1500ms, 'x', false}}},
      {"start again while waiting",
       {{0ms, 's', true}, {200ms, 'x', true}, {500ms, 's', true}, {2000ms, '-', true}, {0ms, 'x', false}}},
      {"stop without start", {{0ms, 'x', false}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeTimers timers;
    loadingClock() = LoadingClock{&timers, [&timers] { return timers.Now(); }};
    {
      state::Container c;
      auto& flag = c.NotifierOf(loadingProvider("proxies"));
      c.NotifierOf(loadingProvider("other")).Start();
      for (size_t i = 0; i < k.steps.size(); ++i) {
        const auto& st = k.steps[i];
        timers.Advance(st.wait);
        if (st.op == 's') flag.Start();
        if (st.op == 'x') flag.Stop();
        EXPECT_EQ(c.Read(loadingProvider("proxies")), st.shown) << "step " << i;
      }
      EXPECT_TRUE(c.Read(loadingProvider("other")));
    }
    // A flag gone with its container leaves no timer behind.
    EXPECT_EQ(timers.Pending(), 0u);
    loadingClock() = LoadingClock{};
  }
}

// The client's own lines of one loop turn: in the list at once and in order,
// told once; the list a listener was given is not changed by later lines,
// and the bound holds across turns.
TEST(LogsDeferred, OneNotificationPerTurnInOrderAndToldListsKept) {
  ManualLoop loop;
  state::Container c{{}, loop.Poster()};
  auto& logs = c.NotifierOf(logsProvider);
  std::vector<FixedList<Log>> heard;
  auto sub = c.Listen(logsProvider, [&](const FixedList<Log>&, const FixedList<Log>& next) { heard.push_back(next); });
  for (auto& f : std::exchange(loop.posted, {})) f();
  auto payloads = [](const FixedList<Log>& l) {
    std::vector<std::string> out;
    for (const auto& line : l.List()) out.push_back(line.payload);
    return out;
  };
  logs.AddLog(Log{LogLevel::kInfo, "before", ""});
  heard.clear();
  const FixedList<Log> held = logs.Value();
  for (int i = 0; i < 3; ++i) logs.AddLogDeferred(Log{LogLevel::kInfo, std::to_string(i), ""});
  EXPECT_EQ(payloads(logs.Value()), (std::vector<std::string>{"before", "0", "1", "2"}));
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(payloads(held), std::vector<std::string>{"before"});
  ASSERT_EQ(loop.posted.size(), 1u);
  for (auto& f : std::exchange(loop.posted, {})) f();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(payloads(heard[0]), (std::vector<std::string>{"before", "0", "1", "2"}));

  // The next turn's lines leave the list told before as it was.
  for (size_t i = 3; i < kLogsBound + 2; ++i) logs.AddLogDeferred(Log{LogLevel::kInfo, std::to_string(i), ""});
  EXPECT_EQ(heard[0].List().size(), 4u);
  for (auto& f : std::exchange(loop.posted, {})) f();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].List().size(), kLogsBound);
  EXPECT_EQ(heard[1].List().front().payload, "2");
  EXPECT_EQ(heard[1].List().back().payload, std::to_string(kLogsBound + 1));
  EXPECT_FALSE(heard[1].SameBuffer(heard[0]));

  // A plain line in the middle of a turn is kept with the deferred ones.
  logs.AddLogDeferred(Log{LogLevel::kInfo, "x", ""});
  logs.AddLog(Log{LogLevel::kInfo, "y", ""});
  logs.AddLogDeferred(Log{LogLevel::kInfo, "z", ""});
  for (auto& f : std::exchange(loop.posted, {})) f();
  const auto& last = heard.back().List();
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last[last.size() - 3].payload, "x");
  EXPECT_EQ(last[last.size() - 2].payload, "y");
  EXPECT_EQ(last.back().payload, "z");
}

TEST(FullSetup, EmptiesTheListsWithTheShorterBoundAndTheDelays) {
  state::Container c;
  for (int i = 0; i < 1001; ++i) c.NotifierOf(logsProvider).AddLog(Log{LogLevel::kInfo, std::to_string(i), ""});
  EXPECT_EQ(c.Read(logsProvider).List().front().payload, "1");
  c.NotifierOf(delayDataSourceProvider).SetDelay({"a", "http://t/", 5});
  ResetForFullSetup(c);
  EXPECT_TRUE(c.Read(delayDataSourceProvider).empty());
  EXPECT_TRUE(c.Read(requestsProvider).List().empty());
  EXPECT_EQ(c.Read(requestsProvider).MaxLength(), kSetupListsBound);
  for (int i = 0; i < 501; ++i) c.NotifierOf(logsProvider).AddLog(Log{LogLevel::kInfo, std::to_string(i), ""});
  EXPECT_EQ(c.Read(logsProvider).List().size(), kSetupListsBound);
  EXPECT_EQ(c.Read(logsProvider).List().front().payload, "1");
}

}  // namespace
}  // namespace talvane::providers
