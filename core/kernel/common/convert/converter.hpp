// Subscription share links (ss://, vmess://, trojan:// and the others, one per
// line, the whole text often Base64) to proxy entries: each entry is the map
// one element of the configuration's `proxies` list holds, ready for
// adapter::ParseProxy. Lines that cannot be read are skipped; only a text
// that yields nothing is an error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/structure/value.hpp"

namespace ostrel::convert {

// Each element is a Map value. Error "convert v2ray subscribe error: format
// invalid" when no line gives an entry.
errors::Result<std::vector<structure::Value>> ConvertsV2Ray(std::string_view data);

// Names already handed out in one conversion, with their repeat counts.
using NameRegistry = std::map<std::string, int, std::less<>>;

// name, or name-01, name-02 ... for repeats. Suffixed names are not
// registered themselves.
std::string uniqueName(NameRegistry& registry, std::string_view name);

// Padded (length a multiple of 4) or unpadded Base64, standard alphabet
// first, then the URL-safe one. Error "invalid base64-encoded string".
Error TryDecodeBase64(std::string_view text, std::string& out);

// "+" to "-" and "/" to "_".
std::string urlSafe(std::string_view text);

}  // namespace ostrel::convert
