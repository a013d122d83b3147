/*
 * Turns the remote configuration and the panel's counters into plain row data, and resolves the
 * links separately on request. Both functions keep no state and accept a null configuration. The
 * officialWebsite and joinGroup rows test the same fields as SupportLinkFor, so a row shown has an
 * address; change both together.
 */
#include "client/views/support_card.hpp"

namespace talvane::views {

std::vector<SupportRow> SupportRows(const panel::RemoteConfig* config, bool mobile, const SupportBadges& badges,
                                    const std::string& commissionText) {
  const bool traffic = !config || config->trafficDetails == 1;
  const bool tickets = !config || config->onlineTicket == 1;
  const bool knowledge = !config || config->knowledgeCenter == 1;
  std::vector<SupportRow> rows;
  // An unreported counter of -1 becomes 0, which draws no pill.
  rows.push_back({"orders", badges.orders >= 1 ? badges.orders : 0, false, "", true});
  if (traffic) rows.push_back({"trafficDetail", 0, false, "", true});
  if (tickets) {
    const int count = badges.tickets >= 1 ? badges.tickets : 0;
    // The dot only replaces a missing count: unread with 3 tickets gives badge 3 and no dot,
    // unread with -1 gives badge 0 and the dot.
    rows.push_back({"myTickets", count, badges.unread && count == 0, "", true});
  }
  if (config && !config->crisp.empty()) rows.push_back({"onlineCustomerService", 0, false, "", true});
  if (config && !config->hostSource.empty()) rows.push_back({"officialWebsite", 0, false, "", true});
  if (config && !config->customer.empty()) rows.push_back({"joinGroup", 0, false, "", true});
  rows.push_back({"inviteCodeManagement", 0, false, commissionText, true});
  if (knowledge) rows.push_back({"knowledgeCenter", 0, false, "", true});
  rows.push_back({"changePassword", 0, false, "", true});
  if (mobile) rows.push_back({"tools", 0, false, "", true});
  return rows;
}

std::string BadgeText(int count) { return count >= 100 ? "99+" : std::to_string(count); }

SupportLink SupportLinkFor(const panel::RemoteConfig* config, const std::string& kind) {
  // Checked before the kind, so without a configuration even an unknown kind gets this error.
  if (!config) return {"", "cannotGetConfigError"};
  if (kind == "website") {
    if (config->hostSource.empty()) return {"", "cannotGetOfficialWebsiteUrl"};
    return {config->hostSource, std::nullopt};
  }
  if (kind == "group") {
    if (config->customer.empty()) return {"", "cannotGetGroupUrl"};
    return {config->customer, std::nullopt};
  }
  return {"", "unknownLinkType"};
}

}  // namespace talvane::views
