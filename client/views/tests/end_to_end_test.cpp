// The client's screens against the fake panel and the real TalvaneCore,
// rendered offscreen: sign in, land on home, the subscription's profile is
// downloaded and applied, quick connect, traffic through the mixed port, a
// node picked in the sheet, delay tests and the log view.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "client/viewkit/session_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/home_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/proxies_model.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/widgets/busy_arc.hpp"
#include "client/core/tests/await.hpp"
#include "client/views/qml_plugins.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/process.hpp"

namespace talvane::views {
namespace {

using namespace testing;

QObject* FindItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  if (auto* o = item->findChild<QObject*>(name)) return o;
  for (QQuickItem* child : item->childItems())
    if (auto* o = FindItem(child, name)) return o;
  return nullptr;
}

// By object name, through the window's items and its popups' overlay.
QObject* Find(QQmlApplicationEngine& engine, const char* name) {
  const QString n = QLatin1String(name);
  for (QObject* root : engine.rootObjects()) {
    if (root->objectName() == n) return root;
    if (auto* o = root->findChild<QObject*>(n)) return o;
    if (auto* w = qobject_cast<QQuickWindow*>(root)) {
      QQuickItem* top = w->contentItem();
      while (top && top->parentItem()) top = top->parentItem();
      if (auto* o = FindItem(top, n)) return o;
    }
  }
  return nullptr;
}

void InvokeClicked(QObject* o) { ASSERT_TRUE(o && QMetaObject::invokeMethod(o, "clicked")); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveProgram("microsocks")) << "install the Debian package microsocks";
    ASSERT_TRUE(testsupport::HaveProgram("curl")) << "install the Debian package curl";
    ASSERT_TRUE(panel.ok()) << panel.error();
    ASSERT_EQ(nginx.Start("    location = /whoami { default_type text/plain; return 200 \"$remote_addr\"; }\n"), "");
    portA = testsupport::FreePort();
    portB = testsupport::FreePort();
    mixedPort = testsupport::FreePort();
    const std::string ms = testsupport::FindProgram("microsocks");
    ASSERT_TRUE(socksA.Start({ms, "-i", "127.0.0.1", "-p", std::to_string(portA), "-b", "127.0.0.2"}, portA));
    ASSERT_TRUE(socksB.Start({ms, "-i", "127.0.0.1", "-p", std::to_string(portB), "-b", "127.0.0.3"}, portB));
    ostrel::testpeer::WriteFile(
        nginx.Www("sub.yaml"),
        "proxies:\n"
        "  - {name: a, type: socks5, server: 127.0.0.1, port: " + std::to_string(portA) + "}\n"
        "  - {name: b, type: socks5, server: 127.0.0.1, port: " + std::to_string(portB) + "}\n"
        "proxy-groups:\n"
        "  - {name: PROXY, type: select, proxies: [a, b]}\n"
        "rules:\n"
        "  - MATCH,PROXY\n");
    // The banner's image is served by the test's nginx, so that the image
    // loader never asks the machine's resolver for a name.
    QImage banner(8, 4, QImage::Format_RGB32);
    banner.fill(Qt::darkCyan);
    ASSERT_TRUE(banner.save(QString::fromStdString(nginx.Www("banner.png")), "PNG"));
    Json doc = panel::testing::Document({panel.Origin()}, false);
    doc["Carousel"] = Json::array({Json{{"Carouselimages", nginx.Url("/banner.png")}, {"Carouseladdress", ""}}});
    panel.SetDocument(doc.dump());
    panel.Set("sub_url=" + panel::UrlEncode(nginx.Url("/sub.yaml")));

    app = std::make_unique<app::ClientRoot>(OptionsOver(panel, home.Path()));
    auto& c = app->container();
    testing::UseLocalPatch(c, mixedPort);
    auto settings = c.Read(providers::appSettingProvider);
    settings.testUrl = nginx.Url("/whoami");
    settings.openLogs = true;
    c.NotifierOf(providers::appSettingProvider).Set(settings);

    engine = std::make_unique<QQmlApplicationEngine>();
    root = Register(*engine, app->Services());
    engine->loadData(kGateWindow);
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    ASSERT_TRUE(core::test::Await(app->Start()));
  }
  void TearDown() override {
    engine.reset();
    if (app) core::test::Await(app->Shutdown());
    app.reset();
  }
  QString Route() { return Find(*engine, "startGate")->property("route").toString(); }

  panel::testing::FakePanel panel;
  ostrel::testpeer::Nginx nginx;
  testsupport::Daemon socksA, socksB;
  int portA = 0, portB = 0, mixedPort = 0;
  testsupport::TempDir home{"views-e2e"};
  std::unique_ptr<app::ClientRoot> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  ViewsRoot* root = nullptr;
};

TEST_F(EndToEnd, SignInConnectPickTestAndReadTheLog) {
  auto& c = app->container();
  ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
  ASSERT_TRUE(SpinUntil([&] { return root->Login().configReady(); }, 10s));
  root->Login().setEmail(QStringLiteral("user@example.com"));
  root->Login().setPassword(QStringLiteral("secret123"));
  InvokeClicked(Find(*engine, "loginButton"));
  ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("home"); }, 15s)) << root->Login().errorText().toStdString();

  // The start-up check downloads the subscription's profile and applies it.
  auto groupNames = [&] {
    std::vector<std::string> n;
    for (const auto& g : c.Read(providers::groupsProvider)) n.push_back(g.name);
    return n;
  };
  ASSERT_TRUE(SpinUntil(
      [&] {
        auto n = groupNames();
        return std::find(n.begin(), n.end(), "PROXY") != n.end();
      },
      20s))
      << ::testing::PrintToString(groupNames());
  EXPECT_EQ(c.Read(providers::currentProfileIdProvider), kSubscriptionProfileId);
  ASSERT_TRUE(SpinUntil([&] { return !root->Home().checking(); }, 10s));
  // The dashboard repaints once per loop turn, so its label may follow a turn later.
  EXPECT_TRUE(SpinUntil([&] { return root->Dashboard().selectorLabel() == QStringLiteral("a"); }, 5s))
      << root->Dashboard().selectorLabel().toStdString();

  // Quick connect: the run time appears and traffic goes through node a.
  InvokeClicked(Find(*engine, "quickConnect"));
  ASSERT_TRUE(SpinUntil([&] { return root->Dashboard().running(); }, 10s));
  EXPECT_EQ(core::test::CurlThrough(mixedPort, nginx.Url("/whoami")), "127.0.0.2");

  // The node sheet: delay tests fill the cards, a pick reaches the core.
  InvokeClicked(Find(*engine, "proxySelector"));
  ASSERT_TRUE(SpinUntil([&] { return Find(*engine, "proxyCard_b") != nullptr; }, 5s));
  InvokeClicked(Find(*engine, "latencyTestButton"));
  auto delayOf = [&](const std::string& name) {
    return c.Read(providers::getDelayProvider(providers::DelayKey{name, std::nullopt})).value_or(0);
  };
  ASSERT_TRUE(SpinUntil([&] { return delayOf("a") > 0 && delayOf("b") > 0; }, 15s));
  auto* delayText = Find(*engine, "proxyCard_b")->findChild<QObject*>(QStringLiteral("delayText"));
  ASSERT_TRUE(delayText);
  EXPECT_TRUE(delayText->property("text").toString().endsWith(QStringLiteral(" ms")))
      << delayText->property("text").toString().toStdString();
  EXPECT_EQ(delayText->property("color").value<QColor>(), QColor(QStringLiteral("#1B5E20")));  // below 600: green
  // Once the test is over no busy mark is left stepping: one would keep the
  // window drawing frames while nothing changes.
  EXPECT_TRUE(SpinUntil([&] { return widgets::SteppingBusyArcs() == 0; }, 15s)) << widgets::SteppingBusyArcs();

  InvokeClicked(Find(*engine, "proxyCard_b"));
  ASSERT_TRUE(SpinUntil([&] { return root->Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s));
  ASSERT_TRUE(SpinUntil([&] { return core::test::CurlThrough(mixedPort, nginx.Url("/whoami")) == "127.0.0.3"; }, 10s));

  // The log view shows the core's and the client's lines and filters them.
  root->Home().toPage(QStringLiteral("logs"));
  ASSERT_TRUE(SpinUntil([&] { return root->Logs().count() > 0; }, 5s));
  const int all = root->Logs().count();
  root->Logs().setQuery(QStringLiteral("订阅更新-none"));
  EXPECT_EQ(root->Logs().count(), 0);
  root->Logs().setQuery(QString());
  root->Logs().setKeywords({QStringLiteral("info")});
  EXPECT_LE(root->Logs().count(), all);
  EXPECT_GT(root->Logs().count(), 0);

  // Disconnect: the run time goes away.
  InvokeClicked(Find(*engine, "quickConnect"));
  ASSERT_TRUE(SpinUntil([&] { return !root->Dashboard().running(); }, 10s));
}

TEST(StartupFailure, ShowsTheErrorScreenInsteadOfCrashing) {
  testsupport::TempDir dir{"views-fail"};
  // A real failure: the runtime folder lies under a plain file, so the
  // client cannot make its private folder for the core's pipe.
  const std::string blocker = dir.Write("not-a-folder", "x");
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(blocker + "/run"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  const QString shot = QString::fromStdString(dir.Join("error.png"));
  p.start(QStringLiteral(TALVANE_CLIENT_BINARY),
          {QStringLiteral("--home"), QString::fromStdString(dir.Path()), QStringLiteral("--screenshot"), shot});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("start-up failed: cannot make a private temporary folder"))) << err.toStdString();
  QImage image(shot);
  ASSERT_FALSE(image.isNull());
  // The title bar is drawn in the error colour.
  const QColor bar = image.pixelColor(image.width() / 2, 10);
  EXPECT_GT(bar.red(), 150);
  EXPECT_LT(bar.green(), 100);
}

}  // namespace
}  // namespace talvane::views
