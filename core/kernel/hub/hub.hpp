// The kernel side of applying a configuration: the control interface's
// routes, then the executor, and the kernel's default test address.
#pragma once

#include <string>

#include "core/kernel/config/config.hpp"
#include "core/kernel/listener/listener.hpp"

namespace ostrel::hub {

// The executor's applyRoute, then its ApplyConfig.
void ApplyConfig(const config::Config& cfg);

// The running kernel's classic ports, named listeners and tunnels.
listener::PortManager& Listeners();

// The address URL tests use when they name none.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace ostrel::hub
