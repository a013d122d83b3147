#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "client/database/daos.hpp"
#include "client/providers/setup_inputs.hpp"
#include "client/providers/tests/manual_loop.hpp"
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

TEST(SetupInputs, TheCurrentProfilesStateAndSettingsFromTheProviders) {
  testsupport::TempDir dir("talvane-inputs");
  db::Database db(dir.Join("database.sqlite"));
  Script script;
  script.id = 5;
  script.label = "rewrite";
  db::ScriptsDao(db).Put(script).waitForFinished();

  ManualLoop loop;
  state::Container box({}, loop.Poster());
  box.NotifierOf(profilesProvider)
      .Set({P(1, OverwriteType::kScript, 5), P(2, OverwriteType::kScript, 77), P(3, OverwriteType::kStandard)});
  box.NotifierOf(overrideDnsProvider).Set(true);
  NetworkProps net;
  net.routeMode = RouteMode::kBypassPrivate;
  net.appendSystemDns = true;
  box.NotifierOf(networkSettingProvider).Set(net);

  EXPECT_FALSE(QCoro::waitFor(CurrentApplyInputs(box, db, {})));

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or(-1));
    box.NotifierOf(currentProfileIdProvider).Set(c.id);
    const auto in = QCoro::waitFor(CurrentApplyInputs(box, db, ApplyExtras{"ua/1", "main", {}}));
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
    EXPECT_EQ(in->testUrl, AppSettingProps{}.testUrl);
    const std::map<std::string, std::string> selected =
        c.id == 99 ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"PROXY", "b"}};
    EXPECT_EQ(in->selectedMap, selected);
  }
}

}  // namespace
}  // namespace talvane::providers
