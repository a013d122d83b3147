// The account page's help and support card: which entries the remote
// configuration offers, their badges, and the links it opens.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/panel/remote_config.hpp"

namespace talvane::views {

struct SupportRow {
  std::string key;  // the label's text key
  int badge = 0;    // a count pill when above 0
  bool dot = false;
  std::string trailing;
  // Only entries whose page this client has can be tapped.
  bool enabled = false;
  bool operator==(const SupportRow&) const = default;
};

// Counters are -1 until the panel reported them.
struct SupportBadges {
  int orders = -1, tickets = -1;
  bool unread = false;
};

// The rows in their order; no configuration loaded shows the traffic,
// ticket and documentation entries and none of the configured links.
std::vector<SupportRow> SupportRows(const panel::RemoteConfig* config, bool mobile, const SupportBadges& badges,
                                    const std::string& commissionText);
// "99+" from 100 on.
std::string BadgeText(int count);
// The address of the "website" or "group" link, or the text key of why
// there is none.
struct SupportLink {
  std::string address;
  std::optional<std::string> errorKey;
};
SupportLink SupportLinkFor(const panel::RemoteConfig* config, const std::string& kind);

}  // namespace talvane::views
