// What one dial pays to read the applied settings: the settings snapshot
// (one load, every field from it) against the separate process-wide atomics
// a dial used to read (concurrent-dial flag, interface name, routing mark
// and the three keep-alive values), measured in the same run, on one thread
// and on eight reading at once while an apply publishes now and then.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel {
namespace {

struct SeparateGlobals {
  atomic::Bool tcpConcurrent;
  atomic::TypedValue<std::string> interfaceName{std::string("eth0")};
  atomic::Int32 routingMark{255};
  atomic::Int64 idleNs{15'000'000'000};
  atomic::Int64 intervalNs{15'000'000'000};
  atomic::Bool keepAliveOff;
};
SeparateGlobals& Globals() {
  static SeparateGlobals g;
  return g;
}

// Every 4096th read on thread 0 stands for an apply.
constexpr std::int64_t kPublishEvery = 4096;

void BM_SeparateGlobals(benchmark::State& state) {
  auto& g = Globals();
  std::int64_t n = 0;
  for (auto _ : state) {
    bool concurrent = g.tcpConcurrent.Load();
    std::string iface = g.interfaceName.Load();
    std::int32_t mark = g.routingMark.Load();
    std::int64_t idle = g.idleNs.Load(), interval = g.intervalNs.Load();
    bool off = g.keepAliveOff.Load();
    benchmark::DoNotOptimize(concurrent);
    benchmark::DoNotOptimize(iface);
    benchmark::DoNotOptimize(mark);
    benchmark::DoNotOptimize(idle);
    benchmark::DoNotOptimize(interval);
    benchmark::DoNotOptimize(off);
    if (state.thread_index() == 0 && ++n % kPublishEvery == 0) {
      g.tcpConcurrent.Store(!concurrent);
      g.interfaceName.Store(iface);
      g.routingMark.Store(mark);
      g.idleNs.Store(idle);
      g.intervalNs.Store(interval);
      g.keepAliveOff.Store(off);
    }
  }
}
BENCHMARK(BM_SeparateGlobals)->Threads(1)->Threads(8)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  if (state.thread_index() == 0) {
    constant::EditSettings([](constant::Settings& s) {
      s.Interface = "eth0";
      s.RoutingMark = 255;
    });
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    constant::SettingsPtr s = constant::CurrentSettings();
    bool concurrent = s->TCPConcurrent;
    const std::string& iface = s->Interface;
    std::int32_t mark = s->RoutingMark;
    auto idle = s->KeepAliveIdle, interval = s->KeepAliveInterval;
    bool off = s->DisableKeepAlive;
    benchmark::DoNotOptimize(concurrent);
    benchmark::DoNotOptimize(iface.data());
    benchmark::DoNotOptimize(mark);
    benchmark::DoNotOptimize(idle);
    benchmark::DoNotOptimize(interval);
    benchmark::DoNotOptimize(off);
    if (state.thread_index() == 0 && ++n % kPublishEvery == 0) {
      constant::Settings next = *s;
      next.TCPConcurrent = !concurrent;
      constant::PublishSettings(std::move(next));
    }
  }
}
BENCHMARK(BM_Snapshot)->Threads(1)->Threads(8)->UseRealTime();

// The same fields by reference, for reads that do not suspend.
void BM_SnapshotRead(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) {
    const constant::Settings& s = constant::ReadSettings();
    bool concurrent = s.TCPConcurrent;
    std::int32_t mark = s.RoutingMark;
    auto idle = s.KeepAliveIdle, interval = s.KeepAliveInterval;
    bool off = s.DisableKeepAlive;
    benchmark::DoNotOptimize(concurrent);
    benchmark::DoNotOptimize(s.Interface.data());
    benchmark::DoNotOptimize(mark);
    benchmark::DoNotOptimize(idle);
    benchmark::DoNotOptimize(interval);
    benchmark::DoNotOptimize(off);
    if (state.thread_index() == 0 && ++n % kPublishEvery == 0) {
      constant::Settings next = s;
      next.TCPConcurrent = !concurrent;
      constant::PublishSettings(std::move(next));
    }
  }
}
BENCHMARK(BM_SnapshotRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
