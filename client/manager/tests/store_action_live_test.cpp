// The clean-up of files no stored profile or script owns, done by the real
// core: orphans go, stored ones and the provider-cache root stay.
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <filesystem>

#include "client/core/tests/core_fixture.hpp"
#include "client/manager/core_action.hpp"
#include "client/manager/store_action.hpp"

namespace talvane::manager {
namespace {

using namespace core::test;

TEST_F(CoreFixture, ShakingTheStoreDeletesOnlyWhatNoStoredProfileOrScriptOwns) {
  state::Container c;
  CoreAction action(c, *core, home->Path(), 0);
  ASSERT_TRUE(Await(action.ConnectCore()));
  ASSERT_TRUE(Await(action.InitCore()));
  for (const char* f : {"profiles/1.yaml", "profiles/7.yaml", "profiles/providers/7/cache.yaml",
                        "profiles/providers/1/cache.yaml", "scripts/3.js", "scripts/9.js"}) {
    home->Write(f, "x");
  }
  const auto exists = [&](const char* f) { return std::filesystem::exists(home->Join(f)); };
  EXPECT_EQ(OrphanFiles(home->Path(), {"1", "3"}).size(), 3u);
  Await(ShakingStore(*core, home->Path(), {"1", "3"}));
  EXPECT_FALSE(exists("profiles/7.yaml"));
  EXPECT_FALSE(exists("profiles/providers/7"));
  EXPECT_FALSE(exists("scripts/9.js"));
  EXPECT_TRUE(exists("profiles/1.yaml"));
  EXPECT_TRUE(exists("profiles/providers/1/cache.yaml"));
  EXPECT_TRUE(exists("scripts/3.js"));
  // Nothing left to do: no request at all.
  Await(ShakingStore(*core, home->Path(), {"1", "3"}));
}

}  // namespace
}  // namespace talvane::manager
