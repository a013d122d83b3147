// The runtime state as the start-up seeds it, and the group refresh that
// follows the proxies page and its sorting.
#include <gtest/gtest.h>

#include "client/app/managers.hpp"
#include "client/app/shell_providers.hpp"
#include "client/common/timing.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {
namespace {

using namespace talvane::providers;

// Joins the runtime seeds with those of a default Config, because the tests read and write
// settings as well as runtime state. The record is only read, so one record can seed several
// containers.
state::Container Seeded(const AppState& s) {
  std::vector<state::Seed> seeds = BuildAppStateOverrides(s);
  for (auto& seed : BuildConfigOverrides(Config{})) seeds.push_back(std::move(seed));
  return state::Container(std::move(seeds));
}

// The record gets a version and a group of its own, so the reads below show that they were taken
// over. The core status is the exception: the record says connected, the container must say
// connecting.
TEST(AppStateOverrides, TheRunStartsFromTheRecordAndWritersNeverChangeIt) {
  AppState start = InitialAppState(Brightness::kDark);
  start.version = 6;
  start.groups = {Group{}};
  start.coreStatus = CoreStatus::kConnected;  // not taken: a run starts connecting
  state::Container c = Seeded(start);
  EXPECT_FALSE(c.Read(initProvider));
  EXPECT_EQ(c.Read(currentPageLabelProvider), PageLabel::kDashboard);
  EXPECT_EQ(c.Read(systemBrightnessProvider), Brightness::kDark);
  EXPECT_EQ(c.Read(versionProvider), 6);
  EXPECT_EQ(c.Read(groupsProvider).size(), 1u);
  EXPECT_EQ(c.Read(coreStatusProvider), CoreStatus::kConnecting);
  // The size limits belong to the seeded collections and must be there while these are still
  // empty.
  EXPECT_EQ(c.Read(logsProvider).MaxLength(), 1000u);
  EXPECT_EQ(c.Read(requestsProvider).MaxLength(), 1000u);
  EXPECT_EQ(c.Read(trafficsProvider).MaxLength(), 30u);
  EXPECT_TRUE(c.Read(logsProvider).List().empty());
  EXPECT_FALSE(c.Read(realTunEnableProvider));

  // Writers replace collections: the record keeps its start content, so a
  // second container from it starts empty again.
  c.NotifierOf(logsProvider).AddLog(Log{LogLevel::kInfo, "line", {}});
  // The delays are a second kind of collection. If a seed shared its storage with the record, this
  // write would show up in the container built next.
  c.NotifierOf(delayDataSourceProvider).SetDelay(core::Delay{"a", "http://t/", 10});
  EXPECT_EQ(c.Read(logsProvider).List().size(), 1u);
  state::Container again = Seeded(start);
  EXPECT_TRUE(again.Read(logsProvider).List().empty());
  EXPECT_TRUE(again.Read(delayDataSourceProvider).empty());
}

// Each case makes its change on a fresh container and counts the refreshes on fake time. Entering
// the proxies page, the sort counter and the sort type ask for one; moving to another page asks
// for none.
TEST(AppStateManager, TheGroupsAreAskedForWhenTheProxiesPageOrItsSortingChanges) {
  struct Case {
    const char* name;
    std::function<void(state::Container&)> change;
    int refreshes;
  };
  auto page = [](PageLabel p) { return [p](state::Container& c) { c.NotifierOf(currentPageLabelProvider).Set(p); }; };
  const std::vector<Case> cases = {
      {"proxies page entered", page(PageLabel::kProxies), 1},
      {"another page", page(PageLabel::kLogs), 0},
      {"sort counter", [](state::Container& c) { c.NotifierOf(sortNumProvider).Add(); }, 1},
      {"sort type",
       [](state::Container& c) {
         auto s = c.Read(proxiesStyleSettingProvider);
         s.sortType = ProxiesSortType::kDelay;
         c.NotifierOf(proxiesStyleSettingProvider).Set(s);
       },
       1},
      {"a burst",
       [](state::Container& c) {
         // Three triggers with no time between them must fold into one refresh.
         c.NotifierOf(currentPageLabelProvider).Set(PageLabel::kProxies);
         c.NotifierOf(sortNumProvider).Add();
         c.NotifierOf(sortNumProvider).Add();
       },
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Container and timers are made anew for each case, so no pending refresh carries over. The
    // manager is declared after both and is therefore destroyed before them.
    state::Container c = Seeded(InitialAppState(Brightness::kLight));
    FakeTimers timers;
    int refreshes = 0;
    AppStateManager::Hooks hooks;
    hooks.updateGroups = [&] { ++refreshes; };
    AppStateManager manager(c, hooks, timers);
    k.change(c);
    // The two steps pin the delay to 600 ms: nothing may have run at 599, and the expected count
    // must be reached one millisecond later.
    timers.Advance(Millis(599));
    EXPECT_EQ(refreshes, 0);
    timers.Advance(Millis(1));
    EXPECT_EQ(refreshes, k.refreshes);
  }
}

}  // namespace
}  // namespace talvane::app
