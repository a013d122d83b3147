/*
 * Derives what the proxy views show from the stored profiles, the core's group list, the settings
 * and the measured delays. The profile id picks the profile, its selectedMap gives the stored
 * choices, and these are weighed against the groups to find the shown member, the real proxy and
 * its delay. The shown list takes a separate path through the mode, a copy of the groups without
 * selections, and the search. KeptSelections, CorrectedSelections and GlobalModeChoice compute
 * choices and return them; storing them is left to the caller.
 */
#include "client/providers/group_providers.hpp"

#include <cmath>

#include <algorithm>
#include <cctype>

#include "client/common/utils.hpp"
#include "client/models/group_sort.hpp"
#include "client/models/panel_url.hpp"

namespace talvane::providers {

using state::Lifetime;
using state::Ref;
using utils::Trimmed;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 become where char is signed. Folding goes byte by byte, so a UTF-8
// letter of several bytes is not folded as a letter.
std::string Lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool TestedByCore(GroupType t) { return t == GroupType::kURLTest || t == GroupType::kFallback; }

// The groups without the core's selections: what the shown list is made of.
const state::Computed<std::vector<Group>> groupStructureProvider{"groupStructureProvider", [](Ref& r) {
                                                                   std::vector<Group> out = r.Watch(groupsProvider);
                                                                   for (auto& g : out) {
                                                                     // With now cleared, two core listings that differ
                                                                     // only in selections give equal results here.
                                                                     g.now.reset();
                                                                     // Members stay shared where none has a selection.
                                                                     if (std::any_of(g.all.begin(), g.all.end(),
                                                                                     [](const Proxy& p) { return p.now.has_value(); }))
                                                                       for (auto& p : g.all.Own()) p.now.reset();
                                                                   }
                                                                   return out;
                                                                 }};

}  // namespace

const ValueProvider<std::vector<Profile>> profilesProvider{"profilesProvider", Lifetime::kKeepAlive};
const ValueProvider<std::optional<std::string>> remoteTestUrlProvider{"remoteTestUrlProvider", Lifetime::kKeepAlive};
const ValueProvider<std::optional<RemoteNavigation>> remoteNavigationProvider{"remoteNavigationProvider",
                                                                             Lifetime::kKeepAlive};

const state::Computed<std::optional<Profile>> currentProfileProvider{
    "currentProfileProvider", [](Ref& r) -> std::optional<Profile> {
      const auto& id = r.Watch(currentProfileIdProvider);
      if (!id) return std::nullopt;
      // An id that matches no stored profile gives none, the same as having no id.
      for (const auto& p : r.Watch(profilesProvider))
        if (p.id == *id) return p;
      return std::nullopt;
    }};

const state::Computed<StringMap> selectedMapProvider{"selectedMapProvider", [](Ref& r) {
                                                       const auto& p = r.Watch(currentProfileProvider);
                                                       return p ? p->selectedMap : StringMap{};
                                                     }};

const state::Computed<GroupsState> currentGroupsStateProvider{
    "currentGroupsStateProvider", [](Ref& r) {
      const Mode mode = r.Watch(patchVortaConfigProvider).mode;
      GroupsState out;
      if (mode == Mode::kDirect) return out;
      for (const auto& g : r.Watch(groupStructureProvider)) {
        // Global mode shows GLOBAL alone, without looking at its hidden flag. The remaining mode
        // leaves out GLOBAL, URL-test and fallback groups, and a group whose hidden flag is unset
        // counts as hidden.
        if (mode == Mode::kGlobal) {
          if (g.name == "GLOBAL") out.groups.push_back(g);
        } else if (!g.hidden.value_or(true) && g.name != "GLOBAL" && !TestedByCore(g.type)) {
          out.groups.push_back(g);
        }
      }
      return out;
    }};

const state::ComputedFamily<GroupsState, std::string> filterGroupsStateProvider{
    "filterGroupsStateProvider", [](Ref& r, const std::string& query) {
      const GroupsState& shown = r.Watch(currentGroupsStateProvider);
      if (query.empty()) return shown;
      const std::string q = Lowered(query);
      GroupsState out;
      for (const auto& g : shown.groups) {
        Group kept = g;
        // The copy keeps the group's other fields and only its member list is rebuilt. The group's
        // own name is not searched, so a group without a matching member drops out.
        kept.all.clear();
        for (const auto& p : g.all)
          if (Lowered(p.name).find(q) != std::string::npos) kept.all.push_back(p);
        if (!kept.all.empty()) out.groups.push_back(std::move(kept));
      }
      return out;
    }};

const state::ComputedFamily<std::optional<std::string>, std::string> getProxyNameProvider{
    "getProxyNameProvider", [](Ref& r, const std::string& group) -> std::optional<std::string> {
      const auto& map = r.Watch(selectedMapProvider);
      const auto* v = map.Find(group);
      if (!v) return std::nullopt;
      return *v;
    }};

namespace {
bool Holds(const Group& g, const std::string& name) {
  return std::any_of(g.all.begin(), g.all.end(), [&](const Proxy& p) { return p.name == name; });
}
}  // namespace

// None means the group is not listed, while an empty string means it is listed with nothing
// selected. For a group of members A and B with now A, a stored B shows B and a stored C shows A;
// a URL-test or fallback group shows A in both cases, and uses the stored name only while now is
// empty.
std::optional<std::string> ShownSelection(const std::vector<Group>& groups, const std::string& group,
                                          const std::string& stored) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == group; });
  if (it == groups.end()) return std::nullopt;
  const std::string now = it->now.value_or("");
  if (TestedByCore(it->type)) return now.empty() ? stored : now;
  // A choice the group no longer holds is not what the core uses.
  return stored.empty() || !Holds(*it, stored) ? now : stored;
}

const state::ComputedFamily<std::optional<std::string>, std::string> getSelectedProxyNameProvider{
    "getSelectedProxyNameProvider", [](Ref& r, const std::string& group) {
      const std::string stored = r.Watch(getProxyNameProvider(group)).value_or("");
      return ShownSelection(r.Watch(groupsProvider), group, stored);
    }};

const state::ComputedFamily<SelectedProxyState, std::string> realSelectedProxyStateProvider{
    "realSelectedProxyStateProvider", [](Ref& r, const std::string& name) {
      return ComputeRealSelectedProxyState(name, r.Watch(groupsProvider), r.Watch(selectedMapProvider));
    }};

const state::Computed<std::string> effectiveTestUrlProvider{
    "effectiveTestUrlProvider",
    [](Ref& r) { return ResolveTestUrl(r.Watch(remoteTestUrlProvider), r.Watch(appSettingProvider).testUrl); }};

const state::ComputedFamily<std::string, std::optional<std::string>> realTestUrlProvider{
    "realTestUrlProvider", [](Ref& r, const std::optional<std::string>& url) {
      // A blank address counts as none, so the caller gets the one in force.
      if (url && !Trimmed(*url).empty()) return Trimmed(*url);
      return Trimmed(r.Watch(effectiveTestUrlProvider));
    }};

// The name is first resolved to its real proxy, so a group shows the delay of the proxy it
// resolves to. A test URL in the resolved state wins over the requested one, and only the row of
// that URL is searched: a delay measured with another URL gives none.
const state::ComputedFamily<std::optional<int64_t>, DelayKey> getDelayProvider{
    "getDelayProvider", [](Ref& r, const DelayKey& key) -> std::optional<int64_t> {
      const std::string requested = r.Watch(realTestUrlProvider(key.b));
      const SelectedProxyState real = r.Watch(realSelectedProxyStateProvider(key.a));
      const std::string own = real.testUrl ? Trimmed(*real.testUrl) : "";
      const std::string url = own.empty() ? requested : own;
      const auto* row = r.Watch(delayDataSourceProvider).Find(url);
      if (!row) return std::nullopt;
      const auto* delay = row->Find(real.proxyName);
      return delay ? *delay : std::nullopt;
    }};

namespace {
bool IsDirectOrReject(const std::string& name) { return name == "DIRECT" || name == "REJECT"; }

std::optional<std::string> FirstRealMember(const Group& g) {
  for (const auto& p : g.all)
    if (!IsDirectOrReject(p.name)) return p.name;
  return std::nullopt;
}
}  // namespace

StringMap KeptSelections(const std::vector<Group>& groups, const StringMap& selected, Mode mode) {
  static const std::string kGlobal = "GLOBAL";
  if (groups.empty()) return selected;
  StringMap kept;
  for (const auto& [group, proxy] : selected) {
    const Group* g = GetGroup(groups, group);
    // An empty choice needs no member of that name; it is kept as long as its group is listed.
    if (g && (proxy.empty() || Holds(*g, proxy))) kept.Set(group, proxy);
  }
  const Group* global = GetGroup(groups, kGlobal);
  if (!global) return kept;
  // True just when a stored GLOBAL choice was dropped above. With GLOBAL holding DIRECT and A, a
  // stored X that went becomes A in any mode, while a stored DIRECT stays in rule mode and becomes
  // A in global mode. If GLOBAL holds nothing besides DIRECT and REJECT, no replacement is set.
  const bool lost = selected.Find(kGlobal) && !kept.Find(kGlobal);
  const std::string shown = ShownSelection(groups, kGlobal, kept.Find(kGlobal) ? *kept.Find(kGlobal) : "").value_or("");
  if (lost || (mode == Mode::kGlobal && (shown.empty() || IsDirectOrReject(shown)))) {
    if (auto first = FirstRealMember(*global)) kept.Set(kGlobal, *first);
  }
  return kept;
}

// Works as a three-way merge. With before G=A and kept G=B, a now of G=A becomes B, but a now of
// G=C stays C. If kept has no G, an unchanged G is erased.
StringMap CorrectedSelections(const StringMap& now, const StringMap& before, const StringMap& kept) {
  // Two absent entries count as equal, so a choice that kept adds is taken over only while the
  // group still has none.
  auto same = [](const std::string* x, const std::string* y) { return x ? y && *x == *y : !y; };
  StringMap out = now;
  auto correct = [&](const std::string& group) {
    if (!same(now.Find(group), before.Find(group))) return;
    if (const std::string* k = kept.Find(group)) out.Set(group, *k);
    else out.Erase(group);
  };
  // Both maps are walked because before names the groups to erase and kept may name new ones. A
  // group in both is handled twice with the same outcome, as the test reads now and not out.
  for (const auto& entry : before) correct(entry.first);
  for (const auto& entry : kept) correct(entry.first);
  return out;
}

std::optional<std::string> GlobalModeChoice(state::Container& c, std::optional<std::string> ruleGroup) {
  static const std::string kGlobal = "GLOBAL";
  const Group* global = GetGroup(c.Read(groupsProvider), kGlobal);
  if (!global) return std::nullopt;
  if (!ruleGroup) {
    const std::optional<Profile> profile = c.Read(currentProfileProvider);
    if (profile) ruleGroup = profile->currentGroupName;
  }
  if (ruleGroup && *ruleGroup != kGlobal) {
    const auto carried = c.Read(getSelectedProxyNameProvider(*ruleGroup));
    // A rule group may hold members that GLOBAL lacks, so the carried name is checked against
    // GLOBAL's own list before it is used.
    if (carried && !carried->empty() && !IsDirectOrReject(*carried) && Holds(*global, *carried)) return carried;
  }
  const std::string own = c.Read(getSelectedProxyNameProvider(kGlobal)).value_or("");
  if (!own.empty() && !IsDirectOrReject(own)) return own;
  return FirstRealMember(*global);
}

}  // namespace talvane::providers

namespace talvane::providers {

bool HasStaleDelays(const DelayMap& delays, const std::string& testUrl) {
  if (delays.empty()) return false;
  // With more than one URL at least one differs from testUrl, so only a single row needs the
  // lookup.
  return delays.size() > 1 || delays.Find(testUrl) == nullptr;
}

const state::Computed<int64_t> getProxiesColumnsProvider{"getProxiesColumnsProvider", [](Ref& r) -> int64_t {
  return ProxiesColumns(r.Watch(contentWidthProvider), r.Watch(proxiesStyleSettingProvider).layout);
}};

const state::Computed<ProxiesTabState> proxiesTabStateProvider{"proxiesTabStateProvider", [](Ref& r) {
  ProxiesTabState s;
  s.groups = r.Watch(filterGroupsStateProvider(r.Watch(queryProvider("proxies")))).groups;
  const auto& profile = r.Watch(currentProfileProvider);
  s.currentGroupName = profile ? profile->currentGroupName : std::nullopt;
  s.proxyCardType = r.Watch(proxiesStyleSettingProvider).cardType;
  s.columns = r.Watch(getProxiesColumnsProvider);
  return s;
}};

const state::Computed<VM2<std::vector<std::string>, std::optional<std::string>>> proxiesTabControllerStateProvider{
    "proxiesTabControllerStateProvider", [](Ref& r) {
      const ProxiesTabState& s = r.Watch(proxiesTabStateProvider);
      VM2<std::vector<std::string>, std::optional<std::string>> out;
      // Only the names and the current group go out, so a change of members, card type or columns
      // alone leaves this value equal.
      for (const auto& g : s.groups) out.a.push_back(g.name);
      out.b = s.currentGroupName;
      return out;
    }};

// At 700 the answer is 2 whatever the layout. At 500, the quotient 500 / 300 rounds up to 2,
// giving 3 when tight and 1 when loose; at 250 it rounds up to 1 and is raised to 2 before the
// layout is applied.
int ProxiesColumns(double contentWidth, ProxiesLayout layout) {
  if (contentWidth > 600) return 2;
  const int base = std::clamp(static_cast<int>(std::ceil(contentWidth / 300)), 2, 5);
  if (layout == ProxiesLayout::kTight) return std::min(base + 1, 6);
  if (layout == ProxiesLayout::kLoose) return std::max(base - 1, 1);
  return base;
}

}  // namespace talvane::providers
