// The offline world map behind the dashboard: Web Mercator tiles of zoom 1
// to 6, panned by dragging (with fling) and zoomed by wheel or pinch, with a
// circle marker per node position and the camera following the selected node.
//
// It draws in the scene graph: tiles are textures placed per frame, markers
// sprites over one texture, so items laid over it never make it draw again.
//
//   import Talvane.Map
//   WorldMap {
//     anchors.fill: parent
//     markers: nodeMarkers  // [{latitude, longitude, selected}, {code: "JP"}, ...] or a model
//     darkMode: dark; backgroundColor: dark ? surface : surfaceContainerLow
//   }
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "client/map/projection.hpp"
#include "client/map/tile_cache.hpp"

class QSGTexture;

namespace talvane::map {

struct Marker {
  LatLng point;
  bool selected = false;
  bool operator==(const Marker&) const = default;
};

// Markers from a list as QML hands it, each entry a map (or object) with
// "latitude" and "longitude", or a country "code" placed at the country's
// centre, and "selected"; or from a list model with roles of those names.
// Entries with neither a point nor a known code are left out.
std::vector<Marker> MarkersFromVariant(const QVariantList& list);
std::vector<Marker> MarkersFromModel(const QAbstractItemModel& model);

class WorldMap : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // A list (see MarkersFromVariant) or a QAbstractItemModel, followed as it changes.
  Q_PROPERTY(QVariant markers READ markers WRITE setMarkers NOTIFY markersChanged)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY markersChanged)
  Q_PROPERTY(bool darkMode READ darkMode WRITE setDarkMode NOTIFY darkModeChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY backgroundColorChanged)
  Q_PROPERTY(qreal mapOpacity READ mapOpacity WRITE setMapOpacity NOTIFY mapOpacityChanged)
  Q_PROPERTY(qreal zoom READ zoom WRITE setZoom NOTIFY cameraChanged)
  Q_PROPERTY(qreal centerLatitude READ centerLatitude WRITE setCenterLatitude NOTIFY cameraChanged)
  Q_PROPERTY(qreal centerLongitude READ centerLongitude WRITE setCenterLongitude NOTIFY cameraChanged)
  Q_PROPERTY(QString tileSource READ tileSource WRITE setTileSource NOTIFY tileSourceChanged)
  // The strips at the top and bottom that other items cover: the selected
  // marker is brought to the middle of what is left.
  Q_PROPERTY(qreal topInset READ topInset WRITE setTopInset NOTIFY insetsChanged)
  Q_PROPERTY(qreal bottomInset READ bottomInset WRITE setBottomInset NOTIFY insetsChanged)

 public:
  static constexpr double kDefaultZoom = 3;
  static constexpr double kSelectedZoom = 5.8;
  // At or above this zoom the camera stays put for an unchanged selection.
  static constexpr double kKeepZoom = 4;
  static constexpr LatLng kDefaultCenter{30, 100};

  explicit WorldMap(QQuickItem* parent = nullptr);
  ~WorldMap() override;

  QVariant markers() const { return markerSource_; }
  void setMarkers(const QVariant& markers);
  void setMarkers(const QVariantList& list) { setMarkers(QVariant(list)); }
  bool hasSelection() const { return selectedPoint_.has_value(); }
  bool darkMode() const { return dark_; }
  void setDarkMode(bool dark);
  QColor backgroundColor() const { return background_; }
  void setBackgroundColor(const QColor& color);
  qreal mapOpacity() const { return opacity_; }
  void setMapOpacity(qreal opacity);
  qreal zoom() const { return zoom_; }
  void setZoom(qreal zoom);
  qreal centerLatitude() const { return center_.latitude; }
  void setCenterLatitude(qreal latitude);
  qreal centerLongitude() const { return center_.longitude; }
  void setCenterLongitude(qreal longitude);
  QString tileSource() const { return tileSource_; }
  void setTileSource(const QString& source);
  qreal topInset() const { return topInset_; }
  void setTopInset(qreal inset);
  qreal bottomInset() const { return bottomInset_; }
  void setBottomInset(qreal inset);

  // Moves the camera to the selected marker at zoom 5.8, whatever the zoom.
  Q_INVOKABLE void jumpToSelected();
  // Without animation; the zoom is kept within 1 to 6.
  Q_INVOKABLE void moveTo(qreal latitude, qreal longitude, qreal zoom);

  LatLng center() const { return center_; }
  const std::vector<Marker>& placedMarkers() const { return markers_; }
  std::optional<LatLng> selectedPoint() const { return selectedPoint_; }
  // For checks and measurements: frames the map has drawn, and its caches.
  int framesDrawn() const { return frames_; }
  int cachedTiles() const { return images_.size(); }
  qint64 cachedTileBytes() const;
  void setTileCacheCapacity(int tiles);
  bool flinging() const { return fling_.isActive(); }

 Q_SIGNALS:
  void markersChanged();
  void darkModeChanged();
  void backgroundColorChanged();
  void mapOpacityChanged();
  void cameraChanged();
  void tileSourceChanged();
  void insetsChanged();

 protected:
  void componentComplete() override;
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void releaseResources() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void touchEvent(QTouchEvent* e) override;
  void mouseUngrabEvent() override;
  void touchUngrabEvent() override;
  bool event(QEvent* e) override;

 private:
  // Camera follow: moves to `point` at 5.8 unless it equals `compared` and
  // the zoom is already 4 or more.
  void applyPoint(std::optional<LatLng> point, std::optional<LatLng> compared);
  // A new marker list, as if the dashboard built the map again.
  void placeMarkers(std::vector<Marker> placed);
  void readModel();
  void setCamera(LatLng center, double zoom);
  // The camera that shows point in the middle of the open part of the view.
  void frame(LatLng point, double zoom);
  void panBy(QPointF delta);
  void zoomAround(QPointF viewPoint, double zoom);
  void startDrag(QPointF pos, qint64 time);
  void dragTo(QPointF pos, qint64 time);
  void endDrag(qint64 time);
  void flingStep();
  const QImage& tileImage(TileKey key);
  // Every tile is decoded again (other source, other filter).
  void dropTiles();

  QVariant markerSource_;
  QPointer<QAbstractItemModel> model_;
  std::vector<QMetaObject::Connection> modelConnections_;
  std::vector<Marker> markers_;
  std::optional<LatLng> selectedPoint_;
  bool dark_ = false;
  QColor background_ = Qt::transparent;
  qreal opacity_ = 0.92;
  LatLng center_ = kDefaultCenter;
  double zoom_ = kDefaultZoom;
  QString tileSource_;
  qreal topInset_ = 0, bottomInset_ = 0;
  // Whether the camera is where the selection put it (no pan or zoom since).
  bool framed_ = false;

  // Decoded tiles (dark-filtered in dark mode), only the source of new
  // textures, which live on the render thread: a few are enough.
  TileCache<QImage> images_{8};
  struct TextureCache;
  std::unique_ptr<TextureCache> textures_;
  bool texturesStale_ = false;
  std::atomic<int> frames_{0};  // counted on the render thread

  // Dragging, with the last moves for the release velocity.
  bool dragging_ = false;
  QPointF lastPos_;
  std::deque<std::pair<qint64, QPointF>> samples_;
  QElapsedTimer clock_;
  QTimer fling_;
  QPointF velocity_;  // view pixels per second
  qint64 lastFlingStep_ = 0;
  // Pinching: the distance and zoom when the second finger came down.
  double pinchDistance_ = 0, pinchZoom_ = 0;
  QPointF pinchCenter_;
};

}  // namespace talvane::map
