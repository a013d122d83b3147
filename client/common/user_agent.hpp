// The User-Agent of subscription downloads: the user's own, else the
// client's; a bare product token gets the platform mark.
#pragma once

#include <optional>
#include <string>

namespace talvane {

std::string DefaultSubscriptionUserAgent();
// Trimmed; an empty text stays empty; one that holds a space or already
// names a platform ("Platform/") is kept, any other gets " Platform/...".
std::string AppendPlatformToSubscriptionUa(const std::string& text);
// The user's setting (absent or blank: the client's own), with the mark.
std::string ResolveSubscriptionUserAgent(const std::optional<std::string>& setting);

}  // namespace talvane
