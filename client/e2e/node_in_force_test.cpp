// The node a person's traffic leaves by, as the home card and the map tell
// it, on a local profile whose PROXY group starts on an automatic group: the
// card names where that group leads in the language in use, the map marks
// the same node whichever tab the sheet last showed, the marker stays clear
// of the card and the title bar, and a node whose last test failed is said
// so, keeping its word through the core's own checks. And the desktop's own
// proxy exceptions, kept while connected. The tests run in order on one
// start.
#include <QtCore/QProcess>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <signal.h>

#include <gtest/gtest.h>

#include "client/core/core_service.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/map/projection.hpp"
#include "client/map/world_map.hpp"
#include "client/models/country.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace node_in_force_test {
namespace {

using NodeInForce = ProgramTest;

QString CardLabel() { return Views().Dashboard().selectorLabel(); }

LatLng PlaceOf(const char* node) { return *GetCoordinateForProxy(Proxy{node, "Shadowsocks", {}}); }

map::WorldMap* Map() { return qobject_cast<map::WorldMap*>(Find("worldMap")); }

// Where the map marks a node as the one in use; none when it marks none.
std::optional<LatLng> MarkedPlace() {
  map::WorldMap* m = Map();
  return m ? m->selectedPoint() : std::nullopt;
}

bool Marks(const char* node) { return MarkedPlace() == PlaceOf(node); }

// The marked place in scene pixels, as the map draws it.
QPointF MarkedOnScreen() {
  map::WorldMap* m = Map();
  const QPointF inView = map::ToView(*m->selectedPoint(), m->center(), m->zoom(), m->size());
  return m->mapToScene(inView);
}

QRectF SceneRect(const char* name) {
  auto* item = qobject_cast<QQuickItem*>(Find(name));
  return item ? QRectF(item->mapToScene(QPointF(0, 0)), item->size()) : QRectF();
}

struct Language {
  const char* code;
  const char* name;  // as the menu names it
};

void CloseSettings() {
  const auto open = [] { return Shown("localeItem"); };
  for (int i = 0; i < 4 && open(); ++i) {
    if (Shown("backButton")) Click("backButton");
    else if (Shown("sheetBack")) Click("sheetBack");
    else QTest::keyClick(Window(), Qt::Key_Escape);
    WaitFor([&] { return !open(); }, 1s);
  }
  ASSERT_FALSE(open());
}

// The language menu of the settings, by clicks.
void PickLanguage(const Language& l) {
  Click("settingsButton");
  Click("localeItem");
  ClickText(QString::fromUtf8(l.name));
  ASSERT_TRUE(WaitFor([&] { return Views().Appearance().locale() == QLatin1String(l.code); })) << l.code;
  ASSERT_NO_FATAL_FAILURE(CloseSettings());
}

bool HasHan(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  return false;
}

// The pixels above the map (the window's title bar) that have a marker's
// blue or green.
int MarkerPixelsAboveTheMap() {
  const QImage shot = Window()->grabWindow();
  const int top = static_cast<int>(Map()->mapToScene(QPointF(0, 0)).y() * shot.devicePixelRatio());
  int n = 0;
  for (int y = 0; y < std::min(top, shot.height()); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      const bool blue = c.blue() > 180 && c.red() < 90 && c.green() > 110 && c.green() < 190;
      const bool green = c.green() > 140 && c.red() < 120 && c.blue() < 120;
      n += blue || green;
    }
  return n;
}

// A marker's core as the map draws it over its light tiles, also under the
// start-up check's dimming: blue, or green for the node in use. Halos, the
// ring, water and the band behind the card are paler.
bool MarkerCore(QColor c) {
  return c.blue() - c.red() > 100 || (c.green() - c.red() > 45 && c.green() - c.blue() > 40);
}

constexpr double kSpotReach = 12;  // half a marker's picture, with its edge

bool NearAMarker(const EarlyFrame& f, QPointF p) {
  return std::any_of(f.markers.begin(), f.markers.end(), [&](const EarlyFrame::Spot& s) {
    return std::abs(p.x() - s.at.x()) <= kSpotReach && std::abs(p.y() - s.at.y()) <= kSpotReach;
  });
}

// Marker pixels of a frame over the title bar, or in the map's open part
// away from every place the map's state gives a marker; and where the first is.
std::pair<int, QPoint> StrayMarkerPixels(const EarlyFrame& f) {
  const QImage& shot = f.screen;
  const double dpr = shot.devicePixelRatio();
  int n = 0;
  QPoint first;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QPointF p(x / dpr, y / dpr);
      const bool covered = std::any_of(f.covers.begin(), f.covers.end(), [&](const QRectF& r) { return r.contains(p); });
      const bool watched = p.y() < f.map.top() || (f.open.contains(p) && !covered && !NearAMarker(f, p));
      if (!watched || !MarkerCore(shot.pixelColor(x, y))) continue;
      if (n++ == 0) first = p.toPoint();
    }
  return {n, first};
}

int MarkerPixelsAt(const EarlyFrame& f, QPointF at) {
  const QImage& shot = f.screen;
  const double dpr = shot.devicePixelRatio();
  int n = 0;
  for (double y = at.y() - kSpotReach; y <= at.y() + kSpotReach; y += 1 / dpr)
    for (double x = at.x() - kSpotReach; x <= at.x() + kSpotReach; x += 1 / dpr)
      n += shot.rect().contains(QPoint(int(x * dpr), int(y * dpr))) && MarkerCore(shot.pixelColor(int(x * dpr), int(y * dpr)));
  return n;
}

// The frames of the first start, from the first that draws markers: each
// marker only where the map's state places it, none over the title bar.
TEST_F(NodeInForce, FromTheFirstFramesAMarkerIsDrawnOnlyWhereTheMapPlacesIt) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  // A loaded machine shows fewer frames before the map holds still; the
  // misplaced markers showed in every early frame, so a few suffice.
  WaitFor([] { return EarlyFrames().size() >= 8; }, 10s);
  ASSERT_GE(EarlyFrames().size(), 2u) << EarlyFrames().size() << " frames drew markers";
  for (const EarlyFrame& f : EarlyFrames()) {
    SaveArtefact(f.screen, "node-in-force-00-early-frame-" + std::to_string(f.number));
    const auto [stray, first] = StrayMarkerPixels(f);
    EXPECT_EQ(stray, 0) << "frame " << f.number << " draws marker pixels where no marker is, the first at " << first.x()
                        << "," << first.y();
  }
  // And the markers in the open part are drawn where they are placed.
  const EarlyFrame& last = EarlyFrames().back();
  int shown = 0;
  for (const EarlyFrame::Spot& s : last.markers) {
    if (!last.open.adjusted(kSpotReach, kSpotReach, -kSpotReach, -kSpotReach).contains(s.at)) continue;
    ++shown;
    EXPECT_GT(MarkerPixelsAt(last, s.at), 10) << "frame " << last.number << " draws no marker at " << s.at.x() << ","
                                              << s.at.y();
  }
  EXPECT_GT(shown, 0) << "no marker lies in the map's open part";
}

TEST_F(NodeInForce, TheCardNamesWhereTheAutomaticGroupLeadsInEachLanguageAndTheMapMarksIt) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  // From the first frames on, no marker over the title bar.
  ASSERT_NE(Map(), nullptr);
  EXPECT_EQ(MarkerPixelsAboveTheMap(), 0);
  Screenshot("node-in-force-00-first-frames");
  // auto checks US-04 and JP-02, of which only US-04 answers.
  ASSERT_TRUE(WaitFor([] { return CardLabel() == QStringLiteral("Auto select → US-04"); }, 20s))
      << CardLabel().toStdString();
  EXPECT_FALSE(HasHan(CardLabel())) << CardLabel().toStdString();
  EXPECT_TRUE(WaitFor([] { return Marks("US-04"); }, 5s)) << "the map does not mark the automatic group's node";
  WaitStill(400ms, 5s);  // the camera's move has come to rest
  Screenshot("node-in-force-01-auto-en");
  // The marker lies in the map's open part: below the window's title bar
  // and the status pills, above the floating card.
  const QPointF at = MarkedOnScreen();
  const QRectF card = SceneRect("proxySelector").united(SceneRect("quickConnect"));
  const QRectF pill = SceneRect("coreStatusPill");
  EXPECT_LT(at.y(), card.top() - 40) << "the marker lies behind the card at y " << at.y() << ", card from "
                                     << card.top();
  EXPECT_GT(at.y(), pill.bottom() + 10) << "the marker lies under the title bar at y " << at.y();
  EXPECT_EQ(MarkerPixelsAboveTheMap(), 0);

  const Language languages[] = {{"ja", "日本語"}, {"ru", "Русский"}, {"zh_CN", "中文简体"}, {"en", "English"}};
  const char* want[] = {"自動選択 → US-04", "Автовыбор → US-04", "自动选择 → US-04", "Auto select → US-04"};
  for (size_t i = 0; i < std::size(languages); ++i) {
    ASSERT_NO_FATAL_FAILURE(PickLanguage(languages[i]));
    EXPECT_TRUE(WaitFor([&] { return CardLabel() == QString::fromUtf8(want[i]); }, 3s))
        << languages[i].code << ": " << CardLabel().toStdString();
    Screenshot(std::string("node-in-force-02-auto-") + languages[i].code);
  }
}

TEST_F(NodeInForce, APickInAnotherTabMovesNeitherTheCardNorTheMap) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_HK-01") != nullptr; }, 5s));
  Click("proxyCard_HK-01");
  ASSERT_TRUE(WaitFor([] { return !Shown("proxiesSheet"); }, 5s)) << "the sheet stays open after a pick";
  EXPECT_TRUE(WaitFor([] { return CardLabel() == QStringLiteral("HK-01"); }, 5s)) << CardLabel().toStdString();
  EXPECT_TRUE(WaitFor([] { return Marks("HK-01"); }, 5s));

  // Another tab: US-04 picked in Streaming, which PROXY does not lead to.
  Click("proxySelector");
  ClickText(QStringLiteral("Streaming"));
  ASSERT_TRUE(WaitFor([] {
    QObject* us = Find("proxyCard_US-04");
    return us && Find("proxyCard_HK-01") && !Find("proxyCard_JP-02");
  }, 5s));
  Click("proxyCard_US-04");
  ASSERT_TRUE(WaitFor([] { return Container().Read(providers::selectedMapProvider).Find("Streaming") != nullptr; }, 5s));
  CloseSheet();
  Screenshot("node-in-force-03-picked-in-another-tab");
  EXPECT_TRUE(WaitSteady([] { return CardLabel() == QStringLiteral("HK-01") && Marks("HK-01"); }, 500ms, 5s))
      << "card " << CardLabel().toStdString() << ", the map marks "
      << (MarkedPlace() == PlaceOf("US-04") ? "the US" : "another place");
}

QString DelayTextOf(const char* card) {
  auto* item = qobject_cast<QQuickItem*>(Find(card));
  QObject* text = item ? views::testing::FindNamed(item, QStringLiteral("delayText")) : nullptr;
  return text && text->property("visible").toBool() ? text->property("text").toString() : QString();
}

QString ShownText(const char* name) { return Shown(name) ? Find(name)->property("text").toString() : QString(); }

TEST_F(NodeInForce, ANodeWhoseLastTestFailedIsSaidSoAndKeepsItsWordThroughTheCoresChecks) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  // The automatic group's address: the core's checks and the sheet's test
  // report under the same one.
  auto settings = Container().Read(providers::appSettingProvider);
  settings.testUrl = w.origin.Url("/whoami");
  Container().NotifierOf(providers::appSettingProvider).Set(settings);
  Click("proxySelector");
  ClickText(QStringLiteral("PROXY"));
  ASSERT_TRUE(WaitFor([] { return Find("proxyCard_JP-02") != nullptr; }, 5s)) << "PROXY's tab is not shown";
  Click("latencyTestButton");
  ASSERT_TRUE(WaitFor([] { return DelayTextOf("proxyCard_JP-02") == T().delayFailed(); }, 10s))
      << DelayTextOf("proxyCard_JP-02").toStdString();
  Click("proxyCard_JP-02");
  ASSERT_TRUE(WaitFor([] { return !Shown("proxiesSheet"); }, 5s));
  ASSERT_TRUE(WaitFor([] { return CardLabel() == QStringLiteral("JP-02"); }, 5s)) << CardLabel().toStdString();

  // The card says the node failed, before and while connected.
  EXPECT_TRUE(WaitFor([] { return ShownText("selectorDelay") == T().delayFailed(); }, 3s))
      << ShownText("selectorDelay").toStdString();
  EXPECT_TRUE(WaitFor([] { return ShownText("nodeFailedWarning") == T().nodeInForceFailed(QStringLiteral("JP-02")); }, 3s))
      << ShownText("nodeFailedWarning").toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  EXPECT_EQ(Curl(MixedPort(), w.origin.Url("/whoami")), "") << "a request passed the refusing node";
  EXPECT_EQ(ShownText("nodeFailedWarning"), T().nodeInForceFailed(QStringLiteral("JP-02")));
  Screenshot("node-in-force-04-connected-through-a-failed-node");

  // The automatic group checks JP-02 every two seconds and reports each
  // failure without its cause: over several checks the word stays.
  const std::string url = w.origin.Url("/whoami");
  const auto failedWord = [&] {
    const auto* row = Container().Read(providers::delayDataSourceProvider).Find(url);
    const auto* v = row ? row->Find("JP-02") : nullptr;
    return v && *v == std::optional<int64_t>(-2) && DelayTextOf("proxyCard_JP-02") == T().delayFailed();
  };
  Click("proxySelector");
  ClickText(QStringLiteral("PROXY"));
  EXPECT_TRUE(WaitSteady(failedWord, 7s, 12s)) << DelayTextOf("proxyCard_JP-02").toStdString();
  Screenshot("node-in-force-05-refused-after-checks");
  CloseSheet();
  Click("quickConnect");
  WaitFor([] { return !Views().Dashboard().running(); }, 10s);
}

// The desktop's own exceptions to its proxy, before the client runs.
using DesktopBypass = ProgramTest;

bool SetGsettings(const char* schema, const char* key, const char* value) {
  QProcess p;
  p.start(QStringLiteral("gsettings"), {QLatin1String("set"), QLatin1String(schema), QLatin1String(key), QString::fromUtf8(value)});
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST_F(DesktopBypass, ConnectingKeepsTheUsersOwnExceptionsAndDisconnectingRestoresThemExactly) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  constexpr const char* kProxy = "org.gnome.system.proxy";
  ASSERT_TRUE(SetGsettings(kProxy, "ignore-hosts", "['corp.example', '10.1.0.0/16']"));
  const std::string before = "['corp.example', '10.1.0.0/16']";
  // The desktop's settings service takes the write a moment later.
  ASSERT_TRUE(WaitFor([&] { return Gsettings(kProxy, "ignore-hosts") == before; }, 10s))
      << Gsettings(kProxy, "ignore-hosts");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  ASSERT_TRUE(WaitFor([&] { return Gsettings(kProxy, "mode") == "'manual'"; }, 10s)) << Gsettings(kProxy, "mode");
  const std::string on = Gsettings(kProxy, "ignore-hosts");
  // Ours follow the user's: the client's own list holds localhost.
  EXPECT_EQ(on.rfind("['corp.example', '10.1.0.0/16', ", 0), 0u) << on;
  EXPECT_NE(on.find("'localhost'"), std::string::npos) << on;
  Screenshot("desktop-bypass-01-connected");
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return Gsettings(kProxy, "ignore-hosts") == before; }, 10s))
      << Gsettings(kProxy, "ignore-hosts");
}

// Last: the core is killed from outside.
using KilledCore = ProgramTest;

TEST_F(KilledCore, SaysItStoppedWithoutWordsAndHowNotThatASignalWasItsLastWords) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  const int64_t pid = w.program->Shell().Service().ChildPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  QString told;
  ASSERT_TRUE(WaitFor([&] {
    if (!Notice().isEmpty()) told = Notice();
    return !told.isEmpty();
  }, 15s));
  Screenshot("killed-core-01-notice");
  EXPECT_EQ(told, T().coreStoppedSilently(QStringLiteral("stopped by signal 9: Killed"))) << told.toStdString();
  EXPECT_FALSE(told.contains(T().coreStoppedRestarting(QString()))) << told.toStdString();
  // And it is brought back.
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().coreStatus() == QStringLiteral("connected"); }, 20s));
}

}  // namespace
}  // namespace node_in_force_test
}  // namespace talvane::e2e
