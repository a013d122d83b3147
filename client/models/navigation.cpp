/*
 * Builds the navigation list from the options and picks the last traffic sample. The options
 * change only the modes of an entry, not its presence, so the list has the same six entries in the
 * same order for any options, and a caller must look at modes before showing one.
 */
#include "client/models/navigation.hpp"

namespace talvane {

std::vector<NavigationItem> GetNavigationItems(const NavigationOptions& o) {
  using M = NavigationItemMode;
  auto item = [](const char* icon, PageLabel label, std::optional<std::string> desc, std::vector<M> modes,
                 const char* page) {
    NavigationItem n;
    n.icon = icon;
    n.label = label;
    n.description = std::move(desc);
    n.keep = true;
    n.path = page;
    n.modes = std::move(modes);
    return n;
  };
  return {
      item("electric_bolt", PageLabel::kDashboard, std::nullopt, {M::kMobile, M::kDesktop}, "DashboardView"),
      item("storage", PageLabel::kResources, "resourcesDesc", {M::kMore}, "ResourcesView"),
      item("bug_report", PageLabel::kLogs, "logsDesc", o.openLogs ? std::vector<M>{M::kDesktop, M::kMore} : std::vector<M>{},
           "LogsView"),
      item("store", PageLabel::kPlans, "plansDesc",
           o.hasStore ? std::vector<M>{M::kDesktop, M::kMobile} : std::vector<M>{}, "PlansFragment"),
      item("explore", PageLabel::kMore, "moreDesc", o.hasMore ? std::vector<M>{M::kDesktop, M::kMobile} : std::vector<M>{},
           "MorePage"),
      item("person", PageLabel::kProfile, "profileDesc", {M::kDesktop, M::kMobile}, "ProfileFragment"),
  };
}

// The test for an empty list must come first, since back() on an empty vector is undefined.
Traffic SafeLast(const std::vector<Traffic>& samples) { return samples.empty() ? Traffic{} : samples.back(); }

}  // namespace talvane
