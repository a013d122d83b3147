// The user's choice of a node: sent to the core after a quiet period per
// group (a choice in one group never cancels one in another), then the open
// connections are closed (or the resolvers' connections reset) so traffic
// moves at once, and the group list is read again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/timing.hpp"
#include "client/core/core_controller.hpp"

namespace talvane::core {

class ProxiesAction {
 public:
  static constexpr Millis kRefreshDelay{600};

  explicit ProxiesAction(CoreController& core, TimerHost& timers = QtTimers())
      : core_(core), timers_(timers), debouncer_(timers) {}

  // refreshGroups runs 600 ms after the core took the choice.
  void ChangeProxyDebounce(const std::string& group, const std::string& proxy, bool closeConnections,
                           std::function<void()> refreshGroups);
  // The core's answer: empty, or its error text.
  QCoro::Task<std::string> ChangeProxy(std::string group, std::string proxy, bool closeConnections);
  // The groups as the proxies view shows them.
  QCoro::Task<std::vector<Group>> GetProxiesGroups(std::string defaultTestUrl, DelayMap delayMap,
                                                   StringMap selectedMap, ProxiesSortType sortType);
  // The same, asked again while the core lists none (a configuration it is
  // still loading) unless its listing was too long for the pipe; after the
  // last try, or on any failure, an empty list and a log line. It never
  // fails.
  QCoro::Task<std::vector<Group>> UpdateGroups(std::string defaultTestUrl, DelayMap delayMap,
                                               StringMap selectedMap, ProxiesSortType sortType);

 private:
  CoreController& core_;
  TimerHost& timers_;
  Debouncer debouncer_;
  // A call or a pause between tries may end after this object (and the
  // controller) went: the rest of such a task then touches neither.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace talvane::core
