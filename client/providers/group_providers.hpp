// Which proxy groups the client shows, what each shows as selected, the
// proxy a name really resolves to, the test address in force and the delay
// shown for a proxy or group.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/models/profile.hpp"
#include "client/models/runtime.hpp"
#include "client/models/state.hpp"
#include "client/models/view_state.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::providers {

// The stored profiles, assigned from the database's live profile list.
extern const ValueProvider<std::vector<Profile>> profilesProvider;
// The "TestUrl" value of the remote configuration in force, if any.
extern const ValueProvider<std::optional<std::string>> remoteTestUrlProvider;
// The remote configuration's "More", carousel and "Store" values, when one
// is loaded.
struct RemoteNavigation {
  bool hasMore = false;
  bool hasStore = true;
  bool operator==(const RemoteNavigation&) const = default;
};
extern const ValueProvider<std::optional<RemoteNavigation>> remoteNavigationProvider;

extern const state::Computed<std::optional<Profile>> currentProfileProvider;
extern const state::Computed<StringMap> selectedMapProvider;
// Proxy card columns for a content width: 2 above 600; else the width in
// steps of 300 (rounded up, held to 2 to 5), one more when tight (at most
// 6), one fewer when loose (at least 1).
int ProxiesColumns(double contentWidth, ProxiesLayout layout);
extern const state::Computed<int64_t> getProxiesColumnsProvider;

struct GroupsState {
  std::vector<Group> groups;

  static constexpr std::string_view kName = "GroupsState";
  static constexpr auto Fields() { return std::make_tuple(Field("groups", &GroupsState::groups)); }
  TALVANE_RECORD(GroupsState)
};

// The shown groups for the routing mode; selections reported by the core
// do not change it.
extern const state::Computed<GroupsState> currentGroupsStateProvider;
// The shown groups keeping only members whose name holds the query.
extern const state::ComputedFamily<GroupsState, std::string> filterGroupsStateProvider;
// What the proxies view shows: the groups filtered by the "proxies" search,
// the profile's current group, the card kind and the columns.
extern const state::Computed<ProxiesTabState> proxiesTabStateProvider;
// The tabs: the group names in order and the current group.
extern const state::Computed<VM2<std::vector<std::string>, std::optional<std::string>>>
    proxiesTabControllerStateProvider;
// The stored choice of a group.
extern const state::ComputedFamily<std::optional<std::string>, std::string> getProxyNameProvider;
// The member a group shows as selected; none when the core has no such group.
extern const state::ComputedFamily<std::optional<std::string>, std::string> getSelectedProxyNameProvider;
extern const state::ComputedFamily<SelectedProxyState, std::string> realSelectedProxyStateProvider;

extern const state::Computed<std::string> effectiveTestUrlProvider;
extern const state::ComputedFamily<std::string, std::optional<std::string>> realTestUrlProvider;

// (proxy or group name, test URL or none for the one in force)
using DelayKey = VM2<std::string, std::optional<std::string>>;
extern const state::ComputedFamily<std::optional<int64_t>, DelayKey> getDelayProvider;

// Records a choice for a group in the current profile and yields the name
// recorded (the proxies action's updateCurrentSelectedMap).
using UpdateSelectedMap = std::function<QCoro::Task<std::string>(std::string group, std::string proxy)>;

// When the mode becomes global, GLOBAL's choice: the rule-mode group's
// choice when GLOBAL holds it, else GLOBAL's own, else its first member
// (never DIRECT or REJECT); none without one. ruleGroup is the group the
// profile showed before the mode changed (the views make GLOBAL current as
// soon as they follow the mode); without it, the profile's current group.
// Read at once, with nothing awaited: a choice the user makes after the
// switch comes after this one.
std::optional<std::string> GlobalModeChoice(state::Container& c, std::optional<std::string> ruleGroup = std::nullopt);

// The shown selection of group from its stored choice: the stored choice
// while the group holds it, else the member the core uses.
std::optional<std::string> ShownSelection(const std::vector<Group>& groups, const std::string& group,
                                          const std::string& stored);

// The stored choices after the core listed groups: a choice its group no
// longer holds, or of a group that went, is dropped, so the core's own
// member counts. GLOBAL gets its first member other than DIRECT and REJECT
// in place of a choice that went and, in global mode, whenever it would
// otherwise carry traffic to DIRECT or REJECT. An empty listing keeps all.
StringMap KeptSelections(const std::vector<Group>& groups, const StringMap& selected, Mode mode);

// The corrections from before to kept, made over the choices as they are
// now: a group whose choice changed since before (the user picked a node
// meanwhile) keeps its newer choice.
StringMap CorrectedSelections(const StringMap& now, const StringMap& before, const StringMap& kept);

}  // namespace talvane::providers

namespace talvane::providers {

// Delays measured with another test URL than the one in force: the map holds
// more than one URL, or one that is not the one in force.
bool HasStaleDelays(const DelayMap& delays, const std::string& testUrl);

}  // namespace talvane::providers
