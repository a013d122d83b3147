/*
 * Runs the first load of each provider as a detached coroutine on a strand of its own and counts
 * the loads down in a wait group that the returned handle waits on. The count is raised by the
 * full number of providers before the first spawn, so an early finisher cannot bring it to zero
 * while others are still to start. Errors are logged and go no further: a finished wait means the
 * loads ended, not that they succeeded.
 */
#include "core/kernel/hub/provider_loads.hpp"

#include <exception>

#include "core/kernel/log/log.hpp"

namespace ostrel::hub {

namespace {

using constant::provider::Provider;
using LoadedHook = std::function<void(const std::string&)>;

struct Done {
  std::shared_ptr<queue::WaitGroup> wg;
  ~Done() { wg->Done(); }
};

Task<void> initialLoad(std::shared_ptr<Provider> provider, std::string kind, LoadedHook onLoaded,
                       std::shared_ptr<queue::WaitGroup> wg) {
  // Declared before the other locals, so the count drops last, on the early co_return as well.
  Done done{std::move(wg)};
  const std::string name = provider->Name();
  std::string failure;
  bool threw = false;
  try {
    if (provider->VehicleType() == constant::provider::VehicleType::Compatible) {
      log::Infoln("Start initial compatible provider %s", name);
    } else {
      log::Infoln("Start initial provider %s", name);
    }
    if (Error e = co_await provider->InitialAsync()) {
      log::Warnln("initial %s provider %s error: %v", kind, name, e);
      co_return;
    }
    if (onLoaded) {
      // The hook may block (it writes to the client): not on an io thread.
      auto announce = [onLoaded, name] {
        onLoaded(name);
        return true;
      };
      co_await rt::Offload(std::move(announce));
    }
  } catch (const std::exception& ex) {
    failure = ex.what();
    threw = true;
  }
  if (threw) log::Errorln("initial %s provider %s error: %s", kind, name, failure);
}

}  // namespace

ProviderLoadsPtr StartInitialLoads(std::vector<std::shared_ptr<Provider>> providers, std::string kind,
                                   LoadedHook onLoaded) {
  auto loads = std::make_shared<ProviderLoads>();
  loads->wg_->Add(static_cast<std::int64_t>(providers.size()));
  for (auto& p : providers)
    rt::Spawn(rt::NewStrand(), initialLoad(std::move(p), kind, onLoaded, loads->wg_), "initial provider load");
  return loads;
}

}  // namespace ostrel::hub
