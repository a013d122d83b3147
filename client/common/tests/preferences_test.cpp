/*
 * Checks that the preference store keeps its values on disk, in order and whole. Setters change
 * memory at once and return a future for the write, so the tests wait on result() before they look
 * at the file or open a second store on it. The later tests start from a damaged file or an
 * unusable path, or kill a writing process again and again.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "client/common/preferences.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane {
namespace {

TEST(Preferences, FreshStoreReadsNothingAndWritesAValidFile) {
  testsupport::TempDir dir("talvane-prefs");
  Preferences p(dir.Join("prefs.json"));
  ASSERT_TRUE(p.IsInit());
  EXPECT_EQ(p.GetVersion(), 0);
  EXPECT_FALSE(p.GetString("config"));
  EXPECT_TRUE(p.SetString("a", "1").result());
  EXPECT_TRUE(p.SetBool("b", true).result());
  // 2^53 + 1 would come back changed if the number passed through a double.
  EXPECT_TRUE(p.SetInt("c", 9007199254740993).result());
  EXPECT_TRUE(p.SetVersion().result());
  // A second store on the same path has only the file to read from, so it proves what was written.
  Preferences again(dir.Join("prefs.json"));
  EXPECT_EQ(again.GetString("a"), "1");
  EXPECT_EQ(again.GetBool("b"), true);
  EXPECT_EQ(again.GetInt("c"), 9007199254740993);
  EXPECT_EQ(again.GetVersion(), 1);
  EXPECT_FALSE(again.GetBool("a")) << "a text is no boolean";
  EXPECT_TRUE(again.Remove("a").result());
  EXPECT_TRUE(again.Clear().result());
  // Clearing leaves an empty JSON object in the file, which a later store can read like any other.
  EXPECT_EQ(ReadFile(dir.Join("prefs.json")), "{}");
}

TEST(Preferences, WritesInQuickSuccessionAllReachTheFile) {
  testsupport::TempDir dir("talvane-prefs");
  {
    // The inner scope makes the destructor run before the file is opened again below.
    Preferences p(dir.Join("prefs.json"));
    std::vector<QFuture<bool>> writes;
    for (int i = 0; i < 50; ++i) writes.push_back(p.SetInt("k" + std::to_string(i), i));
    EXPECT_EQ(p.GetInt("k49"), 49) << "memory changes at once";
    for (auto& w : writes) EXPECT_TRUE(w.result());
    p.SetString("last", "unawaited");  // finished by the destructor
  }
  Preferences again(dir.Join("prefs.json"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(again.GetInt("k" + std::to_string(i)), i);
  EXPECT_EQ(again.GetString("last"), "unawaited");
}

TEST(Preferences, DamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
  testsupport::TempDir dir("talvane-prefs");
  // The text breaks off inside a string, so it is not JSON. Keys stand in the file with the prefix
  // "talvane.".
  const std::string path = dir.Write("prefs.json", "{\"talvane.config\": \"{broken");
  Preferences p(path);
  ASSERT_TRUE(p.IsInit());
  EXPECT_FALSE(p.GetString("config"));
  ASSERT_TRUE(p.damagedCopy());
  // The copy must hold the damaged bytes unchanged, because the next write replaces the file
  // itself.
  EXPECT_EQ(ReadFile(*p.damagedCopy()), "{\"talvane.config\": \"{broken");
  EXPECT_TRUE(p.SetString("config", "{}").result());
  EXPECT_TRUE(Json::parse(ReadFile(path)).is_object());
  // A document that is JSON but no object is damaged too.
  testsupport::TempDir dir2("talvane-prefs");
  Preferences list(dir2.Write("prefs.json", "[1,2]"));
  EXPECT_TRUE(list.IsInit());
  EXPECT_TRUE(list.damagedCopy());
}

TEST(Preferences, UnreadableStoreIsUnavailable) {
  testsupport::TempDir dir("talvane-prefs");
  const std::string path = dir.Join("prefs.json");
  // A directory stands where the file should be, which can be neither read as a file nor replaced
  // by one.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // neither readable nor replaceable
  Preferences p(path);
  EXPECT_FALSE(p.IsInit());
  // Writes on an unavailable store report false through the future, and reads give nothing or 0.
  EXPECT_FALSE(p.SetBool("autoLogin", true).result());
  EXPECT_FALSE(p.GetString("config"));
  EXPECT_EQ(p.GetVersion(), 0);
  EXPECT_FALSE(p.Clear().result());
}

TEST(Preferences, ConfigDocumentAndOldPatch) {
  testsupport::TempDir dir("talvane-prefs");
  Preferences p(dir.Join("prefs.json"));
  ASSERT_TRUE(p.SaveConfigText(R"({"overrideDns":true})").result());
  EXPECT_EQ(p.GetConfigMap(), Json::parse(R"({"overrideDns":true})"));
  // Writes the same key that SaveConfigText uses, this time with a JSON list.
  p.SetString("config", "[]");
  EXPECT_FALSE(p.GetConfigMap()) << "not an object";
  p.SetString("vorta_config", R"({"mixed-port":1})");
  EXPECT_EQ((*p.GetVortaConfigMap())["mixed-port"], 1);
  p.ClearVortaConfig();
  EXPECT_FALSE(p.GetVortaConfigMap());
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST(Preferences, KilledWriterNeverLeavesAPartialFile) {
  testsupport::TempDir dir("talvane-prefs");
  const std::string path = dir.Join("prefs.json");
  {
    // The scope ends this store before the first fork, since a child process receives only the
    // thread that called fork.
    Preferences seed(path);
    ASSERT_TRUE(seed.SetString("value", std::string(1, 'a')).result());
  }
  // A fixed seed gives the same series of random delays on every run.
  std::mt19937 rng(1234);
  int sawNewer = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Preferences p(path);
      // The child never leaves this loop and ends only by the kill. Each value repeats one letter
      // from b to u, 200,000 to 206,000 times, so parts of two writes would show.
      for (int i = 0;; ++i)
        p.SetString("value", std::string(200000 + (i % 7) * 1000, static_cast<char>('b' + i % 20))).waitForFinished();
    }
    // Later rounds wait longer, so that some writes get through on a slow disk;
    // the last ones wait until one has (a loaded machine can take long to
    // start the writer), then kill it in the middle of the next.
    if (round >= 20) {
      // Waits at most 10 s. The seeded file is far below 1000 bytes, so a larger one means that
      // some write got through.
      for (int i = 0; i < 1000 && ReadFile(path).size() < 1000; ++i) usleep(10000);
    }
    // The delay is 1 to 6 ms in round 0 and reaches about 102 ms in round 24.
    usleep(1000 + rng() % (5000 + 4000 * round));
    kill(child, SIGKILL);
    int status = 0;
    // The writer must be gone before the file is read, or it could still replace it.
    waitpid(child, &status, 0);
    const std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty()) << "round " << round;
    Json j;
    ASSERT_NO_THROW(j = Json::parse(text)) << "round " << round << ", " << text.size() << " bytes";
    const std::string v = j.at("talvane.value").get<std::string>();
    ASSERT_FALSE(v.empty());
    // Every character has to equal the first one; a second letter would mean a mixed value.
    EXPECT_EQ(v.find_first_not_of(v[0]), std::string::npos) << "one value, whole";
    // The seeded value has one character, so a longer one came from a killed writer.
    if (v.size() > 1) ++sawNewer;
  }
  EXPECT_GT(sawNewer, 0) << "the writers got through at least once";
  Preferences after(path);
  EXPECT_TRUE(after.IsInit());
  EXPECT_FALSE(after.damagedCopy());
}

}  // namespace
}  // namespace talvane
