// QR symbols of payment and invite texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvane::views {

// The QR symbol of a text, row by row (dark modules true); none when the
// text cannot be encoded.
std::optional<std::vector<std::vector<bool>>> QrModules(const std::string& text);

}  // namespace talvane::views
