// Sorting the members of proxy groups and following a group's selection down
// to the node that really carries traffic. Pure functions; safe in workers.
#pragma once

#include <string>
#include <vector>

#include "client/models/enums.hpp"
#include "client/models/runtime.hpp"
#include "client/models/state.hpp"

namespace talvane {

// The node serving name: selections followed group by group. A chain that
// comes back to a group already passed ends there.
SelectedProxyState ComputeRealSelectedProxyState(const std::string& name, const std::vector<Group>& groups,
                                                 const StringMap& selectedMap);

// The delay the member name is sorted and shown by.
DelayState ComputeProxyDelayState(const DelayMap& delayMap, const std::vector<Group>& groups, const std::string& name,
                                  const StringMap& selectedMap, const std::string& testUrl);

// The groups in their order, each with its members sorted by sortType
// (taken over: the groups of a large listing are large).
std::vector<Group> ComputeSort(const std::string& defaultTestUrl, const DelayMap& delayMap, std::vector<Group> groups,
                               const StringMap& selectedMap, ProxiesSortType sortType);

}  // namespace talvane
