#include "core/kernel/constant/settings.hpp"

#include <atomic>
#include <cstdint>

#include "core/kernel/common/atomic/atomic.hpp"

namespace ostrel::constant {

namespace {

atomic::TypedValue<SettingsPtr>& Slot() {
  static atomic::TypedValue<SettingsPtr> slot{std::make_shared<const Settings>()};
  return slot;
}

// Counts publishes. Each thread keeps the snapshot it read last with the
// count it read it at, so a read between publishes costs one load of a
// line that only publishes write, instead of read-modify-writes on the
// slot that every reading thread shares. The count is raised after the
// slot changed: a reader that sees the new count also sees the new slot.
std::atomic<std::uint64_t> publishes{0};

struct Cached {
  std::uint64_t count = ~std::uint64_t{0};
  SettingsPtr snapshot;
};
thread_local Cached cached;

}  // namespace

const Settings& ReadSettings() {
  const std::uint64_t now = publishes.load(std::memory_order_acquire);
  if (cached.count != now) {
    cached.snapshot = Slot().Load();
    cached.count = now;
  }
  return *cached.snapshot;
}

SettingsPtr CurrentSettings() {
  ReadSettings();
  return cached.snapshot;
}

SettingsPtr PublishSettings(Settings s) {
  SettingsPtr old = Slot().Swap(std::make_shared<const Settings>(std::move(s)));
  publishes.fetch_add(1, std::memory_order_release);
  return old;
}

void EditSettings(const std::function<void(Settings&)>& edit) {
  for (;;) {
    SettingsPtr old = Slot().Load();
    Settings next = *old;
    edit(next);
    if (Slot().CompareAndSwap(old, std::make_shared<const Settings>(std::move(next)))) {
      publishes.fetch_add(1, std::memory_order_release);
      return;
    }
  }
}

std::string NormalizeGeodataLoader(std::string_view name) {
  return name == "memc" ? std::string("memconservative") : std::string(name);
}

std::string NormalizeGeositeMatcher(std::string_view name) {
  return name == "mph" || name == "hybrid" ? "mph" : "succinct";
}

}  // namespace ostrel::constant
