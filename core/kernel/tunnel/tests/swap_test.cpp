// Applying new rules and proxies while connections are being matched.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <latch>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::RunTask;
using namespace ostrel::tunnel::testing;

// Only the name is filled in. DstIP stays unset, so a rule that matches on an address has nothing
// to compare until the name is resolved.
MetadataPtr Meta(std::string host) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::HTTP;
  m->Host = std::move(host);
  m->DstPort = 443;
  return m;
}

// DIRECT is in the table of each generation because the twenty leading rules from Rules name it as
// their target.
ProxyMap Table(int generation) {
  ProxyMap p;
  p["DIRECT"] = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
  // Only this generation's outbound exists: a walk that mixed a rule list
  // with another generation's table would find no target.
  std::string name = "out-" + std::to_string(generation);
  p[name] = std::make_shared<FakeProxy>(name, AdapterType::Socks5);
  return p;
}

// The catch-all comes last, behind twenty suffixes that example.com does not match, so a walk
// passes the whole list before it needs the proxy table. Rules(3) ends in a match for "out-3".
RuleList Rules(int generation) {
  RuleList r;
  for (int i = 0; i < 20; ++i) r.push_back(DomainSuffix("miss-" + std::to_string(i) + ".test", "DIRECT"));
  r.push_back(Match("out-" + std::to_string(generation)));
  return r;
}

// Four threads match without pause while this thread swaps both tables 2000 times. A route is torn
// if it has an error, no proxy, or a proxy whose name differs from its rule's adapter.
TEST(SwapTest, ConcurrentMatchingSeesWholeTables) {
  log::SetLevel(log::LogLevel::SILENT);
  statistic::Manager manager;
  auto t = std::make_shared<Tunnel>(Options{&manager});
  t->UpdateProxies(Table(0), {});
  t->UpdateRules(Rules(0), {}, {});
  t->OnRunning();

  std::atomic<bool> stop{false};
  std::atomic<int> matched{0}, torn{0};
  std::vector<std::thread> matchers;
  for (int i = 0; i < 4; ++i) {
    matchers.emplace_back([&] {
      while (!stop.load()) {
        // Rules and proxies are swapped separately below, so a walk may see
        // the rules of one generation with the table of the next; what it
        // must never see is a half-made table. The fallback is DIRECT then.
        Route r = RunTask(t->resolveMetadata(Meta("example.com")));
        if (r.Err || !r.Proxy) {
          ++torn;
          continue;
        }
        // A null Rule means the walk fell back to DIRECT, which is allowed here, so names are
        // compared only when a rule matched.
        if (r.Rule && r.Proxy->Name() != r.Rule->Adapter()) ++torn;
        ++matched;
      }
    });
  }
  for (int gen = 1; gen <= 2000; ++gen) {
    ProxyMap p = Table(gen);
    // Proxies are swapped before rules, so the old rules run against the new table for a moment.
    // Table 5 therefore holds both out-4 and out-5, and the rules of generation 4 still find their
    // target.
    p["out-" + std::to_string(gen - 1)] = std::make_shared<FakeProxy>("out-" + std::to_string(gen - 1), AdapterType::Socks5);
    t->UpdateProxies(std::move(p), {});
    t->UpdateRules(Rules(gen), {}, {});
  }
  stop = true;
  // The threads use this function's locals by reference, so they must be joined before the
  // counters are judged and the locals go away.
  for (auto& th : matchers) th.join();
  // Without at least one finished match, a torn count of zero would prove nothing.
  EXPECT_GT(matched.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// A rule that holds its match until the test lets it go.
struct Gate {
  // A latch must not be counted down below zero, so the rule may match slow.test once per Gate.
  std::latch entered{1};
  std::promise<void> release;
  // Initialised from release, so it has to stay declared after it.
  std::shared_future<void> released = release.get_future().share();
};

TEST(SwapTest, UpdatesDoNotWaitForARunningMatch) {
  log::SetLevel(log::LogLevel::SILENT);
  statistic::Manager manager;
  auto t = std::make_shared<Tunnel>(Options{&manager});
  t->UpdateProxies(ProxyMap{{"DIRECT", std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct)},
                            {"old", std::make_shared<FakeProxy>("old", AdapterType::Socks5)},
                            {"new", std::make_shared<FakeProxy>("new", AdapterType::Socks5)}},
                   {});
  auto gate = std::make_shared<Gate>();
  auto slow = std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "slow.test", "old",
                                         [gate](Metadata& m, const constant::RuleMatchHelper&) {
                                           // Other hosts leave before the latch and the wait, so
                                           // only the slow.test match can block.
                                           if (m.Host != "slow.test") return false;
                                           gate->entered.count_down();
                                           gate->released.wait();
                                           return true;
                                         });
  t->UpdateRules({slow}, {}, {});
  t->OnRunning();

  auto running = std::async(std::launch::async, [&] { return RunTask(t->resolveMetadata(Meta("slow.test"))); });
  gate->entered.wait();
  // The match is inside its rule now; applying a configuration must not wait.
  auto update = std::async(std::launch::async, [&] {
    t->UpdateRules({Match("new")}, {}, {});
    t->UpdateProxies(t->Proxies()->Proxies, {});
    t->UpdateSniffer(nullptr);
  });
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready) << "an update waited for a running match";
  // This walk finishes while the first one still sits in its rule.
  EXPECT_EQ(RunTask(t->resolveMetadata(Meta("other.test"))).Proxy->Name(), "new") << "new connections see it";
  gate->release.set_value();
  Route r = running.get();
  EXPECT_EQ(r.Proxy->Name(), "old") << "the running match kept the tables it took";
}

// The arguments are taken by value, which keeps the latch and the context alive in the coroutine
// frame after the hook's lambda has returned.
Task<ResolveResult> SlowLookup(std::shared_ptr<std::latch> entered, ContextPtr ctx) {
  entered->count_down();
  co_await ctx->Wait();  // until its 5 s limit, or the test's cancel
  co_return ResolveResult{boost::asio::ip::make_address("10.0.0.1"), {}};
}

TEST(SwapTest, NoLockIsHeldAcrossALookup) {
  log::SetLevel(log::LogLevel::SILENT);
  statistic::Manager manager;
  auto t = std::make_shared<Tunnel>(Options{&manager});
  t->UpdateProxies(ProxyMap{{"DIRECT", std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct)},
                            {"ip", std::make_shared<FakeProxy>("ip", AdapterType::Socks5)}},
                   {});
  auto entered = std::make_shared<std::latch>(1);
  Hooks h;
  h.DnsQueryTimeout = 3s;
  h.ResolveIP = [entered](ContextPtr ctx, std::string) { return SlowLookup(entered, ctx); };
  t->SetHooks(h);
  // svc.test arrives without an address, so this rule makes the walk call ResolveIP and stay
  // inside SlowLookup.
  t->UpdateRules({IpIs("10.0.0.1", "ip")}, {}, {});
  t->OnRunning();
  auto running = std::async(std::launch::async, [&] { return RunTask(t->resolveMetadata(Meta("svc.test"))); });
  entered->wait();
  auto start = Clock::now();
  t->UpdateRules({Match("DIRECT")}, {}, {});
  EXPECT_EQ(RunTask(t->resolveMetadata(Meta("x.test"))).Proxy->Name(), "DIRECT");
  EXPECT_LT(Clock::now() - start, 1s) << "neither the update nor another match waited for the lookup";
  EXPECT_EQ(running.get().Proxy->Name(), "ip");
}

}  // namespace
}  // namespace ostrel::tunnel
