// The tunnel's hooks served by the process-wide resolver front (mappings,
// fake IPs, the kernel's hosts table, resolution) and the loop detector.
#pragma once

#include "core/kernel/tunnel/hooks.hpp"

namespace ostrel::tunnel {

// Hooks over the resolver front's current slots; the process lookup is left
// to whoever installs one.
Hooks FrontHooks();

}  // namespace ostrel::tunnel
