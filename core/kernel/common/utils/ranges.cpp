/*
 * Parses the text form of unsigned ranges. SplitRanges cuts a list into raw parts without checking
 * what they hold, and ParseRangePart turns one part into two 64-bit bounds in the order written;
 * putting the smaller first is left to NewRange. Bad input comes back as an error in the result.
 */
#include "core/kernel/common/utils/ranges.hpp"

#include <charconv>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::utils {
namespace {

constexpr std::size_t kMaxRanges = 28;

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBrackets(std::string_view s) {
  auto cut = [](char c) { return c == '[' || c == ' ' || c == ']'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only, as an unsigned 64-bit number.
bool ParseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

const Error& ErrIntRanges() {
  static const Error e = Error::New("intRanges error");
  return e;
}

namespace detail {

errors::Result<std::pair<std::uint64_t, std::uint64_t>> ParseRangePart(std::string_view part) {
  const std::string_view p = TrimSpace(part);
  // A part of blanks alone is read as 0 to 0, with no error.
  if (p.empty()) return {{0, 0}, {}};
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t at = p.find('-', from);
    // Brackets are trimmed after the cut at the dash, so "[200-299]" first gives "[200" and
    // "299]", then 200 and 299.
    pieces.push_back(TrimBrackets(p.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  auto bad = [p] { return errors::Result<std::pair<std::uint64_t, std::uint64_t>>(Errorf("invalid range: %s", p)); };
  if (pieces.size() > 2) return bad();
  std::uint64_t a = 0, b = 0;
  // A leading dash leaves an empty first piece, so "-5" fails here and is not taken as a negative
  // number.
  if (!ParseUnsigned(pieces[0], a)) return bad();
  // A single number is a range of one value: 80 gives 80 to 80.
  if (pieces.size() == 1) return {{a, a}, {}};
  if (!ParseUnsigned(pieces[1], b)) return bad();
  return {{a, b}, {}};
}

errors::Result<std::vector<std::string>> SplitRanges(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t == "*") return {};
  std::vector<std::string> parts;
  std::string s(t);
  for (char& c : s)
    if (c == ',') c = '/';
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find('/', from);
    // Empty pieces are kept and count towards the limit: "80//443" gives three parts, and
    // NewIntRangesFromList later skips the middle one.
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() > kMaxRanges) return Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges());
  return {std::move(parts), {}};
}

}  // namespace detail

errors::Result<Range<std::uint64_t>> NewUnsignedRange(std::string_view text) {
  auto [bounds, err] = detail::ParseRangePart(text);
  if (err) return {Range<std::uint64_t>(), err};
  // "9-5" becomes 5 to 9. Lists are not split on this path, so "1,2" has already failed as a
  // number.
  return {NewRange(bounds.first, bounds.second), Error()};
}

}  // namespace ostrel::utils
