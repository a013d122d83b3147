/*
 * Checks the shell's messages, exit sequence, window, tray, page state and system proxy without a
 * real core. A test seeds a container from a Config, writes providers as the running program would
 * and reads the outcome from other providers or from hooks that count or record their calls. Where
 * timing is the subject, fake timers are advanced by hand and processEvents then lets waiting
 * coroutines go on; tests with a real window or the proxy manager wait on the event loop instead.
 * Hooks capture locals by reference, so those locals are declared before the object that calls
 * them.
 */
#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include "client/app/global_state.hpp"
#include "client/app/linux/system_proxy.hpp"
#include "client/app/managers.hpp"
#include "client/app/shell_bridge.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/system_action.hpp"
#include "client/app/tests/support.hpp"
#include "client/app/theme_manager.hpp"
#include "client/app/single_instance.hpp"
#include "client/app/tray.hpp"
#include "client/app/window.hpp"

#include <QtQuick/QQuickWindow>
#include <QtWidgets/QMenu>
#include "client/common/completer.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace talvane::providers;

// A message stays for 3000 ms: at 2999 the first is still there, one more millisecond brings the
// second. Waiting() leaves out the one on show, hence 2 for three messages.
TEST(StatusManager, ShowsMessagesOneAtATimeInOrder) {
  FakeTimers timers;
  StatusManager s(timers);
  s.Message("one");
  s.Message("two");
  s.Message("three");
  EXPECT_EQ(s.text().toStdString(), "one");
  EXPECT_EQ(s.Waiting(), 2u);
  timers.Advance(Millis(2999));
  EXPECT_EQ(s.text().toStdString(), "one");
  timers.Advance(Millis(1));
  EXPECT_EQ(s.text().toStdString(), "two");
  // Dismissing the shown one shows the next at once.
  s.cancelShown();
  EXPECT_EQ(s.text().toStdString(), "three");
  timers.Advance(Millis(3000));
  EXPECT_FALSE(s.shown());
  // The timer of the dismissed message must not be left behind either.
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(StatusManager, EveryMessageShowsInOrderButTheCoresAndTheClientsReportOfOneFailureShowOnce) {
  using S = MessageOrigin::Source;
  const std::string coreLine = "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7892: bind: address already in use";
  const std::string clientError = "mixed-port 7892: listen tcp 127.0.0.1:7892: bind: address already in use";
  struct Sent {
    std::optional<S> from;  // none: sent without an origin
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;
    std::vector<std::string> order;  // what shows, one after the other
  } cases[] = {
      {"the client's report replaces the core's shown line", {{S::kCore, coreLine}, {S::kClient, clientError}},
       {clientError}},
      {"the core's line after the client's report replaces it", {{S::kClient, clientError}, {S::kCore, coreLine}},
       {coreLine}},
      {"a waiting line is replaced in its place", {{S::kClient, "other"}, {S::kCore, coreLine}, {S::kClient, clientError}},
       {"other", clientError}},
      {"the same text sent twice shows twice", {{S::kClient, "Network error"}, {S::kClient, "Network error"}},
       {"Network error", "Network error"}},
      {"a text inside another is no merge", {{S::kClient, "timeout"}, {S::kClient, "profile: timeout"}},
       {"timeout", "profile: timeout"}},
      {"messages without an origin never merge", {{std::nullopt, coreLine}, {std::nullopt, clientError}},
       {coreLine, clientError}},
      {"two lines of the core show both", {{S::kCore, coreLine}, {S::kCore, coreLine}}, {coreLine, coreLine}},
      {"another address's failure shows too",
       {{S::kCore, coreLine}, {S::kClient, "socks-port 7891: listen tcp 127.0.0.1:7891: bind: address already in use"}},
       {coreLine, "socks-port 7891: listen tcp 127.0.0.1:7891: bind: address already in use"}},
      {"the same cause on another network shows too",
       {{S::kCore, coreLine}, {S::kClient, "redir-port 7892: listen udp 127.0.0.1:7892: bind: address already in use"}},
       {coreLine, "redir-port 7892: listen udp 127.0.0.1:7892: bind: address already in use"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTimers timers;
    StatusManager s(timers);
    // Everything is sent before the clock moves, so the first message is on show and the others
    // wait when a merge is decided.
    for (const auto& m : c.sent)
      s.Message(m.text, std::nullopt, m.from ? MessageOrigin::Of(*m.from, m.text) : std::nullopt);
    std::vector<std::string> shown;
    // Takes one reading per 3000 ms display period instead of watching for a change of text, so
    // the same text shown twice is counted twice.
    while (s.shown()) {
      shown.push_back(s.text().toStdString());
      timers.Advance(Millis(3000));
    }
    EXPECT_EQ(shown, c.order);
    EXPECT_EQ(timers.Pending(), 0u);
  }
}

// By origin and cause these two would merge, but the replacement brings no action and the user
// would lose the Retry button. The second message waits instead.
TEST(StatusManager, AMessageWithAnActionIsNeverReplaced) {
  FakeTimers timers;
  StatusManager s(timers);
  const std::string text = "listen tcp 127.0.0.1:1: bind: address already in use";
  s.Message(text, StatusManager::Action{"Retry", [] {}}, MessageOrigin::Of(MessageOrigin::Source::kCore, text));
  s.Message(text, std::nullopt, MessageOrigin::Of(MessageOrigin::Source::kClient, text));
  EXPECT_EQ(s.actionLabel().toStdString(), "Retry");
  EXPECT_EQ(s.Waiting(), 1u);
}

TEST(StatusManager, TheActionButtonRemovesTheMessageBeforeTheActionRuns) {
  FakeTimers timers;
  StatusManager s(timers);
  bool shownDuringAction = true;
  // The callback looks at shown() while it runs, which a check after pressAction could not tell.
  // An action may therefore send a message of its own without finding the old one in the way.
  s.Message("retry?", StatusManager::Action{"Retry", Callback<void()>([&] { shownDuringAction = s.shown(); })});
  EXPECT_EQ(s.actionLabel().toStdString(), "Retry");
  s.pressAction();
  EXPECT_FALSE(shownDuringAction);
}

// A window opened by the window helper under a lock of its own.
struct OpenWindow {
  // Members are built in the order they are declared: the folder, the lock in it, then the window
  // that takes the lock. Moving window above lock would hand it an object not yet constructed.
  explicit OpenWindow(Window::Hooks hooks = {}) : window(lock, std::move(hooks)) {}
  // Kept apart from the constructor so that a test can act on the window before it is ready.
  void Init() { window.Init(&quick, WindowProps{}); }
  testsupport::TempDir dir{"talvane-lock"};
  SingleInstanceLock lock{dir.Join("Talvane.lock")};
  Window window;
  QQuickWindow quick;
};

// A system action with fake timers and counters for its two basic hooks. The hooks hold this, so a
// fixture must not be copied or moved. The tests add further hooks through GetDeps() after
// construction and before the call that needs them. The action is declared last and so is
// destroyed before the container and the timers it uses.
struct ExitFixture {
  FakeTimers timers;
  state::Container c{BuildConfigOverrides(Config{})};
  int saves = 0, exits = 0;
  std::unique_ptr<SystemAction> system;
  ExitFixture() {
    SystemAction::Deps d;
    d.saveConfig = [this] { ++saves; };
    d.forceExit = [this] { ++exits; };
    system = std::make_unique<SystemAction>(c, std::move(d), timers);
  }
  void SetMinimize(bool v) {
    // The whole record is read, changed in one field and set again, which leaves the other
    // settings as they were.
    auto a = c.Read(appSettingProvider);
    a.minimizeOnExit = v;
    c.NotifierOf(appSettingProvider).Set(a);
  }
};

// Hiding and exiting both save once, so the exit count is what tells them apart; a block stops
// even the save.
TEST(SystemAction, TheCloseButtonHidesOrExitsAndDoesNothingWhileBlocked) {
  struct Case {
    const char* name;
    bool blocked, minimize;
    int saves, exits;
  };
  const std::vector<Case> cases = {
      {"minimize on exit", false, true, 1, 0},
      {"exit", false, false, 1, 1},
      {"blocked", true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitFixture f;
    f.SetMinimize(c.minimize);
    f.c.NotifierOf(backBlockProvider).Set(c.blocked);
    Await(f.system->HandleBackOrExit());
    // Goes well past the exit's time limits, so a late hard exit would show up as a second count.
    f.timers.Advance(Millis(2000));
    EXPECT_EQ(f.saves, c.saves);
    EXPECT_EQ(f.exits, c.exits);
    EXPECT_EQ(f.system->Exiting(), c.exits > 0);
  }
}

// Without a tray a hidden window could not come back: the close keeps the
// program running, minimised, and tells why at the first close only.
TEST(SystemAction, WithoutATrayTheCloseMinimisesAndSaysSoOnce) {
  ExitFixture f;
  OpenWindow w;
  w.Init();
  w.quick.show();
  std::vector<std::string> notices;
  // The dependencies are filled in after the action was built, and the next close already uses
  // them.
  f.system->GetDeps().window = &w.window;
  f.system->GetDeps().trayAvailable = [] { return false; };
  f.system->GetDeps().notify = [&](const std::string& t) { notices.push_back(t); };
  for (int close = 0; close < 2; ++close) {
    Await(f.system->HandleBackOrExit());
    f.timers.Advance(Millis(2000));
    // Qt counts a minimised window as visible, so both checks are needed to tell minimised from
    // hidden.
    EXPECT_TRUE(w.quick.isVisible());
    EXPECT_TRUE(w.quick.windowStates() & Qt::WindowMinimized);
    // Brings the window back so that the second close starts from an open one, as the first did.
    w.quick.showNormal();
  }
  EXPECT_EQ(f.saves, 2);
  EXPECT_EQ(f.exits, 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("no system tray"), std::string::npos) << notices[0];
  // With a tray the window hides as before.
  f.system->GetDeps().trayAvailable = [] { return true; };
  Await(f.system->HandleBackOrExit());
  EXPECT_FALSE(w.quick.isVisible());
  EXPECT_EQ(notices.size(), 1u);
}

TEST(SystemAction, ExitRunsOnceAndHangingStepsEndAtTheirBounds) {
  ExitFixture f;
  Completer<bool> never;
  // The inner lambda is the coroutine and takes the completer as a parameter, which lives in the
  // coroutine's frame. A capture would belong to the lambda object, which is gone once the call
  // returns while the task still waits.
  auto hang = [never]() -> QCoro::Task<void> {
    return [](Completer<bool> c) -> QCoro::Task<void> { co_await c.Wait(); }(never);
  };
  f.system->GetDeps().shutdownHelper = hang;
  f.system->GetDeps().destroyCore = hang;
  // A QCoro task starts running when it is called, so the exit is under way without an await. The
  // second call comes while the first hangs in the helper and must not start another sequence.
  f.system->HandleExit();
  f.system->HandleExit();
  auto step = [&](int ms) {
    f.timers.Advance(Millis(ms));
    // Two rounds, since a coroutine resumed in the first may post an event that only the second
    // delivers.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  };
  // The helper's 400 ms, then the core's 700 ms: ended before the hard exit.
  step(399);
  EXPECT_EQ(f.exits, 0);
  // At 401 ms the helper's 400 are over and the core's turn begins. At 1099 ms the core is still
  // waited for, at 1101 its 700 are over too and the exit comes.
  step(2);
  step(698);
  EXPECT_EQ(f.exits, 0);
  step(2);
  EXPECT_EQ(f.exits, 1);
  // By 2101 ms the hard exit's own limit must not have added a second exit.
  step(1000);
  EXPECT_EQ(f.exits, 1);
}

// A secret still being written holds the exit back for at most 900 ms: nothing at 899, the exit by
// 901. If the write ends at 300 ms the exit follows without waiting for the rest.
TEST(SystemAction, ASecretOnItsWayToTheKeyringHasUntilTheWindowClosesAndNoLonger) {
  struct Case {
    const char* name;
    int answersAt;  // ms after the exit began; 0: never
    int exitAt;
  };
  const Case cases[] = {
      {"never answers: its bound", 0, 900},
      {"answers first: the exit goes on at once", 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitFixture f;
    Completer<bool> written;
    f.system->GetDeps().finishSecrets = [written]() -> QCoro::Task<void> {
      return [](Completer<bool> w) -> QCoro::Task<void> { co_await w.Wait(); }(written);
    };
    f.system->HandleExit();
    int at = 0;
    auto step = [&](int ms) {
      f.timers.Advance(Millis(ms));
      at += ms;
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
    };
    if (c.answersAt) {
      step(c.answersAt);
      EXPECT_EQ(f.exits, 0);
      // The clock stands still from here on, so the exit has to follow from the answer itself and
      // not from a timer.
      written.Complete(true);
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
    } else {
      step(c.exitAt - 1);
      EXPECT_EQ(f.exits, 0);
      step(2);
    }
    EXPECT_EQ(f.exits, 1) << "at " << at << " ms";
  }
}

// The first step of the exit throws, yet the core is killed and the process ended. Both are
// checked with no clock step and no event round, so the failure must lead there within the call.
TEST(SystemAction, TheHardExitEndsTheProcessWhateverTheSequenceDoes) {
  ExitFixture f;
  f.system->GetDeps().saveConfig = [] { throw std::runtime_error("disk gone"); };
  int kills = 0;
  f.system->GetDeps().forceKillCore = [&] { ++kills; };
  f.system->HandleExit();
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(f.exits, 1);
}

TEST(SystemAction, OnlyTheLastOfTwoQuickLocalAddressLookupsWrites) {
  ExitFixture f;
  int lookups = 0;
  f.system->GetDeps().localIp = [&] { return "192.0.2." + std::to_string(++lookups); };
  f.system->UpdateLocalIp();
  f.timers.Advance(Millis(100));
  f.system->UpdateLocalIp();
  EXPECT_EQ(f.c.Read(localIpProvider), std::nullopt);
  // 300 ms after the first request but only 200 after the second: the first would have been due by
  // now had the second not replaced it. The result is there at 400 ms.
  f.timers.Advance(Millis(200));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.c.Read(localIpProvider), std::nullopt);
  f.timers.Advance(Millis(100));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.c.Read(localIpProvider), std::optional<std::string>("192.0.2.1"));
  EXPECT_EQ(lookups, 1);
}

TEST(SystemAction, TheTraySwitchesInvertTheirSettings) {
  ExitFixture f;
  f.system->UpdateTun();
  f.system->UpdateSystemProxy();
  f.system->UpdateAutoLaunch();
  // Compared with a fresh Config instead of fixed values, so the test still holds when a default
  // changes.
  EXPECT_EQ(f.c.Read(patchVortaConfigProvider).tun.enable, !Config{}.patchVortaConfig.tun.enable);
  EXPECT_EQ(f.c.Read(networkSettingProvider).systemProxy, !Config{}.networkProps.systemProxy);
  EXPECT_EQ(f.c.Read(appSettingProvider).autoLaunch, !Config{}.appSettingProps.autoLaunch);
}

// A position counts when it lies in a display's visible area, or in its full size where no visible
// area is known, with the size divided by the scale. The second display is 2560 / 2 = 1280 wide
// and spans x from 1920 to 3200: 3000 is on it, 3300 is not. On the first, y 1050 is past the
// visible 1040. The pair 0, 0 is taken as no stored position, while 0, 50 is a real one.
TEST(WindowPlacement, AStoredPositionCountsOnlyOnAnAttachedDisplay) {
  const std::vector<Display> displays = {
      {QPoint(0, 0), QSize(1920, 1080), QSize(1920, 1040), 1.0},
      {QPoint(1920, 0), QSize(2560, 1440), std::nullopt, 2.0},  // visible area 1280 x 720
      {std::nullopt, QSize(800, 600), QSize(800, 600), 1.0},    // no position: never matches
  };
  auto props = [](std::optional<double> left, std::optional<double> top) {
    WindowProps p;
    p.left = left;
    p.top = top;
    return p;
  };
  struct Case {
    WindowProps p;
    std::optional<QPoint> want;
  };
  const std::vector<Case> cases = {
      {props(100, 200), QPoint(100, 200)},
      {props(std::nullopt, std::nullopt), std::nullopt},
      {props(0, 0), std::nullopt},
      {props(0, 50), QPoint(0, 50)},
      {props(3000, 700), QPoint(3000, 700)},
      {props(3300, 700), std::nullopt},  // beyond the scaled width
      {props(100, 1050), std::nullopt},  // in the task bar below the visible area
      {props(-500, 100), std::nullopt},  // a display no longer attached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.left.value_or(-1) << "," << c.p.top.value_or(-1));
    EXPECT_EQ(StoredPlacement(c.p, displays), c.want);
  }
  WindowProps empty;
  // Without a stored size the window gets the default of 750 x 600.
  EXPECT_EQ(StoredSize(empty), QSize(750, 600));
  empty.width = 900;
  empty.height = 700;
  EXPECT_EQ(StoredSize(empty), QSize(900, 700));
}

TEST(ShellProviders, NavigationFollowsTheWidthAndTheTrayIgnoresTheCoresChoices) {
  Config config;
  config.appSettingProps.openLogs = true;  // logs: a desktop entry only
  state::Container c(BuildConfigOverrides(config));
  // Sets the view's width and reads the entries derived from it. The border lies between the two
  // widths used below: 600 still gives the mobile set, 601 the desktop one.
  auto entries = [&](double w) {
    c.NotifierOf(viewSizeProvider).Set({w, 600});
    std::vector<PageLabel> labels;
    const auto items = c.Read(currentNavigationItemsStateProvider);
    for (const auto& i : items.value) labels.push_back(i.label);
    return labels;
  };
  const auto mobile = entries(600);
  const auto desktop = entries(601);
  EXPECT_NE(mobile, desktop);
  EXPECT_EQ(entries(600), mobile);
  c.NotifierOf(currentPageLabelProvider).Set(PageLabel::kResources);  // no current entry carries it
  // A page that the current entries lack falls back to the first index, so the index can be used
  // on the list as it is.
  EXPECT_EQ(c.Read(navigationStateProvider).currentIndex, 0);
  c.NotifierOf(viewSizeProvider).Set({1000, 600});
  EXPECT_EQ(c.Read(contentWidthProvider), 1000);
  c.NotifierOf(sideWidthProvider).Set(80);
  // The content gets what the side bar leaves: 1000 - 80 = 920.
  EXPECT_EQ(c.Read(contentWidthProvider), 920);

  int trayChanges = 0;
  auto sub = c.Listen(trayStateProvider, [&](const TrayState&, const TrayState&) { ++trayChanges; });
  Group g;
  g.name = "PROXY";
  g.now = "a";
  c.NotifierOf(groupsProvider).Set({g});
  // The new group may itself change the tray's state, so the count is taken after it; only the
  // member's switch from a to b is measured.
  const int afterGroups = trayChanges;
  g.now = "b";  // the core switched its own member
  c.NotifierOf(groupsProvider).Set({g});
  EXPECT_EQ(trayChanges, afterGroups);
  auto patch = c.Read(patchVortaConfigProvider);
  // Picks whichever mode is not set, so the write is a real change whatever the default is.
  patch.mode = patch.mode == Mode::kRule ? Mode::kGlobal : Mode::kRule;
  c.NotifierOf(patchVortaConfigProvider).Set(patch);
  EXPECT_EQ(trayChanges, afterGroups + 1);
}

// The scale is held between 0.8 and 1.4. When enabled, the user's own value counts and the
// system's is ignored (1.1 stays 1.1 beside a system 2.0); when disabled, the system's counts, and
// 3.0 comes out as 1.4.
TEST(ThemeManager, TheTextScaleIsHeldToItsBounds) {
  struct Case {
    bool enable;
    double scale, system, want;
  };
  for (const auto& c : std::vector<Case>{{true, 2.0, 1.0, 1.4}, {true, 0.5, 1.0, 0.8}, {true, 1.1, 2.0, 1.1},
                                         {false, 2.0, 1.2, 1.2}, {false, 1.0, 3.0, 1.4}}) {
    TextScale t;
    t.enable = c.enable;
    t.scale = c.scale;
    EXPECT_DOUBLE_EQ(EffectiveTextScale(t, c.system), c.want) << c.enable << " " << c.scale << " " << c.system;
  }
  Config config;
  config.themeProps.primaryColor = std::nullopt;
  state::Container c(BuildConfigOverrides(config));
  ThemeManager theme(c);
  EXPECT_EQ(theme.seed(), QColor::fromRgba(kFallbackAccent));
}

TEST(GlobalState, UpdateTasksRunEverySecondAndEveryTwoSeconds) {
  GlobalState g;
  std::vector<std::string> ran;
  // Makes a task that notes its name. The name goes into the coroutine as a parameter by value, so
  // its frame owns the text; the list is passed by reference and has to outlive the tasks.
  auto task = [&ran](std::string name) {
    return [&ran, name]() -> QCoro::Task<void> {
      return [](std::vector<std::string>& r, std::string n) -> QCoro::Task<void> {
        r.push_back(n);
        co_return;
      }(ran, name);
    };
  };
  // With a single task only the one-second timer is needed; the two-second timer comes on with the
  // further tasks given below.
  g.HandleStart({task("runTime")});
  EXPECT_TRUE(g.IsStart());
  EXPECT_TRUE(g.OneSecondActive());
  EXPECT_FALSE(g.TwoSecondActive());
  g.HandleStop();
  EXPECT_FALSE(g.IsStart());
  ran.clear();
  g.HandleStart({task("runTime"), task("traffic"), task("total")});
  // No time has passed: the start itself runs each task once, in the order given.
  EXPECT_EQ(ran, (std::vector<std::string>{"runTime", "traffic", "total"}));
  EXPECT_TRUE(g.TwoSecondActive());
  g.StopUpdateTasks();
  // A resume after StopUpdateTasks must not bring the timers back.
  g.ResumeUpdateTasks();
  EXPECT_FALSE(g.OneSecondActive());
  EXPECT_FALSE(g.TwoSecondActive());
}


TEST(WindowManager, ResizesAreStoredAndTheCloseButtonGoesToTheSystemAction) {
  state::Container c(BuildConfigOverrides(Config{}));
  int hides = 0, exits = 0;
  SystemAction::Deps d;
  d.saveConfig = [&] { ++hides; };
  d.forceExit = [&] { ++exits; };
  SystemAction system(c, std::move(d));
  WindowManager manager(c, system, nullptr);
  QQuickWindow window;
  manager.Attach(&window);
  window.resize(810, 640);
  window.show();
  // The size reaches the settings some time after the resize, so the test waits for it.
  ASSERT_TRUE(WaitUntil([&] { return c.Read(windowSettingProvider).width == 810; }));
  EXPECT_EQ(c.Read(windowSettingProvider).height, 640);
  window.setPosition(120, 140);
  ASSERT_TRUE(WaitUntil([&] { return c.Read(windowSettingProvider).left == std::optional<double>(120); }));
  EXPECT_EQ(c.Read(windowSettingProvider).top, std::optional<double>(140));
  EXPECT_EQ(c.Read(windowSettingProvider).width, 810);  // a move keeps the size
  int pauses = 0, resumes = 0;
  // Set only now, so the events of the first showing are not counted.
  manager.SetRendering([&] { ++pauses; }, [&] { ++resumes; });
  window.showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return pauses == 1; }));
  window.showNormal();
  // At least one and not exactly one, since a restore can raise more than one event.
  ASSERT_TRUE(WaitUntil([&] { return resumes >= 1; }));
  // minimizeOnExit (the default): closing only saves and hides.
  window.close();
  ASSERT_TRUE(WaitUntil([&] { return hides == 1; }));
  EXPECT_EQ(exits, 0);
}

TEST(TrayManager, TheTrayFollowsTheTrayStateAndALeftClickShowsTheWindow) {
  state::Container c(BuildConfigOverrides(Config{}));
  Tray tray;
  OpenWindow w;
  Window& window = w.window;
  QQuickWindow& quick = w.quick;
  w.Init();
  EXPECT_EQ(quick.size(), QSize(750, 600));
  // Init sizes the window but leaves it hidden; showing it is a separate step, here the click on
  // the tray.
  EXPECT_FALSE(quick.isVisible());
  int shows = 0;
  QObject::connect(&window, &Window::shown, [&] { ++shows; });
  SystemAction::Deps d;
  d.tray = &tray;
  SystemAction system(c, std::move(d));
  TrayManager manager(c, system, tray, window);
  // Draws the first state by hand. The blue icon further down comes with no such call, through the
  // manager's listening to the tray state.
  system.UpdateTray();
  EXPECT_EQ(tray.IconPath(), "assets/images/icon.ico");
  c.NotifierOf(runTimeProvider).Set(int64_t{0});
  auto net = c.Read(networkSettingProvider);
  net.systemProxy = true;
  c.NotifierOf(networkSettingProvider).Set(net);
  EXPECT_EQ(tray.IconPath(), "assets/images/icon_blue.ico");
  EXPECT_EQ(tray.Menu()->actions().size(), 8);
  // Emitted directly, as there is no real tray icon to click on the offscreen platform.
  Q_EMIT tray.leftClicked();
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(quick.isVisible());
}


TEST(Window, ASecondLaunchBeforeTheWindowIsReadyIsCarriedOutOnceItIs) {
  OpenWindow w;
  int shows = 0;
  QObject::connect(&w.window, &Window::shown, [&] { ++shows; });
  // There is no window to show yet, so the request has to be kept until Init.
  w.window.HandleSecondLaunch({QStringLiteral("Talvane")});
  QCoreApplication::processEvents();
  EXPECT_EQ(shows, 0);
  w.Init();
  QQuickWindow& quick = w.quick;
  ASSERT_TRUE(test::WaitUntil([&] { return shows == 1; }));
  // One more round of events, to catch a request that would be carried out twice.
  QCoreApplication::processEvents();
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(quick.isVisible());
}

TEST(Window, ALostLockAtOpeningEndsTheProcess) {
  testsupport::TempDir dir("talvane-lock");
  SingleInstanceLock holder(dir.Join("Talvane.lock"));
  ASSERT_TRUE(holder.Acquire());
  SingleInstanceLock mine(dir.Join("Talvane.lock"));
  int exits = 0;
  // The third hook is the one that ends the process. Here it only counts, so Init returns and the
  // test can see that the window was not made ready.
  Window window(mine, Window::Hooks{{}, {}, [&] { ++exits; }});
  QQuickWindow quick;
  window.Init(&quick, WindowProps{});
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(window.Ready());
}


TEST(ShellBridge, SwitchesPagesAndReportsTheSideBarWidthAfterTheFrame) {
  state::Container c(providers::BuildConfigOverrides(Config{}));
  c.NotifierOf(viewSizeProvider).Set({1000, 700});
  ShellBridge bridge(c);
  bridge.toPage(QStringLiteral("profile"));
  EXPECT_EQ(c.Read(currentPageLabelProvider), PageLabel::kProfile);
  // An unknown name is ignored and the current page stays.
  bridge.toPage(QStringLiteral("no-such-page"));
  EXPECT_EQ(c.Read(currentPageLabelProvider), PageLabel::kProfile);
  EXPECT_EQ(bridge.navigation().toMap().value(QStringLiteral("pageLabel")).toString(), QStringLiteral("profile"));
  bridge.reportContentWidth(912);
  // The width is not written within the call but in a later round of the event loop. It is then
  // what the content leaves of the view: 1000 - 912 = 88.
  EXPECT_EQ(c.Read(sideWidthProvider), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(c.Read(sideWidthProvider), 88);
}


QCoro::Task<int> Fails() {
  throw std::runtime_error("no route");
  // Not reached, but needed: co_return makes this a coroutine, so the exception is kept in the
  // task and comes out at the await. Without it the throw would leave the call itself.
  co_return 0;
}
QCoro::Task<int> Works() { co_return 7; }

// A failure gives nullopt and its text goes one of two ways: with silence off to the message hook
// under the title Tip, with the default options to the notifier. The end callback runs after a
// failure too.
TEST(GlobalState, SafeRunShowsAFailureAndGivesNone) {
  GlobalState g;
  std::vector<std::string> notices, messages;
  g.notifier = [&](const std::string& t) { notices.push_back(t); };
  g.message = [&](const std::string& title, const std::string& t) { messages.push_back(title + ": " + t); };
  int ends = 0;
  SafeRunOptions loud;
  loud.silence = false;
  loud.onEnd = [&] { ++ends; };
  EXPECT_EQ(test::Await(g.SafeRun<int>(Fails, loud)), std::nullopt);
  EXPECT_EQ(messages, std::vector<std::string>{"Tip: no route"});
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(test::Await(g.SafeRun<int>(Fails)), std::nullopt);
  EXPECT_EQ(notices, std::vector<std::string>{"no route"});
  EXPECT_EQ(test::Await(g.SafeRun<int>(Works)), std::optional<int>(7));
  // An empty text is dropped and does not reach the notifier.
  g.ShowNotifier("");
  EXPECT_EQ(notices.size(), 1u);
}

// The user's text is trimmed first. What is blank after that gives way to the program's own agent,
// and " curl/8 " goes out as "curl/8".
TEST(GlobalState, TheDownloadUserAgentIsTheUsersUnlessBlank) {
  state::Container c(providers::BuildConfigOverrides(Config{}));
  auto set = [&](std::optional<std::string> ua) {
    auto p = c.Read(providers::patchVortaConfigProvider);
    p.globalUa = std::move(ua);
    c.NotifierOf(providers::patchVortaConfigProvider).Set(p);
  };
  set("   ");
  EXPECT_EQ(GlobalState::Ua(c), "Darrowby Platform/windows");
  set(" curl/8 ");
  EXPECT_EQ(GlobalState::Ua(c), "curl/8");
}


// Closing the window runs the hook that ends the process, so anything still to be done, above all
// stopping the core, has to come before it.
TEST(SystemAction, TheCoreIsStoppedBeforeTheClosingWindowEndsTheProcess) {
  std::vector<std::string> order;
  OpenWindow w(Window::Hooks{{}, {}, [&] { order.push_back("window closed, process ends"); }});
  w.Init();
  Window& window = w.window;
  state::Container c(providers::BuildConfigOverrides(Config{}));
  SystemAction::Deps d;
  d.window = &window;
  d.destroyCore = [&order]() -> QCoro::Task<void> {
    return [](std::vector<std::string>& o) -> QCoro::Task<void> {
      o.push_back("core stopped");
      co_return;
    }(order);
  };
  d.forceExit = [&] { order.push_back("hard exit"); };
  SystemAction system(c, std::move(d));
  test::Await(system.HandleExit());
  // The hard exit may follow as a third entry, since the hook standing in for the process's end
  // returns here; only the first two are fixed.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "core stopped");
  EXPECT_EQ(order[1], "window closed, process ends");
}


// Records what the proxy manager asks of the desktop.
class RecordingProxy : public SystemProxy {
 public:
  std::vector<std::string> calls;
  QCoro::Task<std::optional<bool>> StartProxy(int64_t port, std::vector<std::string> bypass) override {
    // Notes the port and the number of bypass entries, which is enough to tell one request from
    // another. Answering true reports success to the manager.
    calls.push_back("start " + std::to_string(port) + " " + std::to_string(bypass.size()));
    co_return true;
  }
  QCoro::Task<std::optional<bool>> StopProxy() override {
    calls.push_back("stop");
    co_return true;
  }
};

TEST(ProxyManager, TheSystemProxyFollowsTheStateAndTheGuardReappliesIt) {
  Config config;
  config.networkProps.systemProxy = true;
  config.networkProps.bypassDomain = {"a", "b"};
  config.networkProps.enableProxyGuard = true;
  config.networkProps.proxyGuardDuration = 2;  // held to at least 5 s
  config.patchVortaConfig.mixedPort = 7890;
  state::Container c(providers::BuildConfigOverrides(config));
  RecordingProxy proxy;
  ProxyManager manager(c, &proxy);
  ASSERT_TRUE(test::WaitUntil([&] { return manager.Queued() == 0; }));
  // The setting is on but the proxy does not run yet, so the manager's first act is to clear the
  // desktop's proxy.
  EXPECT_EQ(proxy.calls, std::vector<std::string>{"stop"});  // stopped at start-up

  c.NotifierOf(providers::runTimeProvider).Set(int64_t{0});
  ASSERT_TRUE(test::WaitUntil([&] { return proxy.calls.size() == 2; }));
  EXPECT_EQ(proxy.calls.back(), "start 7890 2");
  // The guard's first refresh comes one full period (5 s) later.
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(test::WaitUntil([&] { return proxy.calls.size() == 3; }, std::chrono::seconds(8)));
  // The guard's 2 s are raised to 5. The half second of slack covers the clock here starting a
  // little after the call it measures from.
  EXPECT_GE(t.elapsed(), 4500);
  EXPECT_EQ(proxy.calls.back(), "start 7890 2");

  // Switching the setting off: one stop, and the guard ends.
  auto net = c.Read(providers::networkSettingProvider);
  net.systemProxy = false;
  c.NotifierOf(providers::networkSettingProvider).Set(net);
  ASSERT_TRUE(test::WaitUntil([&] { return proxy.calls.size() == 4; }));
  EXPECT_EQ(proxy.calls.back(), "stop");

  // A mixed port of 0 never reaches the desktop.
  auto patch = c.Read(providers::patchVortaConfigProvider);
  patch.mixedPort = 0;
  c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
  net.systemProxy = true;
  c.NotifierOf(providers::networkSettingProvider).Set(net);
  // Waits for the queue to empty, since no further call is expected that could be waited for.
  ASSERT_TRUE(test::WaitUntil([&] { return manager.Queued() == 0; }));
  // rfind with position 0 gives 0 only when the call begins with "start 0", so this looks for a
  // start on port 0 among all the calls recorded.
  for (const auto& call : proxy.calls) EXPECT_NE(call.rfind("start 0", 0), 0u) << call;
}

}  // namespace
}  // namespace talvane::app
