// Reading the body of /start: its content type and its JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/core.hpp"

namespace talvane::helper {

struct DecodedStartParams {
  std::optional<StartParams> params;
  std::string error;  // set when params is empty; names the place as line and column
};

// Reads a StartParams object (or the array of its three or four values).
// Unknown keys are skipped; a repeated or missing key, a value of another
// type, invalid UTF-8 and anything but white space after the value fail.
DecodedStartParams DecodeStartParams(std::string_view body);

// True when a Content-Type value names JSON: application/json, in any letter
// case, with an optional "+suffix" and well-formed parameters.
bool IsJsonContentType(std::string_view value);

}  // namespace talvane::helper
