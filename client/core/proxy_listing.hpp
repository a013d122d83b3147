// The core's proxy listing ({"proxies": every proxy by name, "all": the
// group names}) as the groups are made of it.
#pragma once

#include <string_view>

#include "client/common/record.hpp"

namespace talvane::core {

// Reads the listing's text in one pass. Of each proxy only what a group or
// its member reads is kept (a large profile's listing is large), and the
// keys of a large object are found through an index: the client's JSON keeps
// its keys in order and finds one by walking them, which over a hundred
// thousand proxies is a quadratic read. Throws Json::parse_error.
Json ReadProxyListing(std::string_view text);

}  // namespace talvane::core
