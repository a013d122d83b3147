// Settings changes reach the preference store once per burst, holding the
// record in force when the burst ends.
#include <gtest/gtest.h>

#include "client/manager/config_saver.hpp"
#include "client/providers/settings_providers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::manager {
namespace {

using namespace std::chrono_literals;

struct SaverTest : ::testing::Test {
  testsupport::TempDir dir{"config-saver"};
  Preferences prefs{dir.Join("prefs.json")};
  FakeTimers timers;
  state::Container c;
  ConfigSaver saver{c, prefs, timers};

  void SetDns(bool v) { c.NotifierOf(providers::overrideDnsProvider).Set(v); }
  std::optional<bool> StoredDns() {
    auto m = prefs.GetConfigMap();
    if (!m) return std::nullopt;
    return Codec<Config>::Read(*m).overrideDns;
  }
};

TEST_F(SaverTest, OneSaveAfterTheLastOfABurst) {
  SetDns(true);
  timers.Advance(100ms);
  SetDns(false);
  timers.Advance(100ms);
  SetDns(true);
  timers.Advance(599ms);
  EXPECT_EQ(StoredDns(), std::nullopt);
  timers.Advance(1ms);
  EXPECT_EQ(StoredDns(), true);
  EXPECT_FALSE(saver.Pending());
}

TEST_F(SaverTest, AChangeUndoneWithinTheQuietPeriodSavesTheFirstValue) {
  SetDns(true);
  SetDns(false);
  timers.Advance(600ms);
  EXPECT_EQ(StoredDns(), false);
}

TEST_F(SaverTest, AnEqualRecordSavesNothingAndSaveNowStoresAtOnce) {
  c.NotifierOf(providers::networkSettingProvider).Set(NetworkProps{});
  EXPECT_FALSE(saver.Pending());
  SetDns(true);
  saver.SaveNow();
  EXPECT_EQ(StoredDns(), true);
  EXPECT_FALSE(saver.Pending());
}

}  // namespace
}  // namespace talvane::manager
