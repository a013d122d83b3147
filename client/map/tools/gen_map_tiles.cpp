// Draws the offline world map: 256-pixel Web Mercator tiles for zoom 1 to 6
// from GMT's data packages (countries of the Digital Chart of the World for
// the land, the low-resolution GSHHG shorelines and national borders for the
// lines), packed into one tile file. Also writes the centre of each country's
// largest piece of land as a C++ table.
//
//   talvane_map_tiles --gmt gmt --pack out.pack --centroids out.cpp [--threads n]
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/map/projection.hpp"
#include "client/map/tile_pack.hpp"
#include "client/map/tile_style.hpp"

namespace {

using talvane::LatLng;
using namespace talvane::map;

using namespace talvane::map::style;

struct Line {
  std::string code;  // the country, for the land
  int level = 0;     // shorelines: 1 sea, 2 lake, 3 island in a lake, 4 pond
  std::vector<QPointF> points;  // longitude, latitude
};

// GMT's multi-segment text: "> header" lines start a segment, then one
// "x y" pair per line. A country code follows "-Z" in DCW headers.
std::vector<Line> ParseSegments(const QByteArray& text) {
  std::vector<Line> out;
  const char* p = text.constData();
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = std::find(p, end, '\n');
    if (*p == '>') {
      Line l;
      const std::string_view header(p, size_t(eol - p));
      if (auto z = header.find("-Z"); z != std::string_view::npos) {
        const auto stop = header.find(' ', z);
        l.code = std::string(header.substr(z + 2, stop == std::string_view::npos ? stop : stop - z - 2));
      }
      if (auto lv = header.find("Level "); lv != std::string_view::npos)
        std::from_chars(header.data() + lv + 6, header.data() + header.size(), l.level);
      out.push_back(std::move(l));
    } else if (!out.empty()) {
      double x = 0, y = 0;
      const char* q = p;
      while (q < eol && (*q == ' ' || *q == '\t')) ++q;
      auto r = std::from_chars(q, eol, x);
      q = r.ptr;
      while (q < eol && (*q == ' ' || *q == '\t')) ++q;
      if (r.ec == std::errc() && std::from_chars(q, eol, y).ec == std::errc()) out.back().points.emplace_back(x, y);
    }
    p = eol + 1;
  }
  std::erase_if(out, [](const Line& l) { return l.points.size() < 2; });
  return out;
}

// Countries come in whatever longitude range GMT chose for the continent;
// each ring is shifted so that its middle lies in [-180, 180). A ring that
// goes all the way round (Antarctica) is closed over the pole instead of
// across the world.
void NormaliseRing(Line& ring) {
  auto [lo, hi] = std::minmax_element(ring.points.begin(), ring.points.end(),
                                      [](QPointF a, QPointF b) { return a.x() < b.x(); });
  const double minLon = lo->x(), maxLon = hi->x();
  if (maxLon - minLon > 350) {
    const size_t n = ring.points.size();
    for (size_t i = 0; i < n; ++i) {
      const QPointF a = ring.points[i], b = ring.points[(i + 1) % n];
      if (std::abs(a.x() - b.x()) > 180) {
        double sum = 0;
        for (auto p : ring.points) sum += p.y();
        const double pole = sum < 0 ? -90 : 90;
        // Out to the exact meridian where the ring was cut, so no sliver stays open.
        // A little past it, in fact: the copies a world apart then overlap.
        const double overlap = a.x() < b.x() ? -0.05 : 0.05;
        const double xa = 360 * std::round(a.x() / 360) + overlap, xb = 360 * std::round(b.x() / 360) - overlap;
        ring.points.insert(ring.points.begin() + long(i) + 1,
                           {QPointF(xa, a.y()), QPointF(xa, pole), QPointF(xb, pole), QPointF(xb, b.y())});
        break;
      }
    }
  }
  const double shift = 360.0 * std::floor(((minLon + maxLon) / 2 + 180) / 360);
  if (shift != 0)
    for (auto& p : ring.points) p.rx() -= shift;
}

// Shorelines come cut at the edges of GMT's bins; the piece that goes on
// starts where the last one ended. Joined back, they are rings to fill.
std::vector<Line> JoinRings(const std::vector<Line>& pieces, int level) {
  std::vector<Line> rings;
  std::vector<const Line*> open;
  for (const auto& p : pieces) {
    if (p.level != level) continue;
    if (p.points.front() == p.points.back()) rings.push_back(p);
    else open.push_back(&p);
  }
  auto key = [](QPointF p) { return std::pair(std::llround(p.x() * 1e6), std::llround(p.y() * 1e6)); };
  std::multimap<std::pair<long long, long long>, size_t> starts;
  for (size_t i = 0; i < open.size(); ++i) starts.emplace(key(open[i]->points.front()), i);
  std::vector<bool> used(open.size());
  for (size_t i = 0; i < open.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    Line ring = *open[i];
    for (;;) {
      if (key(ring.points.back()) == key(ring.points.front())) break;
      auto [lo, hi] = starts.equal_range(key(ring.points.back()));
      auto next = std::find_if(lo, hi, [&](const auto& e) { return !used[e.second]; });
      if (next == hi) break;  // left open: GMT's data has a few; it is filled as it is
      used[next->second] = true;
      const auto& more = open[next->second]->points;
      ring.points.insert(ring.points.end(), more.begin() + 1, more.end());
    }
    rings.push_back(std::move(ring));
  }
  return rings;
}

// Area and centroid on the longitude-latitude plane (shoelace formula).
struct Centroid {
  double area = 0;
  LatLng at;
};
Centroid RingCentroid(const std::vector<QPointF>& pts) {
  double a = 0, cx = 0, cy = 0;
  for (size_t i = 0, n = pts.size(); i < n; ++i) {
    const QPointF p = pts[i], q = pts[(i + 1) % n];
    const double cross = p.x() * q.y() - q.x() * p.y();
    a += cross;
    cx += (p.x() + q.x()) * cross;
    cy += (p.y() + q.y()) * cross;
  }
  if (a == 0) return {};
  return {std::abs(a / 2), {std::clamp(cy / (3 * a), -90.0, 90.0), WrapLongitude(cx / (3 * a))}};
}

QByteArray CentroidSource(const std::vector<Line>& land) {
  std::map<std::string, Centroid> best;
  for (const auto& ring : land) {
    if (ring.code.size() != 2) continue;
    const Centroid c = RingCentroid(ring.points);
    auto& b = best[ring.code];
    if (c.area > b.area) b = c;
  }
  QByteArray out =
      "// Generated by talvane_map_tiles: the centre of each country's largest piece of land in the\n"
      "// Digital Chart of the World.\n"
      "#include \"client/map/centroids.hpp\"\n\n"
      "namespace talvane::map {\n\n"
      "const std::vector<CountryCentroid>& CountryCentroids() {\n"
      "  static const std::vector<CountryCentroid> table{\n";
  for (const auto& [code, c] : best) {
    if (c.area == 0) continue;
    char line[96];
    std::snprintf(line, sizeof line, "      {\"%s\", {%.2f, %.2f}},\n", code.c_str(), c.at.latitude, c.at.longitude);
    out += line;
  }
  out += "  };\n  return table;\n}\n\n}  // namespace talvane::map\n";
  return out;
}

// One shape projected at one zoom, with the points closer than a fraction
// of a pixel to their predecessor dropped.
struct Shape {
  int country = -1;  // index into the country list for land, -1 for lines
  QPolygonF points;
  QRectF bounds;
};

// Areas (land, lakes) need three points and a size of some tenths of a pixel.
std::vector<Shape> ProjectAll(const std::vector<Line>& lines, int zoom, bool areas,
                              const std::map<std::string, int>& countries = {}) {
  std::vector<Shape> out;
  out.reserve(lines.size());
  const double tolerance = 0.35;
  for (const auto& l : lines) {
    Shape s;
    if (!l.code.empty()) s.country = countries.at(l.code);
    for (const QPointF& p : l.points) {
      const QPointF q = Project({p.y(), p.x()}, zoom);
      if (!s.points.isEmpty() && std::abs(q.x() - s.points.back().x()) < tolerance &&
          std::abs(q.y() - s.points.back().y()) < tolerance)
        continue;
      s.points.push_back(q);
    }
    if (s.points.size() < 2) continue;
    if (areas && s.points.size() < 3) continue;
    s.bounds = s.points.boundingRect();
    if (areas && s.bounds.width() < 0.3 && s.bounds.height() < 0.3) continue;
    out.push_back(std::move(s));
  }
  return out;
}

struct ZoomShapes {
  int zoom;
  std::vector<Shape> land, lakes, lakeIslands, coast, borders;
};

// One row of tiles across the whole world, drawn at once.
QImage DrawRow(const ZoomShapes& z, int row, int countryCount) {
  const int world = kTileSize << z.zoom;
  QImage strip(world, kTileSize, QImage::Format_RGB32);
  strip.fill(kWater);
  QPainter p(&strip);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(0, -row * kTileSize);
  const QRectF band(-world, row * kTileSize - 2, 3.0 * world, kTileSize + 4);
  // Copies of a shape shifted by a world to the left or right, where they show.
  auto eachCopy = [&](const Shape& s, auto&& draw) {
    if (!s.bounds.intersects(band) && s.bounds.height() > 0) return;
    if (s.bounds.height() == 0 && (s.bounds.top() < band.top() || s.bounds.top() > band.bottom())) return;
    for (int k = -1; k <= 1; ++k) {
      const double dx = double(k) * world;
      if (s.bounds.right() + dx < -2 || s.bounds.left() + dx > world + 2) continue;
      draw(dx);
    }
  };
  // Each country's pieces in one path per world copy, so its holes (enclaves)
  // stay open and copies that overlap at the seam do not cancel out.
  std::vector<QPainterPath> paths(static_cast<size_t>(countryCount) * 3);
  for (const auto& s : z.land) {
    eachCopy(s, [&](double dx) {
      const size_t copy = size_t(std::lround(dx / world) + 1);
      paths[size_t(s.country) * 3 + copy].addPolygon(s.points.translated(dx, 0));
    });
  }
  p.setPen(Qt::NoPen);
  p.setBrush(kLand);
  for (auto& path : paths) {
    if (path.isEmpty()) continue;
    path.setFillRule(Qt::OddEvenFill);
    p.drawPath(path);
  }
  // The countries cover the lakes; GSHHG's lakes and their islands go on top.
  auto fill = [&](const std::vector<Shape>& shapes, QColor color) {
    p.setBrush(color);
    for (const auto& s : shapes) eachCopy(s, [&](double dx) { p.drawPolygon(s.points.translated(dx, 0)); });
  };
  fill(z.lakes, kWater);
  fill(z.lakeIslands, kLand);
  p.setBrush(Qt::NoBrush);
  const double width = z.zoom >= 4 ? 0.9 : 0.7;
  auto stroke = [&](const std::vector<Shape>& shapes, QColor color) {
    QPen pen(color, width);
    pen.setCosmetic(true);
    p.setPen(pen);
    for (const auto& s : shapes) eachCopy(s, [&](double dx) { p.drawPolyline(s.points.translated(dx, 0)); });
  };
  stroke(z.borders, kBorder);
  stroke(z.coast, kCoast);
  p.end();
  return strip;
}

// A tile has few colours (four and their antialiased blends), so it is
// written with a palette, a third of the size. Where the blends come to more
// than 256 colours, their lowest bits are dropped until they fit.
std::optional<QImage> Palettised(const QImage& tile, QRgb mask) {
  QHash<QRgb, int> index;
  QList<QRgb> colours;
  QImage out(tile.size(), QImage::Format_Indexed8);
  for (int y = 0; y < tile.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(tile.constScanLine(y));
    uchar* o = out.scanLine(y);
    for (int x = 0; x < tile.width(); ++x) {
      const QRgb c = (in[x] & mask) | 0xff000000u;
      auto it = index.find(c);
      if (it == index.end()) {
        if (colours.size() == 256) return std::nullopt;
        it = index.insert(c, int(colours.size()));
        colours.push_back(c);
      }
      o[x] = uchar(*it);
    }
  }
  out.setColorTable(colours);
  return out;
}

QImage Palettised(const QImage& tile) {
  for (QRgb mask : {0xffffffu, 0xfefefeu, 0xfcfcfcu, 0xf8f8f8u})
    if (auto img = Palettised(tile, mask)) return *img;
  return tile.convertToFormat(QImage::Format_RGB888);
}

QByteArray EncodePng(const QImage& tile) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter w(&buffer, "png");
  w.write(Palettised(tile));
  return bytes;
}

QByteArray RunGmt(const QString& gmt, const QStringList& args) {
  // GMT leaves a gmt.history file where it runs, whatever its settings say.
  static const QTemporaryDir scratch;
  QProcess proc;
  proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc.setWorkingDirectory(scratch.path());
  proc.start(gmt, args);
  if (!proc.waitForFinished(-1) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
    std::fprintf(stderr, "talvane_map_tiles: %s %s failed (are gmt-dcw and gmt-gshhg-low installed?)\n",
                 qPrintable(gmt), qPrintable(args.join(u' ')));
    std::exit(1);
  }
  return proc.readAllStandardOutput();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString gmt = QStringLiteral("gmt"), packPath, centroidPath;
  // A few threads are enough to stay well within the build's time; more
  // would only crowd a shared machine.
  int threads = std::min(4, QThread::idealThreadCount());
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == u"--gmt") gmt = args[i + 1];
    else if (args[i] == u"--pack") packPath = args[i + 1];
    else if (args[i] == u"--centroids") centroidPath = args[i + 1];
    else if (args[i] == u"--threads") threads = std::max(1, args[i + 1].toInt());
  }
  if (packPath.isEmpty() || centroidPath.isEmpty()) {
    std::fprintf(stderr, "usage: talvane_map_tiles [--gmt gmt] --pack out.pack --centroids out.cpp [--threads n]\n");
    return 2;
  }

  // GMT's text output is its slow part: one process per continent, side by side.
  const QStringList continents{QStringLiteral("=AF"), QStringLiteral("=AN"), QStringLiteral("=AS"),
                               QStringLiteral("=EU"), QStringLiteral("=NA"), QStringLiteral("=OC"),
                               QStringLiteral("=SA")};
  std::vector<std::vector<Line>> landParts(size_t(continents.size()));
  std::vector<Line> shores, borders;
  {
    std::vector<std::thread> jobs;
    std::atomic<int> next{0};
    const int tasks = int(continents.size()) + 2;
    auto work = [&] {
      for (int t; (t = next++) < tasks;) {
        if (t == 0) {
          shores = ParseSegments(RunGmt(gmt, {QStringLiteral("coast"), QStringLiteral("-Rd"), QStringLiteral("-Dl"),
                                              QStringLiteral("-W0.1p"), QStringLiteral("-M")}));
        } else if (t == 1) {
          borders = ParseSegments(RunGmt(gmt, {QStringLiteral("coast"), QStringLiteral("-Rd"), QStringLiteral("-Dl"),
                                               QStringLiteral("-N1"), QStringLiteral("-M")}));
        } else {
          landParts[size_t(t - 2)] =
              ParseSegments(RunGmt(gmt, {QStringLiteral("coast"), QStringLiteral("-E") + continents[t - 2] + QStringLiteral("+z"),
                                         QStringLiteral("-M"), QStringLiteral("--FORMAT_FLOAT_OUT=%.3f")}));
        }
      }
    };
    for (int i = 0; i < std::max(2, threads); ++i) jobs.emplace_back(work);
    for (auto& j : jobs) j.join();
  }
  std::vector<Line> land;
  for (auto& part : landParts)
    for (auto& ring : part) land.push_back(std::move(ring));
  std::map<std::string, int> countries;
  for (auto& ring : land) {
    NormaliseRing(ring);
    countries.try_emplace(ring.code, int(countries.size()));
  }
  // Sea and lake shores are drawn as lines; lakes (and islands in them) are also filled.
  std::vector<Line> coast;
  for (const auto& l : shores)
    if (l.level == 1 || l.level == 2) coast.push_back(l);
  const std::vector<Line> lakes = JoinRings(shores, 2), lakeIslands = JoinRings(shores, 3);
  if (land.empty() || coast.empty() || lakes.empty() || borders.empty()) {
    std::fprintf(stderr, "talvane_map_tiles: GMT gave no map data\n");
    return 1;
  }

  QFile centroids(centroidPath);
  if (!centroids.open(QIODevice::WriteOnly) || centroids.write(CentroidSource(land)) < 0) {
    std::fprintf(stderr, "talvane_map_tiles: cannot write %s\n", qPrintable(centroidPath));
    return 1;
  }
  centroids.close();

  std::vector<ZoomShapes> zooms;
  for (int z = kMaxZoom; z >= kMinZoom; --z)
    zooms.push_back({z, ProjectAll(land, z, true, countries), ProjectAll(lakes, z, true),
                     ProjectAll(lakeIslands, z, true), ProjectAll(coast, z, false), ProjectAll(borders, z, false)});

  // Rows of the deepest zoom first, so the long jobs start early.
  std::vector<std::pair<const ZoomShapes*, int>> rows;
  for (const auto& z : zooms)
    for (int r = 0; r < (1 << z.zoom); ++r) rows.emplace_back(&z, r);
  TilePackWriter writer;
  std::map<QRgb, QByteArray> plain;  // one colour all over (open sea, inland): encoded once
  std::mutex mu;
  int tiles = 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < rows.size();) {
      const auto [z, row] = rows[i];
      const QImage strip = DrawRow(*z, row, int(countries.size()));
      for (int x = 0; x < (1 << z->zoom); ++x) {
        const QImage tile = strip.copy(x * kTileSize, 0, kTileSize, kTileSize);
        const auto* px = reinterpret_cast<const QRgb*>(tile.constBits());
        const bool uniform = std::all_of(px, px + kTileSize * kTileSize, [&](QRgb c) { return c == px[0]; });
        QByteArray png;
        if (uniform) {
          std::lock_guard lock(mu);
          png = plain[px[0]];
        }
        if (png.isEmpty()) png = EncodePng(tile);
        std::lock_guard lock(mu);
        if (uniform) plain[px[0]] = png;
        writer.add({z->zoom, x, row}, png);
        ++tiles;
      }
    }
  };
  {
    std::vector<std::thread> jobs;
    for (int i = 0; i < threads; ++i) jobs.emplace_back(work);
    for (auto& j : jobs) j.join();
  }

  QFile pack(packPath);
  const QByteArray bytes = writer.finish();
  if (!pack.open(QIODevice::WriteOnly) || pack.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "talvane_map_tiles: cannot write %s\n", qPrintable(packPath));
    return 1;
  }
  std::printf("talvane_map_tiles: %zu tiles (%d distinct), %lld bytes\n", size_t(tiles),
              writer.distinctBlobs(), qlonglong(bytes.size()));
  return 0;
}
