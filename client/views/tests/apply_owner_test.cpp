// An apply still running when the client that started it goes (a profile
// removed or the program closing during the apply): what the apply's
// workers return later must reach nothing of the client that went. Run in
// a loop, each round closing the client at another point of its apply.
#include <QtCore/QCoreApplication>
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>
#include <QtConcurrent/QtConcurrent>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/client_root.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/held_workers.hpp"
#include "client/core/worker.hpp"
#include "client/models/common_print.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/local_patch.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::views::testing {
namespace {

// A profile big enough that building its configuration takes a while on
// the worker.
void WriteProfile(const std::string& path) {
  std::ofstream out(path);
  out << "proxies:\n";
  constexpr int kNodes = 3000;
  for (int i = 0; i < kNodes; ++i)
    out << "  - {name: n" << i << ", type: socks5, server: 127.0.0.1, port: 9}\n";
  out << "proxy-groups:\n  - {name: PROXY, type: select, proxies: [";
  for (int i = 0; i < kNodes; ++i) out << (i ? ", n" : "n") << i;
  out << "]}\nrules:\n  - MATCH,PROXY\n";
}

// A client of the local profile whose panel and name servers answer nothing.
app::ClientOptions Options(const testsupport::TempDir& home, const std::string& profile) {
  app::ClientOptions o;
  o.homeDir = home.Path();
  o.corePath = TALVANE_CORE_BINARY;
  o.configSources = {"http://127.0.0.1:9/config.json"};
  o.dohOrigin = "http://127.0.0.1:9";
  o.localProfile = profile;
  return o;
}

TEST(ApplyOwner, AClientClosedDuringItsApplyIsNotReachedByTheApplysWorkers) {
  testsupport::TempDir home("views-apply-owner");
  const std::string profile = home.Join("local.yaml");
  WriteProfile(profile);
  std::mt19937 random(92);
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto app = std::make_unique<app::ClientRoot>(Options(home, profile));
    UseLocalPatch(app->container(), testsupport::FreePort());
    ASSERT_TRUE(core::test::Await(app->Start(), std::chrono::seconds(60)));
    // Two applies, the second waiting for the first; the client goes once
    // the core has handed the profile over, while it is being built.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    CommonPrint::Instance().SetConsole([asked](const std::string& l) {
      if (l.find("Invoke getConfig") != std::string::npos) *asked = true;
    });
    [[maybe_unused]] auto first = app->ApplyProfile(true);
    [[maybe_unused]] auto second = app->ApplyProfile(true);
    SpinUntil([&] { return asked->load(); }, std::chrono::seconds(10));
    CommonPrint::Instance().SetConsole(nullptr);
    const auto gone = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random));
    SpinUntil([] { return false; }, gone);
    core::test::Await(app->Shutdown());
    app.reset();
    // What the workers still had comes back now.
    QThreadPool::globalInstance()->waitForDone(20000);
    for (int turn = 0; turn < 5; ++turn) Spin(std::chrono::milliseconds(20));
  }
}

// The same without chance: the client goes while the configuration of its
// apply is being built on a worker that is held until then.
TEST(ApplyOwner, AClientClosedWhileItsBuildIsHeldIsNotReachedByTheBuildsEnd) {
  testsupport::TempDir home("views-apply-held");
  const std::string profile = home.Join("local.yaml");
  WriteProfile(profile);
  auto app = std::make_unique<app::ClientRoot>(Options(home, profile));
  UseLocalPatch(app->container(), testsupport::FreePort());
  ASSERT_TRUE(core::test::Await(app->Start(), std::chrono::seconds(60)));
  // A stored profile changed since the start's apply is built again.
  std::ofstream(home.Join("profiles/1.yaml"), std::ios::app) << "# changed\n";
  // The workers are taken as soon as the core is asked for the profile:
  // its answer is built on a worker, after them.
  std::unique_ptr<core::test::HeldWorkers> held;
  CommonPrint::Instance().SetConsole([&held](const std::string& l) {
    if (!held && l.find("Invoke getConfig") != std::string::npos) held = std::make_unique<core::test::HeldWorkers>();
  });
  struct Unhook {
    ~Unhook() { CommonPrint::Instance().SetConsole(nullptr); }
  } unhook;
  [[maybe_unused]] auto first = app->ApplyProfile(true);
  [[maybe_unused]] auto second = app->ApplyProfile(true);
  ASSERT_TRUE(SpinUntil([&] { return held != nullptr; }, std::chrono::seconds(10)));
  CommonPrint::Instance().SetConsole(nullptr);
  // The core's answer has come back and waits for a worker.
  const uint64_t before = core::workerTasksStarted;
  ASSERT_TRUE(SpinUntil([&] { return core::workerTasksStarted > before; }, std::chrono::seconds(10)));
  core::test::Await(app->Shutdown());
  app.reset();
  held->Release();
  QThreadPool::globalInstance()->waitForDone(20000);
  for (int turn = 0; turn < 5; ++turn) Spin(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace talvane::views::testing
