// View-state records that the derived values of the screens, the tray and
// the managers are made of.
#pragma once

#include "client/models/runtime.hpp"
#include "client/models/state.hpp"

namespace talvane {

enum class ViewMode { kMobile, kLaptop, kDesktop };
// Each enumerator is tied to its names by hand, so a new view mode needs a row here as well as in
// the enum.
TALVANE_ENUM_INFO(ViewMode, "ViewMode", {ViewMode::kMobile, "mobile", "mobile"},
                  {ViewMode::kLaptop, "laptop", "laptop"}, {ViewMode::kDesktop, "desktop", "desktop"})

enum class NavigationItemMode { kMobile, kDesktop, kMore };
TALVANE_ENUM_INFO(NavigationItemMode, "NavigationItemMode", {NavigationItemMode::kMobile, "mobile", "mobile"},
                  {NavigationItemMode::kDesktop, "desktop", "desktop"}, {NavigationItemMode::kMore, "more", "more"})

struct NavigationItem {
  std::string icon;
  PageLabel label = PageLabel::kDashboard;
  // Optional, so an entry without a description differs from one whose description is the empty
  // string.
  std::optional<std::string> description;
  Callback<void()> builder;  // makes the page; compared by identity
  bool keep = true;
  std::optional<std::string> path;
  // Starts empty and has no default mode, so whoever builds an entry must say where it belongs;
  // one entry may carry several modes.
  std::vector<NavigationItemMode> modes;

  static constexpr std::string_view kName = "NavigationItem";
  // Pairs each member with its name through a member pointer. A member added to the struct but not
  // listed here stays out of whatever walks this tuple, so both places must change together.
  static constexpr auto Fields() {
    using N = NavigationItem;
    return std::make_tuple(Field("icon", &N::icon), Field("label", &N::label), Field("description", &N::description),
                           Field("builder", &N::builder), Field("keep", &N::keep), Field("path", &N::path),
                           Field("modes", &N::modes));
  }
  TALVANE_RECORD(NavigationItem)
};

struct AppBarState {
  std::vector<Json> actions;  // every producer leaves it empty
  // None means there is no search state at all, which is different from a search state whose text
  // is empty.
  std::optional<AppBarSearchState> searchState;
  std::optional<Json> editState;  // never set

  static constexpr std::string_view kName = "AppBarState";
  static constexpr auto Fields() {
    return std::make_tuple(Field("actions", &AppBarState::actions), Field("searchState", &AppBarState::searchState),
                           Field("editState", &AppBarState::editState));
  }
  TALVANE_RECORD(AppBarState)
};

// A flat snapshot, with settings, groups and selections held by value. It does not follow later
// changes of its sources, so a new state has to be built for the tray to see them.
struct TrayState {
  Mode mode = Mode::kRule;
  int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  Brightness brightness = Brightness::kLight;
  std::vector<Group> groups;
  // Held beside the groups and not inside them, so a state can differ from the one before it
  // through this map alone.
  StringMap selectedMap;
  bool showTrayTitle = false;

  static constexpr std::string_view kName = "TrayState";
  static constexpr auto Fields() {
    using T = TrayState;
    return std::make_tuple(Field("mode", &T::mode), Field("port", &T::port), Field("autoLaunch", &T::autoLaunch),
                           Field("systemProxy", &T::systemProxy), Field("tunEnable", &T::tunEnable),
                           Field("isStart", &T::isStart), Field("locale", &T::locale),
                           Field("brightness", &T::brightness), Field("groups", &T::groups),
                           Field("selectedMap", &T::selectedMap), Field("showTrayTitle", &T::showTrayTitle));
  }
  TALVANE_RECORD(TrayState)
};

struct NavigationState {
  PageLabel pageLabel = PageLabel::kDashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::kMobile;
  std::optional<std::string> locale;
  // A stored number, not tied to the two fields it depends on: when pageLabel or navigationItems
  // changes it must be worked out again with CurrentIndexOf(). With labels A, B, A the index of A
  // is 2. A label that is missing gives 0, the same as a match on the first entry, and for an
  // empty list that 0 is no valid position.
  int64_t currentIndex = 0;

  static constexpr std::string_view kName = "NavigationState";
  static constexpr auto Fields() {
    using N = NavigationState;
    return std::make_tuple(Field("pageLabel", &N::pageLabel), Field("navigationItems", &N::navigationItems),
                           Field("viewMode", &N::viewMode), Field("locale", &N::locale),
                           Field("currentIndex", &N::currentIndex));
  }
  TALVANE_RECORD(NavigationState)

  // Where the page sits among the entries: the last entry with that label,
  // 0 when there is none.
  static int64_t CurrentIndexOf(const std::vector<NavigationItem>& items, PageLabel page);
};

// The log view's lines and filters.
struct LogsState {
  std::vector<Log> logs;
  StringList keywords;  // level names chosen as filter chips
  // Under the rule of List(), an empty query is contained in every text and an empty keyword list
  // has nothing to contradict, so the default state filters nothing out.
  std::string query;
  bool autoScrollToEnd = true;

  static constexpr std::string_view kName = "LogsState";
  static constexpr auto Fields() {
    using L = LogsState;
    return std::make_tuple(Field("logs", &L::logs), Field("keywords", &L::keywords), Field("query", &L::query),
                           Field("autoScrollToEnd", &L::autoScrollToEnd));
  }
  TALVANE_RECORD(LogsState)

  // The lines shown, in order: every keyword names the line's level (so two
  // different keywords keep nothing), and the query, in any case, is in the
  // payload or the level name.
  std::vector<Log> List() const;
};

// Wraps a single list so that it has a name and Fields() like the larger records and can be used
// wherever a record is expected.
struct GroupsState {
  std::vector<Group> value;
  static constexpr std::string_view kName = "GroupsState";
  static constexpr auto Fields() { return std::make_tuple(Field("value", &GroupsState::value)); }
  TALVANE_RECORD(GroupsState)
};

// The items hold builders that count by identity, so a list rebuilt with fresh callbacks differs
// from the old one even when every text in it is the same. Reuse the callbacks if equal lists
// should stay equal.
struct NavigationItemsState {
  std::vector<NavigationItem> value;
  static constexpr std::string_view kName = "NavigationItemsState";
  static constexpr auto Fields() { return std::make_tuple(Field("value", &NavigationItemsState::value)); }
  TALVANE_RECORD(NavigationItemsState)
};

// Holds the same kind of list as NavigationItemsState but is a type of its own, and its field is
// named "navigationItems" instead of "value", so the two cannot stand in for each other.
struct MoreToolsSelectorState {
  std::vector<NavigationItem> navigationItems;
  static constexpr std::string_view kName = "MoreToolsSelectorState";
  static constexpr auto Fields() {
    return std::make_tuple(Field("navigationItems", &MoreToolsSelectorState::navigationItems));
  }
  TALVANE_RECORD(MoreToolsSelectorState)
};

struct ProxiesTabState {
  std::vector<Group> groups;
  // Nothing ties this name to the groups above. A reader must cope both with no name and with a
  // name that no longer matches a group.
  std::optional<std::string> currentGroupName;
  ProxyCardType proxyCardType = ProxyCardType::kExpand;
  // Zero until it is filled in, which is no usable column count; check it before dividing by it.
  int64_t columns = 0;

  static constexpr std::string_view kName = "ProxiesTabState";
  static constexpr auto Fields() {
    using P = ProxiesTabState;
    return std::make_tuple(Field("groups", &P::groups), Field("currentGroupName", &P::currentGroupName),
                           Field("proxyCardType", &P::proxyCardType), Field("columns", &P::columns));
  }
  TALVANE_RECORD(ProxiesTabState)
};

// The data of the core's proxy listing.
struct ProxiesData {
  // Starts as an empty object and not as JSON null, so it can be searched by name before the first
  // listing has arrived.
  Json proxies = Json::object();  // every proxy, group and provider proxy by name
  // The object above mixes groups with single proxies under their names; this list tells which of
  // the names are groups and in which order they come.
  std::vector<std::string> all;   // group names in configuration order

  static constexpr std::string_view kName = "ProxiesData";
  static constexpr auto Fields() {
    return std::make_tuple(Field("proxies", &ProxiesData::proxies), Field("all", &ProxiesData::all));
  }
  TALVANE_RECORD(ProxiesData)
};

// Bundles the listing with the sort choice, the delays, the selections and the test address, so
// that the inputs of the group computation travel as one value.
struct ComputeGroupsState {
  ProxiesData proxiesData;
  ProxiesSortType sortType = ProxiesSortType::kNone;
  DelayMap delayMap;
  StringMap selectedMap;
  std::string defaultTestUrl;

  static constexpr std::string_view kName = "ComputeGroupsState";
  static constexpr auto Fields() {
    using C = ComputeGroupsState;
    return std::make_tuple(Field("proxiesData", &C::proxiesData), Field("sortType", &C::sortType),
                           Field("delayMap", &C::delayMap), Field("selectedMap", &C::selectedMap),
                           Field("defaultTestUrl", &C::defaultTestUrl));
  }
  TALVANE_RECORD(ComputeGroupsState)
};

}  // namespace talvane
