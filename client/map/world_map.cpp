#include "client/map/world_map.hpp"

#include <QNativeGestureEvent>
#include <QPainter>
#include <QQuickWindow>
#include <QRunnable>
#include <QSGImageNode>
#include <QSGNode>
#include <QSGOpacityNode>
#include <QSGRectangleNode>

#include <algorithm>
#include <cmath>

#include "client/map/centroids.hpp"
#include "client/map/tile_source.hpp"

namespace talvane::map {
namespace {

// Fling: the release speed decays with this time constant until it is slow.
constexpr double kFlingDecaySeconds = 0.3;
constexpr double kFlingStartSpeed = 60, kFlingStopSpeed = 15;  // pixels per second
constexpr qint64 kVelocityWindowMs = 100;
// One wheel notch zooms by half a level.
constexpr double kWheelZoomPerNotch = 0.5;

// Marker sprites, side by side in one texture: plain, dimmed, selected.
constexpr int kSpriteSize = 22;  // logical pixels, the 9-pixel ring and its 2-pixel pen with room
enum Sprite { kPlain, kDimmed, kSelected };
const QColor kBlue(0x21, 0x96, 0xF3), kGreen(0x4C, 0xAF, 0x50);

QColor WithAlpha(QColor c, double a) {
  c.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
  return c;
}

QImage SpriteSheet(qreal dpr) {
  const int side = int(std::ceil(kSpriteSize * dpr));
  QImage img(side * 3, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(dpr, dpr);
  auto circle = [&](double r, QColor fill, QPen pen) {
    p.setBrush(fill.alpha() ? QBrush(fill) : QBrush(Qt::NoBrush));
    p.setPen(pen);
    p.drawEllipse(QPointF(kSpriteSize / 2.0, kSpriteSize / 2.0), r, r);
  };
  for (int s = 0; s < 3; ++s) {
    p.save();
    p.translate(s * side / dpr, 0);
    const bool selected = s == kSelected;
    const double dim = s == kDimmed ? 0.65 : 1.0;
    const QColor colour = selected ? kGreen : kBlue;
    circle(selected ? 9 : 8, WithAlpha(colour, (selected ? 0.45 : 0.28) * dim), Qt::NoPen);
    circle(selected ? 5 : 4.5, WithAlpha(colour, dim), QPen(WithAlpha(Qt::white, dim), selected ? 1.5 : 0.8));
    if (selected) circle(9, Qt::transparent, QPen(WithAlpha(kGreen, 0.6), 2));
    p.restore();
  }
  p.end();
  return img;
}

std::optional<double> Number(const QVariant& v) {
  bool ok = false;
  const double d = v.toDouble(&ok);
  if (!v.isValid() || !ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

namespace {

std::optional<Marker> MarkerOf(const QVariant& latitude, const QVariant& longitude, const QVariant& code,
                               const QVariant& selected) {
  Marker marker;
  marker.selected = selected.toBool();
  const auto lat = Number(latitude), lon = Number(longitude);
  if (lat && lon) {
    marker.point = {*lat, *lon};
  } else if (auto c = CentroidOf(code.toString().toStdString())) {
    marker.point = *c;
  } else {
    return std::nullopt;
  }
  return marker;
}

const char* const kMarkerRoles[] = {"latitude", "longitude", "code", "selected"};

}  // namespace

std::vector<Marker> MarkersFromVariant(const QVariantList& list) {
  std::vector<Marker> out;
  out.reserve(size_t(list.size()));
  for (const QVariant& entry : list) {
    QVariantMap m = entry.toMap();
    if (m.isEmpty()) {
      if (auto* o = entry.value<QObject*>()) {
        for (const char* name : kMarkerRoles) m.insert(QLatin1String(name), o->property(name));
      }
    }
    if (auto marker = MarkerOf(m.value(QStringLiteral("latitude")), m.value(QStringLiteral("longitude")),
                               m.value(QStringLiteral("code")), m.value(QStringLiteral("selected"))))
      out.push_back(*marker);
  }
  return out;
}

std::vector<Marker> MarkersFromModel(const QAbstractItemModel& model) {
  int roles[4] = {-1, -1, -1, -1};
  const auto names = model.roleNames();
  for (auto it = names.begin(); it != names.end(); ++it) {
    for (int i = 0; i < 4; ++i)
      if (it.value() == kMarkerRoles[i]) roles[i] = it.key();
  }
  std::vector<Marker> out;
  out.reserve(size_t(model.rowCount()));
  for (int row = 0, n = model.rowCount(); row < n; ++row) {
    const QModelIndex index = model.index(row, 0);
    auto role = [&](int i) { return roles[i] < 0 ? QVariant() : model.data(index, roles[i]); };
    if (auto marker = MarkerOf(role(0), role(1), role(2), role(3))) out.push_back(*marker);
  }
  return out;
}

// Render-thread resources: tile textures by tile, and the marker sprites.
// A texture stays alive while a node still shows it, even once the cache let
// it go: the nodes take their new textures only later in the frame.
struct WorldMap::TextureCache {
  TileCache<std::shared_ptr<QSGTexture>> tiles{64};
  std::vector<std::shared_ptr<QSGTexture>> shown;
  std::shared_ptr<QSGTexture> sprites;
  qreal spriteDpr = 0;
};

namespace {

// The tiles and markers gain children after the map was first drawn. Qt's
// software renderer places a child added later by its parent's transform
// alone: under a plain node it would lose the item's place and clip and show
// offset by the map's own position (over the title bar, the side rail). So
// their parents are transform nodes, which carry the whole transform.
struct MapNode : QSGNode {
  QSGRectangleNode* background = nullptr;
  QSGOpacityNode* opacity = nullptr;
  QSGTransformNode* tiles = nullptr;
  QSGTransformNode* markers = nullptr;
};

// The texture comes first: the software renderer reads it on every change.
QSGImageNode* NewImageNode(QQuickWindow* win, QSGTexture* texture) {
  QSGImageNode* img = win->createImageNode();
  img->setTexture(texture);
  img->setOwnsTexture(false);
  img->setFiltering(QSGTexture::Linear);
  return img;
}

// Drops `from` and every node after it: the ones this frame did not reuse.
void RemoveFrom(QSGNode* parent, QSGNode* from) {
  while (from) {
    QSGNode* next = from->nextSibling();
    parent->removeChildNode(from);
    delete from;
    from = next;
  }
}

}  // namespace

WorldMap::WorldMap(QQuickItem* parent) : QQuickItem(parent), textures_(std::make_unique<TextureCache>()) {
  setFlag(ItemHasContents);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
  clock_.start();
  fling_.setInterval(16);
  fling_.setTimerType(Qt::PreciseTimer);
  connect(&fling_, &QTimer::timeout, this, &WorldMap::flingStep);
}

WorldMap::~WorldMap() { releaseResources(); }

void WorldMap::setMarkers(const QVariant& markers) {
  for (const auto& c : modelConnections_) disconnect(c);
  modelConnections_.clear();
  markerSource_ = markers;
  model_ = qobject_cast<QAbstractItemModel*>(markers.value<QObject*>());
  if (!model_) {
    placeMarkers(MarkersFromVariant(markers.toList()));
    return;
  }
  // Changes to other roles (a node's delay, say) leave the markers alone.
  auto changed = [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
    if (!model_) return;
    const auto names = model_->roleNames();
    const bool ours = roles.isEmpty() || std::any_of(roles.begin(), roles.end(), [&](int r) {
                        return std::any_of(std::begin(kMarkerRoles), std::end(kMarkerRoles),
                                           [&](const char* n) { return names.value(r) == n; });
                      });
    if (ours) readModel();
  };
  QAbstractItemModel* m = model_;
  modelConnections_ = {
      connect(m, &QAbstractItemModel::dataChanged, this, changed),
      connect(m, &QAbstractItemModel::rowsInserted, this, &WorldMap::readModel),
      connect(m, &QAbstractItemModel::rowsRemoved, this, &WorldMap::readModel),
      connect(m, &QAbstractItemModel::rowsMoved, this, &WorldMap::readModel),
      connect(m, &QAbstractItemModel::modelReset, this, &WorldMap::readModel),
      connect(m, &QAbstractItemModel::layoutChanged, this, &WorldMap::readModel),
      connect(m, &QObject::destroyed, this, [this] { placeMarkers({}); }),
  };
  readModel();
}

void WorldMap::readModel() {
  if (model_) placeMarkers(MarkersFromModel(*model_));
}

void WorldMap::placeMarkers(std::vector<Marker> placed) {
  const std::optional<LatLng> previous = selectedPoint_;
  std::optional<LatLng> selected;
  for (const auto& m : placed) {
    if (m.selected) {
      selected = m.point;
      break;
    }
  }
  if (placed != markers_) {
    markers_ = std::move(placed);
    selectedPoint_ = selected;
    update();
    Q_EMIT markersChanged();
  }
  // Every new list is a rebuild: the camera follows the selection.
  // Made by QML, the item waits for all its properties before it moves.
  if (isComponentComplete()) applyPoint(selected, previous);
}

void WorldMap::setDarkMode(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  dropTiles();
  Q_EMIT darkModeChanged();
}

void WorldMap::setBackgroundColor(const QColor& color) {
  if (background_ == color) return;
  background_ = color;
  update();
  Q_EMIT backgroundColorChanged();
}

void WorldMap::setMapOpacity(qreal opacity) {
  opacity = std::isnan(opacity) ? 0 : std::clamp(opacity, 0.0, 1.0);
  if (opacity_ == opacity) return;
  opacity_ = opacity;
  update();
  Q_EMIT mapOpacityChanged();
}

void WorldMap::setZoom(qreal zoom) { setCamera(center_, zoom); }
void WorldMap::setCenterLatitude(qreal latitude) { setCamera({latitude, center_.longitude}, zoom_); }
void WorldMap::setCenterLongitude(qreal longitude) { setCamera({center_.latitude, longitude}, zoom_); }

void WorldMap::setTileSource(const QString& source) {
  if (tileSource_ == source) return;
  tileSource_ = source;
  dropTiles();
  Q_EMIT tileSourceChanged();
}

void WorldMap::dropTiles() {
  images_.clear();
  texturesStale_ = true;  // freed on the render thread, at the next frame
  update();
}

void WorldMap::jumpToSelected() {
  if (selectedPoint_) frame(*selectedPoint_, kSelectedZoom);
}

void WorldMap::frame(LatLng point, double zoom) {
  fling_.stop();
  zoom = ClampZoom(zoom);
  // The view's centre lies half the difference of the insets below the
  // middle of the open part.
  const double shift = (bottomInset_ - topInset_) / 2;
  // Without a shift the point itself: a round trip through the projection
  // would move it by its rounding.
  setCamera(shift == 0 ? point : Unproject(Project(point, zoom) + QPointF(0, shift), zoom), zoom);
  framed_ = true;
}

void WorldMap::setTopInset(qreal inset) {
  if (inset == topInset_ || !std::isfinite(inset)) return;
  topInset_ = inset;
  if (framed_ && selectedPoint_) frame(*selectedPoint_, zoom_);
  Q_EMIT insetsChanged();
}

void WorldMap::setBottomInset(qreal inset) {
  if (inset == bottomInset_ || !std::isfinite(inset)) return;
  bottomInset_ = inset;
  if (framed_ && selectedPoint_) frame(*selectedPoint_, zoom_);
  Q_EMIT insetsChanged();
}

void WorldMap::moveTo(qreal latitude, qreal longitude, qreal zoom) {
  fling_.stop();
  framed_ = false;
  setCamera({latitude, longitude}, zoom);
}

qint64 WorldMap::cachedTileBytes() const {
  qint64 n = 0;
  for (const auto& [key, img] : images_.entries()) n += img.sizeInBytes();
  return n;
}

void WorldMap::setTileCacheCapacity(int tiles) { images_.setCapacity(tiles); }

void WorldMap::componentComplete() {
  QQuickItem::componentComplete();
  if (selectedPoint_) applyPoint(selectedPoint_, std::nullopt);
}

void WorldMap::applyPoint(std::optional<LatLng> point, std::optional<LatLng> compared) {
  if (!point) return;
  if (point == compared && zoom_ >= kKeepZoom) return;
  frame(*point, kSelectedZoom);
}

void WorldMap::setCamera(LatLng center, double zoom) {
  if (!std::isfinite(center.latitude) || !std::isfinite(center.longitude)) return;
  center = {ClampLatitude(center.latitude), WrapLongitude(center.longitude)};
  zoom = ClampZoom(zoom);
  if (center == center_ && zoom == zoom_) return;
  center_ = center;
  zoom_ = zoom;
  update();
  Q_EMIT cameraChanged();
}

void WorldMap::panBy(QPointF delta) {
  framed_ = false;
  const QPointF c = Project(center_, zoom_) - delta;
  setCamera(Unproject(c, zoom_), zoom_);
}

void WorldMap::zoomAround(QPointF viewPoint, double zoom) {
  framed_ = false;
  zoom = ClampZoom(zoom);
  const QSizeF view = size();
  const LatLng anchor = FromView(viewPoint, center_, zoom_, view);
  // The anchor stays under the pointer: the centre sits the same offset away.
  const QPointF offset = viewPoint - QPointF(view.width() / 2, view.height() / 2);
  QPointF a = Project(anchor, zoom);
  // Keep the anchor's world copy next to the old centre's.
  const double world = WorldSize(zoom);
  const QPointF c0 = Project(center_, zoom);
  a.rx() += world * std::round((c0.x() + offset.x() - a.x()) / world);
  setCamera(Unproject(a - offset, zoom), zoom);
}

void WorldMap::startDrag(QPointF pos, qint64 time) {
  fling_.stop();
  dragging_ = true;
  lastPos_ = pos;
  samples_.clear();
  samples_.emplace_back(time, pos);
}

void WorldMap::dragTo(QPointF pos, qint64 time) {
  if (!dragging_) return;
  panBy(pos - lastPos_);
  lastPos_ = pos;
  samples_.emplace_back(time, pos);
  while (samples_.size() > 2 && samples_.front().first < time - kVelocityWindowMs) samples_.pop_front();
}

void WorldMap::endDrag(qint64 time) {
  if (!dragging_) return;
  dragging_ = false;
  if (samples_.size() < 2 || samples_.back().first < time - kVelocityWindowMs) return;
  const auto& [t0, p0] = samples_.front();
  const auto& [t1, p1] = samples_.back();
  const double dt = std::max<qint64>(t1 - t0, 1) / 1000.0;
  velocity_ = (p1 - p0) / dt;
  if (std::hypot(velocity_.x(), velocity_.y()) < kFlingStartSpeed) return;
  lastFlingStep_ = clock_.elapsed();
  fling_.start();
}

void WorldMap::flingStep() {
  const qint64 now = clock_.elapsed();
  const double dt = std::max<qint64>(now - lastFlingStep_, 1) / 1000.0;
  lastFlingStep_ = now;
  // The distance of an exponentially slowing move over dt.
  const double decay = std::exp(-dt / kFlingDecaySeconds);
  panBy(velocity_ * kFlingDecaySeconds * (1 - decay));
  velocity_ *= decay;
  if (std::hypot(velocity_.x(), velocity_.y()) < kFlingStopSpeed) fling_.stop();
}

// Input events carry the time the user moved; a busy event loop that hands them
// on late must not read as a slow drag.
void WorldMap::mousePressEvent(QMouseEvent* e) {
  startDrag(e->position(), qint64(e->timestamp()));
  e->accept();
}

void WorldMap::mouseMoveEvent(QMouseEvent* e) {
  dragTo(e->position(), qint64(e->timestamp()));
  e->accept();
}

void WorldMap::mouseReleaseEvent(QMouseEvent* e) {
  dragTo(e->position(), qint64(e->timestamp()));
  endDrag(qint64(e->timestamp()));
  e->accept();
}

void WorldMap::wheelEvent(QWheelEvent* e) {
  // The wheel turned away from the hand zooms in, also where the desktop
  // inverts the deltas for natural scrolling.
  const double notches = (e->inverted() ? -1 : 1) * e->angleDelta().y() / 120.0;
  if (notches == 0) return e->ignore();
  fling_.stop();
  zoomAround(e->position(), zoom_ + notches * kWheelZoomPerNotch);
  e->accept();
}

void WorldMap::touchEvent(QTouchEvent* e) {
  const auto& points = e->points();
  const qint64 now = qint64(e->timestamp());
  std::vector<QPointF> down;
  for (const auto& p : points)
    if (p.state() != QEventPoint::Released) down.push_back(p.position());
  if (down.size() >= 2) {
    const double distance = std::max(1.0, QLineF(down[0], down[1]).length());
    if (pinchDistance_ == 0) {
      // A pinch zooms around where it began; it does not move the map.
      dragging_ = false;
      fling_.stop();
      pinchDistance_ = distance;
      pinchZoom_ = zoom_;
      pinchCenter_ = (down[0] + down[1]) / 2;
    } else {
      zoomAround(pinchCenter_, pinchZoom_ + std::log2(distance / pinchDistance_));
    }
  } else if (down.size() == 1) {
    if (pinchDistance_ != 0 || !dragging_) {
      pinchDistance_ = 0;
      startDrag(down[0], now);
    } else {
      dragTo(down[0], now);
    }
  } else {
    pinchDistance_ = 0;
    endDrag(now);
  }
  e->accept();
}

// Another item took the pointer: the drag or pinch ends where it is, without a fling.
void WorldMap::mouseUngrabEvent() { dragging_ = false; }

void WorldMap::touchUngrabEvent() {
  dragging_ = false;
  pinchDistance_ = 0;
}

bool WorldMap::event(QEvent* e) {
  if (e->type() == QEvent::NativeGesture) {
    auto* g = static_cast<QNativeGestureEvent*>(e);
    if (g->gestureType() == Qt::ZoomNativeGesture) {
      zoomAround(g->position(), zoom_ + std::log2(std::max(0.01, 1 + g->value())));
      return true;
    }
  }
  return QQuickItem::event(e);
}

const QImage& WorldMap::tileImage(TileKey key) {
  if (QImage* img = images_.find(key)) return *img;
  QImage img = LoadTile(tileSource_, key);
  if (dark_) img = DarkFiltered(img);
  return images_.insert(key, std::move(img));
}

QSGNode* WorldMap::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<MapNode*>(old);
  QQuickWindow* win = window();
  if (!node) {
    node = new MapNode;
    node->background = win->createRectangleNode();
    node->appendChildNode(node->background);
    node->opacity = new QSGOpacityNode;
    node->appendChildNode(node->opacity);
    node->tiles = new QSGTransformNode;
    node->opacity->appendChildNode(node->tiles);
    node->markers = new QSGTransformNode;
    node->opacity->appendChildNode(node->markers);
  }
  ++frames_;
  std::vector<std::shared_ptr<QSGTexture>> wasShown = std::move(textures_->shown);
  textures_->shown.clear();
  if (texturesStale_) {
    textures_->tiles.clear();
    texturesStale_ = false;
  }
  const QSizeF view = size();
  node->background->setRect(QRectF(QPointF(), view));
  node->background->setColor(background_);
  node->opacity->setOpacity(opacity_);

  // Tiles: one image node per covering tile, reusing the nodes there are.
  const std::vector<PlacedTile> placed = CoveringTiles(center_, zoom_, view);
  // A frame's textures must all fit, or they would push each other out. The
  // decoded pictures are only the source of new textures: a few are enough.
  const int need = int(placed.size()) * 2;
  if (textures_->tiles.capacity() < need) textures_->tiles.setCapacity(need);
  QSGNode* child = node->tiles->firstChild();
  for (const auto& t : placed) {
    std::shared_ptr<QSGTexture>* tex = textures_->tiles.find(t.key);
    if (!tex) {
      tex = &textures_->tiles.insert(t.key, std::shared_ptr<QSGTexture>(win->createTextureFromImage(tileImage(t.key))));
    }
    textures_->shown.push_back(*tex);
    auto* img = static_cast<QSGImageNode*>(child);
    if (!img) node->tiles->appendChildNode(img = NewImageNode(win, tex->get()));
    img->setTexture(tex->get());
    img->setRect(t.target);
    img->setSourceRect(QRectF(QPointF(), (*tex)->textureSize()));
    child = img->nextSibling();
  }
  RemoveFrom(node->tiles, child);

  // Markers: sprite nodes over one shared texture, in list order so later
  // ones lie on top; the renderer draws them as one batch.
  const qreal dpr = win->effectiveDevicePixelRatio();
  if (!markers_.empty() && (!textures_->sprites || textures_->spriteDpr != dpr)) {
    wasShown.push_back(textures_->sprites);
    textures_->sprites.reset(win->createTextureFromImage(SpriteSheet(dpr)));
    textures_->spriteDpr = dpr;
  }
  const bool anySelected = selectedPoint_.has_value();
  const double world = WorldSize(zoom_);
  const double half = kSpriteSize / 2.0;
  const QSize sheet = markers_.empty() ? QSize() : textures_->sprites->textureSize();
  const QSizeF side(sheet.width() / 3.0, sheet.height());
  child = node->markers->firstChild();
  for (const auto& m : markers_) {
    const Sprite sprite = m.selected ? kSelected : anySelected ? kDimmed : kPlain;
    const QPointF p = ToView(m.point, center_, zoom_, view);
    if (p.y() < -half || p.y() > view.height() + half) continue;
    // Every copy of the world that shows, when the view is wider than it.
    const int k0 = int(std::ceil((-half - p.x()) / world)), k1 = int(std::floor((view.width() + half - p.x()) / world));
    for (int k = k0; k <= k1; ++k) {
      auto* img = static_cast<QSGImageNode*>(child);
      if (!img) node->markers->appendChildNode(img = NewImageNode(win, textures_->sprites.get()));
      img->setTexture(textures_->sprites.get());
      img->setSourceRect(QRectF(QPointF(int(sprite) * side.width(), 0), side));
      img->setRect(QRectF(p.x() + k * world - half, p.y() - half, 2 * half, 2 * half));
      child = img->nextSibling();
    }
  }
  RemoveFrom(node->markers, child);
  return node;
}

void WorldMap::releaseResources() {
  // Textures belong to the render thread; hand them over to be freed there.
  if (window() && textures_) {
    auto* cache = textures_.release();
    window()->scheduleRenderJob(QRunnable::create([cache] { delete cache; }),
                                QQuickWindow::BeforeSynchronizingStage);
    textures_ = std::make_unique<TextureCache>();
  }
}

}  // namespace talvane::map
