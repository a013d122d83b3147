/*
 * Derives what the shell shows from a small set of runtime values and the settings. The view width
 * decides the view mode and filters the navigation entries; these meet the current page label in
 * the navigation state, and the tray state is gathered in the same way. The computed providers
 * hold no state of their own: they name their inputs by watching them, so an input that is not
 * watched cannot trigger a rebuild. The start values come from an AppState record that is turned
 * into seeds for the container.
 */
#include "client/app/shell_providers.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QtCore/QSysInfo>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

#include "client/providers/setup_providers.hpp"

namespace talvane::app {

using namespace talvane::providers;

namespace {
bool HasMode(const NavigationItem& i, NavigationItemMode m) {
  return std::find(i.modes.begin(), i.modes.end(), m) != i.modes.end();
}
}  // namespace

// The run's state, held for the whole run whoever reads it.
const ValueProvider<bool> backBlockProvider{"backBlockProvider", state::Lifetime::kKeepAlive};
const ValueProvider<bool> initProvider{"initProvider", state::Lifetime::kKeepAlive};
const ValueProvider<std::optional<std::string>> localIpProvider{"localIpProvider", state::Lifetime::kKeepAlive};
const ValueProvider<PageLabel> currentPageLabelProvider{"currentPageLabelProvider", state::Lifetime::kKeepAlive};
const ValueProvider<Brightness> systemBrightnessProvider{"systemBrightnessProvider", state::Lifetime::kKeepAlive};


// Both limits belong to the smaller mode: 600 is mobile, 840 is laptop, 841 is desktop. A width
// that is not a number fails both comparisons and ends as desktop, which agrees with
// EntriesForWidth.
const state::Computed<ViewMode> viewModeProvider{"viewModeProvider", [](state::Ref& r) {
                                                   const double w = r.Watch(viewWidthProvider);
                                                   if (w <= 600) return ViewMode::kMobile;
                                                   if (w <= 840) return ViewMode::kLaptop;
                                                   return ViewMode::kDesktop;
                                                 }};

const state::Computed<bool> isMobileViewProvider{
    "isMobileViewProvider", [](state::Ref& r) { return r.Watch(viewModeProvider) == ViewMode::kMobile; }};


// The offset is 96 in either view; the watch makes it depend on the mobile switch without changing
// the result.
const state::Computed<double> overlayTopOffsetProvider{"overlayTopOffsetProvider", [](state::Ref& r) {
                                                         r.Watch(isMobileViewProvider);
                                                         return 96.0;
                                                       }};

const state::Computed<NavigationItemsState> navigationItemsStateProvider{
    "navigationItemsStateProvider", [](state::Ref& r) {
      NavigationOptions o;
      o.openLogs = r.Watch(appSettingProvider).openLogs;
      // The values of these three watches are not used. They are here for the dependency, so the
      // entries are built again when profiles, groups or the init flag change.
      r.Watch(providers::profilesProvider);
      r.Watch(providers::currentGroupsStateProvider);
      r.Watch(initProvider);
      // Without a remote answer the two options keep the defaults of NavigationOptions.
      if (const auto& remote = r.Watch(remoteNavigationProvider)) {
        o.hasMore = remote->hasMore;
        o.hasStore = remote->hasStore;
      }
      return NavigationItemsState{GetNavigationItems(o)};
    }};

// Knows two modes where viewModeProvider knows three: at a width of 700 the view is laptop, yet it
// gets the desktop entries. The 600 here must move together with the mobile limit there, or the
// bar and the layout would disagree. The order of the entries is kept.
NavigationItemsState EntriesForWidth(const NavigationItemsState& all, double width) {
  const NavigationItemMode mode =
      (std::isnan(width) || width > 600) ? NavigationItemMode::kDesktop : NavigationItemMode::kMobile;
  NavigationItemsState out;
  for (const auto& i : all.value)
    if (HasMode(i, mode)) out.value.push_back(i);
  return out;
}

const state::Computed<NavigationItemsState> currentNavigationItemsStateProvider{
    "currentNavigationItemsStateProvider", [](state::Ref& r) {
      return EntriesForWidth(r.Watch(navigationItemsStateProvider), r.Watch(viewWidthProvider));
    }};

const state::Computed<NavigationState> navigationStateProvider{
    "navigationStateProvider", [](state::Ref& r) {
      NavigationState s;
      s.pageLabel = r.Watch(currentPageLabelProvider);
      s.navigationItems = r.Watch(currentNavigationItemsStateProvider).value;
      s.viewMode = r.Watch(viewModeProvider);
      s.locale = r.Watch(appSettingProvider).locale;
      // The index counts within the entries filtered for this width, not within the full list, so
      // the label and the entries have to be filled in first.
      s.currentIndex = NavigationState::CurrentIndexOf(s.navigationItems, s.pageLabel);
      return s;
    }};

const state::Computed<MoreToolsSelectorState> moreToolsSelectorStateProvider{
    "moreToolsSelectorStateProvider", [](state::Ref& r) {
      const bool mobile = r.Watch(viewModeProvider) == ViewMode::kMobile;
      MoreToolsSelectorState s;
      // Starts from the unfiltered list, since the filter for the current width could already have
      // dropped entries marked for "more". An entry marked both kMore and kDesktop is listed here
      // in the mobile view alone, because wider views have it in the bar; one with kMore and no
      // kDesktop is listed at any width.
      for (const auto& i : r.Watch(navigationItemsStateProvider).value)
        if (HasMode(i, NavigationItemMode::kMore) && (!HasMode(i, NavigationItemMode::kDesktop) || mobile))
          s.navigationItems.push_back(i);
      return s;
    }};

const state::Computed<TrayState> trayStateProvider{
    "trayStateProvider", [](state::Ref& r) {
      TrayState s;
      // Having a run time at all means started, so a run time of 0 counts too.
      s.isStart = r.Watch(providers::runTimeProvider).has_value();
      s.systemProxy = r.Watch(networkSettingProvider).systemProxy;
      const auto& patch = r.Watch(patchVortaConfigProvider);
      s.mode = patch.mode;
      s.port = r.Watch(mixedPortInForceProvider);
      s.tunEnable = patch.tun.enable;
      const auto& app = r.Watch(appSettingProvider);
      s.autoLaunch = app.autoLaunch;
      s.locale = app.locale;
      s.showTrayTitle = app.showTrayTitle;
      s.groups = r.Watch(providers::currentGroupsStateProvider).groups;
      s.brightness = r.Watch(systemBrightnessProvider);
      s.selectedMap = r.Watch(providers::selectedMapProvider);
      return s;
    }};

const state::Computed<VM3<bool, int64_t, ProxiesSortType>> needUpdateGroupsProvider{
    "needUpdateGroupsProvider", [](state::Ref& r) {
      // The page is reduced to a yes or no, so moving between two pages other than the proxies
      // page leaves the value equal.
      return VM3<bool, int64_t, ProxiesSortType>{r.Watch(currentPageLabelProvider) == PageLabel::kProxies,
                                                 r.Watch(sortNumProvider),
                                                 r.Watch(proxiesStyleSettingProvider).sortType};
    }};

Brightness SystemBrightness() {
  // Lightness runs from 0 to 255 and is split in the middle: 127 is dark, 128 is light. The
  // palette belongs to the application object, which must exist before this is called.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Brightness::kDark : Brightness::kLight;
}

AppState InitialAppState(Brightness brightness) {
  AppState s;
  s.brightness = brightness;
  // The kernel's major version stands for the system's version number.
  s.version = QSysInfo::kernelVersion().section(QLatin1Char('.'), 0, 0).toLongLong();
  return s;
}

std::vector<state::Seed> BuildAppStateOverrides(const AppState& state) {
  auto held = std::make_shared<const AppState>(state);
  auto seed = [&held](const auto& provider, auto field) {
    using N = typename std::decay_t<decltype(provider)>::NotifierType;
    // The inner lambda copies the shared pointer although the outer one refers to it, so each seed
    // keeps the record alive after this function has returned.
    return provider.SeedWith([held, field](state::Ref&, N&) { return (*held).*field; });
  };
  auto fixed = [](const auto& provider, auto value) {
    using N = typename std::decay_t<decltype(provider)>::NotifierType;
    return provider.SeedWith([value](state::Ref&, N&) { return value; });
  };
  // Fixed entries start the same in every run, whatever the record holds. The empty run time makes
  // the tray report "not started", and initProvider at false keeps TestUrlWatch from dropping
  // delays until start-up has set it.
  return {
      fixed(initProvider, false),
      fixed(backBlockProvider, false),
      fixed(currentPageLabelProvider, PageLabel::kDashboard),
      fixed(sortNumProvider, int64_t{0}),
      fixed(viewSizeProvider, std::pair<double, double>{0, 0}),
      fixed(sideWidthProvider, 0.0),
      seed(delayDataSourceProvider, &AppState::delayMap),
      seed(groupsProvider, &AppState::groups),
      seed(systemBrightnessProvider, &AppState::brightness),
      fixed(runTimeProvider, std::optional<int64_t>()),
      seed(providersProvider, &AppState::providers),
      fixed(localIpProvider, std::optional<std::string>()),
      seed(requestsProvider, &AppState::requests),
      seed(versionProvider, &AppState::version),
      seed(logsProvider, &AppState::logs),
      seed(trafficsProvider, &AppState::traffics),
      fixed(totalTrafficProvider, Traffic{}),
      fixed(realTunEnableProvider, false),
      fixed(coreStatusProvider, CoreStatus::kConnecting),
  };
}

}  // namespace talvane::app
