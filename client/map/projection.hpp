// Spherical Web Mercator (EPSG:3857) in the pixel space of 256-pixel tiles:
// at zoom z the world is 256 * 2^z pixels square, x growing east from the
// antimeridian and y growing south from the northern edge.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <cstddef>
#include <functional>
#include <vector>

#include "client/models/country_tables.hpp"

namespace talvane::map {

inline constexpr int kTileSize = 256;
inline constexpr int kMinZoom = 1;
inline constexpr int kMaxZoom = 6;
// The latitude at which the projected world is square.
inline constexpr double kMaxLatitude = 85.05112877980659;

double WorldSize(double zoom);
double ClampZoom(double zoom);
double ClampLatitude(double latitude);
// Into [-180, 180).
double WrapLongitude(double longitude);

// Latitudes beyond the square world are clamped to its edge; longitudes are
// taken as given, so 190 lands east of the world's right edge.
QPointF Project(LatLng point, double zoom);
// The latitude is clamped to the square world; the longitude is wrapped.
LatLng Unproject(QPointF pixel, double zoom);

struct TileKey {
  int z = 0, x = 0, y = 0;
  bool operator==(const TileKey&) const = default;
  auto operator<=>(const TileKey&) const = default;
};

// The tile level drawn for a fractional zoom: the nearest whole level in range.
int TileLevel(double zoom);

struct PlacedTile {
  TileKey key;    // x wrapped into the world's columns
  QRectF target;  // in view pixels
};

// The tiles that cover a view of the given size whose centre shows `center`
// at `zoom`. Columns repeat around the world; rows beyond the poles are left out.
std::vector<PlacedTile> CoveringTiles(LatLng center, double zoom, QSizeF view);

// Where a point appears in the view, taking the world copy nearest the centre.
QPointF ToView(LatLng point, LatLng center, double zoom, QSizeF view);
LatLng FromView(QPointF viewPoint, LatLng center, double zoom, QSizeF view);

}  // namespace talvane::map

template <>
struct std::hash<talvane::map::TileKey> {
  size_t operator()(const talvane::map::TileKey& k) const noexcept {
    return (size_t(k.z) << 40) ^ (size_t(unsigned(k.x)) << 20) ^ size_t(unsigned(k.y));
  }
};
