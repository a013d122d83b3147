// Whole numbers that panel documents send as numbers, booleans or text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/common/record.hpp"

namespace talvane {

// An optional sign and decimal digits, or "0x" and hexadecimal digits, with
// white space around; nothing for any other text or a value outside 64 bits.
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// BoolToIntConverter: true/false are 1/0, integers stay, a text holding a
// whole number gives it; everything else (fractions included) gives 0.
struct BoolToIntConverter {
  static int64_t FromJson(const Json& value);
  static Json ToJson(int64_t value) { return value; }
};

// An integer as it is; any other value's text (a text as it stands, else its
// JSON form) read as a decimal integer between blanks; 0 otherwise, so 1.0
// gives 0 and "1" gives 1.
int64_t IntegerOrDecimalText(const Json& value);

}  // namespace talvane
