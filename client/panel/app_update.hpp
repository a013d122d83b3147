// Where the client learns of a new version: the remote configuration's
// "UpdateUrl" (an address, or a DNS name whose TXT records carry the
// document), else its inline "appUpdate", else the build's own source.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/http_client.hpp"

namespace talvane::panel {

// The entry under "platforms" that this build reads.
inline constexpr const char* kUpdatePlatformKey = "windows";

// {"version", "forceUpdate", "body", "download_url"}: texts trimmed, the
// platform's entry before the top level ("forceUpdate" only from the top),
// "1.0.0" and defaultBody for a missing version and body.
Json ExtractPlatformSpecificUpdateInfo(const Json& info, const std::string& defaultBody);

// A resolver's reply: its TXT records joined and decoded, or none.
std::optional<Json> ProcessUpdateDnsTxtResponse(const Json& reply);

// None for an empty source or a document that does not decode; a DNS name
// is asked of both resolvers at once (the first document wins). An address
// that cannot be fetched is thrown.
QCoro::Task<std::optional<Json>> FetchUpdateJsonFromUrl(HttpClient& http, DiscoverySettings settings,
                                                        std::string source);

// The build setting, empty unless the build names one.
std::string BuiltInUpdateSource();

// The sources in their order for the remote configuration held (none: only
// the built-in source is asked); never throws.
QCoro::Task<std::optional<Json>> CheckAppUpdateFrom(std::shared_ptr<const RemoteConfig> config, HttpClient& http,
                                                    DiscoverySettings settings, std::string builtInSource,
                                                    std::string defaultBody);
// The same after fetching the remote configuration when none is held yet.
QCoro::Task<std::optional<Json>> CheckAppUpdate(ConfigService& config, HttpClient& http, std::string builtInSource,
                                                std::string defaultBody);

}  // namespace talvane::panel
