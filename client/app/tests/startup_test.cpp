// What the root starts once the client runs: the message dialogs, the
// previous run, the profile auto-update, the test-URL watch and the question
// about preferences that did not load.
#include <QtCore/QFile>
#include <QtGui/QMouseEvent>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/app/dialogs.hpp"
#include "client/app/linux/accent.hpp"
#include "client/app/managers.hpp"
#include "client/app/system_action.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/startup.hpp"
#include "client/app/tests/support.hpp"
#include "client/common/completer.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace talvane::providers;

// Dialogs are answered in the reverse of their opening order, so each result can only reach its
// task by id. The second answer to secondId must neither turn its true into false nor count twice
// against pending, which goes from 2 to 0.
TEST(DialogHost, AnswersComeBackByIdAndAnUnansweredDialogCountsAsCancelled) {
  DialogHost dialogs;
  QString shownTitle, shownText;
  QObject::connect(&dialogs, &DialogHost::messageRequested, [&](int, const QString& title, const QString& text) {
    shownTitle = title;
    shownText = text;
  });
  auto first = dialogs.ShowMessage("", "first");
  // LastId names the newest dialog, so it is read here, before the second ShowMessage replaces it.
  const int firstId = *dialogs.LastId();
  auto second = dialogs.ShowMessage("Core", "second");
  const int secondId = *dialogs.LastId();
  EXPECT_EQ(dialogs.pending(), 2);
  // Without a catalogue the title falls back to the English "tip" text.
  EXPECT_EQ(shownTitle.toStdString(), "Core");
  EXPECT_EQ(shownText.toStdString(), "second");
  dialogs.answer(secondId, true);
  dialogs.answer(secondId, false);
  dialogs.answer(firstId, false);
  EXPECT_TRUE(Await(std::move(second)));
  EXPECT_FALSE(Await(std::move(first)));
  EXPECT_EQ(dialogs.pending(), 0);

  QString defaultTitle;
  // Declared outside the block so that the task outlives the host that created it.
  std::optional<QCoro::Task<bool>> orphan;
  {
    DialogHost gone;
    QObject::connect(&gone, &DialogHost::messageRequested,
                     [&](int, const QString& title, const QString&) { defaultTitle = title; });
    orphan.emplace(gone.ShowMessage("", "never answered"));
  }
  // Destroying the host has to finish the open task with false. Otherwise nobody could answer it
  // any more and this wait would run to its bound.
  EXPECT_FALSE(Await(std::move(*orphan)));
  EXPECT_EQ(defaultTitle.toStdString(), "Tip");
}

// One hook call, recorded; the first one fails when asked to.
QCoro::Task<void> Step(std::vector<std::string>* calls, bool firstFails, std::string name) {
  // Read before the push_back, since the list is no longer empty afterwards. A retry therefore
  // finds one entry and succeeds.
  const bool fail = calls->empty() && firstFails;
  calls->push_back(std::move(name));
  // Step is a coroutine, so the exception is kept in the task and surfaces where the caller awaits
  // it, not at the call of the hook.
  if (fail) throw std::runtime_error("refused");
  co_return;
}

// Being started before or auto-run leads to start(true), anything else to apply(true). If that
// first call throws, the same hook is called once more with false, so "apply fails" records "apply
// force" and then "apply".
TEST(RunRestorer, StartsWhenItRanOrAutoRunIsOnElseAppliesAndTriesOnceMorePlainly) {
  struct Case {
    const char* name;
    bool isStart, autoRun, firstFails;
    std::vector<std::string> calls;
    // Stays true where only apply ran: the restorer still has work, and a later InitStatus goes
    // through the hooks again.
    bool pendingAfter;
  };
  const std::vector<Case> cases = {
      {"stopped, no auto-run", false, false, false, {"apply force"}, true},
      {"auto-run", false, true, false, {"start init"}, false},
      {"was running", true, false, false, {"start init"}, false},
      {"apply fails", false, false, true, {"apply force", "apply"}, true},
      {"start fails", false, true, true, {"start init", "start"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    RunRestorer::Hooks h;
    h.isStart = [&] { return c.isStart; };
    h.autoRun = [&] { return c.autoRun; };
    const bool firstFails = c.firstFails;
    h.start = [&](bool isInit) { return Step(&calls, firstFails, isInit ? "start init" : "start"); };
    h.apply = [&](bool force) { return Step(&calls, firstFails, force ? "apply force" : "apply"); };
    RunRestorer r(h);
    Await(r.InitStatus());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.Pending(), c.pendingAfter);
    // Once the start-up's own start ran, a second call does nothing.
    calls.clear();
    // The cleared list also makes Step's next call a first one again, so "apply fails" goes
    // through its failure and retry a second time.
    Await(r.InitStatus());
    EXPECT_EQ(calls.empty(), !c.pendingAfter);
  }
}

// The run is a task that the test ends by hand, which allows a run longer than the period. Time
// comes from FakeTimers, so it moves only through Advance, and the period is checked to the
// millisecond on both sides.
TEST(ProfileAutoUpdate, RunsTwentyMinutesAfterTheEndOfTheLastRunAndNeverOverlaps) {
  FakeTimers timers;
  int runs = 0;
  // Replaced on each run, so Complete ends the run started last.
  std::optional<Completer<Unit>> running;
  ProfileAutoUpdate update(
      [&]() -> QCoro::Task<void> {
        ++runs;
        running.emplace();
        // The completer is passed as a parameter because the coroutine frame keeps its parameters.
        // A capture would belong to the temporary lambda, which is gone once this statement ends
        // while the task is still suspended. The copy has to share its completion with running, or
        // the run could not be ended from outside.
        return [](Completer<Unit> done) -> QCoro::Task<void> { co_await done.Wait(); }(*running);
      },
      timers);
  update.Arm();
  timers.Advance(ProfileAutoUpdate::kPeriod - Millis(1));
  EXPECT_EQ(runs, 0);
  timers.Advance(Millis(1));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(update.Running());
  // A run that takes longer than the period holds the next one back.
  timers.Advance(ProfileAutoUpdate::kPeriod * 2);
  // Two more periods pass without a run because no timer exists meanwhile: the next one is armed
  // when the run ends, not when it starts.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(update.Armed());
  running->Complete(Unit{});
  // The task resumes through the event loop, so arming may come a little after Complete. The fake
  // clock stands still during this wait, so the new period counts from the end of the run.
  ASSERT_TRUE(WaitUntil([&] { return update.Armed(); }));
  timers.Advance(ProfileAutoUpdate::kPeriod - Millis(1));
  EXPECT_EQ(runs, 1);
  timers.Advance(Millis(1));
  EXPECT_EQ(runs, 2);
  running->Complete(Unit{});
  ASSERT_TRUE(WaitUntil([&] { return update.Armed(); }));
  // The ended run has armed a new timer. Cancel must take it back, which the count of zero pending
  // timers shows.
  update.Cancel();
  EXPECT_EQ(timers.Pending(), 0u);
}

// An error in one update must not end the series: the timer is armed again just as after a
// successful run, and Running goes back to false.
TEST(ProfileAutoUpdate, AFailedRunIsLoggedAndTheTimerIsArmedAgain) {
  FakeTimers timers;
  int runs = 0;
  ProfileAutoUpdate update(
      [&]() -> QCoro::Task<void> {
        ++runs;
        return []() -> QCoro::Task<void> {
          throw std::runtime_error("download failed");
          // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
          // the callback itself instead of arriving in the returned task.
          co_return;
        }();
      },
      timers);
  update.Arm();
  timers.Advance(ProfileAutoUpdate::kPeriod);
  ASSERT_TRUE(WaitUntil([&] { return update.Armed(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(update.Running());
}

// The watch is declared last because it is built from the container, the counter and the timers.
// Members are destroyed in reverse order, so it also goes first, while those still exist.
struct WatchFixture {
  FakeTimers timers;
  state::Container c{BuildConfigOverrides(Config{})};
  int refreshes = 0;
  TestUrlWatch watch{c, [this] { ++refreshes; }, timers};
  // Records one delay of 100 for each pair of test URL and proxy name, all in a single batch. An
  // empty list still calls SetDelays.
  void Delays(std::vector<std::pair<std::string, std::string>> urlAndProxy) {
    std::vector<core::Delay> batch;
    for (auto& [url, name] : urlAndProxy) batch.push_back(core::Delay{name, url, 100});
    c.NotifierOf(delayDataSourceProvider).SetDelays(batch);
  }
  size_t Urls() { return c.Read(delayDataSourceProvider).size(); }
};

// One entry under another URL is enough to drop everything: "two" also loses the delay measured
// with the current URL and ends at 0. Before the client runs, Bind leaves even a foreign entry
// alone and asks for no refresh.
TEST(TestUrlWatch, BindingDropsDelaysOfOtherUrlsOnlyOnceTheClientRuns) {
  struct Case {
    const char* name;
    bool init;
    std::vector<std::pair<std::string, std::string>> delays;
    size_t urlsAfter;
    int refreshes;
  };
  // Copied from a throwaway fixture, which is gone after this line. Each case builds its own
  // fixture from the same default config, so the URL is the same there.
  const std::string current = WatchFixture().c.Read(effectiveTestUrlProvider);
  const std::vector<Case> cases = {
      {"only the one in force", true, {{current, "a"}}, 1, 0},
      {"another one", true, {{"http://other/", "a"}}, 0, 1},
      {"two", true, {{current, "a"}, {"http://other/", "b"}}, 0, 1},
      {"before the client runs", false, {{"http://other/", "a"}}, 1, 0},
      {"no delays", true, {}, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WatchFixture f;
    // Has to be set before Bind, which decides by it whether to check the delays at all.
    f.c.NotifierOf(initProvider).Set(k.init);
    f.Delays(k.delays);
    f.watch.Bind();
    EXPECT_EQ(f.Urls(), k.urlsAfter);
    // The groups are refreshed only after kRefreshDelay, so one millisecond earlier the count is
    // still 0 in every case, although the delays are already gone.
    f.timers.Advance(TestUrlWatch::kRefreshDelay - Millis(1));
    EXPECT_EQ(f.refreshes, 0);
    f.timers.Advance(Millis(1));
    EXPECT_EQ(f.refreshes, k.refreshes);
  }
}

TEST(TestUrlWatch, AChangeToAnotherUrlEmptiesTheDelaysAndRefreshesTheGroupsOnce) {
  WatchFixture f;
  f.c.NotifierOf(initProvider).Set(true);
  f.watch.Bind();
  // Stored after Bind and under the URL in force, so what empties them below is the change of URL
  // and not the check made when binding.
  f.Delays({{f.c.Read(effectiveTestUrlProvider), "a"}});
  f.c.NotifierOf(remoteTestUrlProvider).Set(std::string("http://127.0.0.1:1/generate_204"));
  // Makes sure that the remote value really became the effective URL. If it did not, the checks
  // below would say nothing about a change.
  ASSERT_EQ(f.c.Read(effectiveTestUrlProvider), "http://127.0.0.1:1/generate_204");
  EXPECT_EQ(f.Urls(), 0u);
  // The same value again is no change.
  f.c.NotifierOf(remoteTestUrlProvider).Set(std::string("http://127.0.0.1:1/generate_204"));
  f.timers.Advance(Millis(1000));
  EXPECT_EQ(f.refreshes, 1);
}

// A loaded file asks nothing and exits nothing. Otherwise the answer decides only about the file,
// and the exit callback runs once for yes and for no.
TEST(FailedPreference, TheUserMayDeleteTheFileAndTheClientExitsEitherWay) {
  struct Case {
    const char* name;
    bool loaded;
    // Empty where no dialog is expected, which also makes the expected pending count 0.
    std::optional<bool> answer;
    bool fileKept;
    int exits;
  };
  const std::vector<Case> cases = {
      {"loaded", true, std::nullopt, true, 0},
      {"confirmed", false, true, false, 1},
      {"cancelled", false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("talvane-prefs");
    const std::string path = dir.Write("shared_preferences.json", "{");
    DialogHost dialogs;
    int exits = 0;
    // The task runs up to its question at once, so the dialog is already pending on the next line,
    // before anything awaits the task. It must be answered before the Await below.
    auto run = HandleFailedPreference(c.loaded, dialogs, path, [&] { ++exits; });
    EXPECT_EQ(dialogs.pending(), c.answer ? 1 : 0);
    if (c.answer) {
      dialogs.answer(*dialogs.LastId(), *c.answer);
    }
    Await(std::move(run));
    EXPECT_EQ(QFile::exists(QString::fromStdString(path)), c.fileKept);
    EXPECT_EQ(exits, c.exits);
  }
}

// The hovers come at 0, 100, 199 and 200 ms. The first resumes drawing, the next two fall within
// its 200 ms, and the last one resumes it again.
TEST(WindowManager, APointerMovingOverTheWindowResumesDrawingAtMostEvery200Ms) {
  FakeTimers timers;
  state::Container c(BuildConfigOverrides(Config{}));
  SystemAction system(c, SystemAction::Deps{}, timers);
  WindowManager manager(c, system, nullptr, timers);
  QQuickWindow window;
  manager.Attach(&window);
  int resumes = 0;
  manager.SetRendering([] {}, [&] { ++resumes; });
  auto hover = [&] {
    QHoverEvent e(QEvent::HoverMove, QPointF(10, 10), QPointF(10, 10), QPointF(9, 9));
    // sendEvent delivers before it returns, so the count is up to date after each hover without
    // running the loop.
    QCoreApplication::sendEvent(&window, &e);
  };
  hover();
  timers.Advance(Millis(100));
  hover();
  timers.Advance(Millis(99));
  hover();
  EXPECT_EQ(resumes, 1);
  timers.Advance(Millis(1));
  hover();
  EXPECT_EQ(resumes, 2);
}

}  // namespace
}  // namespace talvane::app

namespace talvane::app {
namespace {

TEST(SystemAccent, GnomesAccentNameGivesItsColourAndAnythingElseNone) {
  struct Case {
    const char* name;
    std::string script;
    // Written as 0xAARRGGBB: teal's 0xFF2190A4 is opaque with red 33, green 144 and blue 164.
    std::optional<QRgb> colour;
  };
  const std::vector<Case> cases = {
      {"teal", "#!/bin/sh\necho \"'teal'\"\n", 0xFF2190A4},
      {"unknown name", "#!/bin/sh\necho \"'mauve'\"\n", std::nullopt},
      {"no such key", "#!/bin/sh\necho 'No such key' >&2\nexit 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One folder per case, so the previous script is gone and PATH is back to normal before the
    // next one is added.
    test::FakeBin bin;
    bin.Add("gsettings", c.script);
    const std::optional<QColor> got = test::Await(SystemAccentColour());
    ASSERT_EQ(got.has_value(), c.colour.has_value());
    if (got) {
      EXPECT_EQ(got->rgba(), *c.colour);
    }
  }
}

}  // namespace
}  // namespace talvane::app

namespace talvane::app {
namespace {

// The rows are one sequence, not separate cases: each result depends on the id seen in the row
// before. Having no profile counts as another profile too. A change seen while the client is
// stopped is remembered, so after {3, false} the row {3, true} needs no full setup.
TEST(SetupFollower, AnotherProfileIsSetUpInFullTheSameOneOnlyWhenItsInputsChanged) {
  using Step = SetupFollower::Step;
  struct Ready {
    std::optional<int64_t> id;
    bool clientRuns;
    Step step;
  };
  const std::vector<Ready> steps = {
      {1, false, Step::kNothing},        // the start-up applies it
      {1, true, Step::kApplyIfNeeded},   // the same profile, its inputs again
      {2, true, Step::kFullSetup},       // another profile
      {2, true, Step::kApplyIfNeeded},   // its DNS override changed
      {std::nullopt, true, Step::kFullSetup},
      {3, false, Step::kNothing},
      {3, true, Step::kApplyIfNeeded},
  };
  // Shared by all rows on purpose, since it carries the last id from one to the next.
  SetupFollower f;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.OnReady(steps[i].id, steps[i].clientRuns), steps[i].step);
  }
}

}  // namespace
}  // namespace talvane::app
