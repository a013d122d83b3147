// Sheets and dialogs over the real window: the window's own header stays
// usable under a modal sheet, a notice shows above the sheet readable, and
// the dimming behind a sheet darkens also in the dark theme, and a row that
// opened a page is not left highlighted. A local
// profile, no sign-in; the tests run in order on one start.
#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtQuick/QQuickItem>
#include <QtQuick/QSGRendererInterface>
#include <QtTest/QTest>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "testsupport/ports.hpp"

namespace talvane::e2e {
namespace {

using Sheets = ProgramTest;

// The drawn surface of the notice, in window coordinates, and its colour.
QQuickItem* NoticeSurface() {
  QObject* s = Find("statusMessage");
  if (!s) return nullptr;
  if (auto* item = qobject_cast<QQuickItem*>(s)) return item;
  return s->property("background").value<QQuickItem*>();
}

// The average brightness (0..255) of a strip of the window.
double MeanGrey(const QImage& shot, QRect area) {
  double sum = 0;
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x, ++n) sum += qGray(shot.pixel(x, y));
  return n ? sum / n : 0;
}

TEST_F(Sheets, ARefusedPortShowsItsNoticeAboveTheSettingsSheetWhoseHeaderStaysUsable) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  QTcpServer holder;
  holder.setProxy(QNetworkProxy::NoProxy);
  const int taken = testsupport::FreePort();
  ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, static_cast<quint16>(taken)));
  TypeMixedPort(taken);
  QTest::keyClick(Window(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([] { return !Shown("portDialog"); }, 5s));
  ASSERT_TRUE(WaitFor([&] { return Notice().contains(QString::number(taken)); }, 10s)) << Notice().toStdString();
  ASSERT_TRUE(Shown("configView"));
  const std::string path = Screenshot("sheets-01-notice-over-settings");

  // The notice's surface is drawn in its own colour, not dimmed or blurred
  // by the sheet's barrier.
  QQuickItem* surface = NoticeSurface();
  ASSERT_NE(surface, nullptr);
  const QColor own = surface->property("color").value<QColor>();
  const QRectF r = surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height()));
  const QImage shot(QString::fromStdString(path));
  const qreal dpr = Window()->devicePixelRatio();
  const QColor drawn = shot.pixelColor(static_cast<int>((r.left() + 6) * dpr), static_cast<int>(r.center().y() * dpr));
  EXPECT_LE(std::abs(drawn.red() - own.red()) + std::abs(drawn.green() - own.green()) +
                std::abs(drawn.blue() - own.blue()), 12)
      << "drawn " << drawn.name().toStdString() << ", its own " << own.name().toStdString();

  // The header's pin button answers with the sheet open, and the sheet stays.
  QObject* header = Find("windowHeader");
  ASSERT_NE(header, nullptr);
  const bool pinned = header->property("pinned").toBool();
  Click("pinButton");
  EXPECT_TRUE(WaitFor([&] { return header->property("pinned").toBool() != pinned; }, 2s)) << "the pin took no click";
  EXPECT_TRUE(Shown("configView")) << "the click reached the sheet's barrier";
  Screenshot("sheets-02-pinned-under-the-sheet");
  if (header->property("pinned").toBool() != pinned) Click("pinButton");
  holder.close();

  QTest::keyClick(Window(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return !Shown("configView"); }, 5s));
  QTest::mouseClick(Window(), Qt::LeftButton, {}, QPoint(20, Window()->height() / 2));
  ASSERT_TRUE(WaitFor([] { return !Shown("toolsView"); }, 5s));
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

TEST_F(Sheets, InTheDarkThemeAVisitedRowLosesItsHighlightAndTheNodeSheetsBarrierDarkens) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  ASSERT_TRUE(WaitFor([] { return Notice().isEmpty(); }, 10s));
  auto* theme = qvariant_cast<QObject*>(
      World::Get().program->Shell().Engine().rootContext()->contextProperty(QStringLiteral("themeManager")));
  ASSERT_NE(theme, nullptr);
  // The theme page's dark choice.
  ClickText(QStringLiteral("\u2699"));
  Click("themeItem");
  Click("mode_dark");
  ASSERT_TRUE(WaitFor([&] { return theme->property("dark").toBool(); }, 5s));
  QTest::keyClick(Window(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return !Shown("themeView"); }, 5s));
  QTest::qWait(400);
  // The row that opened the page shows no hover once the mouse is elsewhere.
  QObject* themeRow = Find("themeItem");
  ASSERT_NE(themeRow, nullptr);
  QTest::mouseMove(Window(), QPoint(Window()->width() - 150, Window()->height() - 40));
  QTest::qWait(200);
  const QImage hub(QString::fromStdString(Screenshot("sheets-03-hub-after-the-theme-page")));
  auto rowColour = [&](const char* name) {
    auto* row = qobject_cast<QQuickItem*>(Find(name));
    const QPointF at = row->mapToScene(QPointF(6, row->height() / 2)) * Window()->devicePixelRatio();
    return hub.pixelColor(at.toPoint());
  };
  EXPECT_EQ(rowColour("themeItem").name().toStdString(), rowColour("localeItem").name().toStdString())
      << "the visited row stays highlighted";
  QTest::mouseClick(Window(), Qt::LeftButton, {}, QPoint(20, Window()->height() / 2));
  ASSERT_TRUE(WaitFor([] { return !Shown("toolsView"); }, 5s));
  const QImage before = QImage(QString::fromStdString(Screenshot("sheets-04-dark-home")));
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 5s));
  const QImage over = QImage(QString::fromStdString(Screenshot("sheets-05-dark-node-sheet")));
  // The strip between the header and the sheet's top.
  auto* sheet = Find("proxiesSheet");
  const int sheetTop = static_cast<int>(Window()->height() - sheet->property("height").toReal());
  const qreal dpr = Window()->devicePixelRatio();
  const QRect strip(static_cast<int>(100 * dpr), static_cast<int>(48 * dpr), static_cast<int>(400 * dpr),
                    static_cast<int>((sheetTop - 60) * dpr));
  EXPECT_LT(MeanGrey(over, strip), MeanGrey(before, strip) * 0.8)
      << "behind the sheet " << MeanGrey(over, strip) << ", without it " << MeanGrey(before, strip);
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
}

// Xvfb's OpenGL is Mesa's software rasterizer, so the window is drawn by Qt
// Quick's software renderer, and Material's raised buttons, whose background
// is drawn through an effect that renderer cannot draw, still show it.
TEST_F(Sheets, UnderTheSoftwareRendererTheNodeSheetsRoundButtonsKeepTheirBackground) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  EXPECT_EQ(Window()->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 5s));
  QTest::qWait(600);
  const QImage shot(QString::fromStdString(Screenshot("sheets-06-node-sheet-round-buttons")));
  const qreal dpr = Window()->devicePixelRatio();
  auto distance = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  for (const char* name : {"renewButton", "latencyTestButton"}) {
    auto* action = qobject_cast<QQuickItem*>(Find(name));
    QQuickItem* button = action ? action->childItems().value(0) : nullptr;
    auto* background = button ? button->property("background").value<QQuickItem*>() : nullptr;
    EXPECT_NE(background, nullptr) << name;
    if (background == nullptr) continue;
    // The sheet beside the round background (its box's corner), and the
    // background's own colour laid over it, below the icon.
    const QColor sheet = shot.pixelColor((background->mapToScene(QPointF(1, 1)) * dpr).toPoint());
    const QColor drawn =
        shot.pixelColor((background->mapToScene(QPointF(background->width() / 2, background->height() * 0.8)) * dpr)
                            .toPoint());
    const QColor own = background->property("color").value<QColor>();
    const double a = own.alphaF();
    const QColor laid = QColor::fromRgbF(own.redF() * a + sheet.redF() * (1 - a), own.greenF() * a + sheet.greenF() * (1 - a),
                                         own.blueF() * a + sheet.blueF() * (1 - a));
    EXPECT_LE(distance(drawn, laid), 12) << name << ": drawn " << drawn.name().toStdString() << ", its own "
                                         << own.name(QColor::HexArgb).toStdString() << " over "
                                         << sheet.name().toStdString();
    EXPECT_GE(distance(drawn, sheet), 20) << name << ": no background drawn";
  }
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
}

// The pop-up that shows the item of that name, or that item if it is one.
QObject* PopupOf(const char* name) {
  QObject* found = Find(name);
  for (auto* item = qobject_cast<QQuickItem*>(found); item; item = item->parentItem())
    if (item->inherits("QQuickPopupItem")) return item->parent();
  return found;
}

// A sheet closed in each way a person closes it: the next click on the
// rail goes where it says, the first time, while the sheet still slides out.
TEST_F(Sheets, TheFirstClickAfterASheetClosesGoesWhereItSays) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  struct Way {
    const char* name;
    std::function<void()> open;
    const char* shows;
    std::function<void()> close;
  };
  const auto openNodes = [] { Click("proxySelector"); };
  const auto openSettings = [] { ClickText(QStringLiteral("\u2699")); };
  const auto esc = [] { QTest::keyClick(Window(), Qt::Key_Escape); };
  // Above the node sheet, below the window's header; left of the side sheet.
  const auto aboveNodes = [] { QTest::mouseClick(Window(), Qt::LeftButton, {}, QPoint(Window()->width() / 2, 60)); };
  const auto leftOfSettings = [] { QTest::mouseClick(Window(), Qt::LeftButton, {}, QPoint(Window()->width() / 2, Window()->height() / 2)); };
  const std::vector<Way> ways = {
      {"node sheet, esc", openNodes, "proxiesSheet", esc},
      {"node sheet, outside", openNodes, "proxiesSheet", aboveNodes},
      {"node sheet, its close button", openNodes, "proxiesSheet", [] { ClickText(QStringLiteral("\u2715")); }},
      {"settings sheet, esc", openSettings, "toolsView", esc},
      {"settings sheet, outside", openSettings, "toolsView", leftOfSettings},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ClickText(T().dashboard());
    ASSERT_TRUE(WaitFor([] { return Shown("dashboard"); }, 5s));
    way.open();
    ASSERT_TRUE(WaitFor([&] { QObject* p = PopupOf(way.shows); return p && p->property("opened").toBool(); }, 5s));
    ASSERT_TRUE(WaitStill(300ms, 5s));
    const QImage open(QString::fromStdString(Screenshot(std::string("sheets-20-open-") + way.name)));
    way.close();
    // Closing has begun; the sheet still slides out.
    ASSERT_TRUE(WaitFor([&] { return !PopupOf(way.shows)->property("opened").toBool(); }, 5s));
    ClickText(T().plans());
    EXPECT_TRUE(WaitFor([] { return Shown("plansPage"); }, 3s))
        << "the first click on the rail after the " << way.name << " was lost";
    ASSERT_TRUE(WaitFor([&] { return !Shown(way.shows); }, 5s));
    WaitStill(300ms, 3s);
    const QImage after(QString::fromStdString(Screenshot(std::string("sheets-21-after-") + way.name)));
    // Left in the strip under the header, which each sheet leaves dimmed.
    const QPoint rail(int(44 * after.devicePixelRatio()), int(60 * after.devicePixelRatio()));
    EXPECT_LT(qGray(open.pixel(rail)), qGray(after.pixel(rail)) * 0.7)
        << "the sheet opens undimmed: the rail at " << qGray(open.pixel(rail)) << " open, "
        << qGray(after.pixel(rail)) << " closed";
  }
  ClickText(T().dashboard());
  ASSERT_TRUE(WaitFor([] { return Shown("dashboard"); }, 5s));
}

// A click on the back button of the page of that name.
void ClickBackOf(const char* page) {
  auto* item = qobject_cast<QQuickItem*>(Find(page));
  ASSERT_NE(item, nullptr) << page;
  QObject* back = views::testing::FindNamed(item, QStringLiteral("backButton"));
  ASSERT_TRUE(back && back->property("visible").toBool()) << page << " shows no back button";
  views::testing::Click(Window(), back);
}

TEST_F(Sheets, SettingsPagesGoBackByTheirButtonAndByEscAlsoAfterTheScriptPage) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  ClickText(QStringLiteral("\u2699"));
  Click("advancedConfigItem");
  Click("scriptEntry");
  ASSERT_TRUE(WaitFor([] { return Shown("scriptsView"); }, 5s));
  QTest::qWait(400);
  Screenshot("sheets-06-script-page");
  ASSERT_NO_FATAL_FAILURE(ClickBackOf("scriptsView"));
  ASSERT_TRUE(WaitFor([] { return !Shown("scriptsView"); }, 5s)) << "the back button left the page open";
  ASSERT_TRUE(Shown("advancedConfigView"));
  QTest::qWait(300);
  QTest::keyClick(Window(), Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([] { return !Shown("advancedConfigView"); }, 3s)) << "Esc left the page open";
  Screenshot("sheets-07-back-at-the-hub");
  ASSERT_TRUE(Shown("toolsView"));
  QTest::qWait(300);
  ASSERT_NO_FATAL_FAILURE(ClickBackOf("toolsView"));
  EXPECT_TRUE(WaitFor([] { return !Shown("toolsView"); }, 3s)) << "the hub stays";
}

// The first shown scrollable under item whose content is taller than it.
QQuickItem* ScrollerIn(QQuickItem* item) {
  if (!item->isVisible()) return nullptr;
  if (item->inherits("QQuickFlickable") && item->property("contentHeight").toReal() > item->height() + 1) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = ScrollerIn(child)) return found;
  return nullptr;
}

TEST_F(Sheets, TheMouseWheelScrollsTheSettingsPages) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  // Low enough that every page below is taller than the window.
  const QSize was = Window()->size();
  Window()->resize(960, 420);
  QTest::qWait(300);
  struct Page {
    const char* row;  // the hub's row that opens it, none for the hub
    const char* page;
  };
  const Page pages[] = {{nullptr, "toolsView"},
                        {"configItem", "configView"},
                        {"applicationItem", "applicationSettingView"},
                        {"themeItem", "themeView"}};
  ClickText(QStringLiteral("\u2699"));
  ASSERT_TRUE(WaitFor([] { return Shown("toolsView"); }, 5s));
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    if (p.row) Click(p.row);
    ASSERT_TRUE(WaitFor([&] { return Shown(p.page); }, 5s));
    QTest::qWait(400);
    QQuickItem* scroller = ScrollerIn(qobject_cast<QQuickItem*>(Find(p.page)));
    ASSERT_NE(scroller, nullptr) << "nothing to scroll";
    const QPointF at = scroller->mapToScene(QPointF(scroller->width() / 2, scroller->height() / 2));
    QTest::mouseMove(Window(), at.toPoint());
    const qreal top = scroller->property("contentY").toReal();
    WheelAt(at, -120, 3);
    EXPECT_TRUE(WaitFor([&] { return scroller->property("contentY").toReal() > top + 40; }, 3s))
        << "three notches down moved it from " << top << " to " << scroller->property("contentY").toReal();
    Screenshot(std::string("sheets-wheel-") + p.page);
    const qreal down = scroller->property("contentY").toReal();
    WheelAt(at, 120, 3);
    EXPECT_TRUE(WaitFor([&] { return scroller->property("contentY").toReal() < down - 40; }, 3s))
        << "three notches up moved it from " << down << " to " << scroller->property("contentY").toReal();
    if (p.row) {
      QTest::keyClick(Window(), Qt::Key_Escape);
      ASSERT_TRUE(WaitFor([&] { return !Shown(p.page); }, 5s));
    }
  }
  QTest::mouseClick(Window(), Qt::LeftButton, {}, QPoint(20, Window()->height() / 2));
  ASSERT_TRUE(WaitFor([] { return !Shown("toolsView"); }, 5s));
  Window()->resize(was);
  QTest::qWait(300);
}

// Whether a shown line of the log list reads text and lies in the list's view.
bool LineInView(const QString& text) {
  auto* list = qobject_cast<QQuickItem*>(Find("logList"));
  if (!list || !list->isVisible()) return false;
  const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
  bool seen = false;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->isVisible() && i->property("text").toString() == text &&
        view.contains(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())).center()))
      seen = true;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(list);
  return seen;
}

TEST_F(Sheets, FollowingTheLogsKeepsTheNewestLineInViewAlsoPastTheListsBound) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  TurnLogViewOn();
  ClickText(QStringLiteral("Logs"));
  ASSERT_TRUE(WaitFor([] { return Find("logList") != nullptr; }, 5s));
  auto& logs = Container().NotifierOf(providers::logsProvider);
  int n = 0;
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      logs.AddLog(Log{LogLevel::kInfo, "line " + std::to_string(n), "2026-12-18 10:00:00"});
      if (i % 50 == 0) QCoreApplication::processEvents();
    }
  };
  // Many lines at once, then past the bound, where the length stays.
  add(300);
  EXPECT_TRUE(WaitFor([&] { return LineInView(QStringLiteral("line %1").arg(n - 1)); }, 3s)) << "after 300 lines";
  Screenshot("sheets-07-logs-after-300-lines");
  add(static_cast<int>(providers::kLogsBound));
  EXPECT_TRUE(WaitFor([&] { return LineInView(QStringLiteral("line %1").arg(n - 1)); }, 3s)) << "at the bound";
  Screenshot("sheets-08-logs-at-the-bound");
  add(40);
  EXPECT_TRUE(WaitFor([&] { return LineInView(QStringLiteral("line %1").arg(n - 1)); }, 3s)) << "past the bound";
  Screenshot("sheets-09-logs-past-the-bound");
}

// How many shown lines of the log list contain text.
int LinesContaining(const QString& text) {
  auto* list = qobject_cast<QQuickItem*>(Find("logList"));
  if (!list || !list->isVisible()) return 0;
  int n = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->isVisible() && i->property("text").toString().contains(text)) ++n;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(list);
  return n;
}

TEST_F(Sheets, EachCoreLineShowsOnceInTheLogsWithItsOwnLevel) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  TurnLogViewOn();
  WantCoreInfoLines();
  ClickText(T().dashboard());
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  ClickText(T().logs());
  ASSERT_TRUE(WaitFor([] { return Find("logList") != nullptr; }, 5s));
  // The core logs the connection's route at info level: "... --> <origin> ...".
  const std::string url = w.origin.Url("/whoami");
  const QString target = QStringLiteral("--> ") + QString::fromStdString(url.substr(7, url.find('/', 7) - 7));
  auto matching = [&] {
    std::vector<Log> out;
    const std::vector<Log> logs = Container().Read(providers::logsProvider).List();
    for (const Log& l : logs)
      if (QString::fromStdString(l.payload).contains(target)) out.push_back(l);
    return out;
  };
  // The level reaches the running core a moment after the start: a
  // connection each second until one is logged.
  ASSERT_TRUE(WaitFor([&] {
    if (!matching().empty()) return true;
    Curl(MixedPort(), url);
    return WaitFor([&] { return !matching().empty(); }, 1s);
  }, 15s)) << "no core line reads " << target.toStdString() << [] {
    std::string all;
    const std::vector<Log> logs = Container().Read(providers::logsProvider).List();
    for (const Log& l : logs) all += "\n  " + l.payload;
    return all;
  }();
  // A copy would come over the core's output, read a little later.
  QTest::qWait(1000);
  const auto lines = matching();
  ASSERT_EQ(lines.size(), 1u) << lines.back().payload;
  EXPECT_EQ(lines[0].logLevel, LogLevel::kInfo) << lines[0].payload;
  EXPECT_TRUE(WaitFor([&] { return LinesContaining(target) == 1; }, 3s)) << LinesContaining(target) << " shown";
  Screenshot("sheets-10-logs-a-core-line-once");
  ClickText(T().dashboard());
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

}  // namespace
}  // namespace talvane::e2e
