// Frame time of the dashboard with the node sheet open while the delays of
// 1,000 proxies change, against an empty window in the same run (both
// rendered offscreen). The world map is not part of the dashboard yet.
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
#include "client/views/standalone.hpp"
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

QQuickItem* FindItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (auto* o = FindItem(child, name)) return o;
  return nullptr;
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

void BM_DashboardFrameWhileDelaysUpdate(benchmark::State& state) {
  const QString home = QDir::temp().filePath(QStringLiteral("talvane-views-bench"));
  QDir(home).removeRecursively();
  views::StandaloneOptions o;
  o.homeDir = home.toStdString();
  o.corePath = "/nonexistent";
  o.configSources = {"http://127.0.0.1:9/config.json"};
  views::StandaloneApp client(o);
  auto& c = client.container();
  Group g;
  g.name = "Proxy";
  g.hidden = false;
  for (int i = 0; i < kProxies; ++i) g.all.push_back(Proxy{"node-" + std::to_string(i), "Shadowsocks", std::nullopt});
  c.NotifierOf(providers::groupsProvider).Set({g});
  c.NotifierOf(panel::subscriptionStatusProvider).Set({true, std::nullopt});
  c.NotifierOf(views::coreInitProvider).Set(true);
  QQmlApplicationEngine engine;
  views::Register(engine, client.Services(), true);
  engine.loadData(
      "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
      "ThemedWindow { width: 1000; height: 700; visible: true; StartGate { anchors.fill: parent } }\n");
  auto* w = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  Settle();
  QQuickItem* root = w->contentItem();
  while (root->parentItem()) root = root->parentItem();
  QMetaObject::invokeMethod(FindItem(root, QStringLiteral("proxySelector")), "clicked");
  Settle();
  const std::string url = c.Read(providers::effectiveTestUrlProvider);
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    auto& store = c.NotifierOf(providers::delayDataSourceProvider);
    for (int i = 0; i < kProxies; ++i)
      store.SetDelay(core::Delay{"node-" + std::to_string(i), url, 20 + (i + round) % 700});
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(w->grabWindow());
  }
  state.counters["delays_per_frame"] = kProxies;
  QDir(home).removeRecursively();
}

}  // namespace

BENCHMARK(BM_EmptyWindowFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardFrameWhileDelaysUpdate)->Unit(benchmark::kMillisecond);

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
