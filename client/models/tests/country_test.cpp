/*
 * Checks how a proxy's display name is turned into a map position, and that the tables behind that
 * lookup fit together. Whole names go through GetCoordinateForProxy, single codes and names
 * through the country_coordinates functions. The last test walks the raw tables, where names and
 * keywords lead to a position by way of a country code.
 */
#include <gtest/gtest.h>

#include <set>

#include "client/models/country.hpp"

namespace talvane {
namespace {

std::optional<LatLng> Of(const std::string& name) { return GetCoordinateForProxy(Proxy{name, "Shadowsocks", {}}); }

TEST(Country, NodeNamesToPositions) {
  const LatLng losAngeles{34.05, -118.24}, tokyo{35.68, 139.69}, hongKongCity{22.32, 114.17};
  const LatLng hk{22.3, 114.2}, us{39.0, -98.0}, jp{36.0, 138.0}, kr{36.0, 128.0}, sg{1.35, 103.8};
  struct Case {
    const char* name;
    std::optional<LatLng> want;
  } cases[] = {
      {"美国洛杉矶 01", losAngeles},  // the city beats the country
      {"LosAngeles-2", losAngeles},
      {"Japan Tokyo", tokyo},  // English keys match in any case
      {"japan TOKYO", tokyo},
      {"香港 01", hongKongCity},  // region step first, not the code position
      {"HK-02", hk},
      {"US01", us},
      {"节点 JP 3", jp},
      {"x|KR|y", kr},
      {"[JP]", std::nullopt},  // brackets are no boundary
      {"JPN", std::nullopt},
      {"日本", jp},
      {"USA", us},
      {"us", us},
      {"  Singapore  ", sg},
      {"日本 韩国 节点", jp},  // the keyword first in the list wins
      {"高速 韩国 节点", kr},
      {"Moldavia Server", LatLng{47.0, 29.0}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"plain node", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(c.name), c.want) << c.name;
}

TEST(Country, LookupsByCodeAndName) {
  // Codes match in any case, while an empty or unknown code gives none rather than a default
  // position.
  EXPECT_EQ(country_coordinates::GetByCode("hk"), (LatLng{22.3, 114.2}));
  EXPECT_EQ(country_coordinates::GetByCode(""), std::nullopt);
  EXPECT_EQ(country_coordinates::GetByCode("XX"), std::nullopt);
  // Blanks around the name are ignored.
  EXPECT_EQ(country_coordinates::GetByNameOrCode(" United States "), (LatLng{39.0, -98.0}));
  // The region key is found inside a longer node name; it need not be the whole text.
  EXPECT_EQ(country_coordinates::GetByRegionName("node NewYork 1"), (LatLng{40.71, -74.0}));
}

TEST(Country, TablesAreWhole) {
  using namespace country_tables;
  // The sizes are exact, so adding or removing a table entry means changing the number here as
  // well.
  EXPECT_EQ(CountryPositions().size(), 165u);
  EXPECT_EQ(RegionPositions().size(), 139u);
  EXPECT_EQ(CountryNames().size(), 213u);
  EXPECT_EQ(CountryKeywords().size(), 160u);
  std::set<std::string_view> codes;
  for (const auto& c : CountryPositions()) {
    // insert reports false for a code already present, so a duplicate fails here. The filled set
    // then serves as the index for the two loops below.
    EXPECT_TRUE(codes.insert(c.code).second) << c.code;
    EXPECT_LE(std::abs(c.position.latitude), 90.0) << c.code;
    EXPECT_LE(std::abs(c.position.longitude), 180.0) << c.code;
  }
  // A name whose code has no row in CountryPositions fails here and is printed.
  for (const auto& n : CountryNames()) EXPECT_TRUE(codes.count(n.code)) << n.name;
  for (const auto& k : CountryKeywords()) EXPECT_TRUE(codes.count(k.code)) << k.name;
}

}  // namespace
}  // namespace talvane
