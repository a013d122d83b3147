// The colours the tiles are drawn in (light; dark mode inverts their
// brightness). Multiples of 8, so that a tile whose blends are coarsened to
// fit a palette keeps them exactly and shows no seam against its neighbours.
#pragma once

#include <QColor>

namespace talvane::map::style {

inline const QColor kWater(0xB0, 0xD0, 0xE0);
inline const QColor kLand(0xF0, 0xF0, 0xE8);
inline const QColor kCoast(0x88, 0xA8, 0xC0);
inline const QColor kBorder(0xB8, 0xA8, 0xA0);

}  // namespace talvane::map::style
