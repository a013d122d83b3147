// Where tile pictures come from: the built-in tile pack, or files named by
// a path template with {z}, {x} and {y}. A tile that cannot be read is the
// missing-tile picture, half-transparent red.
#pragma once

#include <QImage>
#include <QString>

#include "client/map/projection.hpp"

namespace talvane::map {

// One pixel of red at half opacity (255, 0, 0, 127), stretched over the tile.
QImage MissingTile();

// The dark-mode colour matrix: every channel becomes 255 minus the pixel's
// luminance (0.2126 R + 0.7152 G + 0.0722 B), so light tiles turn dark;
// alpha is kept.
QImage DarkFiltered(const QImage& image);

class TilePack;
// The tile set built into the program; null if it is damaged.
const TilePack* BuiltInTiles();

// `source` empty: the built-in tiles. Never a null picture.
QImage LoadTile(const QString& source, TileKey key);

}  // namespace talvane::map
