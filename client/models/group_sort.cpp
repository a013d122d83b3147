/*
 * Follows stored selections from group to group until a node or a dead end is reached, and uses
 * that end point to look up delays and to order group members. Sorting by delay asks
 * ComputeProxyDelayState for each member, which in turn calls ComputeRealSelectedProxyState on the
 * same groups, so a member that is itself a group ranks by the node it leads to.
 */
#include "client/models/group_sort.hpp"

#include <algorithm>
#include <set>

namespace talvane {
namespace {

bool Blank(const std::optional<std::string>& s) {
  return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

SelectedProxyState ComputeRealSelectedProxyState(const std::string& name, const std::vector<Group>& groups,
                                                 const StringMap& selectedMap) {
  SelectedProxyState state{name, false, std::nullopt};
  std::set<std::string> passed;
  // Ends because each round either returns or adds one more group name to passed, and groups is
  // finite.
  while (true) {
    if (state.proxyName.empty()) return state;
    SelectedProxyState asGroup = state;
    asGroup.group = true;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == state.proxyName; });
    if (g == groups.end()) return asGroup;
    // A stored choice may lead back to a group on the chain: stop there.
    if (!passed.insert(g->name).second) return asGroup;
    const std::string* chosen = selectedMap.Find(g->name);
    std::string selected = g->CurrentSelectedName(chosen ? *chosen : std::string());
    if (selected.empty()) return asGroup;
    // The test URL is that of the group just followed: if A selects B and B selects n, the result
    // is n with B's testUrl.
    state = SelectedProxyState{selected, true, g->testUrl};
  }
}

DelayState ComputeProxyDelayState(const DelayMap& delayMap, const std::vector<Group>& groups, const std::string& name,
                                  const StringMap& selectedMap, const std::string& testUrl) {
  SelectedProxyState real = ComputeRealSelectedProxyState(name, groups, selectedMap);
  std::string url = Blank(real.testUrl) ? testUrl : *real.testUrl;
  size_t b = url.find_first_not_of(" \t\r\n"), e = url.find_last_not_of(" \t\r\n");
  url = b == std::string::npos ? std::string() : url.substr(b, e - b + 1);
  int64_t delay = 0;
  // A URL without results, a node missing under it and a stored null delay all come out as 0.
  if (const auto* byNode = delayMap.Find(url))
    if (const auto* d = byNode->Find(real.proxyName)) delay = d->value_or(0);
  return DelayState{delay, real.group};
}

std::vector<Group> ComputeSort(const std::string& defaultTestUrl, const DelayMap& delayMap, std::vector<Group> groups,
                               const StringMap& selectedMap, ProxiesSortType sortType) {
  if (sortType == ProxiesSortType::kName) {
    for (Group& g : groups) {
      auto& members = g.all.Own();
      // Compares bytes, so "Z" sorts before "a".
      std::sort(members.begin(), members.end(), [](const Proxy& a, const Proxy& b) { return a.name < b.name; });
    }
  } else if (sortType == ProxiesSortType::kDelay) {
    // Every member's delay from the groups as listed, before any is moved.
    std::vector<std::vector<DelayState>> keys;
    keys.reserve(groups.size());
    for (const Group& g : groups) {
      const std::string fallback = Blank(g.testUrl) ? defaultTestUrl : *g.testUrl;
      auto& own = keys.emplace_back();
      own.reserve(g.all.size());
      for (const Proxy& p : g.all) own.push_back(ComputeProxyDelayState(delayMap, groups, p.name, selectedMap, fallback));
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      std::vector<size_t> order(groups[i].all.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      const auto& key = keys[i];
      // Sorts positions rather than members, so key[a] keeps belonging to member a while the order
      // changes. Equal delays keep their listed order.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return DelayState::Compare(key[a], key[b]) < 0; });
      std::vector<Proxy> sorted;
      sorted.reserve(order.size());
      auto& members = groups[i].all.Own();
      // order holds each position once, so no member is moved from twice.
      for (size_t k : order) sorted.push_back(std::move(members[k]));
      members = std::move(sorted);
    }
  }
  return groups;
}

}  // namespace talvane
