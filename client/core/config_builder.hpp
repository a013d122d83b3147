// The effective configuration: the profile as the core read it back, with
// the user's patch, DNS choice, added or custom rules and groups merged in
// a fixed order. Keys the profile has keep their place; new keys follow in
// the order they are written, which is the order of the YAML file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/models/state.hpp"
#include "client/models/view_state.hpp"

namespace talvane::core {

// Throws (ReadError, JSON type errors) for a profile it cannot read; no
// partial configuration comes out. The raw profile is taken over, not
// copied: it may hold a large subscription.
Json MakeRealProfile(MakeRealProfileState state);

// The groups of the core's listing, members resolved and sorted.
std::vector<Group> ToGroups(const ComputeGroupsState& state);
std::vector<Group> ToGroups(const ProxiesData& listing, const std::string& defaultTestUrl, const DelayMap& delayMap,
                            const StringMap& selectedMap, ProxiesSortType sortType);
// The same on a worker, over the listing every caller that waited for it
// shares.
QCoro::Task<std::vector<Group>> ToGroupsTask(std::shared_ptr<const ProxiesData> listing, std::string defaultTestUrl,
                                             DelayMap delayMap, StringMap selectedMap, ProxiesSortType sortType);

// The same on a worker.
QCoro::Task<Json> MakeRealProfileTask(MakeRealProfileState state);
// The YAML text of a configuration, on a worker.
QCoro::Task<std::string> EncodeYamlTask(Json config);

}  // namespace talvane::core
