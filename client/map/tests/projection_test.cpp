#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "client/map/projection.hpp"

namespace talvane::map {
namespace {

TEST(Projection, KnownPointsAndRoundTrips) {
  struct Case {
    LatLng in;
    double zoom;
    QPointF pixel;
  };
  const Case cases[] = {
      {{0, 0}, 1, {256, 256}},                  // the middle of the world
      {{0, -180}, 1, {0, 256}},                 // the left edge
      {{kMaxLatitude, 180}, 1, {512, 0}},       // the top right corner
      {{-kMaxLatitude, 0}, 2, {512, 1024}},     // the bottom edge
      {{51.5, -0.13}, 6, {8186.08, 5448.64}},   // London
      {{-33.87, 151.21}, 3, {1884.22, 1229.00}},  // Sydney
      {{30, 100}, 5.8, {0, 0}},                 // fractional zoom: checked by the round trip only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoom);
    const QPointF p = Project(c.in, c.zoom);
    if (!c.pixel.isNull()) {
      EXPECT_NEAR(p.x(), c.pixel.x(), 0.01);
      EXPECT_NEAR(p.y(), c.pixel.y(), 0.01);
    }
    const LatLng back = Unproject(p, c.zoom);
    EXPECT_NEAR(back.latitude, c.in.latitude, 1e-9);
    // 180 comes back as -180: the same meridian.
    EXPECT_NEAR(WrapLongitude(back.longitude - c.in.longitude), 0, 1e-9);
  }
}

TEST(Projection, PolesClampAndLongitudesWrap) {
  for (double lat : {90.0, 89.0, 86.0}) {
    EXPECT_NEAR(Project({lat, 0}, 3).y(), 0, 1e-9) << lat;
    EXPECT_NEAR(Project({-lat, 0}, 3).y(), WorldSize(3), 1e-9) << lat;
  }
  // Beyond the world's edges the latitude stops at the square's edge.
  EXPECT_DOUBLE_EQ(Unproject({10, -500}, 2).latitude, kMaxLatitude);
  EXPECT_DOUBLE_EQ(Unproject({10, 1e6}, 2).latitude, -kMaxLatitude);
  struct Wrap {
    double in, out;
  };
  for (const auto& w : {Wrap{180, -180}, Wrap{-180, -180}, Wrap{190, -170}, Wrap{-190, 170}, Wrap{540, -180},
                        Wrap{-721, -1}, Wrap{179.5, 179.5}}) {
    EXPECT_DOUBLE_EQ(WrapLongitude(w.in), w.out) << w.in;
  }
  EXPECT_NEAR(Unproject({WorldSize(1) * 1.25, 256}, 1).longitude, -90, 1e-9);  // a world to the east
}

TEST(Projection, ViewPositionsTakeTheNearestWorldCopy) {
  const QSizeF view(800, 600);
  // Across the antimeridian: two degrees east of a centre at 179 is -179.
  const QPointF p = ToView({0, -179}, {0, 179}, 3, view);
  EXPECT_NEAR(p.x(), 400 + 2.0 / 360 * WorldSize(3), 1e-9);
  EXPECT_NEAR(p.y(), 300, 1e-9);
  const LatLng back = FromView(p, {0, 179}, 3, view);
  EXPECT_NEAR(back.longitude, -179, 1e-9);
  EXPECT_NEAR(back.latitude, 0, 1e-9);
  EXPECT_EQ(ToView({30, 100}, {30, 100}, 4.5, view), QPointF(400, 300));
}

TEST(Projection, TileLevelsAndZoomLimits) {
  struct Case {
    double zoom;
    double clamped;
    int level;
  };
  for (const auto& c : {Case{0, 1, 1}, Case{-3, 1, 1}, Case{1.49, 1.49, 1}, Case{1.5, 1.5, 2}, Case{5.8, 5.8, 6},
                        Case{6, 6, 6}, Case{9, 6, 6}, Case{NAN, 1, 1}}) {
    EXPECT_DOUBLE_EQ(ClampZoom(c.zoom), c.clamped) << c.zoom;
    EXPECT_EQ(TileLevel(c.zoom), c.level) << c.zoom;
  }
}

TEST(Projection, CoveringTiles) {
  // Zoom 1 in a view wider than the world: the two columns repeat, rows stop at the poles.
  auto tiles = CoveringTiles({0, 0}, 1, QSizeF(1300, 700));
  std::set<TileKey> keys;
  for (const auto& t : tiles) {
    keys.insert(t.key);
    EXPECT_EQ(t.key.z, 1);
    EXPECT_GE(t.key.x, 0);
    EXPECT_LT(t.key.x, 2);
    EXPECT_GE(t.key.y, 0);
    EXPECT_LT(t.key.y, 2);
    EXPECT_EQ(t.target.size(), QSizeF(256, 256));
  }
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_GT(tiles.size(), 8u);  // more than one copy of the world
  // The world's middle is at the view's middle, its copies a world apart.
  for (const auto& t : tiles) {
    if (t.key == TileKey{1, 1, 1}) {
      EXPECT_DOUBLE_EQ(std::fmod(t.target.left() - 650 + 5120, 512), 0) << t.target.left();
    }
  }

  // Zoom 5.8 draws level 6 tiles scaled down; together they cover the view.
  const QSizeF view(1000, 800);
  tiles = CoveringTiles({30, 100}, 5.8, view);
  QRectF covered;
  for (const auto& t : tiles) {
    EXPECT_EQ(t.key.z, 6);
    EXPECT_NEAR(t.target.width(), 256 * std::exp2(-0.2), 1e-9);
    covered |= t.target;
  }
  EXPECT_TRUE(covered.contains(QRectF(QPointF(), view)));
  EXPECT_TRUE(CoveringTiles({0, 0}, 3, QSizeF()).empty());
}

}  // namespace
}  // namespace talvane::map
