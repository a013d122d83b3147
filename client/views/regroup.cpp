/*
 * Turns changes of the sort counter or sort type into one delayed call of the given function.
 * Other style changes are ignored.
 */
#include "client/views/regroup.hpp"

#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::views {

Regroup::Regroup(state::Container& c, std::function<void()> updateGroups, TimerHost& timers)
    : update_(std::move(updateGroups)), debouncer_(timers) {
  sortSub_ = c.Listen(providers::sortNumProvider, [this](const int64_t&, const int64_t&) { Schedule(); });
  sortTypeSub_ = c.Listen(providers::proxiesStyleSettingProvider,
                          [this](const ProxiesStyleProps& a, const ProxiesStyleProps& b) {
                            if (a.sortType != b.sortType) Schedule();
                          });
}

void Regroup::Schedule() {
  // Both listeners share this key, so a burst from either ends in a single update.
  debouncer_.Call("updateGroups", [this] { update_(); }, Debouncer::kDefault);
}

}  // namespace talvane::views
