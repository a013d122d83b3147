/*
 * Sends a chosen node to the core once its group's quiet period is over, closes or resets
 * connections and starts a timer for the refresh; it also reads the group list, with retries while
 * it comes back empty. Tasks that still need the action or the core after an await hold a weak
 * view of alive_, taken beforehand, and test it first.
 */
#include "client/core/proxies_action.hpp"

#include "client/common/async.hpp"
#include "client/core/config_builder.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

QCoro::Task<std::string> ProxiesAction::ChangeProxy(std::string group, std::string proxy, bool closeConnections) {
  std::weak_ptr<int> alive = alive_;
  const Outcome reply = co_await core_.ChangeProxy(group, proxy);
  // core_ is a reference that may have gone along with the action; the reply is this frame's own
  // and can still be returned.
  if (alive.expired()) co_return reply.error();
  if (closeConnections) {
    core_.CloseConnections();
  } else {
    core_.ResetConnections();
  }
  co_return reply.error();
}

namespace {
// alive is a separate argument because after the await the action may be gone and can no longer be
// asked.
QCoro::Task<void> ChangeThenRefresh(ProxiesAction& a, std::weak_ptr<int> alive, TimerHost& timers,
                                    std::string group, std::string proxy, bool closeConnections,
                                    std::function<void()> refresh) {
  co_await a.ChangeProxy(std::move(group), std::move(proxy), closeConnections);
  if (refresh && !alive.expired()) timers.Start(ProxiesAction::kRefreshDelay, std::move(refresh));
}

QCoro::Task<std::vector<Group>> NoGroups() { co_return std::vector<Group>{}; }
}  // namespace

void ProxiesAction::ChangeProxyDebounce(const std::string& group, const std::string& proxy, bool closeConnections,
                                        std::function<void()> refreshGroups) {
  debouncer_.Call("changeProxy:" + group, [this, group, proxy, closeConnections, refreshGroups] {
    // Dropping t does not stop the coroutine, which runs on by itself; it holds its own copies of
    // the strings and the callback, as the lambda may go first.
    [[maybe_unused]] auto t =
        ChangeThenRefresh(*this, alive_, timers_, group, proxy, closeConnections, refreshGroups);
  });
}

QCoro::Task<std::vector<Group>> ProxiesAction::GetProxiesGroups(std::string defaultTestUrl, DelayMap delayMap,
                                                                StringMap selectedMap, ProxiesSortType sortType) {
  std::shared_ptr<const ProxiesData> listing = co_await core_.GetSharedProxies();
  std::vector<Group> groups = co_await ToGroupsTask(std::move(listing), std::move(defaultTestUrl),
                                                    std::move(delayMap), std::move(selectedMap), sortType);
  co_return groups;
}

QCoro::Task<std::vector<Group>> ProxiesAction::UpdateGroups(std::string defaultTestUrl, DelayMap delayMap,
                                                            StringMap selectedMap, ProxiesSortType sortType) {
  Print("updateGroups");
  std::optional<std::string> failure;
  std::vector<Group> groups;
  std::weak_ptr<int> alive = alive_;
  try {
    groups = co_await Retry(
        [&]() {
          // alive is asked first, so a try made after the action went gets an empty list without
          // reading a member; the test for another try then stops too.
          return alive.expired() ? NoGroups() : GetProxiesGroups(defaultTestUrl, delayMap, selectedMap, sortType);
        },
        // A listing too long for the pipe stays so: asked again, the core
        // would only build it again.
        [&](const std::vector<Group>& g) { return !alive.expired() && g.empty() && core_.ListingTooLarge() == 0; },
        timers_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    Print("updateGroups error: " + *failure);
    groups.clear();
  }
  co_return groups;
}

}  // namespace talvane::core
