// The compiled-in tables behind proxy country detection.
#pragma once

#include <string_view>
#include <vector>

namespace talvane {

// A map position in degrees.
struct LatLng {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const LatLng&) const = default;
};

namespace country_tables {

struct CodePosition {
  std::string_view code;  // upper-case ISO 3166-1 alpha-2
  LatLng position;
};
struct NamePosition {
  std::string_view name;
  LatLng position;
};
struct NameCode {
  std::string_view name;
  std::string_view code;
};

const std::vector<CodePosition>& CountryPositions();
const std::vector<NamePosition>& RegionPositions();  // table order
const std::vector<NameCode>& CountryNames();
const std::vector<NameCode>& CountryKeywords();  // search order matters

}  // namespace country_tables
}  // namespace talvane
