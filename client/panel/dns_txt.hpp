// Documents published as DNS TXT records, read over DNS-over-HTTPS JSON
// resolvers: the More page's links and the update information.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/http_client.hpp"

namespace talvane::panel {

// The data of a reply's TXT records (type 16) in order, quotes and blanks
// removed; none for a failed reply ("Status" other than 0), no records, a
// record whose data is no text, or nothing joined.
std::optional<std::string> JoinedTxtRecords(const Json& reply);

// Asks AliDNS and Cloudflare at once for name's TXT records ("http://" or
// "https://" in front is dropped). The first reply that `read` makes
// something of wins; none once both have answered without one. A slower
// lookup is not cancelled, its answer is ignored.
using TxtReader = std::function<std::optional<Json>(const Json& reply)>;
QCoro::Task<std::optional<Json>> RaceDnsTxt(HttpClient& http, const DiscoverySettings& settings, std::string name,
                                            TxtReader read);

}  // namespace talvane::panel
