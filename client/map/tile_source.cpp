/*
 * Turns a tile key into a premultiplied picture, read from the built-in pack or from a file. A
 * failed read leaves a null image, which LoadTile replaces with the missing-tile picture. Dark
 * filtering is a separate step that LoadTile does not apply.
 */
#include "client/map/tile_source.hpp"

#include <QFile>
#include <QResource>

#include <algorithm>

#include "client/map/tile_pack.hpp"

// The pack is a resource patched into an object file of this library; the
// call keeps the linker from dropping that object.
static void InitTileResource() { Q_INIT_RESOURCE(map_tiles); }

namespace talvane::map {

QImage MissingTile() {
  QImage img(1, 1, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgba(255, 0, 0, 127));
  return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage DarkFiltered(const QImage& image) {
  // Straight alpha, so that the luminance comes from the full colour values and not from ones
  // already scaled down by transparency.
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const QRgb p = line[x];
      const double lum = 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
      // The extra 0.5 makes the cast round to nearest: (176, 208, 224) has luminance 202.35 and
      // becomes 53.
      const int v = std::clamp(int(255.5 - lum), 0, 255);
      line[x] = qRgba(v, v, v, qAlpha(p));
    }
  }
  return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

const TilePack* BuiltInTiles() {
  // Parsed on the first call and kept, failure included, so the returned pointer stays valid for
  // later callers.
  static const std::optional<TilePack> pack = [] {
    InitTileResource();
    const QResource r(QStringLiteral(":/talvane/map/map_tiles.pack"));
    if (!r.isValid()) return std::optional<TilePack>();
    // Stored uncompressed, the resource is read in place from the program's data.
    if (r.compressionAlgorithm() == QResource::NoCompression)
      return TilePack::Parse(QByteArray::fromRawData(reinterpret_cast<const char*>(r.data()), qsizetype(r.size())));
    return TilePack::Parse(r.uncompressedData());
  }();
  return pack ? &*pack : nullptr;
}

QImage LoadTile(const QString& source, TileKey key) {
  QImage img;
  if (source.isEmpty()) {
    // A key absent from the pack gives empty bytes, which do not decode, so img stays null.
    if (const TilePack* pack = BuiltInTiles()) img.loadFromData(pack->tile(key), "PNG");
  } else {
    QString path = source;
    path.replace(QStringLiteral("{z}"), QString::number(key.z))
        .replace(QStringLiteral("{x}"), QString::number(key.x))
        .replace(QStringLiteral("{y}"), QString::number(key.y));
    img.load(path);
  }
  if (img.isNull()) return MissingTile();
  return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace talvane::map
