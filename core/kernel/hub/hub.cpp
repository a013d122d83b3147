#include "core/kernel/hub/hub.hpp"

#include <memory>

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/hub/executor.hpp"

namespace ostrel::hub {

listener::PortManager& Listeners() {
  // Never destroyed: closing at exit would run after the loggers and the
  // tunnel it reports to are gone; the system closes the sockets.
  static auto* const manager = new listener::PortManager();
  return *manager;
}

// The groups keep the kernel's one default test address.
std::string DefaultTestURL() { return outboundgroup::DefaultTestURL(); }
void SetDefaultTestURL(std::string url) { outboundgroup::SetDefaultTestURL(std::move(url)); }

void ApplyConfig(const config::Config& cfg) {
  executor::applyRoute(cfg);
  executor::ApplyConfig(cfg);
}

}  // namespace ostrel::hub
