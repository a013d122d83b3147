// The log page as a person reads it, on a local profile: new lines leave
// the list where it was scrolled to, following keeps the newest in view,
// Esc ends its search, a narrow window shows the page it marks, and the
// lines of a core restarted after a crash read as the others, once each.
// The tests run in order on one start; the last kills the core.
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <csignal>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "client/app/client_root.hpp"
#include "client/app/shell_providers.hpp"
#include "client/core/core_service.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/home_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace logs_test {
namespace {

using Logs = ProgramTest;

QQuickItem* List() {
  auto* list = qobject_cast<QQuickItem*>(Find("logList"));
  return list && list->isVisible() ? list : nullptr;
}

// The log page shown, the core's info lines wanted, the proxy on.
void OnTheLogPageConnected() {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  TurnLogViewOn();
  WantCoreInfoLines();
  if (!Views().Dashboard().running()) {
    ClickText(T().dashboard());
    Click("quickConnect");
    ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  }
  ClickText(T().logs());
  ASSERT_TRUE(WaitFor([] { return List() != nullptr; }, 5s));
}

// The row at the list's top edge: its line and where it lies in the window.
struct Row {
  QString text;
  double y = 0;
};
Row TopRow() {
  QQuickItem* list = List();
  if (!list) return {};
  QQuickItem* row = nullptr;
  QMetaObject::invokeMethod(list, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(qreal, 20),
                            Q_ARG(qreal, list->property("contentY").toReal() + 1));
  if (!row) return {};
  QQuickItem* line = nullptr;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!line && i->isVisible() && !i->property("text").toString().isEmpty() && i->property("readOnly").isValid())
      line = i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(row);
  return line ? Row{line->property("text").toString(), line->mapToScene(QPointF(0, 0)).y()} : Row{};
}

// The shown lines of the list that contain text and lie in its view.
int LinesInView(const QString& text) {
  QQuickItem* list = List();
  if (!list) return 0;
  const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
  int n = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->isVisible() && i->property("readOnly").isValid() && i->property("text").toString().contains(text) &&
        view.contains(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())).center()))
      ++n;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(list);
  return n;
}

// The records of the client's log that contain text.
std::vector<Log> Records(const QString& text) {
  std::vector<Log> out;
  const std::vector<Log> logs = Container().Read(providers::logsProvider).List();
  for (const Log& l : logs)
    if (QString::fromStdString(l.payload).contains(text)) out.push_back(l);
  return out;
}

std::string AllRecords() {
  std::string all;
  const std::vector<Log> logs = Container().Read(providers::logsProvider).List();
  for (const Log& l : logs) all += "\n  " + l.payload;
  return all;
}

// What the core logs for a connection to the origin: "... --> <origin> ...".
QString RouteLine(const std::string& url) {
  return QStringLiteral("--> ") + QString::fromStdString(url.substr(7, url.find('/', 7) - 7));
}

// A request through the proxy until the core has logged one more route
// line than before.
bool CoreLogsARequest(const std::string& url) {
  const size_t before = Records(RouteLine(url)).size();
  return WaitFor([&] {
    Curl(MixedPort(), url);
    return WaitFor([&] { return Records(RouteLine(url)).size() > before; }, 1s);
  }, 15s);
}

TEST_F(Logs, NewLinesLeaveAScrolledListWhereItIsAndFollowingShowsTheNewest) {
  ASSERT_NO_FATAL_FAILURE(OnTheLogPageConnected());
  auto& logs = Container().NotifierOf(providers::logsProvider);
  for (int i = 0; i < 80; ++i)
    logs.AddLog(Log{LogLevel::kInfo, "reading line " + std::to_string(i), "2026-12-18 10:00:00"});
  ASSERT_TRUE(WaitFor([] { return LinesInView(QStringLiteral("reading line 79")) == 1; }, 5s));
  // Down the list by the wheel: following stops, the list rests.
  QQuickItem* list = List();
  const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
  QTest::mouseMove(Window(), at.toPoint());
  WheelAt(at, -120, 6);
  ASSERT_TRUE(WaitFor([&] { return list->property("contentY").toReal() > list->property("originY").toReal() + 200; }, 3s))
      << "the wheel did not scroll the list";
  EXPECT_FALSE(Views().Logs().autoScrollToEnd()) << "scrolling by hand goes on following";
  ASSERT_TRUE(WaitStill(300ms, 5s));
  const Row read = TopRow();
  ASSERT_FALSE(read.text.isEmpty());
  Screenshot("logs-01-scrolled-down");

  // The core logs; its lines reach the list, which does not move.
  const std::string url = w.origin.Url("/whoami");
  const int before = Views().Logs().count();
  ASSERT_TRUE(CoreLogsARequest(url)) << AllRecords();
  ASSERT_TRUE(WaitFor([&] { return Views().Logs().count() > before; }, 3s));
  ASSERT_TRUE(WaitStill(300ms, 5s));
  const Row after = TopRow();
  EXPECT_EQ(after.text.toStdString(), read.text.toStdString()) << "the list moved under the reader";
  EXPECT_NEAR(after.y, read.y, 1.0) << "the row read moved";
  EXPECT_FALSE(list->property("atYBeginning").toBool());
  Screenshot("logs-02-scrolled-while-the-core-logs");

  // Following again: the newest line at the top, and so for the next.
  Click("logFab");
  ASSERT_TRUE(WaitFor([] { return Views().Logs().autoScrollToEnd(); }, 2s));
  ASSERT_TRUE(CoreLogsARequest(url)) << AllRecords();
  const QString newest = QString::fromStdString(Records(RouteLine(url)).back().payload);
  EXPECT_TRUE(WaitSteady([&] {
    return list->property("atYBeginning").toBool() && LinesInView(newest) == 1;
  }, 500ms, 5s)) << "the newest line is not in view: " << newest.toStdString();
  Screenshot("logs-03-following-the-newest");
}

TEST_F(Logs, EscEndsTheSearchAndANarrowWindowShowsThePageItMarks) {
  ASSERT_NO_FATAL_FAILURE(OnTheLogPageConnected());
  auto* view = qobject_cast<QQuickItem*>(Find("logsView"));
  ASSERT_NE(view, nullptr);
  Click("searchButton");
  Type("searchField", QStringLiteral("reading"));
  ASSERT_TRUE(WaitFor([&] { return view->property("searching").toBool(); }, 3s));
  Screenshot("logs-04-searching-wide");
  QTest::keyClick(Window(), Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([&] { return !view->property("searching").toBool(); }, 3s)) << "Esc left the search on";
  EXPECT_TRUE(WaitFor([] { return Views().Logs().query().isEmpty(); }, 3s));
  EXPECT_TRUE(WaitFor([] { return !Container().Read(app::backBlockProvider); }, 3s)) << "close and back stay blocked";
  EXPECT_TRUE(WaitFor([] { return List() != nullptr; }, 3s)) << "Esc left the page";
  Screenshot("logs-05-esc-ended-the-search");

  // Narrow: the log page is no entry of the bar; the page shown is the one
  // the bar marks.
  struct WideAgain {
    QSize was = Window()->size();
    ~WideAgain() { Window()->resize(was); }
  } wide;
  Window()->resize(500, wide.was.height());
  auto* pages = qobject_cast<QQuickItem*>(Find("homePages"));
  ASSERT_NE(pages, nullptr);
  ASSERT_TRUE(WaitFor([] { return Views().Home().mobile(); }, 3s));
  const auto shown = [pages] { return pages->property("shownPage").toString(); };
  const auto marked = [] { return Views().Home().pages().value(Views().Home().currentIndex()); };
  EXPECT_TRUE(WaitSteady([&] { return shown() == marked(); }, 500ms, 5s))
      << "narrow on the log page shows " << shown().toStdString() << " and marks " << marked().toStdString();
  EXPECT_TRUE(Shown("dashboard")) << "narrow on the log page shows " << shown().toStdString();
  Screenshot("logs-06-narrowed-on-the-log-page");
  // Wide again: the log page it was on.
  Window()->resize(wide.was);
  EXPECT_TRUE(WaitFor([] { return List() != nullptr; }, 3s)) << "wide again without the log page";
  WaitStill(300ms, 3s);
  Screenshot("logs-07-wide-again");
}

// A line's details closed in each way a person closes them: the next
// click on the rail goes where it says, the first time.
TEST_F(Logs, TheFirstClickAfterALinesDetailsCloseGoesWhereItSays) {
  ASSERT_NO_FATAL_FAILURE(OnTheLogPageConnected());
  Container().NotifierOf(providers::logsProvider).AddLog(Log{LogLevel::kWarning, "detail line", "2026-12-18 11:00:00"});
  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const std::vector<Way> ways = {
      {"esc", [] { QTest::keyClick(Window(), Qt::Key_Escape); }},
      {"button", [] { Click("dialogConfirm"); }},
      {"outside", [] {
         // The dialog is centred: the window's bottom right lies outside it.
         const QPoint corner(Window()->width() - 8, Window()->height() - 8);
         QTest::mouseClick(Window(), Qt::LeftButton, Qt::NoModifier, corner);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ClickText(T().logs());
    ASSERT_TRUE(WaitFor([] { return List() != nullptr; }, 5s));
    ASSERT_TRUE(WaitFor([] { return ShownTextsContaining(QStringLiteral("2026-12-18 11:00:00")) > 0; }, 5s));
    // The page has slid in: a click during the slide may land beside the line.
    ASSERT_TRUE(WaitStill(300ms, 5s));
    ClickText(QStringLiteral("2026-12-18 11:00:00"));
    ASSERT_TRUE(WaitFor([] { return PopupOpened("logDetailDialog"); }, 5s));
    ASSERT_TRUE(WaitStill(300ms, 5s));
    // The rail under the dimming, each time the details open.
    const QImage open(QString::fromStdString(Screenshot(std::string("logs-09-details-open-") + way.name)));
    way.close();
    ASSERT_TRUE(WaitFor([] { return !PopupOpened("logDetailDialog"); }, 5s));
    ClickText(T().dashboard());
    EXPECT_TRUE(WaitFor([] { return Shown("dashboard"); }, 3s))
        << "the first click on the rail after the details closed by " << way.name << " was lost";
    WaitStill(300ms, 3s);
    const QImage home(QString::fromStdString(Screenshot(std::string("logs-10-home-after-") + way.name)));
    const QPoint rail(int(44 * home.devicePixelRatio()), home.height() - int(120 * home.devicePixelRatio()));
    EXPECT_LT(qGray(open.pixel(rail)), qGray(home.pixel(rail)) - 40)
        << "the details open undimmed: the rail at " << qGray(open.pixel(rail)) << " open, "
        << qGray(home.pixel(rail)) << " closed";
  }
}

// Last: the core is killed.
TEST_F(Logs, TheLinesOfACoreRestartedAfterACrashReadAsTheOthersOnce) {
  ASSERT_NO_FATAL_FAILURE(OnTheLogPageConnected());
  core::CoreService& service = w.program->Client().Service();
  const int64_t killed = service.ChildPid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return service.ChildPid() > 0 && service.ChildPid() != killed && service.IsConnected(); },
                      20s)) << "the core is not back";
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();
  const std::string url = w.origin.Url("/whoami");
  const size_t before = Records(RouteLine(url)).size();
  ASSERT_TRUE(CoreLogsARequest(url)) << AllRecords();
  // A copy over the core's output would come a moment later: until the
  // count has held a while.
  size_t seen = 0;
  WaitSteady([&] {
    const size_t now = Records(RouteLine(url)).size();
    return std::exchange(seen, now) == now;
  }, 1s, 5s);
  const std::vector<Log> lines = Records(RouteLine(url));
  ASSERT_GT(lines.size(), before);
  EXPECT_EQ(lines.size(), before + 1) << AllRecords();
  for (size_t i = before; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].logLevel, LogLevel::kInfo) << lines[i].payload;
    EXPECT_EQ(lines[i].payload.find("level="), std::string::npos) << lines[i].payload;
    EXPECT_NE(lines[i].payload.rfind("[APP]", 0), 0u) << lines[i].payload;
  }
  const std::vector<Log> logs = Container().Read(providers::logsProvider).List();
  for (const Log& l : logs)
    EXPECT_EQ(l.payload.find("msg=\""), std::string::npos) << "a raw line of the core: " << l.payload;
  EXPECT_TRUE(WaitFor([&] { return LinesInView(RouteLine(url)) >= 1; }, 3s));
  Screenshot("logs-08-after-a-core-crash");
  ClickText(T().dashboard());
  Click("quickConnect");
  EXPECT_TRUE(WaitFor([] { return !Views().Dashboard().running(); }, 10s));
}

}  // namespace
}  // namespace logs_test
}  // namespace talvane::e2e
