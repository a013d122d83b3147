/*
 * Holds helpers for the TUN settings: ordering and comparing whole records, picking a device name,
 * and reading the texts for ranges and hardware addresses. Equal compares lists position by
 * position, so records that may list the same entries in another order must go through Sort first.
 * parseRange relies on ParseUint for each bound and turns its failures into errors that name the
 * bound. The functions keep no state between calls.
 */
#include "core/kernel/listener/tun/config.hpp"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <set>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::listener::tun {
namespace {

// IPv4 sorts before IPv6, then shorter prefixes before longer ones, then by address: a /8 comes
// before a /24 even if its address is higher. The IPv6 scope settles what is left.
bool PrefixLess(const constant::Prefix& a, const constant::Prefix& b) {
  bool a6 = a.Addr().is_v6(), b6 = b.Addr().is_v6();
  if (a6 != b6) return !a6;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  if (!a6) return a.Addr().to_v4().to_uint() < b.Addr().to_v4().to_uint();
  auto x = a.Addr().to_v6(), y = b.Addr().to_v6();
  if (x.to_bytes() != y.to_bytes()) return x.to_bytes() < y.to_bytes();
  return x.scope_id() < y.scope_id();
}

void SortPrefixes(std::vector<constant::Prefix>& v) { std::stable_sort(v.begin(), v.end(), PrefixLess); }

// An unsigned number of at most 32 bits, decimal or with a base prefix,
// single underscores between digits allowed.
errors::Result<std::uint32_t> ParseUint(std::string_view s) {
  auto syntax = [&] { return Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s)); };
  std::string_view t = s;
  int base = 10;
  bool prefixed = false;
  // A leading zero selects the base, as in "0x1f", "0o17" or "0b11"; a zero with no letter means
  // octal, so "017" is 15 and "08" is an error. A lone "0" leaves no digits here and is handled
  // below.
  if (t.size() >= 2 && t[0] == '0') {
    char c = static_cast<char>(t[1] | 0x20);
    if (c == 'x') base = 16, t.remove_prefix(2), prefixed = true;
    else if (c == 'o') base = 8, t.remove_prefix(2), prefixed = true;
    else if (c == 'b') base = 2, t.remove_prefix(2), prefixed = true;
    else base = 8, t.remove_prefix(1), prefixed = true;
  }
  std::string digits;
  bool lastUnderscore = prefixed;  // "0x_1" is allowed, "0x__1" is not
  for (char c : t) {
    if (c == '_') {
      if (lastUnderscore && !(prefixed && digits.empty())) return syntax();
      lastUnderscore = true;
      continue;
    }
    digits.push_back(c);
    lastUnderscore = false;
  }
  if (lastUnderscore && !t.empty() && t.back() == '_') return syntax();
  if (digits.empty()) {
    if (s == "0") return {0u, {}};
    return syntax();
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Parsed in 64 bits so that 4294967296 is seen as out of range rather than wrapping to 0.
  if (ec == std::errc::result_out_of_range || (ec == std::errc{} && v > 0xffffffffull))
    return Errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s));
  // Catches text that stops being a number part way, such as "12a".
  if (ec != std::errc{} || p != digits.data() + digits.size()) return syntax();
  return {static_cast<std::uint32_t>(v), {}};
}

}  // namespace

void Sort(config::Tun& t) {
  std::sort(t.DNSHijack.begin(), t.DNSHijack.end());
  SortPrefixes(t.Inet4Address);
  SortPrefixes(t.Inet6Address);
  SortPrefixes(t.RouteAddress);
  std::sort(t.RouteAddressSet.begin(), t.RouteAddressSet.end());
  SortPrefixes(t.RouteExcludeAddress);
  std::sort(t.RouteExcludeAddressSet.begin(), t.RouteExcludeAddressSet.end());
  std::sort(t.IncludeInterface.begin(), t.IncludeInterface.end());
  std::sort(t.ExcludeInterface.begin(), t.ExcludeInterface.end());
  std::sort(t.IncludeUID.begin(), t.IncludeUID.end());
  std::sort(t.IncludeUIDRange.begin(), t.IncludeUIDRange.end());
  std::sort(t.ExcludeUID.begin(), t.ExcludeUID.end());
  std::sort(t.ExcludeUIDRange.begin(), t.ExcludeUIDRange.end());
  std::sort(t.IncludeAndroidUser.begin(), t.IncludeAndroidUser.end());
  std::sort(t.IncludePackage.begin(), t.IncludePackage.end());
  std::sort(t.ExcludePackage.begin(), t.ExcludePackage.end());
  std::sort(t.IncludeMACAddress.begin(), t.IncludeMACAddress.end());
  std::sort(t.ExcludeMACAddress.begin(), t.ExcludeMACAddress.end());
  SortPrefixes(t.Inet4RouteAddress);
  SortPrefixes(t.Inet6RouteAddress);
  SortPrefixes(t.Inet4RouteExcludeAddress);
  SortPrefixes(t.Inet6RouteExcludeAddress);
}

bool Equal(const config::Tun& a, const config::Tun& b) {
  // The records' JSON forms hold every field in order; the port lists are
  // left out of the comparison.
  config::Tun x = a, y = b;
  // Both are copies, so the callers' records keep their port lists.
  for (config::Tun* t : {&x, &y}) {
    t->ExcludeSrcPort.clear();
    t->ExcludeSrcPortRange.clear();
    t->ExcludeDstPort.clear();
    t->ExcludeDstPortRange.clear();
  }
  return structure::AsJSON(x).dump() == structure::AsJSON(y).dump();
}

std::string CalculateInterfaceName(std::string_view base) {
  if (!base.empty()) return std::string(base);
  struct if_nameindex* list = ::if_nameindex();
  // Without a listing no free number can be chosen, so the bare name is returned.
  if (!list) return "tun";
  // Ordered and free of duplicates, which the search for the first gap below depends on.
  std::set<int> used;
  for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name; ++i) {
    if (!i->if_name) break;
    std::string_view name = i->if_name;
    if (name.substr(0, 3) != "tun") continue;
    std::string_view rest = name.substr(3);
    int v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc{} || p != rest.data() + rest.size() || rest.empty() || v < -32768 || v > 32767) continue;
    used.insert(v);
  }
  // Freed only now, since the names read above point into this list; just the parsed numbers are
  // kept.
  if_freenameindex(list);
  int k = 0;
  // Walks up from 0 until a number is missing: with tun0, tun1 and tun3 present, k stops at 2.
  for (int v : used) {
    if (v != k) break;
    ++k;
  }
  return "tun" + std::to_string(k);
}

// One bad text gives an error instead of a partial result. Only the first colon splits: in "1:2:3"
// the end is "2:3", which ParseUint refuses.
errors::Result<std::vector<ostrel::tun::Range>> parseRange(std::vector<ostrel::tun::Range> ranges,
                                                           const std::vector<std::string>& texts, bool port) {
  for (const auto& text : texts) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return Errorf("missing ':' in range: %s", text);
    if (colon == 0) return Errorf("missing range start: %s", text);
    if (colon == text.size() - 1) return Errorf("missing range end: %s", text);
    auto [start, serr] = ParseUint(std::string_view(text).substr(0, colon));
    if (serr) return Errorf("parse range start: %w", serr);
    auto [end, eerr] = ParseUint(std::string_view(text).substr(colon + 1));
    if (eerr) return Errorf("parse range end: %w", eerr);
    // A port bound of 65616 becomes 80 instead of being refused.
    if (port) start &= 0xffff, end &= 0xffff;
    ranges.push_back({start, end});
  }
  return {std::move(ranges), {}};
}

Error ParseHardwareAddr(std::string_view text) {
  const Error bad = Errorf("address %s: invalid MAC address", std::string(text));
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // The shortest valid form, three dotted groups, has 14 characters; the check also keeps the
  // fixed indexes below inside the text.
  if (text.size() < 14) return bad;
  // Group width and separator, from the third or fifth character.
  const bool dotted = text[4] == '.';
  const std::size_t width = dotted ? 4 : 2;
  const char sep = dotted ? '.' : text[2];
  if (!dotted && sep != ':' && sep != '-') return bad;
  if ((text.size() + 1) % (width + 1) != 0) return bad;
  // Adding one counts a separator for the last group too: 17 characters in pairs give 18 / 3 = 6
  // groups and 6 bytes; 14 dotted ones give 15 / 5 = 3 groups of 2 bytes.
  const std::size_t bytes = (text.size() + 1) / (width + 1) * width / 2;
  if (bytes != 6 && bytes != 8 && bytes != 20) return bad;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool atSep = i % (width + 1) == width;
    if (atSep ? text[i] != sep : !hex(text[i])) return bad;
  }
  return {};
}

}  // namespace ostrel::listener::tun
