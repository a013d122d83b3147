// The second panel dialect's answer envelope {"code", "msg"/"message",
// "data"}, the lenient value readers its rows need, and the rules that turn
// panel addresses into API roots and site-configuration addresses.
#pragma once

#include <optional>
#include <string>

#include "client/common/record.hpp"

namespace talvane::panel {

// Success when "code" is missing, null, or 0, 1 or 200 as number or text.
bool IsOkEnvelope(const Json& envelope);
// Trimmed "message", else trimmed "msg"; nothing when both are empty.
std::optional<std::string> FailureMessage(const Json& value);
std::optional<Json> ListFromEnvelope(const Json& value);
std::optional<Json> MapFromEnvelope(const Json& value);
// The row list of an answer whose success was already tested.
std::optional<Json> ExtractListEnvelope(const Json& value);

// Lenient integer: numbers (truncated), integer texts, truth values.
std::optional<int64_t> Ni(const Json& value);
bool Truthy(const Json& value);
std::optional<std::string> OptionalUrl(const Json& value);
// The text form of a JSON value: texts as they are, other values as JSON.
std::string TextForm(const Json& value);
// The value under key, or null when absent.
const Json& At(const Json& map, const char* key);
// Holds something: present and not null.
bool Has(const Json& map, const char* key);

std::string Trim(const std::string& s);

std::string ApiPathPrefixFromBase(const std::string& address);
std::string NormalizePpanelApiBase(const std::string& address);
std::string PpanelApiRootForOrigin(const std::string& origin);
std::string SiteConfigUrl(const std::string& apiRoot);
std::string PortalOriginFromApiBase(const std::string& address);
std::optional<std::string> HostFromApiBase(const std::string& address);

// The V2Board-shaped registration settings from a site configuration.
Json SiteConfigDataToLegacyCommConfig(const Json& data);

}  // namespace talvane::panel
