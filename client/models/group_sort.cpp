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
  if (const auto* byNode = delayMap.Find(url))
    if (const auto* d = byNode->Find(real.proxyName)) delay = d->value_or(0);
  return DelayState{delay, real.group};
}

std::vector<Group> ComputeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                               const std::vector<Group>& groups, const StringMap& selectedMap,
                               ProxiesSortType sortType) {
  std::vector<Group> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    Group copy = g;
    if (sortType == ProxiesSortType::kName) {
      std::sort(copy.all.begin(), copy.all.end(), [](const Proxy& a, const Proxy& b) { return a.name < b.name; });
    } else if (sortType == ProxiesSortType::kDelay) {
      const std::string fallback = Blank(g.testUrl) ? defaultTestUrl : *g.testUrl;
      std::vector<std::pair<DelayState, Proxy>> keyed;
      keyed.reserve(copy.all.size());
      for (Proxy& p : copy.all)
        keyed.emplace_back(ComputeProxyDelayState(delayMap, groups, p.name, selectedMap, fallback), std::move(p));
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return DelayState::Compare(a.first, b.first) < 0; });
      copy.all.clear();
      for (auto& [d, p] : keyed) copy.all.push_back(std::move(p));
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace talvane
