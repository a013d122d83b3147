/*
 * Checks the container's rules for telling listeners and for keeping elements alive. The tests
 * build providers, listen to them through a Container, write through NotifierOf, and then compare
 * how often listeners were told and what Read returns. Elements come into being on first use and,
 * unless kept alive, go when their last subscription closes, so the scopes around subscriptions
 * are part of what is tested. Work the container puts off goes to the poster given to its
 * constructor: ManualLoop runs it on demand, while an empty lambda drops it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/models/runtime.hpp"
#include "client/models/state.hpp"
#include "client/state/container.hpp"
#include "client/state/tests/held.hpp"

namespace talvane::state {
namespace {

// Posted idle checks wait in a list the test runs by hand.
struct ManualLoop {
  std::vector<std::function<void()>> posted;
  // The returned function holds a pointer to this loop, so the loop is declared before the
  // container that uses it and is destroyed after it.
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> f) { posted.push_back(std::move(f)); };
  }
  // Takes the list before running it. Functions posted meanwhile land in the fresh list and wait
  // for the next turn, and the loop's iterators stay valid.
  void Turn() {
    auto now = std::move(posted);
    posted.clear();
    for (auto& f : now) f();
  }
};

// Sets three values in turn and checks both a direct listener and one behind a computed mirror.
// Held starts at T{}, so first must differ from T{}, or the first Set would tell nobody and the
// ASSERT would stop the test. equal must compare equal to first, and other must differ from it.
template <class T>
void ExpectTellsOnlyOnChange(const T& first, const T& equal, const T& other, const char* what) {
  NotifierProvider<Held<T>> p("heldProvider");
  int computes = 0;
  Computed<T> mirror("mirrorProvider", [&](Ref& r) {
    ++computes;
    return r.Watch(p);
  });
  ManualLoop loop;
  Container c({}, loop.Poster());
  int told = 0, mirrorTold = 0;
  auto s1 = c.Listen(p, [&](const T&, const T&) { ++told; });
  auto s2 = c.Listen(mirror, [&](const T&, const T&) { ++mirrorTold; });
  c.NotifierOf(p).Set(first);
  ASSERT_EQ(told, 1) << what;
  // Taken after the first change, so the mirror's initial run and its recompute for first are not
  // counted against the equal write.
  int computesBefore = computes;
  c.NotifierOf(p).Set(equal);
  EXPECT_EQ(told, 1) << what << ": an equal value wakes nobody";
  EXPECT_EQ(computes, computesBefore) << what << ": no dependent recomputes";
  c.NotifierOf(p).Set(other);
  EXPECT_EQ(told, 2) << what;
  // The mirror passes on both real changes: T{} to first, then first to other.
  EXPECT_EQ(mirrorTold, 2) << what;
}

TEST(Container, AnEqualValueWakesNobody) {
  ExpectTellsOnlyOnChange<int>(3, 3, 4, "int");
  ExpectTellsOnlyOnChange<std::optional<std::string>>("a", std::string("a"), std::nullopt, "optional text");
  ExpectTellsOnlyOnChange<Traffic>(Traffic{{1}, {2}}, Traffic{{1}, {2}}, Traffic{{1}, {3}}, "record");
  ExpectTellsOnlyOnChange<std::vector<Proxy>>({{"a", "ss", {}}}, {{"a", "ss", {}}}, {{"a", "ss", "x"}},
                                              "list of records");
}

// NaN is not equal to itself, so a comparison of old and new finds a difference both times: 0 to
// NaN, then NaN to NaN.
TEST(Container, NaNAlwaysCountsAsAChange) {
  NotifierProvider<Held<double>> side("sideWidthProvider");
  // This poster drops what it is given, so an idle check would never run here. Closing the last
  // subscription still disposes at once, which later tests with the same poster rely on.
  Container c({}, [](auto) {});
  int told = 0;
  auto s = c.Listen(side, [&](const double&, const double&) { ++told; });
  c.NotifierOf(side).Set(std::nan(""));
  c.NotifierOf(side).Set(std::nan(""));
  EXPECT_EQ(told, 2);
}

// A chain of number, odd and label shows that a change stops at the first computed value whose
// result stays the same. Starting from 0, writing 2 leaves odd false; 3 turns it true and label
// recomputes; 5 leaves it true. So label is computed twice in all, and its listener hears one
// change.
TEST(Container, ComputedTellsOnlyWhenItsResultChanges) {
  NotifierProvider<Held<int>> n("numberProvider");
  Computed<bool> odd("isOddProvider", [&](Ref& r) { return r.Watch(n) % 2 == 1; });
  int downstream = 0;
  Computed<std::string> label("labelProvider", [&](Ref& r) {
    ++downstream;
    return std::string(r.Watch(odd) ? "odd" : "even");
  });
  Container c({}, [](auto) {});
  std::vector<std::string> seen;
  auto s = c.Listen(label, [&](const std::string&, const std::string& v) { seen.push_back(v); });
  EXPECT_EQ(c.Read(label), "even");
  c.NotifierOf(n).Set(2);  // still even: label is not recomputed
  EXPECT_EQ(downstream, 1);
  c.NotifierOf(n).Set(3);
  c.NotifierOf(n).Set(5);
  // The starting "even" is missing because Listen, called without its last argument, reports later
  // changes but not the current value.
  EXPECT_EQ(seen, std::vector<std::string>{"odd"});
  EXPECT_EQ(downstream, 2);
}

// An empty optional from the callback means no change: 0 becomes 5 and is told once, then the
// second Update leaves 5 in place and tells nobody.
TEST(Container, UpdateWithNoResultKeepsTheValue) {
  NotifierProvider<Held<int>> n("selectedItemProvider");
  Container c({}, [](auto) {});
  int told = 0;
  auto s = c.Listen(n, [&](const int&, const int&) { ++told; });
  c.NotifierOf(n).Update([](const int& v) { return std::optional<int>(v + 5); });
  c.NotifierOf(n).Update([](const int&) { return std::optional<int>(); });
  EXPECT_EQ(c.Read(n), 5);
  EXPECT_EQ(told, 1);
}

// Builds a list holding just its own key, so a test can see which family member it reads and
// whether the value came from Build, a seed or a later Set.
struct Items : Notifier<std::vector<std::string>> {
  explicit Items(std::string key) : key(std::move(key)) {}
  std::vector<std::string> Build(Ref&) override { return {key}; }
  std::string key;
};

TEST(Container, FamilyMembersByArgument) {
  NotifierFamily<Items, std::string> items("itemsProvider");
  // Compares addresses: equal arguments must yield the very same provider object, not merely a
  // similar one.
  EXPECT_EQ(&items("a"), &items(std::string("a")));
  EXPECT_NE(&items("a"), &items("b"));
  EXPECT_EQ(items("a").DebugText(), "itemsProvider(a)");

  Container c({}, [](auto) {});
  auto sa = c.Listen(items("a"), [](const auto&, const auto&) {});
  auto sb = c.Listen(items("b"), [](const auto&, const auto&) {});
  c.NotifierOf(items("a")).Set({"x", "y"});
  EXPECT_EQ(c.Read(items("a")), (std::vector<std::string>{"x", "y"}));
  // Writing to member a leaves b at its built value, so members share a name but no state.
  EXPECT_EQ(c.Read(items("b")), std::vector<std::string>{"b"});

  // Record arguments: equal records are one member; the text carries its own parentheses.
  ComputedFamily<int64_t, SelectedProxyState> delay(
      "getDelayProvider", [](Ref&, const SelectedProxyState& s) { return static_cast<int64_t>(s.proxyName.size()); });
  const SelectedProxyState n{"n", false, std::nullopt};
  EXPECT_EQ(&delay({"n", false, std::nullopt}), &delay(n));
  EXPECT_EQ(delay(n).DebugText(), "getDelayProvider" + n.ToString());
}

// Here items("k") has two watchers, a direct listener and the computed count. Closing the first
// must not dispose it; when the listener on count goes at the end of the block, count is released
// and so is the item it watched. OnDispose then has run once, and a new listener gets the seeded
// value.
TEST(Container, LastWatcherGoneDisposesAndTheSeedComesBack) {
  NotifierFamily<Items, std::string> items("itemsProvider");
  // Declared before the container because the dispose callback writes to it, and that runs again
  // when the last subscription goes at the end of the test.
  int disposed = 0;
  Container c({items.SeedWith<Items>([&](Ref& r, Items& n) {
                r.OnDispose([&] { ++disposed; });
                return std::vector<std::string>{"seed:" + n.key};
              })},
              [](auto) {});
  Computed<size_t> count("countProvider", [&](Ref& r) { return r.Watch(items("k")).size(); });
  {
    auto direct = c.Listen(items("k"), [](const auto&, const auto&) {});
    auto viaComputed = c.Listen(count, [](const size_t&, const size_t&) {});
    EXPECT_EQ(c.Read(items("k")), std::vector<std::string>{"seed:k"});
    c.NotifierOf(items("k")).Set({"changed", "twice"});
    EXPECT_EQ(c.Read(count), 2u);
    direct.Close();
    EXPECT_TRUE(c.Exists(items("k"))) << "the computed value still watches it";
  }
  EXPECT_FALSE(c.Exists(items("k")));
  EXPECT_FALSE(c.Exists(count));
  EXPECT_EQ(disposed, 1);
  auto again = c.Listen(items("k"), [](const auto&, const auto&) {});
  EXPECT_EQ(c.Read(items("k")), std::vector<std::string>{"seed:k"}) << "re-created from its seed, not its last value";
}

// Contrasts the two lifetimes. Once the listeners close, the kept provider still holds 7 while the
// idle one is gone at once, without a loop turn. Using a provider with no listener is different:
// its element stays until the posted idle check runs.
TEST(Container, LifetimesAndUnwatchedReads) {
  NotifierProvider<Held<int>> kept("keptProvider", Lifetime::kKeepAlive);
  NotifierProvider<Held<int>> idle("idleProvider");
  ManualLoop loop;
  Container c({}, loop.Poster());
  {
    auto s1 = c.Listen(kept, [](const int&, const int&) {});
    auto s2 = c.Listen(idle, [](const int&, const int&) {});
    c.NotifierOf(kept).Set(7);
    c.NotifierOf(idle).Set(7);
  }
  EXPECT_EQ(c.Read(kept), 7);
  EXPECT_FALSE(c.Exists(idle));
  // A read alone keeps an auto-dispose provider only until the loop turns.
  c.NotifierOf(idle).Set(9);
  EXPECT_EQ(c.Read(idle), 9);
  loop.Turn();
  EXPECT_FALSE(c.Exists(idle));
  // The 9 was dropped with the element, so this read builds a new one from int's default.
  EXPECT_EQ(c.Read(idle), 0);
}

// Dependencies are collected anew on every computation. With useA false, pick watches b; after the
// switch it watches a, and b, left without a watcher, is disposed.
TEST(Container, ADependencyNoLongerWatchedIsReleased) {
  NotifierProvider<Held<bool>> useA("useAProvider", Lifetime::kKeepAlive);
  NotifierProvider<Held<int>> a("aProvider");
  NotifierProvider<Held<int>> b("bProvider");
  Computed<int> pick("pickProvider", [&](Ref& r) { return r.Watch(useA) ? r.Watch(a) : r.Watch(b); });
  Container c({}, [](auto) {});
  auto s = c.Listen(pick, [](const int&, const int&) {});
  EXPECT_TRUE(c.Exists(b));
  c.NotifierOf(useA).Set(true);
  EXPECT_TRUE(c.Exists(a));
  EXPECT_FALSE(c.Exists(b));
}

TEST(Container, AListenerMayCloseItselfWhileBeingTold) {
  NotifierProvider<Held<int>> n("nProvider");
  Container c({}, [](auto) {});
  // Declared ahead of Listen so the callback can capture it by reference. It is assigned before
  // the callback first runs, since this Listen does not report the current value.
  Subscription self;
  int told = 0;
  self = c.Listen(n, [&](const int&, const int&) {
    ++told;
    self.Close();  // the last listener: the element must survive until the call returns
  });
  c.NotifierOf(n).Set(1);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(c.Exists(n));
}

// The seed stands in for Build whenever the element is created, not just the first time. It gives
// 5 + 100 = 105; the later write of 1 is lost when the block's listener closes, and the second
// listener gets 105 again.
TEST(Container, ProviderSeedReplacesBuildEachTime) {
  NotifierProvider<Held<int>> theme("themeSettingProvider");
  NotifierProvider<Held<int>> base("baseProvider", Lifetime::kKeepAlive);
  Container c({theme.SeedWith([&](Ref& r, Held<int>&) { return r.Read(base) + 100; })}, [](auto) {});
  c.NotifierOf(base).Set(5);
  {
    auto s = c.Listen(theme, [](const int&, const int&) {});
    EXPECT_EQ(c.Read(theme), 105);
    c.NotifierOf(theme).Set(1);
  }
  auto s = c.Listen(theme, [](const int&, const int&) {});
  EXPECT_EQ(c.Read(theme), 105);
}

// List() gives an empty list while the value is still loading, so callers need no special case.
// The first SetList moves from loading to data and is told; the second brings an equal list and is
// not.
TEST(Container, AsyncListsReadEmptyUntilLoaded) {
  struct Scripts : AsyncListNotifier<std::string> {
    AsyncValue<std::vector<std::string>> Build(Ref&) override { return AsyncValue<std::vector<std::string>>::Loading(); }
  };
  NotifierProvider<Scripts> scripts("scriptsProvider");
  Container c({}, [](auto) {});
  int told = 0;
  auto s = c.Listen(scripts, [&](const auto&, const auto&) { ++told; });
  EXPECT_TRUE(c.NotifierOf(scripts).List().empty());
  c.NotifierOf(scripts).SetList({"a"});
  c.NotifierOf(scripts).SetList({"a"});
  EXPECT_EQ(told, 1);
  EXPECT_EQ(c.Read(scripts).kind, AsyncValue<std::vector<std::string>>::Kind::kData);
}

// A notifier whose writes are told once per loop turn.
struct Tally : Notifier<std::vector<int>> {
  std::vector<int> Build(Ref&) override { return {}; }
  void Push(int v) {
    MutateDeferred([v](std::vector<int>& list) { list.push_back(v); });
  }
  void PopLast() {
    MutateDeferred([](std::vector<int>& list) { list.pop_back(); });
  }
};

TEST(Container, DeferredChangesAreToldOncePerTurn) {
  NotifierProvider<Tally> tally("tallyProvider");
  {
    SCOPED_TRACE("a listener that writes again is told of it in the same round");
    ManualLoop loop;
    Container c({}, loop.Poster());
    std::vector<size_t> told;
    auto sub = c.Listen(tally, [&](const std::vector<int>&, const std::vector<int>& next) {
      told.push_back(next.size());
      // Writes once more, at size 2. The size 3 that follows does not match, so the round ends.
      if (next.size() == 2) c.NotifierOf(tally).Push(3);
    });
    c.NotifierOf(tally).Push(1);
    c.NotifierOf(tally).Push(2);
    loop.Turn();
    // Two pushes before the turn are told together as size 2, and the listener's own push follows
    // as size 3 within the same Turn. The next Turn has nothing left to tell.
    EXPECT_EQ(told, (std::vector<size_t>{2, 3}));
    loop.Turn();
    EXPECT_EQ(told.size(), 2u);
  }
  {
    SCOPED_TRACE("changes that cancel out wake nobody");
    ManualLoop loop;
    Container c({}, loop.Poster());
    int told = 0;
    auto sub = c.Listen(tally, [&](const std::vector<int>&, const std::vector<int>&) { ++told; });
    c.NotifierOf(tally).Push(1);
    c.NotifierOf(tally).PopLast();
    loop.Turn();
    // The push and the pop bring the list back to empty, equal to what listeners last knew, so the
    // flush stays silent.
    EXPECT_EQ(told, 0);
  }
  {
    SCOPED_TRACE("an element released before the turn is not told");
    ManualLoop loop;
    Container c({}, loop.Poster());
    auto sub = c.Listen(tally, [](const std::vector<int>&, const std::vector<int>&) {});
    c.NotifierOf(tally).Push(1);
    sub.Close();
    EXPECT_FALSE(c.Exists(tally));
    loop.Turn();
    // The flush was posted for an element that is already gone. This read creates a new one from
    // Build, and the pushed 1 has left no trace in it.
    EXPECT_EQ(c.Read(tally).size(), 0u);
  }
}

// A notifier that changes a large value in place: no copy of before, and
// its own say on whether the turn changed anything.
struct InPlaceTally : Notifier<std::vector<int>> {
  std::vector<int> Build(Ref&) override { return {}; }
  void Push(int v) {
    // The callback's return value says whether it changed anything; false, as in Nothing,
    // schedules no flush.
    MutateInPlaceDeferred([v](std::vector<int>& list) {
      list.push_back(v);
      return true;
    });
  }
  void Nothing() {
    MutateInPlaceDeferred([](std::vector<int>&) { return false; });
  }
  // Asked at flush time with the current list. Refusing at exactly three entries gives the test a
  // turn whose change is real but not told.
  bool InPlaceShouldNotify(const std::vector<int>& now) override { return now.size() != 3; }
};

TEST(Container, InPlaceChangesAreToldOncePerTurnWithTheNewValue) {
  NotifierProvider<InPlaceTally> tally("inPlaceTallyProvider");
  const Computed<size_t> size{"inPlaceSizeProvider", [&](Ref& r) { return r.Watch(tally).size(); }};
  ManualLoop loop;
  Container c({}, loop.Poster());
  std::vector<std::pair<size_t, size_t>> told;
  auto sub = c.Listen(tally, [&](const std::vector<int>& prev, const std::vector<int>& next) {
    told.emplace_back(prev.size(), next.size());
  });
  // With both subscriptions held, no idle check is posted, so loop.posted holds flushes alone and
  // its length can be checked.
  auto keep = c.Listen(size, [](const size_t&, const size_t&) {});
  c.NotifierOf(tally).Nothing();
  EXPECT_TRUE(loop.posted.empty());  // no change, no flush
  c.NotifierOf(tally).Push(1);
  c.NotifierOf(tally).Push(2);
  EXPECT_EQ(c.NotifierOf(tally).Value().size(), 2u);  // current at once
  // The second push joins the flush already posted by the first.
  ASSERT_EQ(loop.posted.size(), 1u);
  loop.Turn();
  // No copy of the old list is kept, so listeners get the current value as both previous and next:
  // {2, 2}, not {0, 2}.
  EXPECT_EQ(told, (std::vector<std::pair<size_t, size_t>>{{2, 2}}));
  EXPECT_EQ(c.Read(size), 2u);
  // The notifier may find that the turn left nothing worth telling.
  c.NotifierOf(tally).Push(3);
  loop.Turn();
  EXPECT_EQ(told.size(), 1u);
  // A replacement tells the held-back change first, then its own.
  c.NotifierOf(tally).Push(4);
  c.NotifierOf(tally).Set({7});
  // Set does not wait for the turn. The pending push is told as {4, 4}, including the entry that
  // was held back at size 3, and the replacement follows as {4, 1}.
  EXPECT_EQ(told, (std::vector<std::pair<size_t, size_t>>{{2, 2}, {4, 4}, {4, 1}}));
  EXPECT_EQ(c.Read(size), 1u);
}

}  // namespace
}  // namespace talvane::state
