/*
 * Turns loosely typed JSON values and text into 64-bit integers. ParseWholeNumber reports
 * unreadable text as nothing, while the two JSON converters turn it into 0. BoolToIntConverter
 * goes through ParseWholeNumber and so accepts hexadecimal text, whereas IntegerOrDecimalText has
 * its own decimal reading.
 */
#include "client/common/lenient_int.hpp"

#include <cctype>
#include <charconv>
#include <string>

namespace talvane {

std::optional<int64_t> ParseWholeNumber(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix; a bare "0x" is read as decimal and fails at the
  // x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate toward the negative side so that the smallest value fits.
  int64_t v = 0;
  const int64_t limit = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // Checked before multiplying, as signed overflow is undefined. With v at -922337203685477580,
    // a decimal digit 8 lands exactly on the limit and passes, while 9 is refused.
    if (v < (limit + d) / base) return std::nullopt;
    v = v * base - d;
  }
  if (negative) return v;
  // The smallest value has no positive counterpart, so it is accepted only with a minus sign.
  if (v == limit) return std::nullopt;
  return -v;
}

int64_t BoolToIntConverter::FromJson(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (value.is_string()) return ParseWholeNumber(value.get<std::string>()).value_or(0);
  return 0;
}

int64_t IntegerOrDecimalText(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  int64_t v = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, v);
  // The whole text must be used up, so "12a" gives 0. from_chars takes no plus sign, so "+5" gives
  // 0 here but 5 in ParseWholeNumber.
  if (first == last || ec != std::errc() || end != last) return 0;
  return v;
}

}  // namespace talvane
