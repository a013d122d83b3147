// Asks for the groups again, 600 ms after the last change of the sort
// counter (bumped when a delay test ends) or of the proxies' sort type.
#pragma once

#include <functional>

#include "client/common/timing.hpp"
#include "client/state/container.hpp"

namespace talvane::views {

class Regroup {
 public:
  Regroup(state::Container& c, std::function<void()> updateGroups, TimerHost& timers = QtTimers());

 private:
  void Schedule();
  std::function<void()> update_;
  Debouncer debouncer_;
  state::Subscription sortSub_, sortTypeSub_;
};

}  // namespace talvane::views
