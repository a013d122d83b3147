/*
 * Turns a country code into a position by binary search in a table sorted by upper-case code.
 */
#include "client/map/centroids.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace talvane::map {

std::optional<LatLng> CentroidOf(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  std::string upper(code);
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const auto& t = CountryCentroids();
  auto it = std::lower_bound(t.begin(), t.end(), upper,
                             [](const CountryCentroid& c, const std::string& k) { return c.code < k; });
  // For an unknown code lower_bound stops at the next greater one, so equality must be checked.
  if (it == t.end() || it->code != upper) return std::nullopt;
  return it->position;
}

}  // namespace talvane::map
