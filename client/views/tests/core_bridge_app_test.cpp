// The core bridge as the app runs it over the real core: the log stream
// follows the log view setting, and a crash seen while the window is in the
// background is handled without a message.
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <qcoro/qcorotask.h>

#include "client/core/core_controller.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/delay_test.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/tests/await.hpp"
#include "testsupport/ports.hpp"

namespace talvane::views {
namespace {

class CoreBridgeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(panel.ok()) << panel.error();
    // A profile, so that the core runs a configuration with listeners.
    const std::string profile = home.Path() + "/local.yaml";
    std::ofstream(profile) << ProfileText();
    app::ClientOptions o = testing::OptionsOver(panel, home.Path() + "/home");
    o.localProfile = profile;
    app = std::make_unique<app::ClientRoot>(o);
    testing::UseLocalPatch(app->container(), testsupport::FreePort());
  }
  virtual std::string ProfileText() const { return "proxies: []\nrules:\n  - MATCH,DIRECT\n"; }
  void TearDown() override {
    if (app) core::test::Await(app->Shutdown());
    app.reset();
  }
  void SetOpenLogs(bool on) {
    auto s = app->container().Read(providers::appSettingProvider);
    s.openLogs = on;
    app->container().NotifierOf(providers::appSettingProvider).Set(s);
  }
  size_t LogsWith(const std::string& text) {
    size_t n = 0;
    // The core's own log events, not its relayed output lines.
    for (const Log& l : app->container().Read(providers::logsProvider).List())
      n += l.payload.find(text) != std::string::npos && l.payload.find("msg=") == std::string::npos;
    return n;
  }
  // Opens and closes the listeners; the core logs each opened listener.
  void CycleListeners() {
    core::CoreController& core = app->Core();
    EXPECT_EQ(core::test::Await(core.StartListener()), "");
    core::test::Await(core.StopListener());
  }

  panel::testing::FakePanel panel;
  testsupport::TempDir home{"core-bridge-app"};
  std::unique_ptr<app::ClientRoot> app;
};

TEST_F(CoreBridgeApp, LogStreamFollowsTheLogViewSetting) {
  const std::string listening = "proxy listening at";
  SetOpenLogs(false);
  ASSERT_TRUE(core::test::Await(app->Start()));
  CycleListeners();
  QTest::qWait(500);
  EXPECT_EQ(LogsWith(listening), 0u);

  // The stream starts a little after the setting: listeners opened before
  // that are not logged, so they are opened again until one is.
  SetOpenLogs(true);
  bool logged = false;
  for (int i = 0; i < 10 && !logged; ++i) {
    CycleListeners();
    logged = QTest::qWaitFor([&] { return LogsWith(listening) > 0; }, 500);
  }
  EXPECT_TRUE(logged);

  SetOpenLogs(false);
  QTest::qWait(1000);
  const size_t seen = LogsWith(listening);
  CycleListeners();
  QTest::qWait(500);
  EXPECT_EQ(LogsWith(listening), seen);
}

TEST_F(CoreBridgeApp, CrashInTheBackgroundShowsNoMessage) {
  ASSERT_NE(QGuiApplication::applicationState(), Qt::ApplicationActive);
  ASSERT_TRUE(core::test::Await(app->Start()));
  ASSERT_EQ(app->container().Read(providers::coreStatusProvider), CoreStatus::kConnected);
  const int64_t pid = app->Core().Service().ChildPid();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The crash is handled: the core is seen gone, then brought back.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return app->container().Read(providers::coreStatusProvider) != CoreStatus::kConnected; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return app->container().Read(providers::coreStatusProvider) == CoreStatus::kConnected; }, 10000));
  EXPECT_EQ(LogsWith("core done"), 0u);
}

// The app may go while the restart after a crash still runs; what is left of
// the restart ends without it.
TEST_F(CoreBridgeApp, AppTornDownDuringTheRestartAfterACrash) {
  ASSERT_TRUE(core::test::Await(app->Start()));
  const int64_t pid = app->Core().Service().ChildPid();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return app->container().Read(providers::coreStatusProvider) != CoreStatus::kConnected; }, 5000));
  core::test::Await(app->Shutdown());
  app.reset();
  // Long enough for the restart's waits to end and its steps to resume.
  QTest::qWait(3000);
}

TEST_F(CoreBridgeApp, DelayTestOutlastingTheReplyWaitCountsAsFailed) {
  ASSERT_TRUE(core::test::Await(app->Start()));
  // A server that takes connections and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int port = testsupport::FreePort();
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  QElapsedTimer waited;
  waited.start();
  const core::Delay d =
      core::test::Await(app->Core().GetDelay("http://127.0.0.1:" + std::to_string(port) + "/", "DIRECT"));
  EXPECT_EQ(d.value, core::CoreController::kDelayTimedOut);
  EXPECT_GE(waited.elapsed(), 5500);
  EXPECT_LT(waited.elapsed(), 7500);
  ::close(fd);
}

// A profile of many nodes whose server refuses every connection.
class CoreBridgeNodes : public CoreBridgeApp {
 protected:
  static constexpr int kNodes = 250;
  std::string ProfileText() const override {
    std::string y = "proxies:\n";
    for (int i = 0; i < kNodes; ++i)
      y += "  - {name: n" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(refused) +
           "}\n";
    return y + "rules:\n  - MATCH,DIRECT\n";
  }
  const int refused = testsupport::FreePort();
};

// The list test sends a batch per loop turn, yet every node is tested and
// each gets the core's own answer: refused, which is no timeout.
TEST_F(CoreBridgeNodes, AListTestStartsInBatchesAndKeepsEveryResult) {
  ASSERT_TRUE(core::test::Await(app->Start()));
  std::vector<Proxy> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(Proxy{"n" + std::to_string(i), "Socks5", std::nullopt});
  const std::string url = "http://127.0.0.1:" + std::to_string(refused) + "/";
  const size_t before = LogsWith("Invoke asyncTestDelay");
  auto test = DelayTest(app->Services(), nodes, url);
  EXPECT_EQ(LogsWith("Invoke asyncTestDelay") - before, kDelayBatch);
  core::test::Await(std::move(test));
  EXPECT_EQ(LogsWith("Invoke asyncTestDelay") - before, size_t{kNodes});
  const auto* row = app->container().Read(providers::delayDataSourceProvider).Find(url);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->size(), size_t{kNodes});
  for (const auto& [name, value] : *row) EXPECT_EQ(value, core::CoreController::kDelayFailed) << name;
}

}  // namespace
}  // namespace talvane::views
