// The core manager on a fake clock: connection records in batches, delays
// into the delay map, error lines shown or kept quiet, and a crash handled
// only for a connected core.
#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QPromise>
#include <QtCore/QTimer>

#include <qcoro/qcorofuture.h>

#include "client/manager/core_action.hpp"
#include "client/manager/core_manager.hpp"
#include "client/providers/setup_inputs.hpp"
#include "client/providers/setup_providers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::manager {
namespace {

using namespace std::chrono_literals;

void Spin(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}

// Spins until done(): work that goes through the database worker has no
// fixed time on a loaded machine.
template <class F>
bool SpinUntil(F done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Spin(10ms);
  }
  return true;
}

TrackerInfo Record(int i) {
  TrackerInfo t;
  t.id = std::to_string(i);
  return t;
}

struct ManagerTest : ::testing::Test {
  void SetUp() override { core::coreEventManager().ResetForTest(); }
  void TearDown() override { core::coreEventManager().ResetForTest(); }
  testsupport::TempDir dir{"core-manager"};
  core::CoreService service{core::CoreServiceOptions{"/nonexistent", dir.Path(), dir.Join("p.sock"), nullptr}};
  core::CoreController controller{service};
  state::Container c;
  FakeTimers timers;
  std::vector<std::string> shown;
  int restarts = 0;
  int groupRefreshes = 0;
  CoreManager::Hooks hooks{[this](const std::string& m) { shown.push_back(m); },
                           [this]() -> QCoro::Task<void> {
                             ++restarts;
                             co_return;
                           },
                           [this] { ++groupRefreshes; }, {}, {}, {}, {}, {}};
  size_t Listed() { return c.Read(requestsProvider).List().size(); }
};

TEST_F(ManagerTest, RequestsAreFlushedInBatches) {
  CoreManager m(c, controller, hooks, timers);
  for (int i = 0; i < 99; ++i) {
    m.onRequest(Record(i));
    timers.Advance(2ms);
  }
  // Later records did not move the flush of the first one.
  EXPECT_EQ(Listed(), 0u);
  timers.Advance(300ms - 198ms);
  EXPECT_EQ(Listed(), 99u);
  EXPECT_EQ(timers.Pending(), 0u);

  for (int i = 0; i < 100; ++i) m.onRequest(Record(100 + i));
  EXPECT_EQ(Listed(), 199u);
  EXPECT_EQ(timers.Pending(), 0u);
  EXPECT_EQ(c.Read(requestsProvider).List().back().id, "199");

  // Dropped with the manager.
  {
    CoreManager gone(c, controller, hooks, timers);
    gone.onRequest(Record(1000));
  }
  timers.Advance(1s);
  EXPECT_EQ(Listed(), 199u);
}

TEST_F(ManagerTest, DelaysFillTheMapAndRefreshTheGroupsOnce) {
  CoreManager m(c, controller, hooks, timers);
  m.onDelay({"a", "http://t/", 12});
  m.onDelay({"b", "http://t/", std::nullopt});
  m.onDelay({"a", "http://t/", 1});
  const DelayMap& got = c.Read(delayDataSourceProvider);
  ASSERT_NE(got.Find("http://t/"), nullptr);
  EXPECT_EQ(*got.Find("http://t/")->Find("a"), 1);
  EXPECT_EQ(*got.Find("http://t/")->Find("b"), -1);
  timers.Advance(4999ms);
  EXPECT_EQ(groupRefreshes, 0);
  timers.Advance(1ms);
  EXPECT_EQ(groupRefreshes, 1);
}

// Results that wait in the hub together reach the map in one write; other
// events keep their place between the runs.
TEST_F(ManagerTest, DelayEventsWaitingTogetherArriveAsOneBatch) {
  struct Order : core::CoreEventListener {
    std::vector<std::string> seen;
    void onDelays(const std::vector<core::Delay>& b) override { seen.push_back("delays " + std::to_string(b.size())); }
    void onLog(const Log& l) override { seen.push_back("log " + l.payload); }
  } order;
  CoreManager m(c, controller, hooks, timers);
  core::coreEventManager().AddListener(&order);
  int writes = 0;
  auto sub = c.Listen(delayDataSourceProvider, [&](const DelayMap&, const DelayMap&) { ++writes; });
  auto delay = [](const char* name, int64_t v) {
    return core::CoreEvent{CoreEventType::kDelay, ToJson(core::Delay{name, "http://t/", v})};
  };
  auto& hub = core::coreEventManager();
  for (int i = 0; i < 3; ++i) hub.SendEvent(delay("a", i));
  hub.SendEvent(core::CoreEvent{CoreEventType::kLog, ToJson(Log{LogLevel::kInfo, "between", ""})});
  hub.SendEvent(delay("b", 7));
  hub.SendEvent(core::CoreEvent{CoreEventType::kDelay, Json("not a result")});
  hub.SendEvent(delay("c", 8));
  EXPECT_TRUE(order.seen.empty());  // never inside SendEvent
  Spin(20ms);
  EXPECT_EQ(order.seen, (std::vector<std::string>{"delays 3", "log between", "delays 2"}));
  EXPECT_EQ(writes, 2);
  const auto* row = c.Read(delayDataSourceProvider).Find("http://t/");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(*row->Find("a"), 2);
  EXPECT_EQ(*row->Find("c"), 8);
  // A later event gets a turn of its own.
  hub.SendEvent(delay("a", 9));
  Spin(20ms);
  EXPECT_EQ(order.seen.back(), "delays 1");
  EXPECT_EQ(writes, 3);
  core::coreEventManager().RemoveListener(&order);
}

TEST_F(ManagerTest, ErrorLinesAreShownMaskedUnlessAboutTheStartupFile) {
  CoreManager m(c, controller, hooks, timers);
  struct Case {
    LogLevel level;
    std::string payload;
    bool shown;
  } cases[] = {
      {LogLevel::kError, "Configuration file /x is empty", false},
      {LogLevel::kError, "stat /home/u/config.yaml: no such file or directory", false},
      {LogLevel::kError, "dial example.com failed", true},
      {LogLevel::kInfo, "dial example.com failed", false},
  };
  for (const auto& k : cases) {
    shown.clear();
    m.onLog(Log{k.level, k.payload, ""});
    EXPECT_EQ(!shown.empty(), k.shown) << k.payload;
    if (!shown.empty()) {
      EXPECT_EQ(shown[0].find("example.com"), std::string::npos) << shown[0];
    }
  }
  EXPECT_EQ(c.Read(logsProvider).List().size(), 4u);
}

TEST_F(ManagerTest, ACrashCountsForAConnectedCoreOrOneThatConnectsAfterACrash) {
  CoreManager m(c, controller, hooks, timers);
  for (CoreStatus s : {CoreStatus::kConnecting, CoreStatus::kDisconnected}) {
    c.NotifierOf(coreStatusProvider).Set(s);
    m.onCrash(core::kCoreDone);
    EXPECT_EQ(c.Read(coreStatusProvider), s);
  }
  Spin(20ms);
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(shown.empty());
  c.NotifierOf(coreStatusProvider).Set(CoreStatus::kConnected);
  m.onCrash(core::kCoreDone);
  m.onCrash(core::kCoreDone);
  EXPECT_EQ(c.Read(coreStatusProvider), CoreStatus::kDisconnected);
  Spin(50ms);
  // The restart waits out its pause.
  EXPECT_EQ(restarts, 0);
  timers.Advance(CoreManager::RestartDelay(1));
  Spin(20ms);
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(shown.size(), 1u);
  // No last words to give: the pipe's own word stands in.
  EXPECT_NE(shown[0].find(core::kCoreDone), std::string::npos) << shown[0];

  // The restarted core dies again while it connects (a set-up that waited
  // for it runs at once): the row goes on, after the next pause, quietly.
  c.NotifierOf(coreStatusProvider).Set(CoreStatus::kConnecting);
  m.onCrash(core::kCoreDone);
  EXPECT_EQ(c.Read(coreStatusProvider), CoreStatus::kDisconnected);
  EXPECT_EQ(m.CrashesInARow(), 2);
  Spin(20ms);
  timers.Advance(CoreManager::RestartDelay(2) - Millis(1));
  Spin(10ms);
  EXPECT_EQ(restarts, 1);
  timers.Advance(Millis(1));
  Spin(10ms);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(shown.size(), 1u);
}

// A core that crashes again at each restart: the pauses grow to 30 s and
// stay there, the user hears of it once a row with the core's last words,
// and the user's retry drops the pause and starts a new row.
TEST_F(ManagerTest, RestartsAfterCrashesInARowBackOff) {
  struct Step {
    int crash;
    long long pauseMs;
  } steps[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 30000}, {7, 30000}, {20, 30000}};
  for (const auto& k : steps) EXPECT_EQ(CoreManager::RestartDelay(k.crash).count(), k.pauseMs) << k.crash;

  std::vector<std::optional<std::string>> reasons;
  hooks.lastWords = [] { return std::string("panic: runtime error: invalid memory address"); };
  hooks.crashReason = [&](std::optional<std::string> r) { reasons.push_back(std::move(r)); };
  CoreManager m(c, controller, hooks, timers);
  for (int crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE(crash);
    c.NotifierOf(coreStatusProvider).Set(CoreStatus::kConnected);
    m.onCrash(core::kCoreDone);
    Spin(20ms);
    const int before = restarts;
    timers.Advance(CoreManager::RestartDelay(crash) - Millis(1));
    Spin(10ms);
    EXPECT_EQ(restarts, before) << "restarted before its pause was over";
    timers.Advance(Millis(1));
    Spin(10ms);
    EXPECT_EQ(restarts, before + 1);
  }
  EXPECT_EQ(m.CrashesInARow(), 4);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("panic: runtime error"), std::string::npos) << shown[0];
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], shown[0]);

  // A crash, then the user's retry before the 16 s are over: the waiting
  // restart is dropped, and the next crash is the first of a new row.
  c.NotifierOf(coreStatusProvider).Set(CoreStatus::kConnected);
  m.onCrash(core::kCoreDone);
  Spin(20ms);
  m.ResetCrashes();
  const int before = restarts;
  timers.Advance(Millis(60000));
  Spin(10ms);
  EXPECT_EQ(restarts, before);
  c.NotifierOf(coreStatusProvider).Set(CoreStatus::kConnected);
  m.onCrash(core::kCoreDone);
  Spin(20ms);
  EXPECT_EQ(m.CrashesInARow(), 1);
  timers.Advance(CoreManager::RestartDelay(1));
  Spin(10ms);
  EXPECT_EQ(restarts, before + 1);
  EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ManagerTest, AStartWithoutACoreEndsDisconnectedAfterTheMinimum) {
  ASSERT_TRUE(service.Init());
  CoreAction action(c, controller, dir.Path(), 0);
  auto start = std::chrono::steady_clock::now();
  bool connected = true;
  auto run = [](CoreAction& a, bool& out) -> QCoro::Task<void> { out = co_await a.ConnectCore(); };
  auto t = run(action, connected);
  EXPECT_EQ(c.Read(coreStatusProvider), CoreStatus::kConnecting);
  while (c.Read(coreStatusProvider) == CoreStatus::kConnecting) Spin(10ms);
  EXPECT_FALSE(connected);
  EXPECT_EQ(c.Read(coreStatusProvider), CoreStatus::kDisconnected);
  EXPECT_GE(std::chrono::steady_clock::now() - start, CoreAction::kMinConnect);
}

}  // namespace
}  // namespace talvane::manager

namespace talvane::manager {
namespace {

TEST_F(ManagerTest, RunTimeSettingChangesGoToTheCore) {
  int updates = 0;
  hooks.updateConfig = [&] { ++updates; };
  CoreManager m(c, controller, hooks, timers);
  auto setPatch = [&](auto change) {
    VortaConfig next = c.Read(providers::patchVortaConfigProvider);
    change(next);
    c.NotifierOf(providers::patchVortaConfigProvider).Set(next);
  };
  setPatch([](VortaConfig& v) { v.mixedPort = 7001; });
  EXPECT_EQ(updates, 1);
  setPatch([](VortaConfig&) {});
  // Not a run-time setting: the core is not told.
  setPatch([](VortaConfig& v) { v.keepAliveInterval = 99; });
  EXPECT_EQ(updates, 1);
  setPatch([](VortaConfig& v) { v.mode = Mode::kGlobal; });
  EXPECT_EQ(updates, 2);
}

}  // namespace
}  // namespace talvane::manager

namespace talvane::manager {
namespace {

// Into global mode: GLOBAL gets its choice and becomes the current group;
// the core hears of the choice only while the proxy runs.
TEST_F(ManagerTest, GlobalModeSelectsInGlobalAndTellsARunningCore) {
  struct Case {
    const char* name;
    Mode mode;
    bool running;
    std::vector<std::string> calls;
  } cases[] = {
      {"global while running", Mode::kGlobal, true, {"select GLOBAL=a", "current GLOBAL", "change GLOBAL=a"}},
      {"global while stopped", Mode::kGlobal, false, {"select GLOBAL=a", "current GLOBAL"}},
      {"rule mode", Mode::kRule, true, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    state::Container box;
    Group g;
    g.name = "GLOBAL";
    g.type = GroupType::kSelector;
    g.all = {Proxy{"DIRECT", "Direct", std::nullopt}, Proxy{"a", "Socks5", std::nullopt}};
    box.NotifierOf(providers::groupsProvider).Set({g});
    if (k.running) box.NotifierOf(providers::runTimeProvider).Set(int64_t{1});
    std::vector<std::string> calls;
    struct Select {
      std::vector<std::string>* calls;
      QCoro::Task<std::string> operator()(std::string group, std::string proxy) const {
        calls->push_back("select " + group + "=" + proxy);
        co_return proxy;
      }
    };
    CoreAction action(box, controller, dir.Path(), 0);
    action.SetGlobalModeHooks({Select{&calls}, [&](const std::string& group) { calls.push_back("current " + group); },
                               [&](const std::string& group, const std::string& proxy) {
                                 calls.push_back("change " + group + "=" + proxy);
                               }});
    action.ChangeMode(k.mode);
    Spin(10ms);
    EXPECT_EQ(box.Read(providers::patchVortaConfigProvider).mode, k.mode);
    EXPECT_EQ(calls, k.calls);
  }
}

}  // namespace
}  // namespace talvane::manager

namespace talvane::manager {
namespace {

// A node picked while the switch's own store is still being written: the
// pick is the last thing stored and the last thing the core hears, however
// long that store takes.
TEST_F(ManagerTest, APickDuringTheGlobalSwitchsStoreIsTheChoiceInForce) {
  state::Container box;
  auto group = [](const char* name, std::vector<const char*> members) {
    Group g;
    g.name = name;
    g.type = GroupType::kSelector;
    for (const char* m : members) g.all.push_back(Proxy{m, "Shadowsocks", std::nullopt});
    return g;
  };
  box.NotifierOf(providers::groupsProvider).Set({group("GLOBAL", {"DIRECT", "a", "b"}), group("PROXY", {"a", "b"})});
  Profile p;
  p.id = 1;
  p.currentGroupName = "PROXY";
  p.selectedMap.Set("PROXY", "a");
  box.NotifierOf(providers::profilesProvider).Set({p});
  box.NotifierOf(providers::currentProfileIdProvider).Set(std::optional<int64_t>(1));
  box.NotifierOf(providers::runTimeProvider).Set(int64_t{1});
  QPromise<void> written;
  written.start();
  std::vector<std::string> calls;
  // As the profile store: the choice is in the list at once, its write
  // finishes when the test lets it.
  struct Store {
    state::Container* box;
    std::vector<std::string>* calls;
    QFuture<void> written;
    QCoro::Task<std::string> operator()(std::string g, std::string proxy) const {
      calls->push_back("select " + g + "=" + proxy);
      Profile next = *box->Read(providers::currentProfileProvider);
      next.selectedMap.Set(g, proxy);
      box->NotifierOf(providers::profilesProvider).Set({next});
      co_await QFuture<void>(written);
      co_return proxy;
    }
  } store{&box, &calls, written.future()};
  auto change = [&](const std::string& g, const std::string& proxy) { calls.push_back("change " + g + "=" + proxy); };
  CoreAction action(box, controller, dir.Path(), 0);
  action.SetGlobalModeHooks({store, [&](const std::string& g) { calls.push_back("current " + g); }, change});
  action.ChangeMode(Mode::kGlobal);
  // The user's pick, as the node sheet makes it.
  auto pick = store("GLOBAL", "b");
  change("GLOBAL", "b");
  written.finish();
  // The switch's store was waiting first, so it resumed first.
  ASSERT_TRUE(SpinUntil([&] { return pick.isReady(); }));
  EXPECT_EQ(box.Read(providers::getProxyNameProvider("GLOBAL")), std::optional<std::string>("b"));
  EXPECT_EQ(calls, (std::vector<std::string>{"select GLOBAL=a", "current GLOBAL", "change GLOBAL=a", "select GLOBAL=b",
                                             "change GLOBAL=b"}));
}

TEST_F(ManagerTest, AReadySetupStateStartsAFullSetup) {
  db::Database db(dir.Join("database.sqlite"));
  providers::SetSetupStateDatabase(&db);
  Profile a, b;
  a.id = 1;
  b.id = 2;
  c.NotifierOf(providers::profilesProvider).Set({a, b});
  c.NotifierOf(providers::currentProfileIdProvider).Set(std::optional<int64_t>(1));
  std::vector<std::optional<int64_t>> setups;
  hooks.fullSetup = [&](std::optional<int64_t> id) { setups.push_back(id); };
  CoreManager m(c, controller, hooks, timers);
  EXPECT_TRUE(SpinUntil([&] { return setups.size() >= 1; }));
  c.NotifierOf(providers::currentProfileIdProvider).Set(std::optional<int64_t>(2));
  EXPECT_TRUE(SpinUntil([&] { return setups.size() >= 2; }));
  c.NotifierOf(providers::overrideDnsProvider).Set(true);
  EXPECT_TRUE(SpinUntil([&] { return setups.size() >= 3; }));
  Spin(50ms);
  EXPECT_EQ(setups, (std::vector<std::optional<int64_t>>{1, 2, 2}));
  providers::SetSetupStateDatabase(nullptr);
}

}  // namespace
}  // namespace talvane::manager

namespace talvane::manager {
namespace {

// The TUN flag in effect: only switching it on asks for the rights, a
// helper installed just now gets a fresh core, and a refusal keeps it off.
TEST_F(ManagerTest, TheTunFlagInEffectFollowsTheRightsGranted) {
  struct Case {
    const char* name;
    bool inEffect, wanted;
    std::optional<Authorization> answer;  // none: no way to ask
    bool flagAfter;
    int asks;
    bool restarted;
    bool switchAfter;  // the wanted flag of the user's patch afterwards
  } cases[] = {
      {"off stays off without asking", false, false, Authorization::kSuccess, false, 0, false, false},
      {"on already", true, true, Authorization::kError, true, 0, false, true},
      {"switched off", true, false, Authorization::kSuccess, false, 0, false, false},
      {"helper runs", false, true, Authorization::kNone, true, 1, false, true},
      {"installed just now", false, true, Authorization::kSuccess, true, 1, true, true},
      {"refused", false, true, Authorization::kError, false, 1, false, false},
      {"no way to ask", false, true, std::nullopt, false, 0, false, false},
  };
  ASSERT_TRUE(service.Init());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    state::Container box;
    box.NotifierOf(providers::realTunEnableProvider).Set(k.inEffect);
    box.NotifierOf(coreStatusProvider).Set(CoreStatus::kConnected);
    VortaConfig patch;
    patch.tun.enable = k.wanted;
    box.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
    CoreAction action(box, controller, dir.Path(), 0);
    int asks = 0;
    if (k.answer) {
      struct Ask {
        int* asks;
        Authorization answer;
        QCoro::Task<Authorization> operator()() const {
          ++*asks;
          co_return answer;
        }
      };
      action.SetAuthorize(Ask{&asks, *k.answer});
    }
    bool flag = !k.flagAfter;
    auto run = [](CoreAction& a, bool wanted, bool& out) -> QCoro::Task<void> { out = co_await a.RequestAdmin(wanted); };
    auto t = run(action, k.wanted, flag);
    // A restart tries to start the (missing) core and ends disconnected.
    for (int i = 0; i < 200 && flag != k.flagAfter; ++i) Spin(10ms);
    EXPECT_EQ(flag, k.flagAfter);
    EXPECT_EQ(box.Read(providers::realTunEnableProvider), k.flagAfter);
    EXPECT_EQ(asks, k.asks);
    EXPECT_EQ(box.Read(coreStatusProvider) == CoreStatus::kDisconnected, k.restarted);
    EXPECT_EQ(box.Read(providers::patchVortaConfigProvider).tun.enable, k.switchAfter);
  }
}

}  // namespace
}  // namespace talvane::manager
