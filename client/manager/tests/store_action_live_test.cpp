// The clean-up of files no stored profile or script owns, done by the real
// core: orphans go, stored ones and the provider-cache root stay.
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <filesystem>

#include "client/common/preferences.hpp"
#include "client/database/database.hpp"
#include "client/models/common_print.hpp"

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
  // One id list serves profiles and scripts alike: 1 keeps profiles/1.yaml and the folder
  // providers/1, 3 keeps scripts/3.js. The other three entries, for profile 7, its provider folder
  // and script 9, make the expected count.
  EXPECT_EQ(OrphanFiles(home->Path(), {"1", "3"}).size(), 3u);
  Await(ShakingStore(*core, home->Path(), {"1", "3"}));
  EXPECT_FALSE(exists("profiles/7.yaml"));
  // The provider folder itself must go, not just the cache file in it.
  EXPECT_FALSE(exists("profiles/providers/7"));
  EXPECT_FALSE(exists("scripts/9.js"));
  EXPECT_TRUE(exists("profiles/1.yaml"));
  EXPECT_TRUE(exists("profiles/providers/1/cache.yaml"));
  EXPECT_TRUE(exists("scripts/3.js"));
  // Nothing left to do: no request at all.
  Await(ShakingStore(*core, home->Path(), {"1", "3"}));
}

// What the store looked like when the client was asked to exit.
struct AtExit {
  // Counts the exits: 0 means the exit step was not reached, and the other fields then still hold
  // their defaults.
  int calls = 0;
  bool prefsEmpty = false;
  bool databaseGone = false;
  std::vector<std::string> profilesLeft;
};

// Serves as the exit step and records the store at that moment, so a test can tell that the
// clearing was finished before the exit and not after it. The strings are taken by value and live
// in the coroutine's own frame; seen and prefs point to objects of the test, which must outlive
// the task.
QCoro::Task<void> SeeExit(AtExit* seen, Preferences* prefs, std::string dbPath, std::string profiles) {
  ++seen->calls;
  seen->prefsEmpty = !prefs->GetString("theme") && !prefs->GetInt("version");
  seen->databaseGone = !std::filesystem::exists(dbPath);
  // The iterator throws when the folder does not exist, so the caller has to pass one that does.
  // Folders are entries too, so an empty subfolder left behind is also reported.
  for (const auto& e : std::filesystem::recursive_directory_iterator(profiles)) {
    seen->profilesLeft.push_back(e.path().string());
  }
  co_return;
}

TEST_F(CoreFixture, ClearingTheStoreEmptiesPreferencesDatabaseAndProfilesBeforeTheExit) {
  state::Container c;
  CoreAction action(c, *core, home->Path(), 0);
  ASSERT_TRUE(Await(action.ConnectCore()));
  ASSERT_TRUE(Await(action.InitCore()));
  const std::string dbPath = home->Join("database.sqlite");
  const std::string profiles = home->Join("profiles");
  for (const char* f : {"profiles/1.yaml", "profiles/providers/1/cache.yaml", "profiles/providers/2/a/b.yaml"}) {
    home->Write(f, "x");
  }
  home->Write("scripts/3.js", "x");
  Preferences prefs(home->Join("shared_preferences.json"));
  // Each write is waited for, so that both are finished before the clearing starts.
  prefs.SetString("theme", "dark").waitForFinished();
  prefs.SetVersion().waitForFinished();
  auto db = std::make_unique<db::Database>(dbPath);
  // A finished write makes sure there is a database file; without one, finding it gone at the exit
  // would prove nothing.
  db->Write<void>({}, [](db::Connection& conn) { conn.Exec("CREATE TABLE t (x)"); }).waitForFinished();
  ASSERT_TRUE(std::filesystem::exists(dbPath));

  std::vector<std::string> lines;
  CommonPrint::Instance().SetConsole([&](const std::string& l) { lines.push_back(l); });
  AtExit seen;
  Await(HandleClear(*core, ClearSteps{
                               .prefs = prefs,
                               .closeDatabase = [&] { db.reset(); },
                               .databasePath = dbPath,
                               .profilesPath = profiles,
                               .exit = [&] { return SeeExit(&seen, &prefs, dbPath, profiles); },
                           }));
  // The callback refers to the local lines while the CommonPrint instance outlives the test, so it
  // must be taken off before lines is destroyed.
  CommonPrint::Instance().SetConsole(nullptr);

  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.prefsEmpty);
  EXPECT_TRUE(seen.databaseGone);
  // The message is evaluated only when the expectation fails, so front() is called only on a
  // vector that has an element.
  EXPECT_TRUE(seen.profilesLeft.empty()) << seen.profilesLeft.front();
  // Nothing but the closeDatabase step resets db, so a null pointer shows that the step ran.
  EXPECT_FALSE(db);
  // Only the profiles folder's content goes: the folder and the scripts stay.
  EXPECT_TRUE(std::filesystem::is_directory(profiles));
  EXPECT_TRUE(std::filesystem::exists(home->Join("scripts/3.js")));
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("clear preferences") != std::string::npos; }),
            lines.end());
  // On disk too: the cleared store reads back empty.
  Preferences reread(home->Join("shared_preferences.json"));
  EXPECT_FALSE(reread.GetString("theme"));
}

TEST_F(CoreFixture, ClearingWithoutAProfilesFolderStillExitsAndAFailureStopsBeforeTheExit) {
  state::Container c;
  CoreAction action(c, *core, home->Path(), 0);
  ASSERT_TRUE(Await(action.ConnectCore()));
  Preferences prefs(home->Join("shared_preferences.json"));
  AtExit seen;
  const std::string none = home->Join("no-such-folder");
  // This folder has to exist because SeeExit walks it and would throw on a missing one. The path
  // in none is deliberately not created, as it plays the absent profiles folder.
  std::filesystem::create_directories(home->Join("empty"));
  // An unset closeDatabase must be accepted as well, and the test makes no database file of its
  // own for this run.
  Await(HandleClear(*core, ClearSteps{
                               .prefs = prefs,
                               .closeDatabase = nullptr,
                               .databasePath = home->Join("database.sqlite"),
                               .profilesPath = none,
                               .exit = [&] { return SeeExit(&seen, &prefs, home->Join("x"), home->Join("empty")); },
                           }));
  EXPECT_EQ(seen.calls, 1);

  // A failing step reaches the caller and the client does not exit.
  EXPECT_THROW(Await(HandleClear(*core, ClearSteps{
                                            .prefs = prefs,
                                            .closeDatabase = [] { throw std::runtime_error("database busy"); },
                                            .databasePath = home->Join("database.sqlite"),
                                            .profilesPath = none,
                                            .exit = [&] { return SeeExit(&seen, &prefs, home->Join("x"), none); },
                                        })),
               std::runtime_error);
  // Both runs share one AtExit, so a count still at 1 shows that the second run never reached its
  // exit step.
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(CoreFixture, ClearingWithoutACoreStillEmptiesTheProfilesBeforeTheExit) {
  // The core is not connected: it could neither delete the files nor be
  // using them.
  for (const char* f : {"profiles/1.yaml", "profiles/providers/1/cache.yaml"}) home->Write(f, "x");
  Preferences prefs(home->Join("shared_preferences.json"));
  AtExit seen;
  const std::string profiles = home->Join("profiles");
  // SeeExit walks the real profiles folder here, so the run also relies on the folder itself
  // surviving: only its content may go.
  Await(HandleClear(*core, ClearSteps{
                               .prefs = prefs,
                               .closeDatabase = nullptr,
                               .databasePath = home->Join("database.sqlite"),
                               .profilesPath = profiles,
                               .exit = [&] { return SeeExit(&seen, &prefs, home->Join("x"), profiles); },
                           }));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.profilesLeft.empty()) << seen.profilesLeft.front();
}

}  // namespace
}  // namespace talvane::manager
