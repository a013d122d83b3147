// Frame time of a window with the world map against the same window without
// it, both measured in each iteration:
//   BM_DelayUpdates: 1,000 proxies' delays change every frame, in 1,000
//     labels over the map and in the node model the map takes its 1,000
//     markers from;
//   BM_MarkerUpdates: another of 1,000 markers is selected every frame;
//   BM_Pan: the map pans a few pixels every frame with 200 markers.
// Counters: each window's frame time, their ratio, how often the map itself
// was drawn (map_draws; 0 for the delay updates: overlays never redraw it),
// and the decoded tile cache's size after the run.
//
// A frame is timed from the change to the window's frame swap, so the
// window's own frame pacing is part of both times (the empty window's time
// is that floor). Runs on the offscreen platform (software renderer) unless
// QT_QPA_PLATFORM says otherwise, for example xcb under Xvfb (OpenGL).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QEventLoop>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <memory>

#include "client/map/world_map.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_MapPlugin)

namespace {

using talvane::map::WorldMap;
using Clock = std::chrono::steady_clock;

const char* kScene = R"(
import QtQuick
import Talvane.Map
Item {
  id: root
  property bool withMap: false
  property var delays: []
  property alias map: loader.item
  width: 1000; height: 700
  Loader { id: loader; anchors.fill: parent; active: root.withMap
    sourceComponent: WorldMap { backgroundColor: "#f4f0f4" } }
  Flow {
    anchors.fill: parent; anchors.margins: 8; spacing: 2
    Repeater { model: 1000
      Text { width: 48; font.pixelSize: 9; text: (root.delays[index] || 0) + "ms"
             color: root.delays[index] < 600 ? "green" : "orange" } }
  }
}
)";

QVariantList Markers(int n, int selected) {
  QVariantList out;
  auto* rng = QRandomGenerator::global();
  for (int i = 0; i < n; ++i) {
    out.push_back(QVariantMap{{QStringLiteral("latitude"), rng->bounded(120.0) - 60},
                              {QStringLiteral("longitude"), rng->bounded(360.0) - 180},
                              {QStringLiteral("selected"), i == selected}});
  }
  return out;
}

QVariantList Delays() {
  QVariantList out;
  auto* rng = QRandomGenerator::global();
  for (int i = 0; i < 1000; ++i) out.push_back(rng->bounded(1, 1200));
  return out;
}

struct Scene {
  Scene(QQmlEngine& engine, bool withMap) {
    QQmlComponent c(&engine);
    c.setData(kScene, QUrl());
    root.reset(qobject_cast<QQuickItem*>(c.create()));
    if (!root) qFatal("%s", qPrintable(c.errorString()));
    root->setProperty("withMap", withMap);
    window.resize(1000, 700);
    root->setParentItem(window.contentItem());
    window.show();
    map = root->property("map").value<WorldMap*>();
    frame();
  }
  // From the change to the frame on screen. The window draws only what
  // changed; grabbing it instead would draw (and, with OpenGL, sync) it all.
  double frame() {
    const auto t0 = Clock::now();
    QEventLoop loop;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    window.update();
    loop.exec();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
  WorldMap* map = nullptr;
};

void Report(benchmark::State& state, double emptyMs, double mapMs, int draws, const WorldMap* map) {
  const double n = double(state.iterations());
  state.counters["empty_ms"] = emptyMs / n;
  state.counters["map_ms"] = mapMs / n;
  state.counters["ratio"] = mapMs / std::max(emptyMs, 1e-9);
  state.counters["map_draws"] = draws;
  state.counters["cache_tiles"] = map->cachedTiles();
  state.counters["cache_MiB"] = double(map->cachedTileBytes()) / (1 << 20);
}

// The nodes as a list model: position, selection and delay roles.
std::unique_ptr<QStandardItemModel> NodeModel(const QVariantList& markers) {
  auto model = std::make_unique<QStandardItemModel>();
  model->setItemRoleNames({{Qt::UserRole, "latitude"}, {Qt::UserRole + 1, "longitude"},
                           {Qt::UserRole + 2, "selected"}, {Qt::UserRole + 3, "delay"}});
  for (const QVariant& v : markers) {
    const QVariantMap m = v.toMap();
    auto* item = new QStandardItem;
    item->setData(m.value(QStringLiteral("latitude")), Qt::UserRole);
    item->setData(m.value(QStringLiteral("longitude")), Qt::UserRole + 1);
    item->setData(m.value(QStringLiteral("selected")), Qt::UserRole + 2);
    model->appendRow(item);
  }
  return model;
}

void BM_DelayUpdates(benchmark::State& state) {
  QQmlEngine engine;
  Scene empty(engine, false), withMap(engine, true);
  // The map follows the nodes' model, whose delays change with the labels'.
  const auto nodes = NodeModel(Markers(1000, 7));
  withMap.map->setMarkers(QVariant::fromValue<QObject*>(nodes.get()));
  withMap.frame();
  const int drawsBefore = withMap.map->framesDrawn();
  double emptyMs = 0, mapMs = 0;
  for (auto _ : state) {
    const QVariantList delays = Delays();
    empty.root->setProperty("delays", delays);
    emptyMs += empty.frame();
    withMap.root->setProperty("delays", delays);
    for (int i = 0; i < nodes->rowCount(); ++i) nodes->item(i)->setData(delays[i], Qt::UserRole + 3);
    mapMs += withMap.frame();
  }
  Report(state, emptyMs, mapMs, withMap.map->framesDrawn() - drawsBefore, withMap.map);
}

// The markers themselves change every frame (another node selected, so all
// 1,000 are redrawn); the tiles stay as they are.
void BM_MarkerUpdates(benchmark::State& state) {
  QQmlEngine engine;
  Scene empty(engine, false), withMap(engine, true);
  const QVariantList delays = Delays();
  empty.root->setProperty("delays", delays);
  withMap.root->setProperty("delays", delays);
  QVariantList markers = Markers(1000, 0);
  withMap.map->setMarkers(markers);
  withMap.frame();
  const int drawsBefore = withMap.map->framesDrawn();
  double emptyMs = 0, mapMs = 0;
  int selected = 0;
  for (auto _ : state) {
    emptyMs += empty.frame();
    auto flip = [&](int i, bool on) {
      QVariantMap m = markers[i].toMap();
      m[QStringLiteral("selected")] = on;
      markers[i] = m;
    };
    flip(selected, false);
    selected = (selected + 1) % int(markers.size());
    flip(selected, true);
    withMap.map->setMarkers(markers);
    withMap.map->moveTo(20, 100, 3);  // the camera stays, as a user zoomed out would see it
    mapMs += withMap.frame();
  }
  Report(state, emptyMs, mapMs, withMap.map->framesDrawn() - drawsBefore, withMap.map);
}

void BM_Pan(benchmark::State& state) {
  QQmlEngine engine;
  Scene empty(engine, false), withMap(engine, true);
  empty.root->setProperty("delays", Delays());
  withMap.root->setProperty("delays", Delays());
  withMap.map->setMarkers(Markers(200, 3));
  withMap.map->moveTo(20, -180, state.range(0) / 10.0);
  withMap.frame();
  const int drawsBefore = withMap.map->framesDrawn();
  double emptyMs = 0, mapMs = 0;
  for (auto _ : state) {
    emptyMs += empty.frame();
    withMap.map->moveTo(withMap.map->centerLatitude(), withMap.map->centerLongitude() + 0.4, withMap.map->zoom());
    mapMs += withMap.frame();
  }
  Report(state, emptyMs, mapMs, withMap.map->framesDrawn() - drawsBefore, withMap.map);
}

BENCHMARK(BM_DelayUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_MarkerUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
// Zoom 3, 5.8 and 6 (tenths).
BENCHMARK(BM_Pan)->Arg(30)->Arg(58)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
