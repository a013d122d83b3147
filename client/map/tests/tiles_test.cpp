/*
 * Tests the map's tile storage and lookups: eviction in the cache, the pack's round trip and its
 * refusal of damaged bytes, the built-in pictures, the fallback tile, the dark filter and the
 * country centroids. Some tests read the built-in pack directly, while the one for known places
 * goes through LoadTile with an empty path, which selects the built-in tiles. The built-in data is
 * only read, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <map>
#include <set>

#include "client/map/centroids.hpp"
#include "client/map/tile_cache.hpp"
#include "client/map/tile_pack.hpp"
#include "client/map/tile_source.hpp"
#include "client/map/tile_style.hpp"

namespace talvane::map {
namespace {

TEST(TileCache, KeepsTheMostRecentlyUsedWithinItsBound) {
  TileCache<int> cache(3);
  for (int x = 0; x < 3; ++x) cache.insert({1, x, 0}, x);
  ASSERT_NE(cache.find({1, 0, 0}), nullptr);  // 0 is now the newest
  cache.insert({1, 3, 0}, 3);                 // pushes out 1, the oldest
  EXPECT_EQ(cache.size(), 3);
  EXPECT_FALSE(cache.contains({1, 1, 0}));
  EXPECT_TRUE(cache.contains({1, 0, 0}));
  cache.insert({1, 2, 0}, 20);  // a replacement does not grow the cache
  EXPECT_EQ(cache.size(), 3);
  EXPECT_EQ(*cache.find({1, 2, 0}), 20);
  cache.setCapacity(1);  // shrinking drops all but the newest
  EXPECT_EQ(cache.size(), 1);
  // The replacement and the find above both made 2 the newest entry, so it is the one that
  // survives.
  EXPECT_TRUE(cache.contains({1, 2, 0}));
  cache.setCapacity(0);
  // A capacity of 0 is raised to 1, so there is still room for one tile.
  EXPECT_EQ(cache.capacity(), 1);
  EXPECT_EQ(cache.find({2, 2, 0}), nullptr);
}

TEST(TilePack, WritesReadsAndStoresRepeatsOnce) {
  TilePackWriter w;
  w.add({1, 0, 0}, "sea");
  w.add({1, 1, 0}, "land");
  // The same bytes as the first tile under another key: four tiles, but three distinct blobs. The
  // keys are also added out of zoom order, which must not disturb the lookups below.
  w.add({6, 63, 40}, "sea");
  w.add({2, 3, 1}, "coast");
  EXPECT_EQ(w.distinctBlobs(), 3);
  const QByteArray bytes = w.finish();
  auto pack = TilePack::Parse(bytes);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->count(), 4);
  EXPECT_EQ(pack->tile({6, 63, 40}), "sea");
  EXPECT_EQ(pack->tile({2, 3, 1}), "coast");
  EXPECT_EQ(pack->tile({1, 1, 0}), "land");
  // Neither key was added, one within a zoom the pack has and one beyond it. An absent tile reads
  // as an empty array.
  EXPECT_TRUE(pack->tile({1, 1, 1}).isEmpty());
  EXPECT_TRUE(pack->tile({7, 0, 0}).isEmpty());
  EXPECT_EQ(bytes.count("sea"), 1);

  struct Broken {
    const char* what;
    QByteArray bytes;
  };
  // Each copy gets one fault and is otherwise intact, so a refusal can be traced to the check
  // concerned. Writing to a copy detaches it and leaves bytes unchanged.
  QByteArray badMagic = bytes, badVersion = bytes, badOffset = bytes;
  badMagic[0] = 'X';
  badVersion[8] = 2;
  // The index starts at byte 16, and the changed byte lies 8 into its first entry. The truncated
  // case keeps 40 bytes, which leaves 24 for the index, too few for four entries.
  badOffset[16 + 8] = char(0xff);  // the first entry points past the end
  for (const auto& b : {Broken{"empty", {}}, Broken{"magic", badMagic}, Broken{"version", badVersion},
                        Broken{"offset", badOffset}, Broken{"truncated index", bytes.left(40)}}) {
    EXPECT_FALSE(TilePack::Parse(b.bytes)) << b.what;
  }
}

TEST(TilePack, BuiltInSetHasEveryTileOfZoomOneToSix) {
  const TilePack* pack = BuiltInTiles();
  ASSERT_NE(pack, nullptr);
  int expected = 0;
  // A level has 2^z tiles each way: 4 + 16 + 64 + 256 + 1024 + 4096 = 5460.
  for (int z = kMinZoom; z <= kMaxZoom; ++z) expected += (1 << z) * (1 << z);
  EXPECT_EQ(pack->count(), expected);
  EXPECT_EQ(expected, 5460);
  for (int z = kMinZoom; z <= kMaxZoom; ++z) {
    const int n = 1 << z;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) ASSERT_FALSE(pack->tile({z, x, y}).isEmpty()) << z << "/" << x << "/" << y;
    // The corners and the middle decode to whole tiles.
    for (TileKey k : {TileKey{z, 0, 0}, TileKey{z, n - 1, n - 1}, TileKey{z, n / 2, n / 2}}) {
      QImage img;
      ASSERT_TRUE(img.loadFromData(pack->tile(k), "PNG")) << z;
      EXPECT_EQ(img.size(), QSize(256, 256));
    }
  }
}

// Neighbouring tiles must meet without a seam: wherever a tile's colours
// were coarsened, its sea and land stay exactly the colours of the others.
TEST(TilePack, EveryTileKeepsTheExactSeaAndLandColours) {
  const TilePack* pack = BuiltInTiles();
  ASSERT_NE(pack, nullptr);
  std::set<const char*> seen;  // repeated pictures are stored once
  for (int z = kMinZoom; z <= kMaxZoom; ++z) {
    for (int y = 0; y < (1 << z); ++y) {
      for (int x = 0; x < (1 << z); ++x) {
        const QByteArray png = pack->tile({z, x, y});
        // Pictures are recognised by the address of their bytes. This relies on tile() returning
        // data that points into the pack, so that repeated tiles share an address and are decoded
        // once.
        if (!seen.insert(png.constData()).second) continue;
        QImage img;
        ASSERT_TRUE(img.loadFromData(png, "PNG"));
        img = img.convertToFormat(QImage::Format_RGB32);
        std::map<QRgb, int> count;
        for (int py = 0; py < 256; py += 4)
          for (int px = 0; px < 256; px += 4) ++count[img.pixel(px, py) | 0xff000000u];
        // Only the commonest of the 64 x 64 samples is compared, so blended pixels along a coast
        // do not matter. The samples are made opaque because QColor::rgb() gives opaque values,
        // and the match must be exact.
        const QRgb common =
            std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        EXPECT_TRUE(common == style::kWater.rgb() || common == style::kLand.rgb())
            << z << "/" << x << "/" << y << ": " << QColor(common).name().toStdString();
      }
    }
  }
  // Makes sure the loop really examined many pictures and did not skip nearly all as repeats.
  EXPECT_GT(seen.size(), 1000u);
}

// Pixels of the built-in tiles at known places: sea is bluer than land.
TEST(TilePack, LandAndSeaWhereTheyBelong) {
  struct Place {
    const char* name;
    LatLng at;
    bool land;
  };
  const Place places[] = {
      {"Sahara", {23, 13}, true},         {"Siberia", {62, 100}, true},      {"Brazil", {-10, -52}, true},
      {"Australia", {-25, 134}, true},    {"Atlantic", {30, -40}, false},    {"Pacific", {0, -140}, false},
      {"Indian Ocean", {-20, 80}, false}, {"Antarctica", {-84, 0}, true},
      // Lakes inside the countries' land are cut out again.
      {"Lake Superior", {47.7, -87.5}, false}, {"Caspian Sea", {42, 50.5}, false},
      {"Lake Victoria", {-1.5, 33.2}, false},
  };
  for (int z : {1, 3, 6}) {
    for (const auto& p : places) {
      if (z == 1 && std::string_view(p.name).starts_with("Lake")) continue;  // a pixel or two wide
      const QPointF px = Project(p.at, z);
      // Dividing by 256 gives the tile and the remainder the pixel in it: at zoom 1 the Sahara's x
      // is about 274, so tile 1, pixel 18. The min calls cover the world's southern edge, where y
      // equals the world's size and would name a row past the last.
      const TileKey key{z, int(px.x()) / 256, std::min(int(px.y()) / 256, (1 << z) - 1)};
      const QImage tile = LoadTile({}, key);
      const QColor c = tile.pixelColor(int(px.x()) % 256, std::min(int(px.y()) - key.y * 256, 255));
      // One comparison checks both ways: sea must be bluer than red by more than 20, and land must
      // not be.
      EXPECT_EQ(c.blue() > c.red() + 20, !p.land) << p.name << " at zoom " << z << ": " << c.name().toStdString();
    }
  }
}

TEST(TileSource, MissingTilesAndTheDarkFilter) {
  const QImage missing = MissingTile();
  // The missing tile is a single pixel, so the size alone tells it from a real tile in the checks
  // below.
  ASSERT_EQ(missing.size(), QSize(1, 1));
  EXPECT_EQ(missing.pixelColor(0, 0), QColor(255, 0, 0, 127));
  // Any unreadable file is the missing tile.
  const QImage fromNowhere = LoadTile(QStringLiteral("/nonexistent/{z}/{x}/{y}.png"), {3, 1, 2});
  EXPECT_EQ(fromNowhere.size(), QSize(1, 1));
  EXPECT_EQ(LoadTile({}, {7, 0, 0}).size(), QSize(1, 1));  // beyond the built-in zooms

  struct Case {
    QColor in;
    int out;
  };
  // The expected values fit 255 - (0.2126 R + 0.7152 G + 0.0722 B): pure red gives 255 - 54.2,
  // about 201. The result is grey, hence the equal channels below.
  const Case cases[] = {
      {QColor(255, 255, 255), 0},   {QColor(0, 0, 0), 255},      {QColor(255, 0, 0), 201},
      {QColor(0, 255, 0), 73},      {QColor(0, 0, 255), 237},    {QColor(0xB4, 0xD0, 0xE4), 52},
      {QColor(255, 0, 0, 127), 201},  // alpha kept, on straight values
  };
  QImage img(int(std::size(cases)), 1, QImage::Format_ARGB32);
  for (int i = 0; i < int(std::size(cases)); ++i) img.setPixelColor(i, 0, cases[i].in);
  const QImage dark = DarkFiltered(img).convertToFormat(QImage::Format_ARGB32);
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const QColor c = dark.pixelColor(i, 0);
    EXPECT_NEAR(c.red(), cases[i].out, 1) << i;
    EXPECT_EQ(c.red(), c.green()) << i;
    EXPECT_EQ(c.red(), c.blue()) << i;
    EXPECT_EQ(c.alpha(), cases[i].in.alpha()) << i;
  }
}

TEST(Centroids, CountriesFromTheMapData) {
  // Within the country's mainland, a few degrees from the usual centres.
  struct Case {
    const char* code;
    LatLng near;
  };
  for (const auto& c : {Case{"US", {39, -98}}, Case{"fr", {46.5, 2.5}}, Case{"JP", {36, 138}},
                        Case{"AU", {-25, 134}}, Case{"BR", {-10, -53}}, Case{"NO", {64, 12}}}) {
    const auto at = CentroidOf(c.code);
    ASSERT_TRUE(at) << c.code;
    EXPECT_NEAR(at->latitude, c.near.latitude, 4) << c.code;
    EXPECT_NEAR(at->longitude, c.near.longitude, 5) << c.code;
  }
  // XX has the right length but no entry; the other two already fail the length check.
  EXPECT_FALSE(CentroidOf("XX"));
  EXPECT_FALSE(CentroidOf(""));
  EXPECT_FALSE(CentroidOf("USA"));
  EXPECT_GT(CountryCentroids().size(), 240u);
  // The binary search in CentroidOf depends on this order: a misplaced entry could go unfound.
  EXPECT_TRUE(std::is_sorted(CountryCentroids().begin(), CountryCentroids().end(),
                             [](const auto& a, const auto& b) { return a.code < b.code; }));
}

}  // namespace
}  // namespace talvane::map
