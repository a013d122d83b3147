// The initial loads of providers: each load is a task of its own on the
// runtime, all started at once; nothing waits for them unless it asks to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::hub {

class ProviderLoads {
 public:
  // Blocks until every load has ended: from a thread outside the runtime
  // (on one of its threads it throws std::logic_error).
  void Wait() {
    rt::detail::RefuseWaitOnRuntimeThread();
    wg_->Wait();
  }
  // The task form of Wait.
  Task<void> AsyncWait() { return waitOn(wg_); }

 private:
  friend std::shared_ptr<ProviderLoads> StartInitialLoads(
      std::vector<std::shared_ptr<constant::provider::Provider>>, std::string,
      std::function<void(const std::string&)>);
  static Task<void> waitOn(std::shared_ptr<queue::WaitGroup> wg) { co_await wg->AsyncWait(); }
  std::shared_ptr<queue::WaitGroup> wg_ = std::make_shared<queue::WaitGroup>();
};
using ProviderLoadsPtr = std::shared_ptr<ProviderLoads>;

// Starts the initial load of every provider, in order, and returns at once.
// kind ("proxy" or "rule") names them in the log; onLoaded, when set, is
// called with the name of every provider that loaded, on the blocking pool
// (it may write to the client).
ProviderLoadsPtr StartInitialLoads(std::vector<std::shared_ptr<constant::provider::Provider>> providers,
                                   std::string kind, std::function<void(const std::string&)> onLoaded);

// The same for a name-to-provider map of any provider type.
template <class Map>
ProviderLoadsPtr StartInitialLoads(const Map& providers, std::string kind,
                                   std::function<void(const std::string&)> onLoaded) {
  std::vector<std::shared_ptr<constant::provider::Provider>> list;
  list.reserve(providers.size());
  for (const auto& [name, p] : providers) list.push_back(p);
  return StartInitialLoads(std::move(list), std::move(kind), std::move(onLoaded));
}

}  // namespace ostrel::hub
