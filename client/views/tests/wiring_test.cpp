// The client as main() builds its views (StandaloneApp) on a local profile,
// the fake panel's document and the real core: what the running program
// does with the traffic counters, the operator's settings and the home
// view's page switch.
#include <gtest/gtest.h>

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <QtCore/QDir>

#include <fstream>

#include "client/common/utils.hpp"
#include "client/core/core_event.hpp"
#include "client/core/core_service.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/delay_test.hpp"
#include "client/views/home_model.hpp"
#include "client/views/standalone.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/views.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/process.hpp"

namespace talvane::views {
namespace {

using namespace testing;

QObject* FindIn(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  if (auto* o = item->findChild<QObject*>(name)) return o;
  for (QQuickItem* child : item->childItems())
    if (auto* o = FindIn(child, name)) return o;
  return nullptr;
}

class Wiring : public ::testing::Test {
 protected:
  static constexpr int kBlobSize = 300 * 1024;

  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveProgram("microsocks")) << "install the Debian package microsocks";
    ASSERT_TRUE(panel.ok()) << panel.error();
    ASSERT_EQ(nginx.Start("    location = /whoami { default_type text/plain; return 200 \"$remote_addr\"; }\n"), "");
    ostrel::testpeer::WriteFile(nginx.Www("blob.bin"), std::string(kBlobSize, 'x'));
    const int socksPort = testsupport::FreePort();
    mixedPort = testsupport::FreePort();
    ASSERT_TRUE(socks.Start({testsupport::FindProgram("microsocks"), "-i", "127.0.0.1", "-p",
                             std::to_string(socksPort), "-b", "127.0.0.2"},
                            socksPort));
    const std::string profile = home.Join("local.yaml");
    std::ofstream(profile) << "proxies:\n"
                              "  - {name: a, type: socks5, server: 127.0.0.1, port: " +
                                  std::to_string(socksPort) +
                                  "}\n"
                                  "proxy-providers:\n"
                                  "  local: {type: file, path: ./providers/local.yaml, health-check: {enable: false}}\n"
                                  "proxy-groups:\n"
                                  "  - {name: PROXY, type: select, proxies: [a]}\n"
                                  "  - {name: FromFile, type: select, use: [local]}\n"
                                  "rules:\n"
                                  "  - MATCH,PROXY\n";
    WriteProviderFile(1);
    // The operator's test address answers; the user's does not.
    Json doc = panel::testing::Document({panel.Origin()}, false);
    doc["TestUrl"] = nginx.Url("/whoami");
    // No image from elsewhere.
    doc["Carousel"] = Json::array();
    panel.SetDocument(doc.dump());

    StandaloneOptions o;
    o.homeDir = home.Path();
    o.corePath = TALVANE_CORE_BINARY;
    o.configSources = {panel.Origin() + "/config.json"};
    o.dohOrigin = panel.Origin();
    o.localProfile = profile;
    app = std::make_unique<StandaloneApp>(o);
    auto& c = app->container();
    UseLocalPatch(c, mixedPort);
    auto settings = c.Read(providers::appSettingProvider);
    settings.testUrl = "http://127.0.0.1:9/unanswered";
    c.NotifierOf(providers::appSettingProvider).Set(settings);

    engine = std::make_unique<QQmlApplicationEngine>();
    root = Register(*engine, app->Services(), app->localOnly());
    engine->loadData(
        "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
        "ThemedWindow { width: 480; height: 720; visible: true; StartGate { anchors.fill: parent } }\n");
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    ASSERT_TRUE(QCoro::waitFor(app->Start()));
    ASSERT_TRUE(SpinUntil([&] { return !c.Read(providers::groupsProvider).empty(); }, 20s));
  }
  void TearDown() override {
    engine.reset();
    if (app) QCoro::waitFor(app->Shutdown());
    app.reset();
  }
  QObject* Find(const char* name) {
    auto* w = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    return w ? FindIn(w->contentItem(), QLatin1String(name)) : nullptr;
  }
  void SetSetting(const std::function<void(AppSettingProps&)>& f) {
    auto& c = app->container();
    auto s = c.Read(providers::appSettingProvider);
    f(s);
    c.NotifierOf(providers::appSettingProvider).Set(s);
  }
  // A file provider of n unreachable nodes.
  void WriteProviderFile(int n) {
    QDir().mkpath(QString::fromStdString(home.Join("providers")));
    std::ofstream out(home.Join("providers/local.yaml"));
    out << "proxies:\n";
    for (int i = 0; i < n; ++i) out << "  - {name: p" << i << ", type: socks5, server: 127.0.0.1, port: 9}\n";
  }
  double TotalDown() { return app->container().Read(providers::totalTrafficProvider).down.ToDouble(); }

  panel::testing::FakePanel panel;
  ostrel::testpeer::Nginx nginx;
  testsupport::Daemon socks;
  int mixedPort = 0;
  testsupport::TempDir home{"views-wiring"};
  std::unique_ptr<StandaloneApp> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  ViewsRoot* root = nullptr;
};

TEST_F(Wiring, TrafficTicksFollowTheOnlyProxySwitchAndStopClearsThem) {
  auto& c = app->container();
  QCoro::waitFor(app->UpdateStatus(true));
  // Direct mode: the download below is traffic, but no proxied traffic.
  app->ChangeMode(Mode::kDirect);
  ASSERT_TRUE(SpinUntil([&] { return core::test::CurlThrough(mixedPort, nginx.Url("/whoami")) == "127.0.0.1"; }, 10s));
  ASSERT_EQ(core::test::CurlThrough(mixedPort, nginx.Url("/blob.bin")).size(), size_t{kBlobSize});
  ASSERT_TRUE(SpinUntil([&] { return TotalDown() >= kBlobSize; }, 6s)) << TotalDown();
  EXPECT_FALSE(c.Read(providers::trafficsProvider).List().empty());
  // From the next query on only proxied traffic counts.
  SetSetting([](AppSettingProps& s) { s.onlyStatisticsProxy = true; });
  ASSERT_TRUE(SpinUntil([&] { return TotalDown() < kBlobSize; }, 6s)) << TotalDown();
  SetSetting([](AppSettingProps& s) { s.onlyStatisticsProxy = false; });
  ASSERT_TRUE(SpinUntil([&] { return TotalDown() >= kBlobSize; }, 6s)) << TotalDown();

  QCoro::waitFor(app->UpdateStatus(false));
  EXPECT_TRUE(c.Read(providers::trafficsProvider).List().empty());
  EXPECT_EQ(TotalDown(), 0);
  EXPECT_EQ(c.Read(providers::totalTrafficProvider).up.ToDouble(), 0);
}

TEST_F(Wiring, DashboardSpeedsAreTheLatestOfAtLeastTwoSamples) {
  auto& samples = app->container().NotifierOf(providers::trafficsProvider);
  const QString zero = QString::fromStdString(utils::Traffic(0).Show()) + QStringLiteral("/s");
  Traffic t;
  t.up.value = 512;
  t.down.value = 4096;
  samples.AddTraffic(t);
  EXPECT_EQ(root->Dashboard().downText(), zero);
  EXPECT_EQ(root->Dashboard().upText(), zero);
  t.down.value = 2048;
  samples.AddTraffic(t);
  EXPECT_EQ(root->Dashboard().downText(), QString::fromStdString(utils::Traffic(2048).Show()) + QStringLiteral("/s"));
  EXPECT_EQ(root->Dashboard().upText(), QString::fromStdString(utils::Traffic(512).Show()) + QStringLiteral("/s"));
}

TEST_F(Wiring, TheOperatorsTestUrlWinsForDelayTests) {
  auto& c = app->container();
  const std::string operatorUrl = nginx.Url("/whoami");
  ASSERT_TRUE(SpinUntil([&] { return c.Read(providers::effectiveTestUrlProvider) == operatorUrl; }, 10s))
      << c.Read(providers::effectiveTestUrlProvider);
  QCoro::waitFor(DelayTest(app->Services(), {Proxy{"a", "Socks5", std::nullopt}}, std::nullopt));
  const auto* row = c.Read(providers::delayDataSourceProvider).Find(operatorUrl);
  ASSERT_NE(row, nullptr);
  const auto* delay = row->Find("a");
  ASSERT_NE(delay, nullptr);
  EXPECT_GT(delay->value_or(-1), 0);
}

TEST_F(Wiring, ProvidersAreListedAfterTheApplyAndFollowTheirReloads) {
  auto& c = app->container();
  auto countOfLocal = [&]() -> int64_t {
    for (const auto& p : c.Read(providers::providersProvider))
      if (p.value("name", "") == "local") return p.value("count", int64_t{-1});
    return -1;
  };
  ASSERT_TRUE(SpinUntil([&] { return countOfLocal() == 1; }, 10s)) << ::testing::PrintToString(countOfLocal());
  // The core reloads the file, then its "loaded" event (sent here as the
  // core's pipe would) brings the fresh record with no apply in between.
  WriteProviderFile(2);
  auto reply = QCoro::waitFor(app->Services().core->Service().Invoke(ActionMethod::kUpdateExternalProvider, "local"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), "\"\"");
  Spin(300ms);
  EXPECT_EQ(countOfLocal(), 1);
  core::CoreEventManager::Instance().SendEvent({CoreEventType::kLoaded, "local"});
  EXPECT_TRUE(SpinUntil([&] { return countOfLocal() == 2; }, 10s)) << countOfLocal();
}

TEST_F(Wiring, PageSwitchesSlideOnlyWithTabAnimationInTheMobileLayout) {
  ASSERT_TRUE(SpinUntil([&] { return Find("pageSlide") != nullptr; }, 10s));
  QObject* slide = Find("pageSlide");
  struct Case {
    bool setting;
    int width;
    bool slides;
  } cases[] = {{true, 480, true}, {false, 480, false}, {true, 1000, false}};
  const QString pages[] = {QStringLiteral("profile"), QStringLiteral("dashboard")};
  int n = 0;
  for (const auto& k : cases) {
    SetSetting([&](AppSettingProps& s) { s.isAnimateToPage = k.setting; });
    root->Home().setViewWidth(k.width);
    slide->setProperty("running", false);
    root->Home().toPage(pages[n++ % 2]);
    QCoreApplication::processEvents();
    EXPECT_EQ(slide->property("running").toBool(), k.slides) << k.setting << " " << k.width;
  }
}

}  // namespace
}  // namespace talvane::views
