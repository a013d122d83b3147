#include "core/kernel/common/xsync/epoch.hpp"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::xsync::epoch {

namespace detail {
// Starts at 2 so that no real epoch is 0 (the "outside" mark).
std::atomic<std::uint64_t> globalEpoch{2};
}  // namespace detail

namespace {

struct Item {
  void* p;
  void (*deleter)(void*);
  std::uint64_t epoch;
};

// Retirements between two collection attempts of one thread.
constexpr std::size_t kCollectEvery = 64;

struct Registry {
  std::atomic<ThreadRecord*> head{nullptr};
  std::mutex orphanMu;
  std::vector<Item> orphans;  // left behind by exited threads
  std::atomic<bool> hasOrphans{false};
};

// Never destroyed: threads may exit after static destruction began.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

void FreeSafe(std::vector<Item>& items, std::uint64_t now) {
  // Items are in retirement order, so their epochs never decrease.
  std::size_t n = 0;
  while (n < items.size() && items[n].epoch + 2 <= now) ++n;
  if (n == 0) return;
  // Run the deleters outside the list: a deleter may retire more.
  std::vector<Item> ready(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
  for (const Item& it : ready) it.deleter(it.p);
}

struct Limbo {
  std::vector<Item> items;
  std::size_t sinceCollect = 0;
  ~Limbo() {
    if (items.empty()) return;
    Registry& reg = Reg();
    std::lock_guard lk(reg.orphanMu);
    reg.orphans.insert(reg.orphans.end(), items.begin(), items.end());
    reg.hasOrphans.store(true);
  }
};

thread_local Limbo limbo;

// Gives the thread's record back for reuse when the thread ends.
struct Leaver {
  ~Leaver() {
    if (ThreadRecord* r = detail::current) {
      r->active.store(0);
      r->nesting = 0;
      r->inUse.store(false);
      detail::current = nullptr;
    }
  }
};

thread_local Leaver leaver;

bool TryAdvance() {
  const std::uint64_t e = detail::globalEpoch.load();
  for (ThreadRecord* r = Reg().head.load(); r; r = r->next) {
    if (!r->inUse.load()) continue;
    const std::uint64_t a = r->active.load();
    if (a != 0 && a != e) return false;
  }
  std::uint64_t expected = e;
  return detail::globalEpoch.compare_exchange_strong(expected, e + 1);
}

}  // namespace

namespace detail {

ThreadRecord* RegisterThread() {
  Registry& reg = Reg();
  ThreadRecord* rec = nullptr;
  for (ThreadRecord* r = reg.head.load(); r; r = r->next) {
    bool expected = false;
    if (!r->inUse.load() && r->inUse.compare_exchange_strong(expected, true)) {
      rec = r;
      break;
    }
  }
  if (!rec) {
    rec = new ThreadRecord;  // records live for the process
    rec->inUse.store(true);
    ThreadRecord* h = reg.head.load();
    do {
      rec->next = h;
    } while (!reg.head.compare_exchange_weak(h, rec));
  }
  (void)&leaver;  // make sure this thread's Leaver exists
  current = rec;
  return rec;
}

}  // namespace detail

void Retire(void* p, void (*deleter)(void*)) {
  limbo.items.push_back(Item{p, deleter, detail::globalEpoch.load()});
  if (++limbo.sinceCollect >= kCollectEvery) {
    limbo.sinceCollect = 0;
    Collect();
  }
}

void Collect() {
  // Two steps are what a fresh retirement needs; try both.
  TryAdvance();
  TryAdvance();
  const std::uint64_t now = detail::globalEpoch.load();
  FreeSafe(limbo.items, now);
  Registry& reg = Reg();
  if (reg.hasOrphans.load()) {
    std::vector<Item> ready;
    {
      std::lock_guard lk(reg.orphanMu);
      // Orphans come from several threads: pick every safe one.
      std::vector<Item> keep;
      for (const Item& it : reg.orphans) {
        if (it.epoch + 2 <= now) ready.push_back(it);
        else keep.push_back(it);
      }
      reg.orphans.swap(keep);
      reg.hasOrphans.store(!reg.orphans.empty());
    }
    for (const Item& it : ready) it.deleter(it.p);
  }
}

}  // namespace ostrel::xsync::epoch
