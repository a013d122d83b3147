#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>
#include <memory>

#include "client/map/centroids.hpp"
#include "client/map/world_map.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_MapPlugin)

namespace talvane::map {
namespace {

QVariantMap At(double lat, double lon, bool selected = false) {
  return {{QStringLiteral("latitude"), lat}, {QStringLiteral("longitude"), lon}, {QStringLiteral("selected"), selected}};
}

// A map filling a shown window on the offscreen platform.
struct MapWindow {
  explicit MapWindow(QSize size = {800, 600}, QVariantList markers = {}) {
    window.resize(size);
    map = new WorldMap(window.contentItem());
    map->setSize(size);
    map->setBackgroundColor(QColor(0xf0, 0xf0, 0xf0));
    map->setMarkers(markers);  // made in C++, the item is complete at once
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QImage grab() { return window.grabWindow(); }
  // Pressed at `from`, moved to `to` in steps; still pressed.
  // The steps are spaced on the events' own clock, which the map reads; a
  // loaded machine's delays in between do not change the drag's speed.
  void drag(QPoint from, QPoint to, int steps, int msPerStep) {
    QTest::mousePress(&window, Qt::LeftButton, {}, from);
    for (int i = 1; i <= steps; ++i) QTest::mouseMove(&window, from + (to - from) * i / steps, msPerStep);
  }

  QQuickWindow window;
  WorldMap* map = nullptr;
};

TEST(WorldMap, StartsOnTheDefaultCentreOrTheSelectedNode) {
  MapWindow plain;
  EXPECT_EQ(plain.map->center(), (LatLng{30, 100}));
  EXPECT_DOUBLE_EQ(plain.map->zoom(), 3);
  EXPECT_DOUBLE_EQ(plain.map->mapOpacity(), 0.92);

  MapWindow selected({800, 600}, {At(35.68, 139.69), At(51.5, -0.13, true)});
  EXPECT_EQ(selected.map->center(), (LatLng{51.5, -0.13}));
  EXPECT_DOUBLE_EQ(selected.map->zoom(), 5.8);
}

TEST(WorldMap, MarkersFromListEntries) {
  QObject obj;
  obj.setProperty("code", QStringLiteral("jp"));
  obj.setProperty("selected", true);
  const QVariantList list{At(1, 2), QVariantMap{{QStringLiteral("code"), QStringLiteral("FR")}},
                          QVariantMap{{QStringLiteral("code"), QStringLiteral("ZZ")}},  // nowhere: left out
                          QVariantMap{{QStringLiteral("latitude"), 5}},                 // half a point, no code
                          QVariant::fromValue(&obj)};
  const auto markers = MarkersFromVariant(list);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0], (Marker{{1, 2}, false}));
  EXPECT_EQ(markers[1].point, *CentroidOf("FR"));
  EXPECT_EQ(markers[2], (Marker{*CentroidOf("JP"), true}));
}

TEST(WorldMap, FollowsAMarkerModel) {
  enum { kLat = Qt::UserRole + 1, kLon, kCode, kSelected, kDelay };
  auto model = std::make_unique<QStandardItemModel>();
  model->setItemRoleNames({{kLat, "latitude"}, {kLon, "longitude"}, {kCode, "code"}, {kSelected, "selected"},
                           {kDelay, "delay"}});
  auto row = [&](QVariant lat, QVariant lon, QString code, bool selected) {
    auto* item = new QStandardItem;
    item->setData(lat, kLat);
    item->setData(lon, kLon);
    item->setData(code, kCode);
    item->setData(selected, kSelected);
    model->appendRow(item);
  };
  row(35.68, 139.69, {}, true);
  row(51.5, -0.13, {}, false);
  row({}, {}, QStringLiteral("FR"), false);
  MapWindow w;
  w.map->setMarkers(QVariant::fromValue<QObject*>(model.get()));
  ASSERT_EQ(w.map->placedMarkers().size(), 3u);
  EXPECT_EQ(w.map->placedMarkers()[2].point, *CentroidOf("FR"));
  EXPECT_EQ(w.map->center(), (LatLng{35.68, 139.69}));
  QTest::qWait(50);
  const int frames = w.map->framesDrawn();
  // The nodes' delays change: the markers are not read again, the map not drawn.
  for (int i = 0; i < 10; ++i) model->item(i % 3)->setData(100 + i, kDelay);
  QTest::qWait(50);
  EXPECT_EQ(w.map->framesDrawn(), frames);
  // The selection moves to London: the camera follows.
  w.map->moveTo(0, 0, 3);
  model->item(0)->setData(false, kSelected);
  model->item(1)->setData(true, kSelected);
  EXPECT_EQ(w.map->center(), (LatLng{51.5, -0.13}));
  model->removeRow(2);
  EXPECT_EQ(w.map->placedMarkers().size(), 2u);
  model.reset();
  EXPECT_TRUE(w.map->placedMarkers().empty());
  // Back to a plain list, which the old model no longer changes.
  w.map->setMarkers(QVariantList{At(1, 2)});
  EXPECT_EQ(w.map->placedMarkers().size(), 1u);
}

TEST(WorldMap, ZoomStaysWithinOneToSix) {
  MapWindow w;
  struct Case {
    double set, want;
  };
  for (const auto& c : {Case{9, 6}, Case{0, 1}, Case{-2, 1}, Case{4.25, 4.25}, Case{6, 6}}) {
    w.map->setZoom(c.set);
    EXPECT_DOUBLE_EQ(w.map->zoom(), c.want) << c.set;
  }
  // Wheel notches zoom half a level each around the pointer and stop at the limits.
  w.map->moveTo(0, 0, 5);
  const QPoint pointer(600, 300);
  const LatLng under = FromView(pointer, w.map->center(), w.map->zoom(), w.map->size());
  QWheelEvent in(pointer, w.window.mapToGlobal(pointer), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&w.window, &in);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 5.5);
  const LatLng still = FromView(pointer, w.map->center(), w.map->zoom(), w.map->size());
  EXPECT_NEAR(still.latitude, under.latitude, 1e-9);
  EXPECT_NEAR(still.longitude, under.longitude, 1e-9);
  for (int i = 0; i < 5; ++i) QCoreApplication::sendEvent(&w.window, &in);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 6);
  QWheelEvent out(pointer, w.window.mapToGlobal(pointer), {}, {0, -120 * 20}, Qt::NoButton, {}, Qt::NoScrollPhase,
                  false);
  QCoreApplication::sendEvent(&w.window, &out);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 1);
  // Natural scrolling inverts the deltas: the same turn of the wheel still
  // zooms in, the opposite one out.
  QWheelEvent naturalIn(pointer, w.window.mapToGlobal(pointer), {}, {0, -120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                        true);
  QCoreApplication::sendEvent(&w.window, &naturalIn);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 1.5);
  QWheelEvent naturalOut(pointer, w.window.mapToGlobal(pointer), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                         true);
  QCoreApplication::sendEvent(&w.window, &naturalOut);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 1);
}

TEST(WorldMap, CameraFollowsTheSelectedNode) {
  MapWindow w({800, 600}, {At(35.68, 139.69, true), At(51.5, -0.13)});
  const LatLng tokyo{35.68, 139.69}, london{51.5, -0.13};
  ASSERT_EQ(w.map->center(), tokyo);
  // The user looks elsewhere at zoom 4.5; the same selection comes again: no move.
  w.map->moveTo(10, 10, 4.5);
  w.map->setMarkers({At(35.68, 139.69, true), At(51.5, -0.13), At(1.35, 103.8)});
  EXPECT_EQ(w.map->center(), (LatLng{10, 10}));
  EXPECT_DOUBLE_EQ(w.map->zoom(), 4.5);
  // Zoomed out below 4, the same selection recentres.
  w.map->moveTo(10, 10, 3.5);
  w.map->setMarkers({At(35.68, 139.69, true), At(51.5, -0.13)});
  EXPECT_EQ(w.map->center(), tokyo);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 5.8);
  // Another node picked elsewhere: the camera goes there at 5.8.
  w.map->moveTo(10, 10, 6);
  w.map->setMarkers({At(35.68, 139.69), At(51.5, -0.13, true)});
  EXPECT_EQ(w.map->center(), london);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 5.8);
  // No selection: the camera stays.
  w.map->moveTo(10, 10, 2);
  w.map->setMarkers(QVariantList{At(35.68, 139.69)});
  EXPECT_EQ(w.map->center(), (LatLng{10, 10}));
  EXPECT_FALSE(w.map->hasSelection());
  w.map->jumpToSelected();  // nothing to jump to
  EXPECT_EQ(w.map->center(), (LatLng{10, 10}));
  // The jump goes to the selection at any zoom.
  w.map->setMarkers(QVariantList{At(1.35, 103.8, true)});
  w.map->moveTo(10, 10, 5);
  w.map->jumpToSelected();
  EXPECT_EQ(w.map->center(), (LatLng{1.35, 103.8}));
  EXPECT_DOUBLE_EQ(w.map->zoom(), 5.8);
}

TEST(WorldMap, DragPansAndAQuickReleaseFlings) {
  MapWindow w;
  w.map->moveTo(0, 0, 3);
  // A slow drag, held still before the release: the map follows the pointer exactly.
  w.drag({400, 300}, {500, 300}, 4, 10);
  QTest::mouseRelease(&w.window, Qt::LeftButton, {}, {500, 300}, 150);
  const double perPixel = 360.0 / WorldSize(3);
  EXPECT_NEAR(w.map->center().longitude, -100 * perPixel, 1e-9);
  EXPECT_FALSE(w.map->flinging());

  // A quick flick keeps the map moving the same way after the release, then stops.
  w.map->moveTo(0, 0, 3);
  w.drag({400, 300}, {350, 300}, 5, 8);
  QTest::mouseRelease(&w.window, Qt::LeftButton, {}, {350, 300});
  const double atRelease = w.map->center().longitude;
  EXPECT_NEAR(atRelease, 50 * perPixel, 1e-9);
  EXPECT_TRUE(w.map->flinging());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.map->flinging(); }, 5000));
  // Further east, by less than half a world (the speed is at most 50 px in 40 ms).
  EXPECT_GT(w.map->center().longitude, atRelease + 10 * perPixel);
  // Pressing again stops a fling at once.
  w.drag({400, 300}, {100, 300}, 3, 5);
  QTest::mouseRelease(&w.window, Qt::LeftButton, {}, {100, 300});
  ASSERT_TRUE(w.map->flinging());
  QTest::mousePress(&w.window, Qt::LeftButton, {}, {300, 300});
  EXPECT_FALSE(w.map->flinging());
  QTest::mouseRelease(&w.window, Qt::LeftButton, {}, {300, 300});
}

TEST(WorldMap, PinchZoomsAroundWhereItBegan) {
  MapWindow w;
  w.map->moveTo(20, 20, 3);
  auto device = std::unique_ptr<QPointingDevice>(QTest::createTouchDevice());
  const QPoint a(300, 300), b(500, 300);
  const LatLng mid = FromView(QPointF(400, 300), w.map->center(), 3, w.map->size());
  // The window hands on touch moves once per frame: each step is waited for,
  // a move until the map shows it (a busy machine draws late).
  auto step = [] { QTest::qWait(30); };
  // The checks after each wait say what was reached.
  auto zoomReaches = [&](double z) {
    (void)QTest::qWaitFor([&] { return std::abs(w.map->zoom() - z) < 1e-9; }, 5000);
  };
  QTest::touchEvent(&w.window, device.get()).press(0, a).press(1, b);
  step();
  QTest::touchEvent(&w.window, device.get()).move(0, {200, 300}).move(1, {600, 300});  // twice as far apart
  zoomReaches(4);
  EXPECT_NEAR(w.map->zoom(), 4, 1e-9);
  const LatLng still = FromView(QPointF(400, 300), w.map->center(), w.map->zoom(), w.map->size());
  EXPECT_NEAR(still.latitude, mid.latitude, 1e-9);
  EXPECT_NEAR(still.longitude, mid.longitude, 1e-9);
  // The fingers moving together do not move the map; spreading far stops at 6.
  QTest::touchEvent(&w.window, device.get()).move(0, {0, 500}).move(1, {800, 500});
  zoomReaches(5);
  EXPECT_NEAR(w.map->zoom(), 5, 1e-9);
  const LatLng stillThere = FromView(QPointF(400, 300), w.map->center(), w.map->zoom(), w.map->size());
  EXPECT_NEAR(stillThere.latitude, mid.latitude, 1e-9);
  QTest::touchEvent(&w.window, device.get()).move(0, {-2000, 300}).move(1, {3000, 300});
  zoomReaches(6);
  EXPECT_DOUBLE_EQ(w.map->zoom(), 6);
  QTest::touchEvent(&w.window, device.get()).release(0, {-2000, 300}).release(1, {3000, 300});
  step();

  // One finger drags like the mouse.
  w.map->moveTo(0, 0, 2);
  QTest::touchEvent(&w.window, device.get()).press(0, {400, 300});
  step();
  QTest::touchEvent(&w.window, device.get()).move(0, {400, 380});
  (void)QTest::qWaitFor([&] { return w.map->center().latitude != 0; }, 5000);
  const double lat = w.map->center().latitude;
  EXPECT_NEAR(Project({lat, 0}, 2).y(), WorldSize(2) / 2 - 80, 1e-6);
  QTest::qWait(150);  // held still: no fling
  QTest::touchEvent(&w.window, device.get()).release(0, {400, 380});
  step();
  EXPECT_FALSE(w.map->flinging());
}

TEST(WorldMap, OnlyItsOwnChangesMakeItDraw) {
  MapWindow w({800, 600}, {At(35.68, 139.69, true)});
  auto* overlay = new QQuickItem(w.window.contentItem());
  overlay->setSize({200, 40});
  QTest::qWait(50);
  const int frames = w.map->framesDrawn();
  ASSERT_GT(frames, 0);
  // Overlays changing, and an equal marker list, leave the map as drawn.
  for (int i = 0; i < 20; ++i) {
    overlay->setX(i);
    w.map->setMarkers(QVariantList{At(35.68, 139.69, true)});
    w.window.update();
    QTest::qWait(5);
  }
  QTest::qWait(50);
  EXPECT_EQ(w.map->framesDrawn(), frames);
  w.map->setMarkers({At(35.68, 139.69, true), At(1, 1)});
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.map->framesDrawn() > frames; }, 2000));
}

TEST(WorldMap, TileCacheStaysBoundedWhilePanning) {
  MapWindow w({1000, 800});
  w.map->setTileCacheCapacity(64);
  w.map->moveTo(0, 0, 6);
  for (int i = 0; i < 40; ++i) {
    w.map->moveTo(0, i * 9.0, 6);
    w.grab();
    EXPECT_LE(w.map->cachedTiles(), 64);
  }
  EXPECT_EQ(w.map->cachedTiles(), 64);
  EXPECT_EQ(w.map->cachedTileBytes(), 64 * 256 * 256 * 4);
}

// Qt's software renderer, which machines without a graphics processor get,
// draws what a map adds after its first frame (the markers once the groups
// come, tiles of a new zoom) in the map's place and within its bounds, also
// when the map does not sit at the window's corner.
TEST(WorldMap, UnderTheSoftwareRendererWhatComesLaterKeepsTheMapsPlace) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);  // this test's own process
  QQuickWindow window;
  window.setColor(Qt::white);
  window.resize(600, 400);
  // Beside a rail and below a title bar.
  const QPointF at(88, 40);
  auto* slot = new QQuickItem(window.contentItem());
  slot->setPosition(at);
  slot->setSize({512, 360});
  auto* map = new WorldMap(slot);
  map->setSize(slot->size());
  map->setClip(true);
  map->setBackgroundColor(QColor(0xf0, 0xf0, 0xf0));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return map->framesDrawn() > 0; }, 2000));
  ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);

  const int frames = map->framesDrawn();
  map->setMarkers(QVariantList{At(35.68, 139.69), At(1.35, 103.8, true)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return map->framesDrawn() > frames; }, 2000));
  const QImage img = window.grabWindow();
  const auto green = [](QColor c) { return c.green() > c.red() + 40 && c.green() > c.blue() + 40; };
  const QPointF sg = at + ToView({1.35, 103.8}, map->center(), map->zoom(), map->size());
  EXPECT_TRUE(green(img.pixelColor(sg.toPoint()))) << "no marker where the map places it";
  EXPECT_FALSE(green(img.pixelColor((sg - at).toPoint()))) << "the marker is drawn offset by the map's place";
  // Outside the map the window stays as it was.
  int outside = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      outside += !QRectF(at, map->size()).contains(QPointF(x, y)) && img.pixelColor(x, y) != QColor(Qt::white);
  EXPECT_EQ(outside, 0) << "pixels drawn outside the map";
}

// Rendered pictures, light and dark, at a few zooms; kept for a person to look at.
TEST(WorldMap, RendersTilesMarkersAndTheDarkFilter) {
  QDir().mkpath(QStringLiteral(MAP_RENDER_DIR));
  const QVariantList markers{At(35.68, 139.69), At(1.35, 103.8, true), At(22.3, 114.2), At(37.5, 127),
                             At(40.7, -74), At(51.5, -0.13)};
  struct Shot {
    const char* name;
    double zoom;
    LatLng center;
    bool dark;
  };
  const Shot shots[] = {
      {"z1_light", 1, {20, 0}, false},   {"z1_dark", 1, {20, 0}, true},   {"z3_light", 3, {30, 100}, false},
      {"z3_dark", 3, {30, 100}, true},   {"z58_light", 5.8, {1.35, 103.8}, false},
      {"z58_dark", 5.8, {1.35, 103.8}, true},
  };
  for (const auto& s : shots) {
    MapWindow w({1000, 700}, markers);
    w.map->setDarkMode(s.dark);
    w.map->setBackgroundColor(s.dark ? QColor(0x14, 0x14, 0x18) : QColor(0xf4, 0xf0, 0xf4));
    w.map->moveTo(s.center.latitude, s.center.longitude, s.zoom);
    const QImage img = w.grab();
    ASSERT_FALSE(img.isNull()) << s.name;
    img.save(QStringLiteral(MAP_RENDER_DIR "/%1.png").arg(QLatin1String(s.name)));
    // The selected marker's green core sits where Singapore is.
    const QPointF sg = ToView({1.35, 103.8}, w.map->center(), w.map->zoom(), w.map->size());
    const QColor core = img.pixelColor(sg.toPoint());
    EXPECT_GT(core.green(), core.red() + 40) << s.name;
    EXPECT_GT(core.green(), core.blue() + 40) << s.name;
    // Open sea far from the markers: light blue, or dark grey in the dark theme.
    const QPointF sea = ToView({-40, -120}, w.map->center(), w.map->zoom(), w.map->size());
    if (QRectF(0, 0, 1000, 700).contains(sea)) {
      const QColor c = img.pixelColor(sea.toPoint());
      if (s.dark) {
        EXPECT_LT(c.lightness(), 90) << s.name;
        EXPECT_NEAR(c.red(), c.blue(), 12) << s.name;
      } else {
        EXPECT_GT(c.blue(), c.red() + 20) << s.name;
      }
    }
  }
}

TEST(WorldMap, MissingTilesShowTranslucentRed) {
  QTemporaryDir dir;
  // One real tile among missing ones.
  QDir().mkpath(dir.filePath(QStringLiteral("3/6")));
  QImage green(256, 256, QImage::Format_RGB32);
  green.fill(QColor(0, 200, 0));
  ASSERT_TRUE(green.save(dir.filePath(QStringLiteral("3/6/3.png"))));
  MapWindow w({600, 400});
  w.map->setBackgroundColor(Qt::white);
  w.map->setMapOpacity(1);
  w.map->setTileSource(dir.filePath(QStringLiteral("{z}/{x}/{y}.png")));
  const TileKey present{3, 6, 3};
  // Centre the view on the present tile.
  const LatLng middle = Unproject(QPointF(present.x * 256 + 128, present.y * 256 + 128), 3);
  w.map->moveTo(middle.latitude, middle.longitude, 3);
  QImage img = w.grab();
  img.save(QStringLiteral(MAP_RENDER_DIR "/missing_tiles.png"));
  EXPECT_EQ(img.pixelColor(300, 200), QColor(0, 200, 0));
  // Half-transparent red over white.
  const QColor red = img.pixelColor(20, 20);
  EXPECT_EQ(red.red(), 255);
  EXPECT_NEAR(red.green(), 128, 2);
  EXPECT_NEAR(red.blue(), 128, 2);
}

TEST(WorldMap, QmlModuleMakesTheItem) {
  QQmlEngine engine;
  QQmlComponent c(&engine);
  c.setData(
      "import Talvane.Map\n"
      "WorldMap { width: 400; height: 300; darkMode: true; mapOpacity: 3;\n"
      "  markers: [{latitude: 48.85, longitude: 2.35, selected: true}, {code: 'DE'}] }",
      QUrl());
  std::unique_ptr<QObject> obj(c.create());
  ASSERT_TRUE(obj) << c.errorString().toStdString();
  auto* map = qobject_cast<WorldMap*>(obj.get());
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->darkMode());
  EXPECT_DOUBLE_EQ(map->mapOpacity(), 1);  // clamped
  EXPECT_EQ(map->placedMarkers().size(), 2u);
  EXPECT_EQ(map->center(), (LatLng{48.85, 2.35}));
  EXPECT_DOUBLE_EQ(map->zoom(), 5.8);
}

}  // namespace
}  // namespace talvane::map
