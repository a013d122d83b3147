// The view models' rules against recording fakes: which nodes are tested,
// how a pick is stored, which log records show, what the selector card
// says, and the connect button's debounce.
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <qcoro/qcorotimer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/app/client_root.hpp"

#include "client/common/timing.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/models/country.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/delay_test.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include "client/common/qt_text.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/manager/logs_action.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/proxies_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using testing::FakeActions;
using testing::MakeGroup;

// The default type makes a plain node, so the cases below pass a type only when they want a group.
// The third field stays empty, as these tests do not use it.
Proxy P(std::string name, std::string type = "Socks5") { return Proxy{std::move(name), std::move(type), std::nullopt}; }

// Two comparisons differ on purpose. Names of built-in nodes are matched in any case, so "direct"
// and "Reject-Drop" both drop out, while group types are matched exactly, so "urltest" passes as a
// plain node and "Relay" does not.
TEST(DelayTests, OnlyPlainNodesAreTestedEachOnce) {
  struct Case {
    const char* name;
    std::vector<Proxy> in;
    std::vector<std::string> want;
  } cases[] = {
      {"built-ins in any case and a group", {P("direct"), P("Reject-Drop"), P("pass"), P("auto", "URLTest")}, {}},
      {"a name listed twice", {P("a"), P("b"), P("a")}, {"a", "b"}},
      {"group types compare exactly", {P("x", "urltest"), P("y", "Relay")}, {"x"}},
      {"COMPATIBLE and REJECT", {P("COMPATIBLE"), P("REJECT"), P("node")}, {"node"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also pins the order: names come out where they first appear, so a,
    // b, a gives a, b.
    EXPECT_EQ(TestableNames(c.in), c.want);
  }
}

// With only a built-in node and a group in the list, no name is left to test. The empty delay
// store shows that no entry is written for either of them, not even one that marks a test as
// running.
TEST(DelayTests, NothingTestableChangesNothing) {
  state::Container c;
  FakeActions actions(c);
  ViewServices s = testing::LocalServices(c, actions);
  core::test::Await(DelayTest(s, {P("DIRECT"), P("g", "Selector")}, std::nullopt));
  EXPECT_EQ(actions.groupRefreshes, 0);
  EXPECT_TRUE(c.Read(providers::delayDataSourceProvider).empty());
}

// One container with a current profile and three groups, each standing for one way a pick can go:
// a select group with built-in nodes, an automatic group and a load-balancing group. The container
// is declared before the actions because they are built on it and must be destroyed first.
struct PickFixture : ::testing::Test {
  void SetUp() override {
    s = testing::LocalServices(c, actions);
    Profile p;
    p.id = 1;
    // The stored choice is b while the core reports a for the same group. The release test needs
    // this difference: it taps b, the stored node, and not the one in use.
    p.selectedMap.Set("auto", "b");
    c.NotifierOf(providers::profilesProvider).Set({p});
    c.NotifierOf(providers::currentProfileIdProvider).Set(1);
    c.NotifierOf(providers::groupsProvider)
        .Set({MakeGroup("GLOBAL", GroupType::kSelector, {"DIRECT", "REJECT", "a", "b"}),
              MakeGroup("auto", GroupType::kURLTest, {"a", "b"}, "a"),
              MakeGroup("lb", GroupType::kLoadBalance, {"a", "b"})});
  }
  std::string Stored(const std::string& group) {
    const auto* v = c.Read(providers::currentProfileProvider)->selectedMap.Find(group);
    return v ? *v : "<none>";
  }
  state::Container c;
  FakeActions actions{c};
  ViewServices s;
};

// An empty result from ChangeProxy means the pick was accepted; otherwise it returns the text to
// show the user. The pick must reach both places, the profile's map and the core, and reach the
// core just once.
TEST_F(PickFixture, APickIsStoredAndSentThroughTheDebounce) {
  EXPECT_EQ(core::test::Await(ChangeProxy(s, "GLOBAL", GroupType::kSelector, "b")), "");
  EXPECT_EQ(Stored("GLOBAL"), "b");
  ASSERT_EQ(actions.picks.size(), 1u);
  EXPECT_EQ(actions.picks[0], std::make_pair(std::string("GLOBAL"), std::string("b")));
}

// DIRECT is replaced before it is stored or sent. GLOBAL lists DIRECT, REJECT, a, b, so the first
// member that may be kept is a, and both the profile and the core must get that same name.
TEST_F(PickFixture, GlobalNeverKeepsDirectOrReject) {
  core::test::Await(ChangeProxy(s, "GLOBAL", GroupType::kSelector, "DIRECT"));
  EXPECT_EQ(Stored("GLOBAL"), "a");
  EXPECT_EQ(actions.picks.back().second, "a");
}

// SetUp stored b for this group, so picking b again is read as letting go of it. The empty name is
// both stored and sent, which hands the choice back to the group; storing it without sending it
// would leave the core on the fixed node.
TEST_F(PickFixture, TappingTheFixedNodeOfAnAutomaticGroupReleasesIt) {
  core::test::Await(ChangeProxy(s, "auto", GroupType::kURLTest, "b"));
  EXPECT_EQ(Stored("auto"), "");
  EXPECT_EQ(actions.picks.back(), std::make_pair(std::string("auto"), std::string()));
}

// The refusal comes before either side effect: the caller gets the tip, the core hears nothing and
// the profile gains no entry for the group.
TEST_F(PickFixture, AGroupThatCannotBePickedSendsNothing) {
  EXPECT_EQ(core::test::Await(ChangeProxy(s, "lb", GroupType::kLoadBalance, "a")), S(T().notSelectedTip()));
  EXPECT_TRUE(actions.picks.empty());
  EXPECT_EQ(Stored("lb"), "<none>");
}

// A pick closes the sheet at once, not when the core's groups show it a
// moment later; and only the opening it was made in: the groups coming back
// later (while another opening shows) close nothing. A group that takes no
// picks, or the node already selected, closes nothing either.
TEST_F(PickFixture, APickClosesOnlyTheOpeningItWasMadeIn) {
  struct Case {
    const char* what;
    GroupType type;
    const char* node;
    int closes;
  };
  const Case cases[] = {{"another node of a select group", GroupType::kSelector, "b", 1},
                        {"the node already selected", GroupType::kSelector, "a", 0},
                        {"a group that takes no picks", GroupType::kLoadBalance, "b", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The framework has already run this once. Running it again replaces the profile, so the
    // choice of b stored by the first case does not make b the selected node when the next case
    // starts.
    SetUp();
    c.NotifierOf(providers::groupsProvider).Set({MakeGroup("PROXY", k.type, {"a", "b"}, "a")});
    ProxiesModel model(s);
    int picked = 0;
    QObject::connect(&model, &ProxiesModel::picked, [&] { ++picked; });
    model.selectGroup(QStringLiteral("PROXY"));
    // The profile stores no choice for PROXY, so the selected name here is the one the groups
    // report. The case with the node already selected depends on this.
    ASSERT_EQ(model.selectedName(), QStringLiteral("a"));
    model.pick(QString::fromLatin1(k.node));
    // Checked before events are processed, so a close that waited for the event loop or for the
    // groups' update would fail here.
    EXPECT_EQ(picked, k.closes) << "at the pick";
    // Several rounds are run because handling one queued event can post another.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // Plays the core's answer to the pick. In the load-balancing case this is also the only thing
    // that moves the selection to b, since the pick itself was refused, and that move must not
    // count as a pick.
    c.NotifierOf(providers::groupsProvider).Set({MakeGroup("PROXY", k.type, {"a", "b"}, k.node)});
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(model.selectedName(), QString::fromLatin1(k.node));
    EXPECT_EQ(picked, k.closes) << "once the groups show it";
  }
}

// The prefix is removed wherever it occurs, not just at the start. The wait doubles from 2 seconds
// and stops at 32: attempt 3 waits 16, attempt 4 waits 32 and attempt 5 still waits 32.
TEST(LoginRules, ExceptionWordsAndRetryWaits) {
  EXPECT_EQ(StripException("Exception: a Exception: b"), "a b");
  EXPECT_EQ(StripException("plain"), "plain");
  const int want[] = {2, 4, 8, 16, 32, 32};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(RetryWaitSeconds(i), want[i]) << i;
}

// The fixed time lets the export tests compare whole lines.
Log L(LogLevel level, std::string payload) { return Log{level, std::move(payload), "2026-01-02 03:04:05"}; }

// A query is looked for in the level's name as well as the payload, ignoring case: "ERR" finds
// "dial failed" through its error level and "Terror at dawn" through its text. Keywords must all
// match, so warning together with error leaves nothing. A keyword and a query narrow together:
// "slow" contains an o but is not an info record.
TEST(LogFilter, QueryAndKeywords) {
  const std::vector<Log> logs{L(LogLevel::kError, "dial failed"), L(LogLevel::kInfo, "Terror at dawn"),
                              L(LogLevel::kWarning, "slow"), L(LogLevel::kInfo, "ok")};
  struct Case {
    const char* name;
    std::vector<std::string> keywords;
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing narrows", {}, "", {"dial failed", "Terror at dawn", "slow", "ok"}},
      {"upper-case query matches level and payload", {}, "ERR", {"dial failed", "Terror at dawn"}},
      {"one keyword", {"warning"}, "", {"slow"}},
      {"two different keywords let nothing pass", {"warning", "error"}, "", {}},
      {"keyword and query", {"info"}, "o", {"Terror at dawn", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& l : FilterLogs(logs, c.keywords, c.query)) got.push_back(l.payload);
    EXPECT_EQ(got, c.want);
  }
}

// Records are joined by a line break, with none after the last one. The file name carries the
// current date, so only its length and its prefix can be compared.
TEST(LogFilter, ExportLinesAndName) {
  EXPECT_EQ(manager::EncodeLogs({L(LogLevel::kWarning, "a"), L(LogLevel::kInfo, "b")}),
            "Log(logLevel: LogLevel.warning, payload: a, dateTime: 2026-01-02 03:04:05)\n"
            "Log(logLevel: LogLevel.info, payload: b, dateTime: 2026-01-02 03:04:05)");
  const std::string name = utils::LogFile();
  EXPECT_EQ(name.size(), std::string("Talvane_2026-01-02.log").size());
  EXPECT_EQ(name.rfind("Talvane_", 0), 0u);
}

// With the fake timers, time moves only through Advance, so the test decides when a window ends.
// Resets and inserted batches go into one counter, because what matters is how often the list
// changes and not in which way.
TEST(LogsModel, BurstsReachTheListOncePerWindow) {
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  ViewServices s = testing::LocalServices(c, actions, &timers);
  LogsModel model(s);
  // Each change the list sees: a reset or a batch of rows.
  int resets = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++resets; });
  auto& logs = c.NotifierOf(providers::logsProvider);
  logs.AddLog(L(LogLevel::kInfo, "one"));
  logs.AddLog(L(LogLevel::kInfo, "two"));
  logs.AddLog(L(LogLevel::kError, "three"));
  // Nothing is shown until the window is over, though the container already holds three records.
  EXPECT_EQ(model.count(), 0);
  timers.Advance(kLogsThrottle);
  EXPECT_EQ(model.count(), 3);
  EXPECT_EQ(resets, 1);
  model.addKeyword(QStringLiteral("error"));
  // The second add changes nothing, as a keyword is kept once. The filter then applies without
  // waiting for the window: the count drops from 3 to 1 with no further Advance.
  model.addKeyword(QStringLiteral("error"));
  EXPECT_EQ(model.keywords(), QStringList{QStringLiteral("error")});
  EXPECT_EQ(model.count(), 1);
}

// New lines enter as rows at the top and the oldest leave at the bottom,
// so a view keeps the rows it shows; only a new filter starts it afresh.
TEST(LogsModel, NewLinesAreRowsAtTheTopAndTheOldestLeaveAtTheBottom) {
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  ViewServices s = testing::LocalServices(c, actions, &timers);
  auto& logs = c.NotifierOf(providers::logsProvider);
  // Added before the model exists, so the model starts with this row. The batch that follows must
  // therefore insert just the two later records.
  logs.AddLog(L(LogLevel::kInfo, "first"));
  LogsModel model(s);
  std::vector<std::string> seen;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { seen.push_back("reset"); });
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int a, int b) {
    seen.push_back("insert " + std::to_string(a) + "-" + std::to_string(b));
  });
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int a, int b) {
    seen.push_back("remove " + std::to_string(a) + "-" + std::to_string(b));
  });
  // Reads through the model's own data, as a view would. Row 0 is the newest record, so after
  // three records "first" sits at row 2.
  const auto payload = [&](int row) { return model.data(model.index(row), LogsModel::kPayload).toString().toStdString(); };
  logs.AddLog(L(LogLevel::kInfo, "second"));
  logs.AddLog(L(LogLevel::kWarning, "third"));
  timers.Advance(kLogsThrottle);
  EXPECT_EQ(seen, (std::vector<std::string>{"insert 0-1"}));
  EXPECT_EQ(payload(0), "third");
  EXPECT_EQ(payload(2), "first");
  // At the list's bound each new record pushes the oldest out.
  seen.clear();
  // Enough records to overflow the list: with 3 held, 1003 more are added. The assertion below
  // holds only while the list keeps fewer than 1003, so raising the limit past that means raising
  // the 1000 too.
  const size_t bound = logs.Value().List().size() + 1000;
  for (size_t i = 0; i < bound; ++i) logs.AddLog(L(LogLevel::kInfo, "filler " + std::to_string(i)));
  timers.Advance(kLogsThrottle);
  const int full = model.count();
  ASSERT_LT(full, static_cast<int>(bound)) << "the application's list has no bound";
  seen.clear();
  logs.AddLog(L(LogLevel::kError, "newest"));
  timers.Advance(kLogsThrottle);
  // The removal comes first, so the row numbers are those of the old list: the last row, full - 1,
  // goes and then the new one enters at 0. In the other order the oldest row would have moved to
  // full before it was removed.
  EXPECT_EQ(seen, (std::vector<std::string>{"remove " + std::to_string(full - 1) + "-" + std::to_string(full - 1),
                                            "insert 0-0"}));
  EXPECT_EQ(model.count(), full);
  EXPECT_EQ(payload(0), "newest");
  // A filter that keeps the newest lines only drops the others as rows;
  // another is another list.
  seen.clear();
  model.setQuery(QStringLiteral("newest"));
  // Only row 0 matches, so the rest leave as one range and the surviving row is never rebuilt.
  EXPECT_EQ(seen, (std::vector<std::string>{"remove 1-" + std::to_string(full - 1)}));
  EXPECT_EQ(model.count(), 1);
  seen.clear();
  // The one row on show does not match the new query, so no row can be carried over and the model
  // resets instead.
  model.setQuery(QStringLiteral("filler 5"));
  EXPECT_EQ(seen, (std::vector<std::string>{"reset"}));
  // Which fillers survive depends on the list's limit, so the oldest match is checked only by how
  // its text starts.
  EXPECT_EQ(payload(model.count() - 1).rfind("filler 5", 0), 0u);
}

// A group called Global-Select is preferred wherever it stands in the list. Without one the first
// name is taken, and an empty list gives an empty name.
TEST(SelectorCard, MainGroupAndLabel) {
  EXPECT_EQ(MainGroupName({"Proxy", "Global-Select", "GLOBAL"}), "Global-Select");
  EXPECT_EQ(MainGroupName({"Proxy", "Other"}), "Proxy");
  EXPECT_EQ(MainGroupName({}), "");

  state::Container c;
  auto card = MakeSelectorCard(c);
  EXPECT_FALSE(card.active);
  EXPECT_EQ(card.label, S(T().invalidSubscription()));
  // While there are no groups the card stays inactive and its label explains why: the
  // subscription's own message if it has one, otherwise the general text checked just above.
  c.NotifierOf(panel::subscriptionStatusProvider).Set({false, std::string("expired!")});
  EXPECT_EQ(MakeSelectorCard(c).label, "expired!");

  // A selected node that is itself a URLTest or Fallback group shows where
  // it leads, in the language in use.
  struct Case {
    const char* language;
    GroupType type;
    const char* label;
  };
  // The type is written out for each entry because a loop over a braced list cannot work out the
  // element type from bare braces.
  for (const Case& k : {Case{"en", GroupType::kURLTest, "Auto select → B"},
                        Case{"en", GroupType::kFallback, "Failover → B"},
                        Case{"ja", GroupType::kURLTest, "自動選択 → B"},
                        Case{"ru", GroupType::kFallback, "Резерв → B"},
                        Case{"zh_CN", GroupType::kURLTest, "自动选择 → B"},
                        Case{"zh_CN", GroupType::kFallback, "故障转移 → B"}}) {
    l10n::Localization::instance().setLanguageSetting(std::string(k.language));
    // The main group selects "auto", which is itself a group that now uses B. The label joins the
    // wording for that group's type with the node it leads to, while the card's group remains the
    // outer one.
    c.NotifierOf(providers::groupsProvider)
        .Set({MakeGroup("Select", GroupType::kSelector, {"auto", "x"}, "auto"),
              MakeGroup("auto", k.type, {"x", "B"}, "B")});
    card = MakeSelectorCard(c);
    EXPECT_TRUE(card.active);
    EXPECT_EQ(card.group, "Select");
    EXPECT_EQ(card.label, k.label) << k.language;
  }
  // The localization is one object shared by the whole process, so without this line the tests
  // that follow would run in the last language of the table.
  l10n::Localization::instance().setLanguageSetting(std::string("en"));
}

// Each case checks two separate things: which places appear, and which one is marked. Places come
// from the members of the groups the mode shows, one per country, in order of first appearance.
// The mark comes from walking from the main group through chosen groups to a node. With Select on
// Inner and DE 1 stored for Inner, the walk ends at DE 1 although the core reports JP 2, and JP 1
// and JP 2 share one unmarked place.
TEST(MapMarkers, OnePerPlaceOfEveryGroupOfTheModeWithTheNodeInForceSelected) {
  // The results are dereferenced directly, so these three codes must stay in the country table.
  const LatLng jp = *country_coordinates::GetByCode("JP");
  const LatLng us = *country_coordinates::GetByCode("US");
  const LatLng de = *country_coordinates::GetByCode("DE");
  auto hidden = [](Group g) {
    g.hidden = true;
    return g;
  };
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    Mode mode;
    std::vector<Group> groups;
    StringMap selected;                       // the stored choices
    std::optional<std::string> currentGroup;  // the proxies tab last opened
    // The order is compared too, so a case must list its places as the groups' members introduce
    // them.
    std::vector<MapMarker> want;
  } cases[] = {
      {"no groups", Mode::kRule, {}, {}, "Select", {}},
      {"nodes of one country share a marker; unplaceable names none", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "JP 2", "US 1", "plain"}, "US 1")}, {}, "Select",
       {{jp, false}, {us, true}}},
      {"every shown group's nodes, in their order; only the main group's node selected", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "auto"}, "JP 1"),
        MakeGroup("Other", GroupType::kSelector, {"US 1", "JP 2", "DE 1"}, "US 1")},
       {}, "Select", {{jp, true}, {us, false}, {de, false}}},
      {"the tab last opened does not move the mark: the card's node does", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "auto"}, "JP 1"),
        MakeGroup("Other", GroupType::kSelector, {"US 1", "JP 2", "DE 1"}, "US 1")},
       {{"Other", "DE 1"}}, "Other", {{jp, true}, {us, false}, {de, false}}},
      {"no stored current group still marks the node in force", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "US 1"}, "JP 1")}, {{"Select", "US 1"}}, none,
       {{jp, false}, {us, true}}},
      {"a current group the mode does not show changes nothing", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1"}, "JP 1"), MakeGroup("GLOBAL", GroupType::kSelector, {"US 1"}, "US 1")},
       {}, "GLOBAL", {{jp, true}}},
      {"the stored choice wins over the core's for a select group", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "US 1"}, "JP 1")}, {{"Select", "US 1"}}, "Select",
       {{jp, false}, {us, true}}},
      {"a chosen automatic group marks the node it uses", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"auto", "JP 1"}, "auto"),
        MakeGroup("auto", GroupType::kURLTest, {"JP 1", "US 1"}, "US 1")},
       {}, "Select", {{jp, false}, {us, true}}},
      {"a select group chosen in a select group is followed to its node", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "Inner"}, "Inner"),
        MakeGroup("Inner", GroupType::kSelector, {"JP 2", "DE 1"}, "JP 2")},
       {{"Inner", "DE 1"}}, "Select", {{jp, false}, {de, true}}},
      {"the node in force is marked when only a hidden group holds it", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "Hid"}, "Hid"),
        hidden(MakeGroup("Hid", GroupType::kFallback, {"DE 1"}, "DE 1"))},
       {}, "Select", {{jp, false}, {de, true}}},
      {"groups that point back at each other end the walk", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1", "Loop"}, "Loop"),
        MakeGroup("Loop", GroupType::kSelector, {"Select"}, "Select")},
       {}, "Select", {{jp, false}}},
      {"rule mode leaves out GLOBAL and hidden groups", Mode::kRule,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1"}, "JP 1"),
        MakeGroup("GLOBAL", GroupType::kSelector, {"US 1"}), hidden(MakeGroup("Hid", GroupType::kSelector, {"DE 1"}))},
       {}, "Select", {{jp, true}}},
      {"global mode places every group, hidden ones too, and selects GLOBAL's node", Mode::kGlobal,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1"}, "JP 1"),
        MakeGroup("GLOBAL", GroupType::kSelector, {"US 1"}, "US 1"),
        hidden(MakeGroup("Hid", GroupType::kSelector, {"DE 1"}))},
       {}, "Select", {{jp, false}, {us, true}, {de, false}}},
      {"direct mode places nothing", Mode::kDirect,
       {MakeGroup("Select", GroupType::kSelector, {"JP 1"}, "JP 1")}, {}, "Select", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new container for each case, so no groups or stored choices carry over from the one
    // before.
    state::Container c;
    // Read, changed and written back, so the other settings of the configuration keep their
    // values.
    auto patch = c.Read(providers::patchVortaConfigProvider);
    patch.mode = tc.mode;
    c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
    c.NotifierOf(providers::groupsProvider).Set(tc.groups);
    Profile p;
    p.id = 1;
    p.selectedMap = tc.selected;
    p.currentGroupName = tc.currentGroup;
    c.NotifierOf(providers::profilesProvider).Set({p});
    c.NotifierOf(providers::currentProfileIdProvider).Set(1);
    EXPECT_EQ(MakeMapMarkers(c), tc.want);
  }
}

TEST(MapMarkers, OnlyAMoveOfTheNodeInForceOrOfTheMembersChangesTheKey) {
  state::Container c;
  Profile p;
  p.id = 1;
  c.NotifierOf(providers::profilesProvider).Set({p});
  c.NotifierOf(providers::currentProfileIdProvider).Set(1);
  // Only three things vary: what Select chooses, and the members and current node of auto. Other
  // stays on DE 1, so any change of the key can be traced to one argument.
  const auto groups = [](const char* choice, std::vector<std::string> autoMembers, const char* autoNow) {
    return std::vector<Group>{MakeGroup("Select", GroupType::kSelector, {"auto", "Other"}, choice),
                              MakeGroup("Other", GroupType::kSelector, {"DE 1", "JP 1"}, "DE 1"),
                              MakeGroup("auto", GroupType::kURLTest, autoMembers, autoNow)};
  };
  c.NotifierOf(providers::groupsProvider).Set(groups("Other", {"JP 1", "US 1"}, "US 1"));
  // Here the chain runs from Select to Other to DE 1, which leaves auto outside it.
  const std::string before = MapMarkerKey(c);
  // A group off the chain to the node in force changing its node moves nothing.
  c.NotifierOf(providers::groupsProvider).Set(groups("Other", {"JP 1", "US 1"}, "JP 1"));
  EXPECT_EQ(MapMarkerKey(c), before);
  // Another tab opened moves nothing.
  p.currentGroupName = "Other";
  c.NotifierOf(providers::profilesProvider).Set({p});
  EXPECT_EQ(MapMarkerKey(c), before);
  // The automatic group in force taking another node does.
  c.NotifierOf(providers::groupsProvider).Set(groups("auto", {"JP 1", "US 1"}, "JP 1"));
  const std::string onAuto = MapMarkerKey(c);
  EXPECT_NE(onAuto, before);
  // Select and the member lists are unchanged; only the node used by auto moves, from JP 1 to US
  // 1.
  c.NotifierOf(providers::groupsProvider).Set(groups("auto", {"JP 1", "US 1"}, "US 1"));
  EXPECT_NE(MapMarkerKey(c), onAuto);
  const std::string onUs = MapMarkerKey(c);
  // The node in force stays US 1 and only the members of auto change. Other still holds DE 1 and
  // JP 1, so no country is gained or lost, yet the key must differ because it follows the member
  // lists.
  c.NotifierOf(providers::groupsProvider).Set(groups("auto", {"US 1", "DE 1"}, "US 1"));
  EXPECT_NE(MapMarkerKey(c), onUs);
}

// Up to and including a width of 600 the layout decides: loose gives 1 column, standard 2 and
// tight 3. Beyond it the cases expect 2, whatever their layout. A width of 0 counts as narrow, so
// the layout still decides.
TEST(ProxiesGrid, ColumnsFollowTheContentWidthAndTheLayout) {
  using L = ProxiesLayout;
  struct Case {
    double width;
    L layout;
    int want;
  } cases[] = {
      {900, L::kTight, 2}, {900, L::kLoose, 2}, {601, L::kStandard, 2},
      {500, L::kLoose, 1}, {500, L::kStandard, 2}, {500, L::kTight, 3},
      {600, L::kTight, 3}, {0, L::kStandard, 2},   {0, L::kLoose, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::string(EnumText(c.layout)));
    EXPECT_EQ(providers::ProxiesColumns(c.width, c.layout), c.want);
  }
}

TEST(ProxiesGrid, TheTabStateFollowsTheSearchTheWidthAndTheCardKind) {
  state::Container c;
  c.NotifierOf(providers::groupsProvider)
      .Set({MakeGroup("Select", GroupType::kSelector, {"JP 1", "US 1"}), MakeGroup("Other", GroupType::kSelector, {"DE 1"})});
  auto watch = c.Listen(providers::proxiesTabStateProvider, [](const auto&, const auto&) {});
  EXPECT_EQ(c.Read(providers::proxiesTabControllerStateProvider).a, (std::vector<std::string>{"Select", "Other"}));
  // The search ignores case and works on the nodes: "jp" keeps JP 1, and Other, left with no
  // match, disappears from both the cards and the tab names.
  c.NotifierOf(providers::queryProvider("proxies")).Set("jp");
  const auto& tab = c.Read(providers::proxiesTabStateProvider);
  ASSERT_EQ(tab.groups.size(), 1u);
  ASSERT_EQ(tab.groups[0].all.size(), 1u);
  EXPECT_EQ(tab.groups[0].all[0].name, "JP 1");
  EXPECT_EQ(c.Read(providers::proxiesTabControllerStateProvider).a, std::vector<std::string>{"Select"});
  // The columns come from the width left beside the side bar: 700 - 200 = 500 is narrow, so the
  // tight layout gives 3. Once the side bar's width is 0 the full 700 counts as wide and gives 2.
  c.NotifierOf(providers::viewSizeProvider).Set({700, 500});
  c.NotifierOf(providers::sideWidthProvider).Set(200);
  auto style = c.Read(providers::proxiesStyleSettingProvider);
  style.layout = ProxiesLayout::kTight;
  style.cardType = ProxyCardType::kMin;
  c.NotifierOf(providers::proxiesStyleSettingProvider).Set(style);
  EXPECT_EQ(c.Read(providers::proxiesTabStateProvider).columns, 3);
  EXPECT_EQ(c.Read(providers::proxiesTabStateProvider).proxyCardType, ProxyCardType::kMin);
  c.NotifierOf(providers::sideWidthProvider).Set(0);
  EXPECT_EQ(c.Read(providers::proxiesTabStateProvider).columns, 2);
}

// In global mode GLOBAL loses DIRECT and REJECT by exact name, so REJECT-DROP stays. Rule mode
// shows the same group with its four members.
TEST(ProxiesGrid, MembersAndScrollTarget) {
  const Group global = MakeGroup("GLOBAL", GroupType::kSelector, {"DIRECT", "REJECT", "REJECT-DROP", "a"});
  std::vector<std::string> names;
  for (const auto& p : ShownMembers(global, Mode::kGlobal)) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"REJECT-DROP", "a"}));
  EXPECT_EQ(ShownMembers(global, Mode::kRule).size(), 4u);

  const auto members = ShownMembers(MakeGroup("g", GroupType::kSelector, {"0", "1", "2", "3", "4", "5"}), Mode::kRule);
  // Node "5" has index 5, which with 2 columns is row 2, so the offset is 2 * 50 + 8 = 108. Both
  // expected values fit row * (50 + 8) - 8, with an unknown name treated as row 0.
  EXPECT_DOUBLE_EQ(ScrollToSelectedOffset(members, "5", 2, 50), 2 * 50 + 8);
  EXPECT_DOUBLE_EQ(ScrollToSelectedOffset(members, "none", 2, 50), -8);
}

// A delay test's results arrive one by one, in any order and some twice:
// those of one repaint period reach the cards as one change of the delays,
// none before the period is over, and each row then shows its own node's
// last result, the rows in the group's order.
TEST(ProxiesGrid, TheResultsOfOnePeriodReachEachRowOnceAndInOrder) {
  constexpr int kNodes = 2000;
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  ViewServices s = testing::LocalServices(c, actions, &timers);
  std::vector<std::string> names;
  for (int i = 0; i < kNodes; ++i) names.push_back("n" + std::to_string(i));
  c.NotifierOf(providers::groupsProvider).Set({MakeGroup("P", GroupType::kSelector, names)});
  ProxiesModel model(s);
  auto settle = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  // Lets the model finish its first fill before changes are counted, so the counter below sees
  // only the delays.
  settle();
  ASSERT_EQ(model.rowCount(), kNodes);
  int delayChanges = 0;
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
                     // Changes of other roles are ignored. A signal with an empty role list, which
                     // in Qt means that everything changed, would not be counted either.
                     if (!roles.contains(ProxiesModel::kDelay)) return;
                     ++delayChanges;
                     EXPECT_EQ(top.row(), 0);
                     EXPECT_EQ(bottom.row(), kNodes - 1);
                   });
  // Results are stored by node and test address, so they must use the address in effect or the
  // rows would not find them.
  const std::string url = c.Read(providers::realTestUrlProvider(std::nullopt));
  auto& store = c.NotifierOf(providers::delayDataSourceProvider);
  // Every node shows as testing, then the results come back out of order:
  // every third fails, every seventh is measured twice and the later wins.
  std::map<std::string, int> want;
  for (const auto& n : names) store.SetDelay(core::Delay{n, url, 0});
  for (int k = 0; k < kNodes; ++k) {
    // 7919 shares no factor with 2000, so i takes each index exactly once in a scattered order: 0,
    // 1919, 1838 and so on.
    const int i = (k * 7919) % kNodes;
    const std::string& n = names[static_cast<size_t>(i)];
    if (i % 7 == 0) store.SetDelay(core::Delay{n, url, 5000});
    // No value stands for a failed test, which the row shows as -1. Node 10 gets 20 ms and node 9
    // fails; node 21 is first given 5000 and then fails, so -1 is what must remain.
    const std::optional<int64_t> ms = i % 3 == 0 ? std::nullopt : std::optional<int64_t>(10 + i);
    store.SetDelay(core::Delay{n, url, ms});
    want[n] = ms ? static_cast<int>(*ms) : -1;
  }
  // Running the event loop alone must publish nothing; only the end of the period may.
  settle();
  EXPECT_EQ(delayChanges, 0);
  timers.Advance(kDelayRepaintPeriod - std::chrono::milliseconds(1));
  EXPECT_EQ(delayChanges, 0);
  timers.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(delayChanges, 1);
  for (int row = 0; row < kNodes; ++row) {
    const QModelIndex at = model.index(row);
    const std::string name = model.data(at, ProxiesModel::kName).toString().toStdString();
    ASSERT_EQ(name, names[static_cast<size_t>(row)]);
    EXPECT_EQ(model.data(at, ProxiesModel::kDelay).toInt(), want[name]) << name;
  }
}

TEST(QuickConnect, BurstsStartOnceAndTurnTheSystemProxyOn) {
  state::Container c;
  FakeActions actions(c);
  FakeTimers timers;
  ViewServices s = testing::LocalServices(c, actions, &timers);
  DashboardModel model(s);
  QStringList notices;
  QObject::connect(&model, &DashboardModel::notice, [&](const QString& t) { notices << t; });

  // The argument is the state the button shows: false asks for a start and true for a stop.
  // Without groups there is nothing to connect to, so the user gets a notice and no start is
  // queued.
  model.quickConnect(false);
  EXPECT_EQ(notices, QStringList{T().noPlan()});
  EXPECT_TRUE(actions.statuses.empty());

  c.NotifierOf(providers::groupsProvider).Set({MakeGroup("P", GroupType::kSelector, {"a"})});
  auto net = c.Read(providers::networkSettingProvider);
  net.systemProxy = false;
  c.NotifierOf(providers::networkSettingProvider).Set(net);
  for (int i = 0; i < 3; ++i) model.quickConnect(false);
  // The system proxy is switched on at the tap itself, before the wait is over, while the start is
  // still pending.
  EXPECT_TRUE(c.Read(providers::networkSettingProvider).systemProxy);
  // The literal 299 and 1 pin the wait at 300 ms, so a change of the debounce constant must be
  // matched here.
  timers.Advance(Millis(299));
  EXPECT_TRUE(actions.statuses.empty());
  timers.Advance(Millis(1));
  EXPECT_EQ(actions.statuses, std::vector<bool>{true});

  // Stop, then a tap on the still-red button: the last one wins.
  model.quickConnect(true);
  model.quickConnect(true);
  timers.Advance(kConnectDebounce);
  EXPECT_EQ(actions.statuses, (std::vector<bool>{true, false}));
  // The value is in milliseconds: 3723 seconds are 1 hour, 2 minutes and 3 seconds.
  EXPECT_EQ(RunTimeText(3723000), QStringLiteral("01:02:03"));
}

}  // namespace
}  // namespace talvane::views

namespace talvane::views {
namespace {

// Stands in for the save dialog. An unset path plays a cancelled dialog, and the proposed name is
// kept so a test can check what the dialog was offered.
struct SavingActions : FakeActions {
  using FakeActions::FakeActions;
  std::optional<std::string> path;
  std::string proposed;
  QCoro::Task<std::optional<std::string>> PickSavePath(std::string name) override {
    proposed = name;
    // A copy: the promise would move from a member.
    co_return std::optional<std::string>(path);
  }
};

TEST(LogsModel, ExportWritesEveryRecordOrNothingWhenCancelled) {
  testsupport::TempDir dir{"views-export"};
  state::Container c;
  SavingActions actions(c);
  ViewServices s = testing::LocalServices(c, actions);
  LogsModel model(s);
  c.NotifierOf(providers::logsProvider).AddLog(L(LogLevel::kInfo, "first"));
  c.NotifierOf(providers::logsProvider).AddLog(L(LogLevel::kError, "second"));
  model.setKeywords({QStringLiteral("error")});  // the export ignores the filter

  // No path has been set yet, so the export reports false, but the dialog has still been asked
  // with the default name.
  EXPECT_FALSE(core::test::Await(model.Export()));
  EXPECT_EQ(actions.proposed, utils::LogFile());

  actions.path = dir.Join("out.log");
  EXPECT_TRUE(core::test::Await(model.Export()));
  std::ifstream in(*actions.path);
  std::stringstream text;
  text << in.rdbuf();
  // The info record would be missing if the keyword applied. The file also runs from oldest to
  // newest, the reverse of the rows on screen.
  EXPECT_EQ(text.str(), manager::EncodeLogs({L(LogLevel::kInfo, "first"), L(LogLevel::kError, "second")}));
}

TEST(Appearance, PickersChangeOneFieldEach) {
  state::Container c;
  FakeActions actions(c);
  ViewServices s = testing::LocalServices(c, actions);
  AppearanceModel model(s);
  EXPECT_EQ(model.locale(), QString());
  model.setLocale(QStringLiteral("zh_TW"));
  EXPECT_EQ(c.Read(providers::appSettingProvider).locale, std::optional<std::string>("zh_TW"));
  EXPECT_EQ(T().en(), QStringLiteral("English"));  // the code's own name is the same everywhere
  // "system" is not stored as a language: it clears the setting, which is the same state the test
  // started from.
  model.setLocale(QStringLiteral("system"));
  EXPECT_FALSE(c.Read(providers::appSettingProvider).locale.has_value());

  const ThemeProps before = c.Read(providers::themeSettingProvider);
  model.setThemeMode(QStringLiteral("dark"));
  // Two toggles cancel out, so the whole theme can be compared with the earlier one and only the
  // mode may differ. A picker that touched another field would fail here.
  model.togglePureBlack();
  model.togglePureBlack();
  ThemeProps want = before;
  want.themeMode = ThemeMode::kDark;
  EXPECT_EQ(c.Read(providers::themeSettingProvider), want);
  EXPECT_TRUE(model.dark());

  // An empty text clears the colour, and the model then reports an invalid colour.
  model.setPrimaryColor(QString());
  EXPECT_FALSE(c.Read(providers::themeSettingProvider).primaryColor.has_value());
  EXPECT_FALSE(model.primaryColor().isValid());
  model.setPrimaryColor(QStringLiteral("#ff795548"));
  // The text has alpha first, then red, green and blue. With full alpha the number is 4286141768,
  // too large for a signed 32-bit integer, hence the 64-bit type.
  EXPECT_EQ(c.Read(providers::themeSettingProvider).primaryColor, std::optional<int64_t>(0xFF795548));
  model.setSchemeVariant(QStringLiteral("fruitSalad"));
  EXPECT_EQ(c.Read(providers::themeSettingProvider).schemeVariant, SchemeVariant::kFruitSalad);
  EXPECT_EQ(model.schemeVariants().size(), 9);
}


// Actions that go with their owner while a profile's write is under way:
// the periodic update ends there instead of reading the freed container or
// updating the next profile through freed actions.
struct OwnedActions : QObject, FakeActions {
  // The log is shared with the test because the test reads it after this object is gone.
  OwnedActions(std::shared_ptr<std::vector<std::string>> log) : FakeActions(own), log(std::move(log)) {}
  QCoro::Task<Profile> UpdateProfile(Profile p, std::string url, std::chrono::milliseconds, bool) override {
    log->push_back("update " + url);
    co_return p;
  }
  // Holds the update in the middle of a write for 30 ms. The timer belongs to the coroutine and
  // not to this object, so the wait still ends, and the caller resumes, after the object has been
  // deleted.
  QCoro::Task<void> PutProfile(Profile) override {
    QTimer t;
    t.setSingleShot(true);
    t.start(30);
    co_await t;  // the owner goes meanwhile
  }
  // Recorded so that an update which went on to apply the profile would show up in the log.
  QCoro::Task<void> ApplyProfile(bool) override {
    log->push_back("apply");
    co_return;
  }
  // The container belongs to the actions, so deleting them takes away both things the update works
  // with.
  state::Container own;
  std::shared_ptr<std::vector<std::string>> log;
};

TEST(AutoUpdate, AnUpdateThatOutlivesItsOwnerEndsWithIt) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto* actions = new OwnedActions(log);
  // Two profiles, so an update that carried on would leave a second entry in the log.
  std::vector<Profile> due(2);
  for (int i = 0; i < 2; ++i) {
    due[i].id = i + 1;
    due[i].url = "http://127.0.0.1:9/" + std::to_string(i);
  }
  actions->own.NotifierOf(providers::profilesProvider).Set(due);
  actions->own.NotifierOf(providers::currentProfileIdProvider).Set(int64_t{1});
  // The task starts at once and runs up to its first real wait, so when this call returns the
  // first profile has been updated and its write is pending. The last argument is the owner whose
  // end must stop the run.
  QCoro::Task<void> run = app::AutoUpdateAll(*actions, actions->own, actions);
  delete actions;
  QEventLoop loop;
  // Much longer than the 30 ms write, so the update has time to resume and do something wrong
  // before the log is checked.
  QTimer::singleShot(150, &loop, &QEventLoop::quit);
  loop.exec();
  // Just the first update: no second profile and no "apply" after the owner went.
  EXPECT_THAT(*log, ::testing::ElementsAre("update http://127.0.0.1:9/0"));
}

}  // namespace
}  // namespace talvane::views
