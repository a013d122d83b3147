// State that the dashboard shows and the application writes: the core's
// initialisation, the local address and a refused profile's reason.
#pragma once

#include <optional>
#include <string>

#include "client/models/runtime.hpp"
#include "client/providers/runtime_providers.hpp"

namespace talvane::views {

// True once the start-up connected and initialised the core (and stays so).
extern const providers::ValueProvider<bool> coreInitProvider;
// None while a lookup runs; empty without a network.
extern const providers::ValueProvider<std::optional<std::string>> localIpProvider;
// Why the core refused the current profile at its last store or apply; none
// after one it took.
extern const providers::ValueProvider<std::optional<std::string>> profileRefusalProvider;

}  // namespace talvane::views
