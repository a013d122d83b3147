/*
 * Converts between coordinates and pixels and works out which tiles a view needs. Project and
 * Unproject are the base; ToView, FromView and CoveringTiles project the view's centre with its
 * longitude wrapped and place everything relative to it. TileLevel and CoveringTiles clamp the
 * zoom themselves, while Project, Unproject, ToView and FromView use it as given. No state is kept
 * between calls.
 */
#include "client/map/projection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvane::map {

double WorldSize(double zoom) { return kTileSize * std::exp2(zoom); }

double ClampZoom(double zoom) {
  // NaN needs its own case: comparisons with it are false, so clamp would hand it back.
  if (std::isnan(zoom)) return kMinZoom;
  return std::clamp(zoom, double(kMinZoom), double(kMaxZoom));
}

double ClampLatitude(double latitude) { return std::clamp(latitude, -kMaxLatitude, kMaxLatitude); }

double WrapLongitude(double longitude) {
  if (longitude >= -180.0 && longitude < 180.0) return longitude;
  double l = std::fmod(longitude + 180.0, 360.0);
  // fmod keeps the sign of its first argument: -190 gives -10 here, then 350, and so 170.
  if (l < 0) l += 360.0;
  return l - 180.0;
}

QPointF Project(LatLng point, double zoom) {
  const double size = WorldSize(zoom);
  const double lat = ClampLatitude(point.latitude) * std::numbers::pi / 180.0;
  const double x = (point.longitude + 180.0) / 360.0 * size;
  const double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / std::numbers::pi) / 2.0 * size;
  return {x, y};
}

LatLng Unproject(QPointF pixel, double zoom) {
  const double size = WorldSize(zoom);
  const double y = std::clamp(pixel.y(), 0.0, size);
  const double n = std::numbers::pi * (1.0 - 2.0 * y / size);
  const double lat = std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
  return {ClampLatitude(lat), WrapLongitude(pixel.x() / size * 360.0 - 180.0)};
}

int TileLevel(double zoom) { return int(std::lround(ClampZoom(zoom))); }

std::vector<PlacedTile> CoveringTiles(LatLng center, double zoom, QSizeF view) {
  std::vector<PlacedTile> out;
  if (view.isEmpty()) return out;
  zoom = ClampZoom(zoom);
  const int level = TileLevel(zoom);
  // Zoom 5.8 uses level 6 at a scale of 2^-0.2, about 0.87, so a tile is about 223 pixels wide.
  const double scale = std::exp2(zoom - level);
  const double tile = kTileSize * scale;  // a tile's size on screen
  const int columns = 1 << level;
  // The centre in the tile level's pixels.
  const QPointF c = Project({center.latitude, WrapLongitude(center.longitude)}, level) * scale;
  const double left = c.x() - view.width() / 2, top = c.y() - view.height() / 2;
  const int x0 = int(std::floor(left / tile)), x1 = int(std::floor((left + view.width()) / tile));
  const int y0 = std::max(0, int(std::floor(top / tile)));
  const int y1 = std::min(columns - 1, int(std::floor((top + view.height()) / tile)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // Only the key is wrapped: with 2 columns, x = -1 loads column 1. The target keeps the
      // unwrapped x, so copies of the world lie side by side.
      const int wrapped = ((x % columns) + columns) % columns;
      out.push_back({{level, wrapped, y}, QRectF(x * tile - left, y * tile - top, tile, tile)});
    }
  }
  return out;
}

QPointF ToView(LatLng point, LatLng center, double zoom, QSizeF view) {
  const double size = WorldSize(zoom);
  const QPointF c = Project({center.latitude, WrapLongitude(center.longitude)}, zoom);
  QPointF p = Project({point.latitude, WrapLongitude(point.longitude)}, zoom);
  double dx = p.x() - c.x();
  // Takes off whole worlds: at zoom 3, going from 179 to -179 gives about -2036.6, which becomes
  // 11.4.
  dx -= size * std::round(dx / size);
  return {view.width() / 2 + dx, view.height() / 2 + p.y() - c.y()};
}

LatLng FromView(QPointF viewPoint, LatLng center, double zoom, QSizeF view) {
  const QPointF c = Project({center.latitude, WrapLongitude(center.longitude)}, zoom);
  return Unproject(c + viewPoint - QPointF(view.width() / 2, view.height() / 2), zoom);
}

}  // namespace talvane::map
