/*
 * Checks how the settings providers mirror a stored Config: seeds built from the record give the
 * providers their parts, and configProvider joins the parts again and tells its listeners only
 * when the result differs. Each test posts through a ManualLoop, so delayed work waits in a queue
 * until the test runs it.
 */
#include <gtest/gtest.h>

#include "client/providers/settings_providers.hpp"
#include "client/providers/tests/manual_loop.hpp"

namespace talvane::providers {
namespace {

Config Stored() {
  Config c;
  c.currentProfileId = 42;
  c.overrideDns = true;
  c.appSettingProps.testUrl = "http://127.0.0.1/t";
  c.networkProps.proxyGuardDuration = 77;
  c.vpnProps.enable = false;
  c.themeProps.primaryColor = std::nullopt;
  c.proxiesStyleProps.sortType = ProxiesSortType::kDelay;
  c.windowProps.width = 800;
  c.patchVortaConfig.mixedPort = 9999;
  c.excludeSSIDs = {"Office"};
  return c;
}

TEST(ConfigProvider, UnseededContainerHoldsTheDefaults) {
  ManualLoop loop;
  state::Container box({}, loop.Poster());
  EXPECT_EQ(box.Read(configProvider), Config{});
  EXPECT_EQ(box.Read(windowSettingProvider).width, 0);
  EXPECT_TRUE(box.Read(excludeSSIDsProvider).empty());
}

TEST(ConfigProvider, SeededFromTheStoredRecordFieldByField) {
  const Config stored = Stored();
  // A part without its seed would fall back to its default, such as width 0 instead of 800, and
  // break the equality below.
  const auto seeds = BuildConfigOverrides(stored);
  EXPECT_EQ(seeds.size(), 10u);
  ManualLoop loop;
  state::Container box(seeds, loop.Poster());
  EXPECT_EQ(box.Read(configProvider), stored);
  EXPECT_EQ(box.Read(currentProfileIdProvider), 42);
  EXPECT_EQ(box.Read(patchVortaConfigProvider).mixedPort, 9999);
  EXPECT_EQ(box.Read(excludeSSIDsProvider), StringList{"Office"});
}

TEST(ConfigProvider, RecomputesAndTellsOnlyWhenAPartChanges) {
  ManualLoop loop;
  state::Container box(BuildConfigOverrides(Stored()), loop.Poster());
  std::vector<Config> saved;
  auto sub = box.Listen(configProvider, [&](const Config&, const Config& c) { saved.push_back(c); });
  // An equal record assigned by a settings screen changes nothing.
  box.NotifierOf(networkSettingProvider).Set(Stored().networkProps);
  // A filled optional goes on to Set even with an equal value, unlike an empty one, so this puts
  // the comparison to the test.
  box.NotifierOf(overrideDnsProvider).Update([](const bool& v) { return std::optional<bool>(v); });
  EXPECT_TRUE(saved.empty());
  box.NotifierOf(overrideDnsProvider).Set(false);
  ASSERT_EQ(saved.size(), 1u);
  Config want = Stored();
  want.overrideDns = false;
  EXPECT_EQ(saved.back(), want);
}

TEST(ConfigProvider, SettingsOutliveTheirWatchers) {
  ManualLoop loop;
  state::Container box({}, loop.Poster());
  box.NotifierOf(currentProfileIdProvider).Set(std::optional<int64_t>(7));
  // The exchange empties the queue first, so a task that posts another one does not grow the
  // vector being walked.
  for (auto& f : std::exchange(loop.posted, {})) f();
  box.RunIdleChecks();
  EXPECT_EQ(box.Read(currentProfileIdProvider), 7);
}

}  // namespace
}  // namespace talvane::providers
