// The client's update check: the panel's update information read for this
// platform and turned into an offer when it names a newer version.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"

namespace talvane::core {

// The offer {tag_name, name, body, html_url, download_url, version,
// forceUpdate}, or none when the information offers nothing newer than
// ownVersion. defaultBody stands in for a missing body. Never throws.
std::optional<Json> UpdateOffer(const Json& info, const std::string& ownVersion, const std::string& defaultBody);

// fetchInfo yields the update information, none or a failure; every failure
// gives none.
using FetchUpdateInfo = std::function<QCoro::Task<std::optional<Json>>()>;
QCoro::Task<std::optional<Json>> CheckForUpdate(FetchUpdateInfo fetchInfo, std::string ownVersion,
                                                std::string defaultBody);

}  // namespace talvane::core
