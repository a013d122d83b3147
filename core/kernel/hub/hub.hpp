// The kernel side of applying a configuration: the control interface's
// routes, then the executor, and the kernel's default test address.
#pragma once

#include <string>

#include "core/kernel/config/config.hpp"

namespace ostrel::hub {

// applyRoute, then the executor's ApplyConfig.
void ApplyConfig(const config::Config& cfg);

// Re-creates the HTTP control interface from the controller settings.
void applyRoute(const config::Config& cfg);

// The address URL tests use when they name none.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace ostrel::hub
