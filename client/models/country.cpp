/*
 * Finds map coordinates for a country code, a place name or a proxy's free-text name. The country
 * tables are turned into a sorted list and two hash maps, each built on first use and kept. For a
 * proxy, the lookups run from region names inside the text, to the whole text as a name or code,
 * to a two-letter token, to keywords; the first hit ends the search.
 */
#include "client/models/country.hpp"

#include <QtCore/QString>

#include <algorithm>
#include <unordered_map>

#include "client/common/utils.hpp"

namespace talvane {
namespace {

using namespace country_tables;

using utils::AsciiLower;
using utils::AsciiUpper;

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

// Skips UTF-8 continuation bytes: a two-character Chinese name takes six bytes but counts as 2, so
// it sorts after a five-letter Latin one.
size_t CharCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Region keys, longest (in characters) first; made once.
const std::vector<NamePosition>& RegionsLongestFirst() {
  static const std::vector<NamePosition> sorted = [] {
    auto v = RegionPositions();
    // Without this order a short key contained in a longer one could win; equal lengths keep the
    // table's order.
    std::stable_sort(v.begin(), v.end(),
                     [](const NamePosition& a, const NamePosition& b) { return CharCount(a.name) > CharCount(b.name); });
    return v;
  }();
  return sorted;
}

const std::unordered_map<std::string_view, LatLng>& CodeMap() {
  static const auto m = [] {
    std::unordered_map<std::string_view, LatLng> out;
    // The first entry wins for a repeated code. Keys are views, so the table text must outlive the
    // map.
    for (const auto& c : CountryPositions()) out.emplace(c.code, c.position);
    return out;
  }();
  return m;
}

const std::unordered_map<std::string_view, std::string_view>& NameMap() {
  static const auto m = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (const auto& n : CountryNames()) out.emplace(n.name, n.code);
    return out;
  }();
  return m;
}

// Digits are boundaries, so HK in HK01 stands alone. The unsigned type matters: a signed byte
// above 127 would be negative and pass c <= 32.
bool Boundary(unsigned char c) { return c <= 32 || c == '-' || c == '_' || c == '|' || (c >= '0' && c <= '9'); }

}  // namespace

namespace country_coordinates {

std::optional<LatLng> GetByCode(const std::string& code) {
  if (code.empty()) return std::nullopt;
  auto it = CodeMap().find(AsciiUpper(code));
  if (it == CodeMap().end()) return std::nullopt;
  return it->second;
}

std::optional<LatLng> GetByRegionName(const std::string& name) {
  const std::string trimmed = utils::Trimmed(name);
  const std::string lower = AsciiLower(trimmed);
  for (const auto& r : RegionsLongestFirst()) {
    bool found = IsAscii(r.name) ? lower.find(AsciiLower(std::string(r.name))) != std::string::npos
                                 : trimmed.find(r.name) != std::string::npos;
    if (found) return r.position;
  }
  return std::nullopt;
}

std::optional<LatLng> GetByNameOrCode(const std::string& name) {
  const std::string trimmed = utils::Trimmed(name);
  auto it = NameMap().find(trimmed);
  if (it == NameMap().end()) it = NameMap().find(AsciiLower(trimmed));
  if (it != NameMap().end()) return GetByCode(std::string(it->second));
  return GetByCode(trimmed);
}

}  // namespace country_coordinates

std::optional<LatLng> GetCoordinateForProxy(const Proxy& proxy) {
  const std::string name = utils::Trimmed(proxy.name);
  if (name.empty()) return std::nullopt;
  if (auto p = country_coordinates::GetByRegionName(name)) return p;
  if (auto p = country_coordinates::GetByNameOrCode(name)) return p;

  // Two-letter code tokens between boundaries, from the left. Bytes of
  // multi-byte characters are never letters, so the byte walk is exact.
  const std::string upper = AsciiUpper(name);
  // In NODE-US-02, with all three codes known, NO at 0 fails as D follows, DE at 2 fails as O
  // precedes, and US at 5 has a dash on each side. Writing i + 2 avoids the unsigned wrap of
  // size() - 2 for a one-byte name.
  for (size_t i = 0; i + 2 <= upper.size(); ++i) {
    auto it = CodeMap().find(std::string_view(upper).substr(i, 2));
    if (it == CodeMap().end()) continue;
    bool before = i == 0 || Boundary(static_cast<unsigned char>(upper[i - 1]));
    bool after = i + 2 == upper.size() || Boundary(static_cast<unsigned char>(upper[i + 2]));
    if (before && after) return it->second;
  }

  // The first keyword found decides, even when its code has no position.
  for (const auto& k : CountryKeywords())
    if (name.find(k.name) != std::string::npos) return country_coordinates::GetByCode(std::string(k.code));
  return std::nullopt;
}

}  // namespace talvane
