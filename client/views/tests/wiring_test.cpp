// The client as main() builds its views (app::ClientRoot) on a local profile,
// the fake panel's document and the real core: what the running program
// does with the traffic counters, the operator's settings and the home
// view's page switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <QtCore/QDir>
#include <QtCore/QSemaphore>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/common/app_path.hpp"
#include "client/common/utils.hpp"
#include "client/core/core_event.hpp"
#include "client/core/core_service.hpp"
#include "client/database/daos.hpp"
#include "client/database/database.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/delay_test.hpp"
#include "client/views/home_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/view_providers.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/held_workers.hpp"
#include "client/core/worker.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/process.hpp"

namespace talvane::views {
namespace {

using namespace testing;

class Wiring : public ::testing::Test {
 protected:
  static constexpr int kBlobSize = 300 * 1024;

  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveProgram("microsocks")) << "install the Debian package microsocks";
    ASSERT_TRUE(panel.ok()) << panel.error();
    ASSERT_EQ(nginx.Start("    location = /whoami { default_type text/plain; return 200 \"$remote_addr\"; }\n"), "");
    ostrel::testpeer::WriteFile(nginx.Www("blob.bin"), std::string(kBlobSize, 'x'));
    socksPort = testsupport::FreePort();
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
    // The navigation's switches: a More page and no store.
    doc["More"] = "http://127.0.0.1:9/more.json";
    doc["Store"] = 0;
    panel.SetDocument(doc.dump());

    BeforeStart();
    app::ClientOptions o;
    o.homeDir = home.Path();
    o.corePath = TALVANE_CORE_BINARY;
    o.configSources = {panel.Origin() + "/config.json"};
    o.dohOrigin = panel.Origin();
    o.localProfile = profile;
    app = std::make_unique<app::ClientRoot>(o);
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
    ASSERT_TRUE(core::test::Await(app->Start()));
    ASSERT_TRUE(SpinUntil([&] { return !c.Read(providers::groupsProvider).empty(); }, 20s));
  }
  // What a previous run left, before the client starts.
  virtual void BeforeStart() {}
  void TearDown() override {
    engine.reset();
    if (app) core::test::Await(app->Shutdown());
    app.reset();
  }
  QObject* Find(const char* name) {
    auto* w = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    return w ? FindNamed(TopItem(w), QLatin1String(name)) : nullptr;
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
  int socksPort = 0;
  testsupport::TempDir home{"views-wiring"};
  std::unique_ptr<app::ClientRoot> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  ViewsRoot* root = nullptr;
};

TEST_F(Wiring, TrafficTicksFollowTheOnlyProxySwitchAndStopClearsThem) {
  auto& c = app->container();
  core::test::Await(app->UpdateStatus(true));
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

  core::test::Await(app->UpdateStatus(false));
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

TEST_F(Wiring, TheOperatorsTestUrlWinsForDelayTestsAndItsSwitchesReachTheNavigation) {
  auto& c = app->container();
  const std::string operatorUrl = nginx.Url("/whoami");
  ASSERT_TRUE(SpinUntil([&] { return c.Read(providers::effectiveTestUrlProvider) == operatorUrl; }, 10s))
      << c.Read(providers::effectiveTestUrlProvider);
  EXPECT_EQ(c.Read(providers::remoteNavigationProvider), (providers::RemoteNavigation{true, false}));
  core::test::Await(DelayTest(app->Services(), {Proxy{"a", "Socks5", std::nullopt}}, std::nullopt));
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
  // The core reloads the file, then a "loaded" event (the core's own, or
  // this one sent as its pipe would) brings the fresh record with no apply
  // in between.
  WriteProviderFile(2);
  auto reply = core::test::Await(app->Core().Service().Invoke(ActionMethod::kUpdateExternalProvider, "local"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), "\"\"");
  core::CoreEventManager::Instance().SendEvent({CoreEventType::kLoaded, "local"});
  EXPECT_TRUE(SpinUntil([&] { return countOfLocal() == 2; }, 10s)) << countOfLocal();
}

TEST_F(Wiring, TheFeatureSheetHoldsTheCardsAndTheirSettingsSheets) {
  ASSERT_TRUE(SpinUntil([&] { return Find("featureButton") != nullptr; }, 10s));
  ASSERT_TRUE(QMetaObject::invokeMethod(Find("featureButton"), "clicked"));
  ASSERT_TRUE(SpinUntil([&] { return Find("featureSheet") != nullptr; }, 5s));
  QObject* sheet = Find("featureSheet");
  EXPECT_EQ(sheet->property("title").toString(), QStringLiteral("Feature"));
  EXPECT_NE(FindNamed(qobject_cast<QQuickItem*>(sheet), QStringLiteral("campusNetworkCard")), nullptr);
  // The cards in reading order: TUN, system proxy, local address, campus
  // network, chain proxy (the screenshot shows them).
  std::vector<QQuickItem*> cards;
  for (const char* name : {"tunCard", "systemProxyCard", "intranetIpCard", "campusNetworkCard", "landingProxyCard"}) {
    cards.push_back(qobject_cast<QQuickItem*>(FindNamed(qobject_cast<QQuickItem*>(sheet), QLatin1String(name))));
    ASSERT_NE(cards.back(), nullptr) << name;
  }
  // Once the grid is laid out.
  ASSERT_TRUE(SpinUntil([&] { return cards.back()->mapToScene(QPointF(0, 0)) != cards.front()->mapToScene(QPointF(0, 0)); }, 5s));
  // The campus card shows only with a panel.
  std::vector<QPointF> places;
  for (QQuickItem* card : cards)
    if (card->isVisible()) places.push_back(card->mapToScene(QPointF(0, 0)));
  EXPECT_GE(places.size(), 4u);
  for (size_t i = 1; i < places.size(); ++i) {
    const bool after = places[i].y() > places[i - 1].y() + 1 ||
                       (std::abs(places[i].y() - places[i - 1].y()) <= 1 && places[i].x() > places[i - 1].x());
    EXPECT_TRUE(after) << "card " << i << " at " << places[i].x() << "," << places[i].y() << " after " << places[i - 1].x() << "," << places[i - 1].y();
  }
  // A local address too long for its card shows whole in its tooltip.
  const std::string longIp = "fd00:1234:5678:9abc:def0:1234:5678:9abc";
  app->container().NotifierOf(localIpProvider).Set(longIp);
  auto* ipText = qobject_cast<QQuickItem*>(Find("intranetIpText"));
  ASSERT_NE(ipText, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return ipText->property("text").toString() == QString::fromStdString(longIp); }, 5s));
  EXPECT_TRUE(ipText->property("truncated").toBool());
  auto* window = ipText->window();
  const QPoint center = ipText->mapToScene(QPointF(ipText->width() / 2, ipText->height() / 2)).toPoint();
  QTest::mouseMove(window, center);
  // The tooltip: another shown item with the same text, over the window.
  std::function<bool(QQuickItem*)> tipShown = [&](QQuickItem* item) {
    if (item != ipText && item->isVisible() && item->property("text").toString() == QString::fromStdString(longIp))
      return true;
    for (QQuickItem* child : item->childItems())
      if (tipShown(child)) return true;
    return false;
  };
  EXPECT_TRUE(SpinUntil([&] { return tipShown(TopItem(window)); }, 5s));
  window->grabWindow().save(QDir::current().filePath(QStringLiteral("wiring-feature-sheet-ip.png")));
  struct Case {
    const char* card;
    const char* settings;
    std::vector<const char*> items;
  } cases[] = {{"tunCard", "tunSettings", {"TUNItem", "TunStackItem"}},
               {"systemProxyCard", "systemProxySettings", {"SystemProxyItem", "BypassDomainItem"}}};
  for (const auto& k : cases) {
    QObject* card = Find(k.card);
    ASSERT_NE(card, nullptr) << k.card;
    ASSERT_TRUE(QMetaObject::invokeMethod(card, "tapped"));
    ASSERT_TRUE(SpinUntil([&] { return Find(k.settings) != nullptr; }, 5s)) << k.settings;
    auto* settings = qobject_cast<QQuickItem*>(Find(k.settings));
    for (const char* item : k.items) EXPECT_NE(FindNamed(settings, QLatin1String(item)), nullptr) << item;
    QMetaObject::invokeMethod(settings, "close", Q_ARG(QVariant, QVariant()));
    ASSERT_TRUE(SpinUntil([&] { return Find(k.settings) == nullptr; }, 5s)) << k.settings;
  }
}

TEST_F(Wiring, AGroupListTooLongForTheUiLoopStillArrivesWhole) {
  // Some 800 nodes make the core's group list far longer than the text
  // decoded on the UI loop.
  WriteProviderFile(800);
  // A failed apply fails the test with its text; QCoro::waitFor would never return.
  core::test::Await(app->ApplyProfile(true));
  auto membersOf = [&](const std::string& group) -> size_t {
    for (const auto& g : app->container().Read(providers::groupsProvider))
      if (g.name == group) return g.all.size();
    return 0;
  };
  EXPECT_TRUE(SpinUntil([&] { return membersOf("FromFile") == 800; }, 10s)) << membersOf("FromFile");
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
  // The list changing around the page shown (the logs entry goes with the
  // mobile layout) moves it without a slide.
  SetSetting([&](AppSettingProps& s) {
    s.isAnimateToPage = true;
    s.openLogs = true;
  });
  root->Home().setViewWidth(1000);
  root->Home().toPage(QStringLiteral("profile"));
  QCoreApplication::processEvents();
  slide->setProperty("running", false);
  root->Home().setViewWidth(480);
  QCoreApplication::processEvents();
  EXPECT_FALSE(slide->property("running").toBool());
  // Another page in the same list still slides.
  root->Home().toPage(QStringLiteral("dashboard"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(slide->property("running").toBool());
}

TEST_F(Wiring, TheLogsSearchIsTheScaffoldsSearchMode) {
  SetSetting([&](AppSettingProps& s) { s.openLogs = true; });
  root->Home().setViewWidth(1000);
  root->Home().toPage(QStringLiteral("logs"));
  ASSERT_TRUE(SpinUntil([&] { return Find("logsView") != nullptr; }, 10s));
  QObject* page = Find("logsView");
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "enterSearch"));
  EXPECT_TRUE(page->property("searching").toBool());
  QObject* field = FindNamed(qobject_cast<QQuickItem*>(page), QStringLiteral("searchField"));
  ASSERT_NE(field, nullptr);
  field->setProperty("text", QStringLiteral("wiring-needle"));
  EXPECT_TRUE(SpinUntil([&] { return root->Logs().query() == QStringLiteral("wiring-needle"); }, 5s));
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "handleExitSearching"));
  EXPECT_FALSE(page->property("searching").toBool());
  EXPECT_TRUE(SpinUntil([&] { return root->Logs().query().isEmpty(); }, 5s));
}

}  // namespace
}  // namespace talvane::views

namespace talvane::views {
namespace {

template <class T>
T Wait(QFuture<T> f) {
  SpinUntil([&] { return f.isFinished(); }, 10s);
  return f.result();
}

std::vector<Profile> StoredProfiles(db::Database& db) {
  db::ProfilesDao dao(db);
  return Wait(db.Get(dao.All()));
}

// A previous run left profiles with gaps in their positions, a copy of the
// subscription and a subscription due for its update.
class SeededWiring : public Wiring {
 protected:
  static constexpr int64_t kDue = 7, kCopy = 5, kOther = 6;
  void BeforeStart() override {
    ostrel::testpeer::WriteFile(nginx.Www("sub.yaml"),
                                "proxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: " +
                                    std::to_string(socksPort) +
                                    "}\n"
                                    "proxy-groups:\n  - {name: PROXY, type: select, proxies: [s]}\n"
                                    "rules:\n  - MATCH,PROXY\n");
    auto profile = [](int64_t id, std::string label, std::string url, std::optional<int64_t> order) {
      Profile p;
      p.id = id;
      p.label = std::move(label);
      p.url = std::move(url);
      p.order = order;
      p.autoUpdateDuration = std::chrono::hours(24);
      return p;
    };
    Profile due = profile(kDue, "Mine", nginx.Url("/sub.yaml"), 7);
    due.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
    // Not due: no download of these.
    Profile subscription = profile(kSubscriptionProfileId, "", "http://127.0.0.1:9/api/v1/client/subscribe?token=t", 3);
    Profile copy = profile(kCopy, "copy", "http://127.0.0.1:9/api/v1/client/subscribe?token=t", std::nullopt);
    Profile other = profile(kOther, "other", "http://127.0.0.1:9/plain.yaml", 12);
    for (Profile* p : {&subscription, &copy, &other}) p->lastUpdateDate = Instant::Now();
    db::Database db(home.Join("database.sqlite"));
    db::ProfilesDao dao(db);
    for (const auto& p : {due, subscription, copy, other}) Wait(dao.Put(p));
  }
};

TEST_F(SeededWiring, StartUpRenumbersDropsCopiesOfTheSubscriptionAndUpdatesWhatIsDue) {
  auto& c = app->container();
  // The due subscription is downloaded once: its file, its date, the user's
  // label, and usage zeroed for a download without usage header.
  ASSERT_TRUE(SpinUntil(
      [&] {
        const Profile* p = GetProfile(c.Read(providers::profilesProvider), kDue);
        return p && p->lastUpdateDate.has_value();
      },
      15s));
  const Profile due = *GetProfile(c.Read(providers::profilesProvider), kDue);
  EXPECT_EQ(due.label, "Mine");
  EXPECT_EQ(due.subscriptionInfo, SubscriptionInfo{});
  EXPECT_TRUE(QFile::exists(QString::fromStdString(home.Join("profiles/7.yaml"))));

  auto ids = [](const std::vector<Profile>& list) {
    std::set<int64_t> out;
    for (const auto& p : list) out.insert(p.id);
    return out;
  };
  const std::set<int64_t> kept{1, kDue, kOther, kSubscriptionProfileId};
  EXPECT_TRUE(SpinUntil([&] { return ids(StoredProfiles(*app->Services().db)) == kept; }, 5s))
      << ::testing::PrintToString(ids(StoredProfiles(*app->Services().db)));
  EXPECT_EQ(ids(c.Read(providers::profilesProvider)), kept);
  // The seeded positions 3, 7, 12 and none became 0 to 3 at start.
  std::set<int64_t> orders;
  const auto stored = StoredProfiles(*app->Services().db);
  for (const auto& p : stored)
    if (p.id != 1) orders.insert(p.order.value_or(-1));
  const std::set<int64_t> renumbered{0, 1, 2, 3};
  EXPECT_TRUE(std::includes(renumbered.begin(), renumbered.end(), orders.begin(), orders.end()))
      << ::testing::PrintToString(orders);
}

TEST_F(SeededWiring, AProfileStoredUnderATakenLabelGetsTheNextOne) {
  Profile p;
  p.id = 42;
  p.label = "other";
  p.autoUpdateDuration = std::chrono::hours(24);
  core::test::Await(app->PutProfile(p));
  // The stored list comes back from the database with it.
  auto& c = app->container();
  ASSERT_TRUE(SpinUntil([&] { return GetProfile(c.Read(providers::profilesProvider), 42) != nullptr; }, 5s));
  EXPECT_EQ(GetProfile(c.Read(providers::profilesProvider), 42)->label, "other(1)");
  EXPECT_EQ(GetProfile(c.Read(providers::profilesProvider), kOther)->label, "other");
}

TEST_F(SeededWiring, ApplyingASubscriptionWhoseFileIsGoneDownloadsItFirst) {
  auto& c = app->container();
  ASSERT_TRUE(SpinUntil([&] { return QFile::exists(QString::fromStdString(home.Join("profiles/7.yaml"))); }, 15s));
  ASSERT_TRUE(QFile::remove(QString::fromStdString(home.Join("profiles/7.yaml"))));
  app->SetCurrentProfileId(kDue);
  // A failed apply fails the test with its text; QCoro::waitFor would never return.
  core::test::Await(app->ApplyProfile(true));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(home.Join("profiles/7.yaml"))));
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& g : c.Read(providers::groupsProvider))
      for (const auto& m : g.all) n.push_back(m.name);
    return n;
  };
  EXPECT_THAT(names(), ::testing::Contains("s"));
}

// The client goes while its apply stores the subscription it downloaded
// again: the store's answer, which comes after, reaches nothing of it.
TEST_F(SeededWiring, AClientClosedWhileItsApplyStoresTheDownloadIsNotReachedByTheAnswer) {
  auto& c = app->container();
  auto updated = [&]() -> std::optional<Instant> {
    const Profile* p = GetProfile(c.Read(providers::profilesProvider), kDue);
    return p ? p->lastUpdateDate : std::nullopt;
  };
  // The start's own update of the subscription is stored first.
  ASSERT_TRUE(SpinUntil([&] { return updated().has_value(); }, 15s));
  ASSERT_TRUE(SpinUntil([&] { return StoredProfiles(*app->Services().db).size() == 4; }, 5s));
  const std::optional<Instant> before = updated();
  ASSERT_TRUE(QFile::remove(QString::fromStdString(home.Join("profiles/7.yaml"))));
  app->SetCurrentProfileId(kDue);
  // The database is held: the apply's store of the new download waits.
  // Let go however the test ends, or the database's end would wait for ever.
  auto gate = std::make_shared<QSemaphore>();
  struct Release {
    std::shared_ptr<QSemaphore> gate;
    ~Release() {
      if (gate->available() == 0) gate->release();
    }
  } release{gate};
  const QFuture<int> holding = app->Services().db->Write<int>({}, [gate](db::Connection&) {
    gate->acquire();
    return 0;
  });
  [[maybe_unused]] auto applying = app->ApplyProfile(true);
  // The download is in the list at once, before it is stored.
  ASSERT_TRUE(SpinUntil([&] { return updated() != before; }, 15s));
  gate->release();
  engine.reset();
  app.reset();
  // The store's answer comes now.
  for (int turn = 0; turn < 5; ++turn) Spin(20ms);
}

// The client goes (the program quits) while an export's log is encoded on
// a worker: the encoding's end writes nothing and reaches no save dialog of
// the client that went.
TEST_F(Wiring, AClientClosedWhileItsLogIsEncodedIsNotReachedByTheEncoding) {
  auto tempFiles = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(AppPath::PrivateTempDir())) ++n;
    return n;
  };
  const size_t before = tempFiles();
  auto held = std::make_unique<core::test::HeldWorkers>();
  const uint64_t started = core::workerTasksStarted;
  root->Logs().exportLogs();
  ASSERT_GT(core::workerTasksStarted, started);
  engine.reset();
  core::test::Await(app->Shutdown());
  app.reset();
  held->Release();
  QThreadPool::globalInstance()->waitForDone(20000);
  for (int turn = 0; turn < 5; ++turn) Spin(20ms);
  EXPECT_EQ(tempFiles(), before);
}

TEST_F(Wiring, DeletingTheLastProfileRemovesItsFilesAndStopsTheProxy) {
  auto& c = app->container();
  core::test::Await(app->UpdateStatus(true));
  ASSERT_TRUE(SpinUntil([&] { return root->Dashboard().running(); }, 10s));
  const QString cache = QString::fromStdString(home.Join("profiles/providers/1"));
  ASSERT_TRUE(QDir().mkpath(cache));
  core::test::Await(app->DeleteProfile(1));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(home.Join("profiles/1.yaml"))));
  EXPECT_TRUE(SpinUntil([&] { return !QFileInfo::exists(cache); }, 10s));
  EXPECT_EQ(c.Read(providers::currentProfileIdProvider), std::nullopt);
  // An earlier write's list may still arrive before the deletion's.
  EXPECT_TRUE(SpinUntil([&] { return c.Read(providers::profilesProvider).empty(); }, 5s));
  EXPECT_FALSE(c.Read(providers::runTimeProvider).has_value());
  EXPECT_TRUE(SpinUntil([&] { return !root->Dashboard().running(); }, 5s));
}

}  // namespace
}  // namespace talvane::views
