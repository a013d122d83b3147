#include "core/kernel/common/utils/ranges.hpp"

#include <charconv>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::utils {
namespace {

constexpr std::size_t kMaxRanges = 28;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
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

Error ParseRangePart(std::string_view part, std::uint64_t& start, std::uint64_t& end) {
  const std::string_view p = TrimSpace(part);
  if (p.empty()) {
    start = end = 0;
    return Error();
  }
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t at = p.find('-', from);
    pieces.push_back(TrimBrackets(p.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  auto bad = [p] { return Errorf("invalid range: %s", p); };
  if (pieces.size() > 2) return bad();
  std::uint64_t a = 0, b = 0;
  if (!ParseUnsigned(pieces[0], a)) return bad();
  if (pieces.size() == 1) {
    start = end = a;
    return Error();
  }
  if (!ParseUnsigned(pieces[1], b)) return bad();
  start = a;
  end = b;
  return Error();
}

Error SplitRanges(std::string_view text, std::vector<std::string>& parts, bool& any) {
  const std::string_view t = TrimSpace(text);
  any = t.empty() || t == "*";
  if (any) return Error();
  std::string s(t);
  for (char& c : s)
    if (c == ',') c = '/';
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find('/', from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() > kMaxRanges) return Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges());
  return Error();
}

}  // namespace detail

errors::Result<Range<std::uint64_t>> NewUnsignedRange(std::string_view text) {
  std::uint64_t a = 0, b = 0;
  if (Error err = detail::ParseRangePart(text, a, b)) return {Range<std::uint64_t>(), err};
  return {NewRange(a, b), Error()};
}

}  // namespace ostrel::utils
