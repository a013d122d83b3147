/*
 * Checks what is gathered for applying a profile, first as a one-time read and then as a provider
 * that reloads. The first test drives CurrentApplyInputs over a real database in a temporary
 * directory, changing only the current profile id between rounds. The second listens to
 * currentSetupStateProvider with the container's default Qt posting, so its results arrive only
 * while SpinUntil runs an event loop.
 */
#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include "client/database/daos.hpp"
#include "client/providers/setup_inputs.hpp"
#include "client/providers/tests/manual_loop.hpp"
#include "client/core/tests/await.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::providers {
namespace {

Profile P(int64_t id, OverwriteType type, std::optional<int64_t> scriptId = {}) {
  Profile p;
  p.id = id;
  p.overwriteType = type;
  p.scriptId = scriptId;
  p.lastUpdateDate = Instant::FromMillis(1700000000123);
  StringMap m;
  m.Set("PROXY", "b");
  p.selectedMap = m;
  return p;
}

void PutScript(db::Database& db, int64_t id, const char* label) {
  Script script;
  script.id = id;
  script.label = label;
  // Waits for the write, so the row is there before any provider reads it.
  db::ScriptsDao(db).Put(script).waitForFinished();
}

TEST(SetupInputs, TheCurrentProfilesStateAndSettingsFromTheProviders) {
  testsupport::TempDir dir("talvane-inputs");
  db::Database db(dir.Join("database.sqlite"));
  PutScript(db, 5, "rewrite");

  ManualLoop loop;
  state::Container box({}, loop.Poster());
  box.NotifierOf(profilesProvider)
      .Set({P(1, OverwriteType::kScript, 5), P(2, OverwriteType::kScript, 77), P(3, OverwriteType::kStandard)});
  box.NotifierOf(overrideDnsProvider).Set(true);
  NetworkProps net;
  net.routeMode = RouteMode::kBypassPrivate;
  net.appendSystemDns = true;
  box.NotifierOf(networkSettingProvider).Set(net);

  // With no current profile id set there are no inputs at all, whereas an id without a stored
  // profile, 99 below, still gives them.
  EXPECT_FALSE(core::test::Await(CurrentApplyInputs(box, db, {})));

  struct Case {
    std::optional<int64_t> id;
    OverwriteType type;
    std::optional<int64_t> scriptId;  // of the script read
    std::optional<int64_t> updated;
  } cases[] = {
      {1, OverwriteType::kScript, 5, 1700000000123},
      {2, OverwriteType::kScript, {}, 1700000000123},  // no such script row
      {3, OverwriteType::kStandard, {}, 1700000000123},
      {99, OverwriteType::kStandard, {}, {}},  // not a stored profile
  };
  // The container is shared by all rounds, so the DNS override and network settings from above
  // hold in each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or(-1));
    box.NotifierOf(currentProfileIdProvider).Set(c.id);
    const auto in = core::test::Await(CurrentApplyInputs(box, db, ApplyExtras{"ua/1", "main", {}}));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->state.profileId, c.id);
    EXPECT_EQ(in->state.overwriteType, c.type);
    EXPECT_EQ(in->state.script ? std::optional<int64_t>(in->state.script->id) : std::nullopt, c.scriptId);
    EXPECT_EQ(in->state.profileLastUpdateDate, c.updated);
    EXPECT_TRUE(in->state.overrideDns);
    EXPECT_EQ(in->routeMode, RouteMode::kBypassPrivate);
    EXPECT_TRUE(in->appendSystemDns);
    EXPECT_EQ(in->defaultUA, "ua/1");
    EXPECT_EQ(in->scriptText, "main");
    // The app settings are never assigned here, so the test URL is that of a default-built record.
    EXPECT_EQ(in->testUrl, AppSettingProps{}.testUrl);
    const std::map<std::string, std::string> selected =
        c.id == 99 ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"PROXY", "b"}};
    EXPECT_EQ(in->selectedMap, selected);
  }
}

}  // namespace
}  // namespace talvane::providers

namespace talvane::providers {
namespace {

// Runs the Qt event loop in slices of about 5 ms until done returns true or the rounds are used
// up: 200 rounds are about one second, 20 about 100 ms. It gives no sign of running out, so a
// caller must check its condition again afterwards.
void SpinUntil(const std::function<bool()>& done, int rounds = 200) {
  for (int i = 0; i < rounds && !done(); ++i) {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

// The current setup state follows the current profile and the DNS inputs,
// reads none while the database is read, and a dropped family member that
// was still loading is left alone.
TEST(CurrentSetupState, FollowsTheProfileAndItsInputsAndIsNoneWhileLoading) {
  testsupport::TempDir dir("talvane-setup-state");
  db::Database db(dir.Join("database.sqlite"));
  PutScript(db, 5, "rewrite");
  // Set before the first Listen, which already computes the value. The pointer is to a local,
  // hence the null at the end of the test.
  SetSetupStateDatabase(&db);

  state::Container box;
  box.NotifierOf(profilesProvider).Set({P(1, OverwriteType::kScript, 5), P(2, OverwriteType::kStandard)});
  box.NotifierOf(currentProfileIdProvider).Set(std::optional<int64_t>(1));
  std::vector<std::optional<int64_t>> seen;  // the profile id of each value heard, none for none
  auto sub = box.Listen(currentSetupStateProvider,
                        [&](const std::optional<SetupState>&, const std::optional<SetupState>& next) {
                          // A state without a profile id is noted as -1, which keeps it apart from
                          // no state at all.
                          seen.push_back(next ? next->profileId.value_or(-1) : std::optional<int64_t>());
                        });
  // The load needs the event loop, which has not run since Listen, so the first value is still
  // none.
  EXPECT_FALSE(box.Read(currentSetupStateProvider));
  SpinUntil([&] { return box.Read(currentSetupStateProvider).has_value(); });
  auto got = box.Read(currentSetupStateProvider);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->profileId, 1);
  ASSERT_TRUE(got->script);
  EXPECT_EQ(got->script->id, 5);

  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t profileId;
    bool overrideDns;
  } cases[] = {
      {"DNS override", [&] { box.NotifierOf(overrideDnsProvider).Set(true); }, 1, true},
      {"other profile", [&] { box.NotifierOf(currentProfileIdProvider).Set(std::optional<int64_t>(2)); }, 2, true},
  };
  // The changes add up: the second case keeps the override set by the first, so both expect
  // overrideDns to be true.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    seen.clear();
    k.change();
    // Read before the event loop runs again: the old state must be gone at once, not only when the
    // new one arrives.
    EXPECT_FALSE(box.Read(currentSetupStateProvider));
    SpinUntil([&] { return box.Read(currentSetupStateProvider).has_value(); });
    got = box.Read(currentSetupStateProvider);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->profileId, k.profileId);
    EXPECT_EQ(got->overrideDns, k.overrideDns);
    // Exactly two values are heard per change, none and then the new state. For the second case
    // that is none, 2.
    EXPECT_EQ(seen, (std::vector<std::optional<int64_t>>{std::nullopt, k.profileId}));
  }

  // A patch change outside DNS does not reload.
  seen.clear();
  box.NotifierOf(patchVortaConfigProvider).Update([](const VortaConfig& v) {
    VortaConfig n = v;
    n.mixedPort = 7999;
    return std::optional<VortaConfig>(n);
  });
  // The condition is never true, so this just waits about 100 ms, time for an unwanted reload to
  // show itself.
  SpinUntil([] { return false; }, 20);
  EXPECT_TRUE(seen.empty());

  // Released while loading: the late result goes nowhere.
  box.NotifierOf(currentProfileIdProvider).Set(std::optional<int64_t>(1));
  // Move assignment closes the old subscription, the only listener, right after the line above
  // started a new load.
  sub = {};
  // Gives the late result time to arrive while the database still exists; only then is the pointer
  // cleared.
  SpinUntil([] { return false; }, 20);
  SetSetupStateDatabase(nullptr);
}

}  // namespace
}  // namespace talvane::providers
