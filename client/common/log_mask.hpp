// Masking of sensitive parts of log lines: every line the client logs, keeps,
// shows or exports goes through FilterSensitiveDomains first.
#pragma once

#include <string>

namespace talvane {

// The one mask text for hosts, domains, URLs, IPv6 groups and secrets.
inline constexpr const char* kMask = "****";

// Every http(s) URL becomes the mask.
std::string MaskUrls(const std::string& text);

// Domains in DNS lines, public IPv4 addresses, bracketed IPv6 addresses,
// URLs, host names and the values of secret-bearing keys ("token=...",
// "password: ...", "Bearer ...") masked.
std::string FilterSensitiveDomains(const std::string& text);

}  // namespace talvane
