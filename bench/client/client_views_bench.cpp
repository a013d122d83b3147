// Frame time of the dashboard with the node sheet open while the delays of
// 1,000 proxies change, against an empty window in the same run (both
// rendered offscreen), each result written alone and all in one batch; and
// the longest frame of a delay test over 2,000 nodes whose results arrive
// one by one over many frames; and the longest frame of the node sheet
// opening over 2,000 nodes. The world map is not part of the dashboard yet.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <benchmark/benchmark.h>

#include "client/l10n/localization.hpp"
#include "client/panel/panel_state.hpp"
#include "client/providers/group_providers.hpp"
#include "client/app/client_root.hpp"
#include "client/views/view_providers.hpp"
#include "client/views/views.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)
Q_IMPORT_QML_PLUGIN(Talvane_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_MapPlugin)

namespace {

using namespace talvane;
constexpr int kProxies = 1000;
constexpr int kTestNodes = 2000;

QQuickItem* FindItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (auto* o = FindItem(child, name)) return o;
  return nullptr;
}

double ResidentMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void Settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void BM_EmptyWindowFrame(benchmark::State& state) {
  QQmlApplicationEngine engine;
  engine.loadData("import QtQuick\nWindow { width: 1000; height: 700; visible: true; color: \"white\" }\n");
  auto* w = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  Settle();
  for (auto _ : state) benchmark::DoNotOptimize(w->grabWindow());
}

// The dashboard with the node sheet open over a group of kProxies nodes.
struct Dashboard {
  QString home = QDir::temp().filePath(QStringLiteral("talvane-views-bench"));
  std::unique_ptr<app::ClientRoot> client;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
  std::string url;

  explicit Dashboard(int nodes = kProxies, bool openSheet = true) {
    QDir(home).removeRecursively();
    app::ClientOptions o;
    o.homeDir = home.toStdString();
    o.corePath = "/nonexistent";
    o.configSources = {"http://127.0.0.1:9/config.json"};
    client = std::make_unique<app::ClientRoot>(o);
    auto& c = client->container();
    Group g;
    g.name = "Proxy";
    g.hidden = false;
    for (int i = 0; i < nodes; ++i)
      g.all.push_back(Proxy{"node-" + std::to_string(i), "Shadowsocks", std::nullopt});
    c.NotifierOf(providers::groupsProvider).Set({g});
    c.NotifierOf(panel::subscriptionStatusProvider).Set({true, std::nullopt});
    c.NotifierOf(views::coreInitProvider).Set(true);
    views::Register(engine, client->Services(), true);
    engine.loadData(
        "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
        "ThemedWindow { width: 1000; height: 700; visible: true; StartGate { anchors.fill: parent } }\n");
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    Settle();
    if (openSheet) {
      OpenSheet();
      Settle();
    }
    url = c.Read(providers::effectiveTestUrlProvider);
  }
  void OpenSheet() {
    QQuickItem* root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    QMetaObject::invokeMethod(FindItem(root, QStringLiteral("proxySelector")), "clicked");
  }
  ~Dashboard() { QDir(home).removeRecursively(); }
  state::Container& container() { return client->container(); }
};

std::vector<core::Delay> Round(const std::string& url, int64_t round, int nodes = kProxies) {
  std::vector<core::Delay> out;
  out.reserve(nodes);
  for (int i = 0; i < nodes; ++i) out.push_back(core::Delay{"node-" + std::to_string(i), url, 20 + (i + round) % 700});
  return out;
}

// Each result written on its own, as they used to arrive.
void BM_DashboardFrameWhileDelaysUpdate(benchmark::State& state) {
  Dashboard d;
  int64_t round = 0;
  for (auto _ : state) {
    auto& store = d.container().NotifierOf(providers::delayDataSourceProvider);
    for (const auto& r : Round(d.url, ++round)) store.SetDelay(r);
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(d.window->grabWindow());
  }
  state.counters["delays_per_frame"] = kProxies;
}

// The same results written as one batch.
void BM_DashboardFrameWhileDelaysUpdateBatched(benchmark::State& state) {
  Dashboard d;
  int64_t round = 0;
  for (auto _ : state) {
    d.container().NotifierOf(providers::delayDataSourceProvider).SetDelays(Round(d.url, ++round));
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(d.window->grabWindow());
  }
  state.counters["delays_per_frame"] = kProxies;
}

// A delay test over kTestNodes nodes as the delay test writes it: every node
// marked as under test, then its result, each written alone, a share of
// them in each frame. The longest frame is the figure; the empty window's
// frame is the baseline in the same run.
void BM_DelayTestLongestFrame(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int perFrame = static_cast<int>(state.range(0));
  Dashboard d(kTestNodes);
  int64_t round = 0;
  double longestMs = 0, idleMs = 0;
  // The same window's frames with nothing changing, for comparison.
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(d.window->grabWindow());
    idleMs = std::max(idleMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (auto _ : state) {
    auto results = Round(d.url, ++round, kTestNodes);
    std::vector<core::Delay> marks;
    for (const auto& r : results) marks.push_back(core::Delay{r.name, r.url, 0});
    for (const auto* writes : {&marks, &results}) {
      for (size_t at = 0; at < writes->size(); at += perFrame) {
        const auto start = Clock::now();
        auto& store = d.container().NotifierOf(providers::delayDataSourceProvider);
        for (size_t i = at; i < std::min(writes->size(), at + perFrame); ++i) store.SetDelay((*writes)[i]);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(d.window->grabWindow());
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
  }
  state.counters["longest_frame_ms"] = longestMs;
  state.counters["longest_idle_frame_ms"] = idleMs;
  state.counters["nodes"] = kTestNodes;
}

// The node sheet opened over a group of kTestNodes nodes: the longest frame
// of its first 3 s and the memory it adds; the dashboard's own frames before
// it opens are the baseline in the same run.
void BM_NodeSheetOpenLongestFrame(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double longestMs = 0, idleMs = 0, addedMiB = 0;
  for (auto _ : state) {
    Dashboard d(kTestNodes, false);
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      QCoreApplication::processEvents();
      benchmark::DoNotOptimize(d.window->grabWindow());
      idleMs = std::max(idleMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double before = ResidentMiB();
    const auto opened = Clock::now();
    d.OpenSheet();
    while (Clock::now() - opened < std::chrono::seconds(3)) {
      const auto start = Clock::now();
      QCoreApplication::processEvents();
      benchmark::DoNotOptimize(d.window->grabWindow());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (std::getenv("TALVANE_BENCH_FRAMES") && ms > 10) std::fprintf(stderr, "frame at %.0f ms: %.1f ms\n", std::chrono::duration<double, std::milli>(start - opened).count(), ms);
      longestMs = std::max(longestMs, ms);
    }
    addedMiB = std::max(addedMiB, ResidentMiB() - before);
  }
  state.counters["longest_frame_ms"] = longestMs;
  state.counters["longest_closed_frame_ms"] = idleMs;
  state.counters["added_MiB"] = addedMiB;
}

// The delay map alone, without rendering: single writes against one batch.
void BM_DelayMapWrites(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  state::Container c;
  int64_t round = 0;
  for (auto _ : state) {
    auto results = Round("http://t/", ++round);
    auto& store = c.NotifierOf(providers::delayDataSourceProvider);
    if (batched) {
      store.SetDelays(results);
    } else {
      for (const auto& r : results) store.SetDelay(r);
    }
  }
  state.SetLabel(batched ? "batch" : "single");
}

}  // namespace

BENCHMARK(BM_EmptyWindowFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardFrameWhileDelaysUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardFrameWhileDelaysUpdateBatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayTestLongestFrame)->Arg(50)->Arg(kTestNodes)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeSheetOpenLongestFrame)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayMapWrites)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  l10n::Localization::instance().startUp(std::string("en"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
