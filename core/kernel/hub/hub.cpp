#include "core/kernel/hub/hub.hpp"

#include <memory>

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::hub {

// The groups keep the kernel's one default test address.
std::string DefaultTestURL() { return outboundgroup::DefaultTestURL(); }
void SetDefaultTestURL(std::string url) { outboundgroup::SetDefaultTestURL(std::move(url)); }

void applyRoute(const config::Config& cfg) {
  // The control server (hub/route) does not exist yet: the lead re-creates
  // it here from cfg.Controller and cfg.TLS.
  const config::Controller& c = cfg.Controller;
  if (!c.ExternalController.empty() || !c.ExternalControllerTLS.empty() || !c.ExternalControllerUnix.empty() ||
      !c.ExternalControllerPipe.empty()) {
    log::Warnln("[API] %v", config::NotAvailable("the control interface"));
  }
}

void ApplyConfig(const config::Config& cfg) {
  applyRoute(cfg);
  executor::ApplyConfig(cfg);
}

}  // namespace ostrel::hub
