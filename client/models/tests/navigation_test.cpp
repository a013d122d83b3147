/*
 * Checks three independent helpers: the list of navigation entries, the small collection
 * functions, and the logger CommonPrint. The navigation test builds the list for two sets of
 * options and compares it entry by entry. The logger test follows a line through masking to the
 * console and, once a receiver is attached, on to the app. Its steps build on each other, because
 * each Attach changes where the following lines go.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "client/common/collections.hpp"
#include "client/models/common_print.hpp"
#include "client/models/navigation.hpp"

namespace talvane {
namespace {

using M = NavigationItemMode;

TEST(Navigation, EntriesAndWhereTheyShow) {
  struct Case {
    NavigationOptions options;
    std::vector<std::vector<M>> wantModes;  // dashboard, resources, logs, plans, more, profile
  } cases[] = {
      {{}, {{M::kMobile, M::kDesktop}, {M::kMore}, {}, {M::kDesktop, M::kMobile}, {}, {M::kDesktop, M::kMobile}}},
      {{true, false, true},
       {{M::kMobile, M::kDesktop}, {M::kMore}, {M::kDesktop, M::kMore}, {}, {M::kDesktop, M::kMobile},
        {M::kDesktop, M::kMobile}}},
  };
  const std::vector<PageLabel> order{PageLabel::kDashboard, PageLabel::kResources, PageLabel::kLogs,
                                     PageLabel::kPlans,     PageLabel::kMore,      PageLabel::kProfile};
  // Entries that show nowhere stay in the list with no modes, so both option sets give six entries
  // in the same order. Modes are compared as lists, so their order counts too.
  for (const auto& c : cases) {
    auto items = GetNavigationItems(c.options);
    ASSERT_EQ(items.size(), 6u);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].label, order[i]);
      EXPECT_EQ(items[i].modes, c.wantModes[i]) << EnumText(items[i].label);
      EXPECT_TRUE(items[i].keep);
    }
  }
  EXPECT_EQ(GetNavigationItems()[0].description, std::nullopt);
  EXPECT_EQ(GetNavigationItems()[1].description, "resourcesDesc");
}

TEST(Collections, ListsSetsAndCaches) {
  FixedList<int> three(3);
  // The fourth value pushes out the oldest, 1, and leaves 2, 3, 4.
  for (int i = 1; i <= 4; ++i) three.Add(i);
  EXPECT_EQ(three.List(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(FixedList<int>(3, {1, 2, 3, 4, 5}).List(), (std::vector<int>{3, 4, 5}));
  // A limit of 0 means no limit, not an empty list.
  FixedList<int> unbounded(0);
  for (int i = 0; i < 2000; ++i) unbounded.Add(i);
  EXPECT_EQ(unbounded.List().size(), 2000u);

  std::vector<int> v{1, 2, 3, 4, 5};
  // The newest entries are kept, so the front is cut away.
  Truncate(v, 2);
  EXPECT_EQ(v, (std::vector<int>{4, 5}));
  // Zero leaves the list alone; it does not empty it.
  Truncate(v, 0);
  EXPECT_EQ(v.size(), 2u);

  struct Case {
    size_t n;
    std::vector<size_t> want;
  } batches[] = {{250, {100, 100, 50}}, {100, {100}}, {0, {}}, {101, {100, 1}}};
  for (const auto& c : batches) {
    std::vector<size_t> sizes;
    // The batch size is left at its default of 100, so 250 items give 100, 100 and 50. An empty
    // list gives no batch at all, not one empty batch.
    for (const auto& b : Batch(std::vector<int>(c.n))) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.want) << c.n;
  }
  // The separator goes only between elements, so a single one gets none.
  EXPECT_EQ(Separated<int>({7}, 0), std::vector<int>{7});
  EXPECT_EQ(Separated<int>({1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
  EXPECT_TRUE(Separated<int>({}, 0).empty());

  std::map<std::string, std::optional<int>> cache{{"empty", std::nullopt}};
  int computed = 0;
  // The callback counts its own runs. One run over three calls shows that the later two were
  // answered from the map.
  for (int i = 0; i < 3; ++i) UpdateCacheValue(cache, std::string("k"), [&] { return std::optional<int>(++computed); });
  EXPECT_EQ(computed, 1);
  // A stored nullopt counts as absent, so the callback runs and its 9 is returned.
  EXPECT_EQ(UpdateCacheValue(cache, std::string("empty"), [&] { return std::optional<int>(9); }), 9);

  std::set<int> s{1};
  // A value present is taken out and a missing one put in, which turns {1} into {2}.
  AddOrRemove(s, 1);
  AddOrRemove(s, 2);
  EXPECT_EQ(s, std::set<int>{2});
  EXPECT_EQ(SafeLast({}), Traffic{});
}

TEST(CommonPrint, LinesAreMaskedAndReachTheAppOnlyOnceAttached) {
  // A logger of its own instead of the shared instance, so the receivers set here do not stay
  // behind for other tests.
  CommonPrint p;
  std::vector<std::string> console;
  std::vector<Log> app;
  p.SetConsole([&](const std::string& l) { console.push_back(l); });
  p.Log("fetch https://panel.example/sub?token=abc from 8.8.4.4");
  // The address is masked as a whole, its query included, while the IP keeps its first number and
  // last digit.
  EXPECT_EQ(console.back(), "[APP] fetch **** from 8.***.***.*4");
  EXPECT_TRUE(app.empty());
  p.Attach([&](Log l) { app.push_back(std::move(l)); });
  p.Log("password=hunter2", LogLevel::kWarning);
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].payload, "[APP] password=****");
  EXPECT_EQ(app[0].logLevel, LogLevel::kWarning);
  EXPECT_EQ(app[0].dateTime.size(), 19u);
  p.Attach([](Log) { throw std::runtime_error("full"); });
  // A failing receiver must not disturb the caller, and the console still gets the line.
  EXPECT_NO_THROW(p.Log("still fine"));
  EXPECT_EQ(console.back(), "[APP] still fine");
  // Debug lines (what the client polls) are written only when asked for.
  p.Attach([&](Log l) { app.push_back(std::move(l)); });
  const size_t lines = console.size(), logged = app.size();
  p.Log("Invoke getTotalTraffic", LogLevel::kDebug);
  EXPECT_EQ(console.size(), lines);
  EXPECT_EQ(app.size(), logged);
}

}  // namespace
}  // namespace talvane
