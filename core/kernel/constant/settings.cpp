#include "core/kernel/constant/settings.hpp"

#include "core/kernel/common/atomic/atomic.hpp"

namespace ostrel::constant {

namespace {

atomic::TypedValue<SettingsPtr>& Slot() {
  static atomic::TypedValue<SettingsPtr> slot{std::make_shared<const Settings>()};
  return slot;
}

}  // namespace

SettingsPtr CurrentSettings() { return Slot().Load(); }

SettingsPtr PublishSettings(Settings s) { return Slot().Swap(std::make_shared<const Settings>(std::move(s))); }

void EditSettings(const std::function<void(Settings&)>& edit) {
  for (;;) {
    SettingsPtr old = Slot().Load();
    Settings next = *old;
    edit(next);
    if (Slot().CompareAndSwap(old, std::make_shared<const Settings>(std::move(next)))) return;
  }
}

std::string NormalizeGeodataLoader(std::string_view name) {
  return name == "memc" ? std::string("memconservative") : std::string(name);
}

std::string NormalizeGeositeMatcher(std::string_view name) {
  return name == "mph" || name == "hybrid" ? "mph" : "succinct";
}

}  // namespace ostrel::constant
