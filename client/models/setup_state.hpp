// When a freshly computed setup state needs a full setup of the core.
#pragma once

#include <optional>

#include "client/models/state.hpp"

namespace talvane {

// Whether next must be applied with a full setup after last; false when
// nothing has been applied yet. Only what the overwrite type uses counts.
bool NeedSetup(const SetupState& next, const std::optional<SetupState>& last);

}  // namespace talvane
