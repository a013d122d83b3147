// Random request-disguise values: browser User-Agent texts and host names
// that look like CDN hosts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ostrel::convert {

// One of the built-in browser User-Agent texts, picked at random.
std::string RandUserAgent();

// Header set as the HTTP transports keep it: name to values.
using HeaderSet = std::map<std::string, std::vector<std::string>>;
// Sets "User-Agent" to RandUserAgent() unless the set already has a
// non-empty one.
void SetUserAgent(HeaderSet& headers);

// A random host name under one of the built-in CDN suffixes.
std::string RandHost();

namespace detail {
const std::vector<std::string>& UserAgents();
const std::vector<std::string>& HostSuffixes();
}  // namespace detail

}  // namespace ostrel::convert
