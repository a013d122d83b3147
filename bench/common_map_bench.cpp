// Lookups of the concurrent map against a sharded-mutex map, both measured
// in the same run: readers load keys while 1, 4 or 16 writers store and
// delete. The "ratio" counter is xsync loads per second over the baseline's.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/kernel/common/xsync/map.hpp"

namespace {

constexpr std::uint64_t kKeys = 1 << 16;
constexpr int kReaders = 4;
constexpr auto kWindow = std::chrono::milliseconds(300);

// The baseline: 64 shards, each an unordered_map under its own mutex.
class ShardedMap {
 public:
  // Copies the value out under the shard's lock. A miss returns false and leaves v as it was.
  bool Load(std::uint64_t k, std::uint64_t& v) {
    Shard& s = shards_[Index(k)];
    std::lock_guard lk(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return false;
    v = it->second;
    return true;
  }
  void Store(std::uint64_t k, std::uint64_t v) {
    Shard& s = shards_[Index(k)];
    std::lock_guard lk(s.mu);
    s.m[k] = v;
  }
  void Delete(std::uint64_t k) {
    Shard& s = shards_[Index(k)];
    std::lock_guard lk(s.mu);
    s.m.erase(k);
  }

 private:
  // The alignment puts neighbouring shards on separate cache lines, so locking one does not slow
  // threads working on the next.
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::uint64_t> m;
  };
  // Multiplies to spread nearby keys, then keeps the top 6 bits (64 - 58), which gives 0 to 63.
  // Key 1 lands in shard 39 and key 2 in shard 15. The shift and the array's size must change
  // together.
  static std::size_t Index(std::uint64_t k) { return (k * 0x9e3779b97f4a7c15ull) >> 58; }
  std::array<Shard, 64> shards_;
};

// Gives the xsync map the same three calls as ShardedMap, so the templates below run on either.
struct XsyncMap {
  ostrel::xsync::Map<std::uint64_t, std::uint64_t> m;
  bool Load(std::uint64_t k, std::uint64_t& v) {
    auto [got, ok] = m.Load(k);
    // Unlike the baseline, v is assigned on a miss too; callers read it only when the result is
    // true.
    v = got;
    return ok;
  }
  void Store(std::uint64_t k, std::uint64_t v) { m.Store(k, v); }
  void Delete(std::uint64_t k) { m.Delete(k); }
};

// Loads per second of kReaders readers while `writers` threads write.
template <class M>
double LoadsPerSecond(int writers) {
  M map;
  for (std::uint64_t k = 0; k < kKeys; ++k) map.Store(k, k);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> loads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::uint64_t x = 0x12345u + static_cast<std::uint64_t>(w);
      while (!stop.load(std::memory_order_relaxed)) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t k = (x >> 33) % kKeys;
        // The multiplier and the increment are both odd, so the lowest bit flips at every step:
        // each writer strictly alternates between a store and a delete.
        if (x & 1) map.Store(k, k);
        else map.Delete(k);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::uint64_t x = 0x9876u + static_cast<std::uint64_t>(r);
      std::uint64_t n = 0, sink = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The stop flag is read once per 64 loads, so that checking it weighs little in the rate.
        for (int i = 0; i < 64; ++i) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          std::uint64_t v = 0;
          if (map.Load((x >> 33) % kKeys, v)) sink += v;
        }
        n += 64;
      }
      benchmark::DoNotOptimize(sink);
      // Readers count locally and add once at the end, so they do not contend on the counter. The
      // total is complete only after the joins.
      loads.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(kWindow);
  stop.store(true);
  for (auto& t : threads) t.join();
  return static_cast<double>(loads.load()) / std::chrono::duration<double>(kWindow).count();
}

void BM_LoadUnderWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  double xs = 0, base = 0;
  for (auto _ : state) {
    xs = LoadsPerSecond<XsyncMap>(writers);
    base = LoadsPerSecond<ShardedMap>(writers);
    // Reports the two windows, 0.6 s together, as the iteration's time; filling the maps and
    // joining the threads are left out.
    state.SetIterationTime(2 * std::chrono::duration<double>(kWindow).count());
  }
  state.counters["xsync_loads_per_s"] = xs;
  state.counters["sharded_loads_per_s"] = base;
  state.counters["ratio"] = base > 0 ? xs / base : 0;
}
BENCHMARK(BM_LoadUnderWriters)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Plain per-operation cost of Load with 1 to 16 reading threads and no writers.
template <class M>
void BM_Load(benchmark::State& state) {
  // Each map type gets its own static pointer, shared by that run's threads. Thread 0 fills the
  // map before the timed loop begins.
  static M* map = nullptr;
  if (state.thread_index() == 0) {
    map = new M;
    for (std::uint64_t k = 0; k < kKeys; ++k) map->Store(k, k);
  }
  std::uint64_t x = 0x5555u + static_cast<std::uint64_t>(state.thread_index());
  std::uint64_t sink = 0;
  for (auto _ : state) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::uint64_t v = 0;
    // All keys are stored and none is deleted, so every lookup here is a hit.
    if (map->Load((x >> 33) % kKeys, v)) sink += v;
  }
  benchmark::DoNotOptimize(sink);
  if (state.thread_index() == 0) {
    delete map;
    map = nullptr;
  }
}
BENCHMARK_TEMPLATE(BM_Load, XsyncMap)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Load, ShardedMap)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
