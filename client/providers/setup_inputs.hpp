// The inputs of an apply, gathered from the providers: the setup state of a
// profile (with its rule lists and script read from the database) and the
// settings in force.
#pragma once

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/core/setup_action.hpp"
#include "client/database/database.hpp"
#include "client/providers/group_providers.hpp"

namespace talvane::providers {

extern const state::ComputedFamily<std::optional<Profile>, std::optional<int64_t>> profileProvider;

// The setup state of the profile as the providers and the database hold it
// now; an unknown or absent profile gives the standard inputs without lists.
QCoro::Task<SetupState> LoadSetupState(state::Container& c, db::Database& db, std::optional<int64_t> profileId);

// What an apply reads that the providers do not hold.
struct ApplyExtras {
  std::string defaultUA;
  std::optional<std::string> scriptText;
  std::optional<std::string> landingProxy;
};

core::ApplyInputs MakeApplyInputs(state::Container& c, SetupState s, ApplyExtras extras);

// The inputs for the current profile; none without one.
QCoro::Task<std::optional<core::ApplyInputs>> CurrentApplyInputs(state::Container& c, db::Database& db,
                                                                 ApplyExtras extras);

}  // namespace talvane::providers
