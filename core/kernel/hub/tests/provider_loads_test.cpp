#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/kernel/hub/tests/quiet_provider.hpp"
#include "core/kernel/adapter/provider/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/component/tests/temp_home.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/hub/provider_loads.hpp"
#include "core/kernel/rules/bundle/bundle.hpp"
#include "core/kernel/rules/parser.hpp"
#include "core/kernel/rules/provider/provider.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::hub {
namespace {

using namespace std::chrono_literals;
using constant::provider::Provider;

constexpr int kProviders = 32;

int ThreadsOfProcess() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testpeer::TempHome("talvane-provider-loads"));

// Holds the loads of SlowProviders on the blocking pool until it opens, or
// until as many loads ran at once as it asks for.
struct LoadGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int overlap = 0;  // 0: only Open lets the loads go
  std::atomic<int> running{0}, peak{0};
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // One load on the pool: counted while it waits at the gate.
  void Pass() {
    std::unique_lock lk(mu);
    const int now = ++running;
    if (now > peak) peak = now;
    cv.notify_all();
    // A bound, so that loads queued one by one fail the test, not hang it.
    cv.wait_for(lk, 20s, [&] { return open || (overlap > 0 && peak >= overlap); });
    --running;
  }
};

// A provider whose load waits at a gate on the blocking pool: through its
// own task (asyncLoad) or through the waiting form only, as a provider that
// knows nothing of tasks.
class SlowProvider final : public hub_test::QuietProxyProvider {
 public:
  SlowProvider(std::string name, bool asyncLoad, LoadGate* gate)
      : QuietProxyProvider(std::move(name)), async_(asyncLoad), gate_(gate) {}

  Error Initial() override {
    gate_->Pass();
    return {};
  }
  Task<Error> InitialAsync() override {
    if (!async_) return ProxyProvider::InitialAsync();
    return offloaded(this);
  }

 private:
  static Task<Error> offloaded(SlowProvider* self) {
    // Work of its own on the pool, then more: a load that offloads twice.
    co_await rt::Offload([] { return true; });
    co_return co_await rt::Offload([self] { return self->Initial(); });
  }
  bool async_;
  LoadGate* gate_;
};

struct Loaded {
  std::mutex mu;
  std::set<std::string> names;
  void operator()(const std::string& n) {
    std::lock_guard lk(mu);
    names.insert(n);
  }
};

std::vector<std::shared_ptr<Provider>> FileProviders(const std::string& tag) {
  std::vector<std::shared_ptr<Provider>> out;
  for (int i = 0; i < kProviders; ++i) {
    const std::string name = tag + std::to_string(i);
    testpeer::WriteFile(testpeer::TempHome::Dir() + "/" + name + ".yaml",
                        "proxies:\n  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: 1080}\n");
    auto [pd, err] =
        provider::ParseProxyProvider(name, testing::Yaml("type: file\npath: " + name + ".yaml\n"), nullptr);
    EXPECT_FALSE(err) << err.Text();
    out.push_back(pd);
  }
  return out;
}

std::vector<std::shared_ptr<Provider>> RuleFileProviders() {
  std::vector<std::shared_ptr<Provider>> out;
  for (int i = 0; i < kProviders; ++i) {
    const std::string name = "rules" + std::to_string(i);
    testpeer::WriteFile(testpeer::TempHome::Dir() + "/" + name + ".txt", "r" + std::to_string(i) + ".example\n");
    auto [pd, err] = rules::provider::ParseRuleProvider(
        name, testing::Yaml("type: file\nbehavior: domain\nformat: text\npath: " + name + ".txt\n"),
        rules::ParseRule, rules::bundle::MakeBundleFile);
    EXPECT_FALSE(err) << err.Text();
    out.push_back(pd);
  }
  return out;
}

// Many providers load at once: every load ends, none waits for another, and
// no load costs a thread of its own.
TEST(StartInitialLoads, ManyProvidersAtOnceWithoutAThreadEach) {
  // Start the runtime, its blocking pool and the log before counting.
  EXPECT_EQ(testing::RunTask(rt::Offload([] { return 1; })), 1);
  // The io threads start in the background: each has run a task, so none
  // appears during the count.
  for (unsigned i = 0; i < rt::Threads(); ++i) {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    asio::post(rt::IoContextAt(i), [&ran] { ran.set_value(); });
    done.wait();
  }
  // So do the blocking pool's: as many jobs as it has threads meet there, so
  // that every one of them runs.
  std::latch met(rt::BlockingThreads());
  for (unsigned i = 0; i < rt::BlockingThreads(); ++i)
    asio::post(rt::BlockingPool(), [&met] { met.arrive_and_wait(); });
  met.wait();
  log::Infoln("provider loads test");
  const int before = ThreadsOfProcess();

  const struct {
    const char* what;
    int file;  // 1: proxies from files, 2: rules from files
    bool asyncLoad;
  } cases[] = {
      {"proxy file providers", 1, false},
      {"rule file providers", 2, false},
      {"loads that offload from their task", 0, true},
      {"waiting loads only", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoadGate gate;
    gate.overlap = 2;
    std::vector<std::shared_ptr<Provider>> providers;
    if (c.file == 1) {
      providers = FileProviders("file");
    } else if (c.file == 2) {
      providers = RuleFileProviders();
    } else {
      for (int i = 0; i < kProviders; ++i)
        providers.push_back(std::make_shared<SlowProvider>("p" + std::to_string(i), c.asyncLoad, &gate));
    }
    auto loaded = std::make_shared<Loaded>();
    auto hook = [loaded](const std::string& n) { (*loaded)(n); };
    const auto start = Clock::now();
    ProviderLoadsPtr loads = StartInitialLoads(providers, "proxy", hook);
    int most = ThreadsOfProcess();
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
      loads->Wait();
      finished = true;
    });
    while (!finished && Clock::now() - start < 30s) {
      most = std::max(most, ThreadsOfProcess());
      std::this_thread::sleep_for(5ms);
    }
    waiter.join();  // a deadlock fails the test by its time limit
    EXPECT_TRUE(finished);
    EXPECT_LE(most - before, 2) << "threads before " << before << ", at most " << most;
    std::lock_guard lk(loaded->mu);
    EXPECT_EQ(loaded->names.size(), static_cast<std::size_t>(kProviders));
    if (c.file == 1) {
      for (const auto& p : providers) {
        auto pp = std::static_pointer_cast<provider::ProxyProviderBase>(p);
        EXPECT_EQ(pp->Count(), 1) << p->Name();
        pp->Close();
      }
    } else if (c.file == 2) {
      for (const auto& p : providers) {
        auto rp = std::static_pointer_cast<rules::provider::RuleSetProvider>(p);
        EXPECT_EQ(rp->Count(), 1) << p->Name();
        rp->Close();
      }
    } else {
      // The loads overlap on the blocking pool rather than queue one by one.
      EXPECT_GT(gate.peak.load(), 1);
    }
  }
}

Task<std::string> waitOnTheRuntime(ProviderLoadsPtr loads) {
  try {
    loads->Wait();
  } catch (const std::logic_error& e) {
    co_return e.what();
  }
  co_return "waited";
}

// Lets the held loads go and awaits them.
Task<bool> awaitLoads(ProviderLoadsPtr loads, LoadGate* gate) {
  gate->Open();
  co_await loads->AsyncWait();
  co_return gate->running.load() == 0;
}

// A task awaits the loads; only a thread outside the runtime may block on
// them.
TEST(StartInitialLoads, TasksAwaitTheLoadsAndNeverBlockOnThem) {
  LoadGate gate;
  std::vector<std::shared_ptr<Provider>> providers;
  for (int i = 0; i < 4; ++i) providers.push_back(std::make_shared<SlowProvider>("w" + std::to_string(i), true, &gate));
  ProviderLoadsPtr loads = StartInitialLoads(providers, "proxy", nullptr);
  EXPECT_EQ(testing::RunTask(waitOnTheRuntime(loads)), "a runtime thread may not block waiting for a task");
  EXPECT_TRUE(testing::RunTask(awaitLoads(loads, &gate))) << "every load had ended";
  loads->Wait();  // from the test's thread: ended already
}

}  // namespace
}  // namespace ostrel::hub
