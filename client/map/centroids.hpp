// Where a country's marker goes when a node gives only its country: the
// centre of the country's largest piece of land, taken from the map data
// when the tiles are made.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "client/models/country_tables.hpp"

namespace talvane::map {

struct CountryCentroid {
  std::string_view code;  // upper-case ISO 3166-1 alpha-2, sorted
  LatLng position;
};

const std::vector<CountryCentroid>& CountryCentroids();
// Any letter case; nothing for an unknown code.
std::optional<LatLng> CentroidOf(std::string_view code);

}  // namespace talvane::map
