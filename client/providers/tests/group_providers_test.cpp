/*
 * Checks what the group providers derive from the core's group list, the current profile's stored
 * choices, the mode and the settings: which groups are shown, which member counts as selected, and
 * which delay and test URL apply. The provider tests build a Fixture, write the source notifiers
 * through it and then read a computed provider, so an expectation covers the whole chain between
 * the two. KeptSelections and CorrectedSelections are called directly, as plain functions over
 * groups and maps. GlobalModeChoice sits between: it is handed the container and reads what it
 * needs from there.
 */
#include <gtest/gtest.h>

#include "client/providers/group_providers.hpp"
#include "client/providers/tests/manual_loop.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::providers {
namespace {

// Members get a name and a fixed type but no selection of their own, so a test that needs one sets
// it afterwards. The hidden flag defaults to an explicit false, which is not the same as an absent
// flag: a selector without the flag is left out of the shown groups.
Group G(const char* name, GroupType type, std::vector<const char*> members, std::optional<bool> hidden = false,
        std::optional<std::string> now = {}, std::optional<std::string> testUrl = {}) {
  Group g;
  g.name = name;
  g.type = type;
  g.hidden = hidden;
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  for (const char* m : members) g.all.push_back(Proxy{m, "Socks5", std::nullopt});
  return g;
}

struct Fixture {
  // Declared before box because box is built with a poster that holds this loop's address, so the
  // loop has to exist first and go last. For the same reason a Fixture must not be copied or
  // moved. Nothing here runs the posted work, so what a test expects has to arrive by direct
  // notification or on a read.
  ManualLoop loop;
  state::Container box{{}, loop.Poster()};
  // Inside this struct the name Mode means this method, so the enum needs its namespace. The
  // config is copied and only its mode changed, which leaves the other values as they were.
  void Mode(talvane::Mode m) {
    box.NotifierOf(patchVortaConfigProvider).Update([m](const VortaConfig& v) {
      VortaConfig n = v;
      n.mode = m;
      return std::optional<VortaConfig>(n);
    });
  }
  void Groups(std::vector<Group> g) { box.NotifierOf(groupsProvider).Set(std::move(g)); }
  // The id made current has to match the profile's, or the choices would not belong to the current
  // profile. The whole profile list is replaced, so a second call drops the choices of the first.
  void Selected(StringMap map) {
    Profile p;
    p.id = 1;
    p.selectedMap = std::move(map);
    box.NotifierOf(profilesProvider).Set({p});
    box.NotifierOf(currentProfileIdProvider).Set(std::optional<int64_t>(1));
  }
  // Keeps the order of the groups, so comparing the result checks order as well as presence.
  std::vector<std::string> Names(const GroupsState& s) {
    std::vector<std::string> out;
    for (const auto& g : s.groups) out.push_back(g.name);
    return out;
  }
};

using V = std::vector<std::string>;

// Each group but one fails a single condition of rule mode: the wrong name, the wrong type, or a
// hidden flag that is true or absent. That leaves Proxy, a selector whose flag is explicitly
// false. Global mode shows GLOBAL alone, and an empty list rather than another group when the core
// has no GLOBAL.
TEST(CurrentGroupsState, ShownGroupsByRoutingMode) {
  const std::vector<Group> groups = {
      G("GLOBAL", GroupType::kSelector, {"a"}), G("auto", GroupType::kURLTest, {"a"}),
      G("hidden", GroupType::kSelector, {"a"}, true), G("flagless", GroupType::kSelector, {"a"}, std::nullopt),
      G("fall", GroupType::kFallback, {"a"}), G("Proxy", GroupType::kSelector, {"a"})};
  struct Case {
    talvane::Mode mode;
    std::vector<Group> groups;
    V shown;
  } cases[] = {
      {Mode::kRule, groups, {"Proxy"}},
      {Mode::kGlobal, groups, {"GLOBAL"}},
      {Mode::kGlobal, {G("Proxy", GroupType::kSelector, {"a"})}, {}},
      {Mode::kDirect, groups, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Mode(c.mode);
    f.Groups(c.groups);
    EXPECT_EQ(f.Names(f.box.Read(currentGroupsStateProvider)), c.shown) << EnumName(c.mode);
  }
}

TEST(CurrentGroupsState, SelectionsReportedByTheCoreDoNotChangeIt) {
  Fixture f;
  f.Groups({G("Proxy", GroupType::kSelector, {"a", "b"}, false, "a")});
  int told = 0;
  auto sub = f.box.Listen(currentGroupsStateProvider, [&](const GroupsState&, const GroupsState&) { ++told; });
  // Only the selected member moves, from a to b; the members are the same, so the derived state
  // compares equal and its listener stays quiet.
  f.Groups({G("Proxy", GroupType::kSelector, {"a", "b"}, false, "b")});
  EXPECT_EQ(told, 0);
  // Here b gives way to c in the member list, which is part of the state. This also proves that
  // the listener above works, so its earlier silence means something.
  f.Groups({G("Proxy", GroupType::kSelector, {"a", "c"}, false, "b")});
  EXPECT_EQ(told, 1);
}

TEST(FilterGroupsState, MembersMatchTheQueryIgnoringCase) {
  Fixture f;
  f.Groups({G("Proxy", GroupType::kSelector, {"hk-ab-1", "us-2"}), G("ABgroup", GroupType::kSelector, {"jp"})});
  const GroupsState all = f.box.Read(filterGroupsStateProvider(""));
  EXPECT_EQ(f.Names(all), (V{"Proxy", "ABgroup"}));
  // The query is matched against members, not group names: ABgroup goes because its only member is
  // jp, while Proxy stays with hk-ab-1 and loses us-2.
  const GroupsState got = f.box.Read(filterGroupsStateProvider("AB"));
  ASSERT_EQ(f.Names(got), V{"Proxy"});
  ASSERT_EQ(got.groups[0].all.size(), 1u);
  EXPECT_EQ(got.groups[0].all[0].name, "hk-ab-1");
}

// The views of the groups the proxies tab reads are copies of the core's
// groups; their member lists stay one list, but where a view changes them
// (a query, the selections of member groups taken out).
TEST(ProxiesTabState, ViewsOfTheGroupsShareTheirMembers) {
  Fixture f;
  Group nested = G("Proxy", GroupType::kSelector, {"auto", "a"});
  // Own gives write access to the member list. The selection is put on the member named auto, as G
  // leaves it unset, so that the tab's view has something to take out.
  nested.all.Own()[0].now = "a";
  f.Groups({G("Nodes", GroupType::kSelector, {"a", "b", "c"}), nested});
  const std::vector<Group>& core = f.box.Read(groupsProvider);
  const ProxiesTabState& tab = f.box.Read(proxiesTabStateProvider);
  ASSERT_EQ(f.Names(GroupsState{tab.groups}), (V{"Nodes", "Proxy"}));
  EXPECT_TRUE(tab.groups[0].all.SharesWith(core[0].all));
  EXPECT_FALSE(tab.groups[1].all.SharesWith(core[1].all));
  EXPECT_FALSE(tab.groups[1].all[0].now) << "a member group's selection is not part of the list";
  EXPECT_EQ(core[1].all[0].now, "a") << "the core's groups keep it";
  // Only Nodes has a member containing b, and its list shrinks from three to one, so it can't be
  // the core's list any more.
  const GroupsState& found = f.box.Read(filterGroupsStateProvider("b"));
  ASSERT_EQ(found.groups.size(), 1u);
  EXPECT_FALSE(found.groups[0].all.SharesWith(core[0].all));
  EXPECT_EQ(found.groups[0].all.size(), 1u);
}

// A selector prefers the stored choice as long as the group still holds it, then the core's
// current member. The url-test group does the reverse: with a stored and b current it shows b. The
// fallback group without a current member shows the stored a.
TEST(SelectedProxyName, StoredChoiceOrTheCoresMemberByKind) {
  struct Case {
    const char* name;
    Group group;
    std::optional<std::string> stored;
    std::optional<std::string> shown;
  } cases[] = {
      {"select without choice shows now", G("g", GroupType::kSelector, {"a", "b"}, false, "b"), {}, "b"},
      {"select with choice shows it", G("g", GroupType::kSelector, {"a", "b"}, false, "b"), "a", "a"},
      {"url-test shows now", G("g", GroupType::kURLTest, {"a", "b"}, false, "b"), "a", "b"},
      {"fallback without now shows choice", G("g", GroupType::kFallback, {"a", "b"}, false), "a", "a"},
      {"select with neither", G("g", GroupType::kSelector, {"a"}, false), {}, ""},
      {"a choice that left the group shows now", G("g", GroupType::kSelector, {"a", "c"}, false, "a"), "b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Groups({c.group});
    StringMap m;
    if (c.stored) m.Set("g", *c.stored);
    f.Selected(m);
    // The stored choice is read back as it is, even when the group no longer holds it: in the last
    // case this yields b while the line below yields a.
    EXPECT_EQ(f.box.Read(getProxyNameProvider("g")), c.stored);
    EXPECT_EQ(f.box.Read(getSelectedProxyNameProvider("g")), c.shown);
    // A group that isn't listed gives no value at all, unlike a listed selector with nothing
    // chosen, which gives an empty string.
    EXPECT_EQ(f.box.Read(getSelectedProxyNameProvider("missing")), std::nullopt);
  }
}

// After a profile change the core lists other groups: choices it no longer
// holds go, and GLOBAL never falls to DIRECT unseen.
TEST(KeptSelections, ChoicesThatLeftTheProfileAreRepaired) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto map = [](const Pairs& pairs) {
    StringMap m;
    for (const auto& [k, v] : pairs) m.Set(k, v);
    return m;
  };
  // DIRECT and REJECT come first so that a repaired GLOBAL choice has to skip both to reach a. The
  // stale choice b is in neither group.
  const Group globalAC = G("GLOBAL", GroupType::kSelector, {"DIRECT", "REJECT", "a", "c"}, false, "DIRECT");
  const Group proxyAC = G("PROXY", GroupType::kSelector, {"a", "c"}, false, "a");
  struct Case {
    const char* name;
    std::vector<Group> groups;
    Pairs stored;
    talvane::Mode mode;
    Pairs kept;
  } cases[] = {
      {"choices still held stay", {globalAC, proxyAC}, {{"GLOBAL", "c"}, {"PROXY", "c"}}, Mode::kGlobal,
       {{"GLOBAL", "c"}, {"PROXY", "c"}}},
      {"a rule group's choice that went leaves the core's own", {globalAC, proxyAC}, {{"PROXY", "b"}}, Mode::kRule,
       {}},
      {"a GLOBAL choice that went becomes its first node", {globalAC, proxyAC}, {{"GLOBAL", "b"}}, Mode::kRule,
       {{"GLOBAL", "a"}}},
      {"in global mode GLOBAL without a choice gets one", {globalAC, proxyAC}, {}, Mode::kGlobal, {{"GLOBAL", "a"}}},
      {"in rule mode GLOBAL without a choice is left", {globalAC, proxyAC}, {}, Mode::kRule, {}},
      {"a group that went loses its choice", {globalAC}, {{"OLD", "b"}, {"GLOBAL", "c"}}, Mode::kGlobal,
       {{"GLOBAL", "c"}}},
      {"GLOBAL with only DIRECT and REJECT keeps nothing",
       {G("GLOBAL", GroupType::kSelector, {"DIRECT", "REJECT"}, false, "DIRECT")}, {{"GLOBAL", "b"}}, Mode::kGlobal,
       {}},
      {"an empty listing keeps every choice", {}, {{"GLOBAL", "b"}, {"PROXY", "b"}}, Mode::kGlobal,
       {{"GLOBAL", "b"}, {"PROXY", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode matters only where GLOBAL has no stored choice: global mode then adds a, rule mode
    // adds nothing. A stale GLOBAL choice is repaired in rule mode too.
    const StringMap got = KeptSelections(c.groups, map(c.stored), c.mode);
    // Compared as a list of pairs, so the order of the kept entries counts as well.
    Pairs out(got.begin(), got.end());
    EXPECT_EQ(out, c.kept);
  }
}

TEST(Delay, LookedUpForTheRealProxyUnderTheInnermostTestUrl) {
  Fixture f;
  f.Groups({G("Proxy", GroupType::kSelector, {"auto", "c"}, false, {}, "http://outer/"),
            G("auto", GroupType::kURLTest, {"a", "b"}, false, "b", " http://inner/ ")});
  StringMap m;
  m.Set("Proxy", "auto");
  f.Selected(m);
  auto& delays = f.box.NotifierOf(delayDataSourceProvider);
  delays.SetDelay(core::Delay{"b", "http://inner/", 120});
  // A decoy: 999 would show up if the outer group's URL were used for b.
  delays.SetDelay(core::Delay{"b", "http://outer/", 999});
  delays.SetDelay(core::Delay{"c", "http://req/", 33});
  struct Case {
    DelayKey key;
    std::optional<int64_t> delay;
  } cases[] = {
      {{"Proxy", std::nullopt}, 120},
      {{"auto", "http://req/"}, 120},
      {{"c", " http://req/ "}, 33},
      {{"c", std::nullopt}, std::nullopt},  // the effective URL has no entry
      {{"nobody", "http://req/"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.box.Read(getDelayProvider(c.key)), c.delay) << c.key.ToString();
}

TEST(TestUrl, RemoteWinsThenTheUsersThenTheDefault) {
  Fixture f;
  // Compared with a default-built settings object, so the test holds when the default URL changes.
  EXPECT_EQ(f.box.Read(effectiveTestUrlProvider), AppSettingProps{}.testUrl);
  f.box.NotifierOf(appSettingProvider).Update([](const AppSettingProps& a) {
    AppSettingProps n = a;
    n.testUrl = "http://user.example/t";
    return std::optional<AppSettingProps>(n);
  });
  EXPECT_EQ(f.box.Read(effectiveTestUrlProvider), "http://user.example/t");
  f.box.NotifierOf(remoteTestUrlProvider).Set(std::optional<std::string>("http://remote.example/t"));
  EXPECT_EQ(f.box.Read(effectiveTestUrlProvider), "http://remote.example/t");
  // A blank URL counts as none and falls back to the effective one, which is the remote URL by
  // now; any other is used trimmed.
  EXPECT_EQ(f.box.Read(realTestUrlProvider(std::optional<std::string>("  "))), "http://remote.example/t");
  EXPECT_EQ(f.box.Read(realTestUrlProvider(std::optional<std::string>(" http://x/ "))), "http://x/");
}

}  // namespace
}  // namespace talvane::providers

namespace talvane::providers {
namespace {

// GLOBAL's choice at the switch to global mode, read at once.
TEST(GlobalModeChoice, CarriesTheRuleChoiceOrFallsBackToTheFirstMember) {
  // DIRECT is the first member, so the fallback has to pass over it and give a.
  const Group global = G("GLOBAL", GroupType::kSelector, {"DIRECT", "a", "b"});
  struct Case {
    const char* name;
    std::vector<Group> groups;
    bool hasProfile;
    std::optional<std::string> currentGroup;
    StringMap stored;
    std::optional<std::string> result;
    // When set, it takes the place of the profile's current group: with GLOBAL current and Proxy
    // given here, Proxy's choice b is carried. Without it, the similar case below stays with
    // GLOBAL's own a.
    std::optional<std::string> ruleGroup = std::nullopt;
  } cases[] = {
      {"rule choice carried", {global, G("Proxy", GroupType::kSelector, {"a", "b"})}, true, "Proxy",
       StringMap{{"Proxy", "b"}}, "b"},
      {"rule choice carried over the core's DIRECT",
       {G("GLOBAL", GroupType::kSelector, {"DIRECT", "a", "b"}, false, "DIRECT"),
        G("Proxy", GroupType::kSelector, {"a", "b"})},
       true, "Proxy", StringMap{{"Proxy", "b"}}, "b"},
      {"the group shown before the views followed the mode", {global, G("Proxy", GroupType::kSelector, {"a", "b"})},
       true, "GLOBAL", StringMap{{"Proxy", "b"}}, "b", "Proxy"},
      {"DIRECT is not carried", {global, G("Proxy", GroupType::kSelector, {"DIRECT", "b"})}, true, "Proxy",
       StringMap{{"Proxy", "DIRECT"}}, "a"},
      {"choice missing from GLOBAL", {global, G("Proxy", GroupType::kSelector, {"c"})}, true, "Proxy",
       StringMap{{"Proxy", "c"}, {"GLOBAL", "b"}}, "b"},
      {"current group is GLOBAL", {global, G("Proxy", GroupType::kSelector, {"a", "b"})}, true, "GLOBAL",
       StringMap{{"Proxy", "b"}, {"GLOBAL", "a"}}, "a"},
      {"GLOBAL's own DIRECT is not kept", {global}, true, "GLOBAL", StringMap{{"GLOBAL", "DIRECT"}}, "a"},
      {"no current profile", {G("GLOBAL", GroupType::kSelector, {"REJECT", "a"}, false, "a")}, false, {}, {}, "a"},
      {"no GLOBAL group", {G("Proxy", GroupType::kSelector, {"a"})}, true, "Proxy", StringMap{{"Proxy", "a"}},
       std::nullopt},
      {"GLOBAL only DIRECT and REJECT", {G("GLOBAL", GroupType::kSelector, {"DIRECT", "REJECT"})}, true, {}, {},
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.Groups(k.groups);
    // The profile is built here rather than with Selected, which has no way to set the current
    // group. Without a profile, the answer has to come from the groups alone.
    if (k.hasProfile) {
      Profile p;
      p.id = 1;
      p.currentGroupName = k.currentGroup;
      p.selectedMap = k.stored;
      f.box.NotifierOf(profilesProvider).Set({p});
      f.box.NotifierOf(currentProfileIdProvider).Set(std::optional<int64_t>(1));
    }
    EXPECT_EQ(GlobalModeChoice(f.box, k.ruleGroup), k.result);
  }
}

// A correction made from an older read goes over the choices as they are
// now: a group the user picked for meanwhile keeps the pick.
TEST(CorrectedSelections, KeepWhatChangedSinceTheRead) {
  // For each group, before is the choice at the time of the read, kept the correction made from
  // it, and now the choice at the time of writing. Where now equals before, the correction
  // applies, including a removal; where they differ, now stands. So GLOBAL at b, with nothing
  // before and a corrected, stays b.
  struct Case {
    const char* name;
    StringMap now, before, kept, want;
  } cases[] = {
      {"nothing changed since", {{"GLOBAL", "DIRECT"}}, {{"GLOBAL", "DIRECT"}}, {{"GLOBAL", "a"}}, {{"GLOBAL", "a"}}},
      {"the user picked since", {{"GLOBAL", "b"}}, {}, {{"GLOBAL", "a"}}, {{"GLOBAL", "b"}}},
      {"a pick over a dropped choice", {{"Proxy", "b"}}, {{"Proxy", "gone"}}, {}, {{"Proxy", "b"}}},
      {"a dropped choice", {{"Proxy", "gone"}, {"GLOBAL", "a"}}, {{"Proxy", "gone"}}, {}, {{"GLOBAL", "a"}}},
      {"other groups' picks stay", {{"GLOBAL", "b"}, {"Proxy", "x"}}, {{"Proxy", "x"}},
       {{"Proxy", "x"}, {"GLOBAL", "a"}}, {{"GLOBAL", "b"}, {"Proxy", "x"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const StringMap got = CorrectedSelections(k.now, k.before, k.kept);
    EXPECT_EQ(got, k.want);
  }
}

}  // namespace
}  // namespace talvane::providers
