/*
 * Tests the list holders GlobalRules, Scripts and Profiles, which keep a list in memory on top of
 * the database. A change shows in the holder at once, its write goes out as a future, and the list
 * read back from the database later replaces or confirms what is shown. The tests therefore look
 * at a holder twice, right after the call and again after Settle. They also cover writes that fail
 * and stored lists that arrive too late to be used.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include "client/common/ids.hpp"
#include "client/database/holders.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::db {
namespace {

// Lets every queued statement and delivery finish.
void Settle(Database& db) {
  // A query that does nothing waits its turn behind the statements already queued, so its answer
  // means they are done. Their deliveries are still only posted to this thread, which is why
  // events are processed afterwards and not before.
  Await(db.Get(Query<int>{{}, [](Connection&) { return 0; }}));
  QCoreApplication::processEvents();
}

Rule NewRule(const std::string& content) {
  Rule r;
  r.ruleAction = RuleAction::kDomain;
  r.content = content;
  r.ruleTarget = "DIRECT";
  return r;  // id -1: not stored yet
}

// Raw link rows, sorted by id and not by key, so that two snapshots of the same links can be
// compared row by row even after a move.
std::vector<std::vector<SqlValue>> Links(Database& db) {
  return Await(db.Get(Query<std::vector<std::vector<SqlValue>>>{
      {}, [](Connection& c) { return c.Rows("SELECT id, \"order\" FROM profile_rule_mapping ORDER BY id"); }}));
}

class HoldersTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"talvane-holders"};
  // Declared after dir, so it is closed before the folder object is destroyed.
  Database db{dir.Join("database.sqlite")};
};

TEST_F(HoldersTest, GlobalRulesPutMoveAndDelete) {
  GlobalRules rules(db);
  // The holder loads its list asynchronously, and writing waits until the first stored list is in.
  ASSERT_TRUE(PumpUntil([&] { return rules.state().kind == AsyncList<Rule>::Kind::kData; }));
  int notified = 0;
  rules.Add([&] { ++notified; });

  Await(rules.Put(NewRule("one")));
  ASSERT_EQ(rules.value().size(), 1u);
  // A copy, because the list it comes from is replaced when the stored one arrives.
  const Rule first = rules.value()[0];
  EXPECT_NE(first.id, -1);
  EXPECT_EQ(first.order, "a0");
  Settle(db);
  auto links = Links(db);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(std::get<std::string>(links[0][0]), std::to_string(first.id)) << "a global link is keyed by the rule id";

  Await(rules.Put(NewRule("two")));
  Await(rules.Put(NewRule("three")));
  Settle(db);
  ASSERT_EQ(rules.value().size(), 3u);
  // Each new rule gets a key below the smallest in use, so after a0 for "one" the keys go
  // downwards and no stored link has to be renumbered.
  EXPECT_EQ(rules.value()[0].content, "three") << "new rules go first, with the smallest key";

  Rule edited = rules.value()[1];
  edited.ruleTarget = "Proxy";
  Await(rules.Put(edited));
  Settle(db);
  EXPECT_EQ(rules.value()[1].ruleTarget, "Proxy");
  EXPECT_EQ(rules.value()[1].order, edited.order) << "an edited rule keeps its place and key";

  // The first of three to the end: only its link changes.
  const auto before = Links(db);
  // Copies again: the move below changes both the order of the list and the key of the moved rule.
  const Rule moved = rules.value()[0];
  const std::string lastKey = *rules.value()[2].order;
  // Both numbers are list indexes, and 2 is the place the rule has after the move. The list
  // becomes two, one, three.
  Await(rules.Order(0, 2));
  EXPECT_EQ(rules.value()[2].id, moved.id);
  Settle(db);
  ASSERT_EQ(rules.value()[2].id, moved.id);
  EXPECT_GT(*rules.value()[2].order, lastKey);
  const auto after = Links(db);
  int changed = 0;
  // The ids are the same before and after, so equal indexes mean the same link. Only one row may
  // differ, since a key past the last one is enough to move a rule.
  for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
  EXPECT_EQ(changed, 1);

  // Deleting shows at once, before the database has done it.
  auto deleting = rules.DelAll({moved.id});
  // Checked before the wait on purpose: the rule has to be gone from the list while the write may
  // still be running.
  EXPECT_EQ(rules.value().size(), 2u);
  Await(deleting);
  Settle(db);
  EXPECT_EQ(rules.value().size(), 2u);
  EXPECT_GT(notified, 0);
}

// Moving c to index 1 asks for a key between "a5" and "a1", and there is none because the lower
// bound is the greater. The error is thrown from the call itself, before a future is returned.
TEST_F(HoldersTest, GlobalRuleMoveWithBadNeighbourKeysFailsToTheCaller) {
  GlobalRules rules(db);
  ASSERT_TRUE(PumpUntil([&] { return rules.state().kind == AsyncList<Rule>::Kind::kData; }));
  Rule a = NewRule("a"), b = NewRule("b"), c = NewRule("c");
  a.id = 1, a.order = "a5";
  b.id = 2, b.order = "a1";  // out of order
  c.id = 3, c.order = "a9";
  rules.SetValue({a, b, c});
  EXPECT_THROW(rules.Order(2, 1), talvane::OrderKeyError);
  EXPECT_EQ(rules.value()[1].id, 3) << "the list has moved already";
}

TEST_F(HoldersTest, ScriptsAndProfiles) {
  Scripts scripts(db);
  Profiles profiles(db);
  ASSERT_TRUE(PumpUntil([&] { return scripts.state().kind == AsyncList<Script>::Kind::kData; }));
  Await(scripts.Put(Script{1, "Rewrite", Instant{}}));
  EXPECT_TRUE(scripts.IsExists("Rewrite"));
  EXPECT_FALSE(scripts.IsExists("rewrite"));
  // Scripts::Del returns an optional future and leaves it empty when the id is not in the list.
  // Profiles::Del further down issues its delete in any case and reports 0 rows.
  EXPECT_FALSE(scripts.Del(99)) << "an unknown id writes nothing";
  auto del = scripts.Del(1);
  ASSERT_TRUE(del);
  EXPECT_EQ(Await(*del), 1);

  Profile p;
  p.id = 5, p.label = "Home", p.autoUpdateDuration = std::chrono::hours(1);
  Profile q = p;
  q.id = 6;
  Settle(db);  // the first stored list has arrived
  Await(profiles.Put(p));
  Settle(db);
  Await(profiles.Put(q));
  ASSERT_EQ(profiles.value().size(), 2u);
  // The label is made unique against the other profiles: "Home" is taken by id 5, so id 6 is
  // stored as "Home(1)".
  EXPECT_EQ(profiles.value()[1].label, "Home(1)");
  Profile renamed = p;
  // The id stays 5, so Put replaces that entry instead of adding a third.
  renamed.label = "Work";
  auto renaming = profiles.Put(renamed);
  EXPECT_EQ(profiles.value()[0].label, "Work") << "replaced in place, at once";
  Await(renaming);
  Settle(db);
  EXPECT_EQ(profiles.value()[0].label, "Work") << "and so stored";
  EXPECT_EQ(Await(profiles.Del(77)), 0) << "the delete is issued for an unknown id too";
  // The two profiles are passed in reverse, and each takes its index as its new position, so id 6
  // ends up with 0.
  Await(profiles.SetAndReorder({profiles.value()[1], profiles.value()[0]}));
  Settle(db);
  ASSERT_EQ(profiles.value().size(), 2u);
  EXPECT_EQ(profiles.value()[0].id, 6);
  EXPECT_EQ(profiles.value()[0].order, 0);
}

TEST(Holders, WriteFailuresReachTheCaller) {
  testsupport::TempDir dir("talvane-holders");
  Database broken(dir.Join("missing/folder/database.sqlite"));
  Profiles profiles(broken);
  Profile p;
  p.id = 1;
  // The future is kept so that the list can be looked at before the failure is collected.
  auto write = profiles.Put(p);
  EXPECT_EQ(profiles.value().size(), 1u) << "the list changes at once";
  EXPECT_THROW(Await(write), SqlError);
  GlobalRules rules(broken);
  // Loading fails as well, and the holder shows that as a state with an error text instead of
  // throwing.
  ASSERT_TRUE(PumpUntil([&] { return rules.state().kind == AsyncList<Rule>::Kind::kError; }));
  EXPECT_FALSE(rules.state().error.empty());
}

}  // namespace
}  // namespace talvane::db

namespace talvane::db {
namespace {

// A refused write reaches the caller, and the stored list then replaces the
// change that was shown at once.
TEST_F(HoldersTest, RefusedWriteFailsToTheCallerAndTheListReverts) {
  Scripts scripts(db);
  ASSERT_TRUE(PumpUntil([&] { return scripts.state().kind == AsyncList<Script>::Kind::kData; }));
  // The trigger makes SQLite abort each insert into scripts, which gives a write that fails
  // although the database itself is in order. No table is named, as the rows of none are changed.
  Await(db.Write<void>({}, [](Connection& c) {
    c.Exec("CREATE TRIGGER refuse_scripts BEFORE INSERT ON scripts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  auto write = scripts.Put(Script{1, "s", Instant{}});
  EXPECT_TRUE(scripts.IsExists("s")) << "shown at once";
  // Written out instead of using EXPECT_THROW so that the message can be checked for the trigger's
  // own text.
  try {
    Await(write);
    FAIL() << "the write should fail";
  } catch (const SqlError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos);
  }
  EXPECT_TRUE(PumpUntil([&] { return !scripts.IsExists("s"); })) << "the stored list comes back";
}

}  // namespace
}  // namespace talvane::db

namespace talvane::db {
namespace {

// Two quick writes: the stored list read after the first arrives once the
// second is already held, and must not bring the first back. The writes
// finish before any delivery is handled, so the order is fixed.
TEST_F(HoldersTest, AListReadBeforeTheLatestWriteDoesNotReplaceIt) {
  Profiles profiles(db);
  Scripts scripts(db);
  GlobalRules rules(db);
  Settle(db);
  std::vector<std::string> profileSeen, scriptSeen, ruleSeen;
  // The listeners record what is shown at every notification, so a stale list that appears only
  // for a moment is caught too; the final value alone would not reveal it.
  profiles.Add([&] { profileSeen.push_back(profiles.value().empty() ? "" : profiles.value()[0].label); });
  scripts.Add([&] { scriptSeen.push_back(scripts.value().empty() ? "" : scripts.value()[0].label); });
  rules.Add([&] { ruleSeen.push_back(rules.value().empty() ? "" : rules.value()[0].ruleTarget.value_or("")); });
  Profile p;
  p.id = 1, p.label = "first";
  Rule r = NewRule("r");
  // With a fixed id the second Put changes the same rule. Left at -1, it would count as a new one.
  r.id = 7;
  // waitForFinished blocks without running the event loop, so the list read after this write stays
  // undelivered until Settle.
  profiles.Put(p).waitForFinished();
  scripts.Put(Script{1, "first", Instant{}}).waitForFinished();
  rules.Put(r).waitForFinished();
  p.label = "second";
  r.ruleTarget = "Proxy";
  auto last = profiles.Put(p);
  auto lastScript = scripts.Put(Script{1, "second", Instant{}});
  auto lastRule = rules.Put(r);
  last.waitForFinished();
  lastScript.waitForFinished();
  lastRule.waitForFinished();
  Settle(db);
  EXPECT_EQ(profiles.value().at(0).label, "second");
  // Exactly one entry per Put: the late list with "first" is dropped, and the stored list that
  // repeats "second" adds no third notification.
  EXPECT_EQ(profileSeen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(scripts.value().at(0).label, "second");
  EXPECT_EQ(scriptSeen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(rules.value().at(0).ruleTarget, std::optional<std::string>("Proxy"));
  EXPECT_EQ(ruleSeen, (std::vector<std::string>{"DIRECT", "Proxy"}));
  // A write of someone else's, after the holder's, still comes in.
  Await(db.Write<void>({"profiles"}, [](Connection& c) { c.Exec("DELETE FROM profiles"); }));
  // Naming profiles in the write above is what makes the holder's live query read again.
  EXPECT_TRUE(PumpUntil([&] { return profiles.value().empty(); }));
}

}  // namespace
}  // namespace talvane::db
