// The state of the desktop shell: view and side-bar sizes, the navigation
// entries for the window width, the tray state and the few runtime values
// the shell owns.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/models/navigation.hpp"
#include "client/models/view_state.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::app {

using providers::ValueProvider;

// The view's size and the side bar's width live with the runtime providers,
// which the proxies view's columns read.
using providers::contentWidthProvider;
using providers::sideWidthProvider;
using providers::viewSizeProvider;
using providers::viewWidthProvider;
extern const ValueProvider<bool> backBlockProvider;
extern const ValueProvider<bool> initProvider;
// The local address shown; none while it is looked up.
extern const ValueProvider<std::optional<std::string>> localIpProvider;
extern const ValueProvider<PageLabel> currentPageLabelProvider;
extern const ValueProvider<Brightness> systemBrightnessProvider;

extern const state::Computed<ViewMode> viewModeProvider;
extern const state::Computed<bool> isMobileViewProvider;
extern const state::Computed<double> overlayTopOffsetProvider;
extern const state::Computed<NavigationItemsState> navigationItemsStateProvider;
extern const state::Computed<NavigationItemsState> currentNavigationItemsStateProvider;
extern const state::Computed<NavigationState> navigationStateProvider;
extern const state::Computed<MoreToolsSelectorState> moreToolsSelectorStateProvider;
extern const state::Computed<TrayState> trayStateProvider;
// Whether the proxies page is shown, the sort counter and the sort type: a
// change asks for the groups again.
extern const state::Computed<VM3<bool, int64_t, ProxiesSortType>> needUpdateGroupsProvider;

// One seed per runtime provider from the start values of the run; the seeds
// share one copy of the record.
std::vector<state::Seed> BuildAppStateOverrides(const AppState& state);
// The start values: empty bounded lists, the system's brightness and the
// operating system's version number.
AppState InitialAppState(Brightness brightness);
// Dark when the system's window colour is.
Brightness SystemBrightness();

// The entries shown at a view width: desktop above 600 (or not a number).
NavigationItemsState EntriesForWidth(const NavigationItemsState& all, double width);

}  // namespace talvane::app
