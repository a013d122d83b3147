// Work of an action that is destroyed while it waits (an apply, a profile
// download), against a scripted core: when the wait ends the work ends too,
// and neither the core nor the home hear more of it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/core/core_controller.hpp"
#include "client/core/core_service.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/setup_action.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/core/tests/scripted_core.hpp"
#include "core/kernel/component/tests/http_peers.hpp"

namespace talvane::core::test {
namespace {

using namespace std::chrono_literals;

// The workers' pool cut to one thread, which this holds: work handed to a
// worker meanwhile waits until Release.
class HeldPool {
 public:
  HeldPool() : pool_(*QThreadPool::globalInstance()), max_(pool_.maxThreadCount()) {
    pool_.setMaxThreadCount(1);
    pool_.start([this] {
      running_.release();
      free_.acquire();
    });
    running_.acquire();
  }
  ~HeldPool() {
    Release();
    pool_.waitForDone();
    pool_.setMaxThreadCount(max_);
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  void Release() {
    if (std::exchange(released_, true)) return;
    free_.release();
  }

 private:
  QThreadPool& pool_;
  int max_;
  QSemaphore running_, free_;
  bool released_ = false;
};

QCoro::Task<void> Follow(QCoro::Task<void> task, bool& ended) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
  }
  ended = true;
}

// A home whose path is short enough to be held inside the action, with no
// text of its own on the heap: a use of the action after it went then still
// names the real files, and the test sees what it does to them.
class ShortHome {
 public:
  ShortHome() {
    char name[] = "/tmp/sa-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ShortHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ShortHome(const ShortHome&) = delete;
  ShortHome& operator=(const ShortHome&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Every plain file's text, by its path inside.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
      if (e.is_regular_file()) out[e.path().string()] = ostrel::testpeer::ReadFile(e.path().string());
    return out;
  }

 private:
  std::string path_;
};

// Runs what the loop has been handed so far: posted resumptions included.
bool TurnTheLoop() {
  bool turned = false;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&turned] { turned = true; }, Qt::QueuedConnection);
  return SpinUntil([&] { return turned; }, 5s);
}

// A client service on a short home whose pipe a scripted core answers.
struct ScriptedWorld {
  ShortHome home;
  CoreService service{CoreServiceOptions{"/nonexistent", home.Path(), home.Join("p.sock"), nullptr}};
  std::unique_ptr<ScriptedCore> core;
  std::unique_ptr<CoreController> controller;

  ::testing::AssertionResult Start() {
    if (home.Path().empty()) return ::testing::AssertionFailure() << "no home";
    if (!service.Init()) return ::testing::AssertionFailure() << "the service did not initialise";
    // There is no core program to start: the scripted core takes the pipe.
    if (Await(service.Start())) return ::testing::AssertionFailure() << "a core program started";
    core = std::make_unique<ScriptedCore>(home.Join("p.sock"));
    if (!SpinUntil([&] { return service.IsConnected(); }, 5s))
      return ::testing::AssertionFailure() << "the scripted core did not connect";
    controller = std::make_unique<CoreController>(service);
    return ::testing::AssertionSuccess();
  }
};

TEST(SetupActionGone, AnApplyWhoseActionWentMeanwhileEndsWithoutIt) {
  struct Case {
    const char* what;
    const char* held;       // the request the core holds when the action goes
    bool workerAfterReply;  // the reply hands work to a worker, which holds it
  } cases[] = {
      {"the core initialises", "initVorta", false},
      {"a worker builds the configuration", "getConfig", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedWorld w;
    ASSERT_TRUE(w.Start());
    const ShortHome& home = w.home;
    CoreService& service = w.service;
    ScriptedCore& core = *w.core;
    CoreController& controller = *w.controller;
    const std::string profile = home.Join("profiles/1.yaml");
    ostrel::testpeer::WriteFile(profile, "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
                                         "proxy-groups:\n  - {name: P, type: select, proxies: [a]}\n"
                                         "rules:\n  - MATCH,P\n");
    core.AnswerTo("getIsInit", std::string(k.held) != "initVorta");
    core.AnswerTo("initVorta", true);
    core.AnswerTo("getConfig", Json{{"mixed-port", 7890}});
    core.Answer("");
    core.Hold(k.held);
    // What an earlier build left: a build that starts over removes it.
    ostrel::testpeer::WriteFile(home.Join("config.yaml.built"),
                                R"({"key":"x","profile":[false,0,0,0],"config":[false,0,0,0],"hash":0,"size":0})");
    // Kept in place after it went: a use of it then reaches the core, where
    // the test sees it, rather than freed memory.
    std::optional<SetupAction> setup;
    setup.emplace(controller, home.Path(), 0);
    ApplyInputs in;
    in.state.profileId = 1;
    bool ended = false;
    auto applying = Follow(setup->Apply(std::move(in)), ended);
    ASSERT_TRUE(SpinUntil([&] { return core.Count(k.held) == 1; }, 5s));
    {
      std::unique_ptr<HeldPool> pool;
      if (k.workerAfterReply) {
        pool = std::make_unique<HeldPool>();
        core.Release();
        ASSERT_TRUE(SpinUntil([&] { return service.WaitingCalls() == 0; }, 5s));
        ASSERT_TRUE(TurnTheLoop());
      }
      setup.reset();
      // A profile update meanwhile: an apply that went on would read it again.
      ostrel::testpeer::WriteFile(profile, "proxies: []\n");
      const size_t asked = core.Requests().size();
      const auto files = home.Files();
      if (pool) pool->Release();
      else core.Release();
      ASSERT_TRUE(SpinUntil([&] { return ended; }, 5s));
      ASSERT_TRUE(TurnTheLoop());
      EXPECT_EQ(core.Requests().size(), asked) << "the core was asked " << core.Requests().back();
      EXPECT_EQ(home.Files(), files);
    }
  }
}

// A download that waits until the test releases it.
class HeldDownloader : public Downloader {
 public:
  QCoro::Task<HttpResponse> Get(std::string, std::string) override {
    ++asked;
    co_await released_.Wait();
    HttpResponse r;
    r.status = 200;
    r.body = "proxies: []\n";
    co_return r;
  }
  void Release() { released_.Complete(Unit{}); }
  int asked = 0;

 private:
  Completer<Unit> released_;
};

QCoro::Task<void> Dropped(QCoro::Task<HttpResponse> task) { co_await std::move(task); }

TEST(ProfilesActionGone, ADownloadEndingAfterTheActionWentStoresNothing) {
  ScriptedWorld w;
  ASSERT_TRUE(w.Start());
  const ShortHome& home = w.home;
  ScriptedCore& core = *w.core;
  CoreController& controller = *w.controller;
  core.Answer("");
  HeldDownloader downloader;
  // Kept in place after it went, as the setup action above.
  std::optional<ProfilesAction> profiles;
  profiles.emplace(controller, downloader, home.Path());
  bool ended = false;
  auto updating = Follow(Dropped(profiles->UpdateFromUrl(1, "http://127.0.0.1:9/sub.yaml", "ua")), ended);
  ASSERT_TRUE(SpinUntil([&] { return downloader.asked == 1; }, 5s));
  profiles.reset();
  const size_t asked = core.Requests().size();
  const auto files = home.Files();
  downloader.Release();
  ASSERT_TRUE(SpinUntil([&] { return ended; }, 5s));
  ASSERT_TRUE(TurnTheLoop());
  EXPECT_EQ(core.Requests().size(), asked) << "the core was asked " << core.Requests().back();
  EXPECT_EQ(home.Files(), files);
}

}  // namespace
}  // namespace talvane::core::test
