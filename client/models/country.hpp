// A map position guessed from a proxy node's name: city names, whole country
// names or codes, two-letter code tokens, then country keywords.
#pragma once

#include <optional>
#include <string>

#include "client/models/country_tables.hpp"
#include "client/models/runtime.hpp"

namespace talvane {

namespace country_coordinates {
// The first region key found in the name, longest keys first.
std::optional<LatLng> GetByRegionName(const std::string& name);
// A whole name that is a country name (as written or lower-cased) or a code.
std::optional<LatLng> GetByNameOrCode(const std::string& name);
// A country code in any letter case.
std::optional<LatLng> GetByCode(const std::string& code);
}  // namespace country_coordinates

std::optional<LatLng> GetCoordinateForProxy(const Proxy& proxy);

}  // namespace talvane
