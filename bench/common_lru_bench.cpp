// LRU cache get/set under contention: 1 to 8 threads share one bounded
// cache, 80% reads and 20% writes over a key range twice the bound.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/kernel/common/lru/lrucache.hpp"

namespace {

using Cache = ostrel::lru::LruCache<std::uint64_t, std::uint64_t>;
constexpr std::uint64_t kBound = 4096;

// One cache for all threads of a run. Thread 0 creates it before the timed loop and deletes it
// after; the library holds the threads together at the loop's start and end, so the others may
// touch it only inside the loop.
Cache* shared = nullptr;

void BM_LruGetSet(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Cache(ostrel::lru::WithSize(kBound), ostrel::lru::WithAge(600));
    // Fills the cache to its bound with keys 0 to 4095; writes of keys from 4096 up then have to
    // evict.
    for (std::uint64_t k = 0; k < kBound; ++k) shared->Set(k, k);
  }
  std::uint64_t x = 0x777u + static_cast<std::uint64_t>(state.thread_index());
  std::uint64_t hits = 0;
  for (auto _ : state) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are used because the low bits of this generator repeat after short periods.
    const std::uint64_t k = (x >> 33) % (2 * kBound);
    if ((x >> 20) % 5 == 0) {
      shared->Set(k, k);
    } else {
      hits += shared->Get(k).second;
    }
  }
  benchmark::DoNotOptimize(hits);
  // Divided by all operations, writes included, so about 0.8 is the ceiling.
  state.counters["hits_per_op"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_LruGetSet)->ThreadRange(1, 8)->UseRealTime();

void BM_LruGetOrStore(benchmark::State& state) {
  // This cache starts empty, so early calls mostly store.
  if (state.thread_index() == 0) shared = new Cache(ostrel::lru::WithSize(kBound));
  std::uint64_t x = 0x999u + static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t k = (x >> 33) % (2 * kBound);
    benchmark::DoNotOptimize(shared->GetOrStore(k, [k] { return k; }));
  }
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_LruGetOrStore)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
