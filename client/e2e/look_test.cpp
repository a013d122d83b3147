// What a person can read, measured in the window's own pixels, in the light
// and the dark theme: each text at 4.5:1 or more against what lies behind
// it, each control and its state at 3:1 or more against its surface; and
// nothing drawn where it does not belong. A local profile.
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace look_test {
namespace {

using Look = ProgramTest;

double Luminance(QRgb c) {
  const auto lin = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString Hex(QRgb c) { return QColor(c).name(); }

// The pixels of an item's box in the screenshot.
QRect BoxOf(const QImage& shot, QQuickItem* item, double width = -1) {
  const QRectF r = item->mapRectToScene(QRectF(0, 0, width >= 0 ? width : item->width(), item->height()));
  const double dpr = shot.devicePixelRatio();
  return QRect(QPoint(int(r.left() * dpr), int(r.top() * dpr)), QPoint(int(r.right() * dpr) - 1, int(r.bottom() * dpr) - 1))
      .intersected(shot.rect());
}

struct Measured {
  double ratio = 0;
  QRgb fore = 0, back = 0;
};

// Within the box, the most common colour is what lies behind (or `back`
// when given); the pixel that differs most from it is what is drawn on it.
Measured Measure(const QImage& shot, QRect box, std::optional<QRgb> back = std::nullopt) {
  Measured m;
  if (box.isEmpty()) return m;
  if (back) {
    m.back = *back;
  } else {
    std::map<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) ++counts[shot.pixel(x, y) | 0xFF000000u];
    m.back = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  }
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      const QRgb p = shot.pixel(x, y) | 0xFF000000u;
      const double r = Contrast(p, m.back);
      if (r > m.ratio) {
        m.ratio = r;
        m.fore = p;
      }
    }
  return m;
}

QQuickItem* Item(const char* name) { return qobject_cast<QQuickItem*>(Find(name)); }

QQuickItem* TextIn(QQuickItem* parent) {
  for (QQuickItem* c : parent->childItems())
    if (c->property("text").isValid() && c->property("font").isValid()) return c;
  return nullptr;
}

// A text's drawn box: its painted width from its left edge.
QRect TextBox(const QImage& shot, QQuickItem* text) {
  const double painted = text->property("paintedWidth").toDouble();
  const double x = text->property("horizontalAlignment").toInt() == Qt::AlignHCenter
                       ? (text->width() - painted) / 2
                       : text->property("horizontalAlignment").toInt() == Qt::AlignRight ? text->width() - painted : 0;
  const QRectF r = text->mapRectToScene(QRectF(std::max(0.0, x), 0, std::min(painted, text->width()), text->height()));
  const double dpr = shot.devicePixelRatio();
  return QRect(int(r.left() * dpr), int(r.top() * dpr), int(r.width() * dpr), int(r.height() * dpr)).intersected(shot.rect());
}

struct Check {
  std::string what;
  Measured got;
  double least;
};

void Expect(const std::vector<Check>& checks, const std::string& theme) {
  for (const Check& c : checks)
    EXPECT_GE(c.got.ratio, c.least) << theme << ": " << c.what << " " << Hex(c.got.fore).toStdString() << " on "
                                    << Hex(c.got.back).toStdString() << " reads at " << c.got.ratio << ":1";
}

void InTheme(const char* mode) {
  Views().Appearance().setThemeMode(QString::fromLatin1(mode));
  ASSERT_TRUE(WaitFor([&] { return Views().Appearance().themeMode() == QString::fromLatin1(mode); }, 3s));
  WaitStill(300ms, 3s);
}

TEST_F(Look, TextsAndControlsReadInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  auto settings = Container().Read(providers::appSettingProvider);
  settings.testUrl = w.origin.Url("/whoami");
  Container().NotifierOf(providers::appSettingProvider).Set(settings);
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    ASSERT_NO_FATAL_FAILURE(InTheme(theme));
    // Home: the connect button and the mode strip, rule mode selected.
    ASSERT_TRUE(WaitFor([] { return Views().Dashboard().mode() == QStringLiteral("rule"); }, 3s));
    const std::string home = Screenshot(std::string("look-") + theme + "-01-home");
    QImage shot(QString::fromStdString(home));
    auto* connect = Item("quickConnect");
    ASSERT_NE(connect, nullptr);
    auto* label = qvariant_cast<QQuickItem*>(connect->property("contentItem"));
    ASSERT_NE(label, nullptr);
    QQuickItem* selectedMode = TextIn(Item("mode_rule")->parentItem());
    QQuickItem* otherMode = TextIn(Item("mode_global")->parentItem());
    ASSERT_TRUE(selectedMode && otherMode);
    Expect({{"the connect button's text", Measure(shot, TextBox(shot, label)), 4.5},
            {"the selected mode's label", Measure(shot, TextBox(shot, selectedMode)), 4.5},
            {"the other mode's label", Measure(shot, TextBox(shot, otherMode)), 4.5}},
           theme);

    // The feature sheet: its switches (the TUN off, the system proxy on at
    // first) and the chain proxy's chevron.
    Click("featureButton");
    ASSERT_TRUE(WaitFor([] { return Shown("tunSwitch"); }, 5s));
    ASSERT_TRUE(WaitStill(300ms, 5s));
    const std::string features = Screenshot(std::string("look-") + theme + "-02-features");
    shot = QImage(QString::fromStdString(features));
    // What lies behind a card's control: the card, near its corner.
    const auto cardSurface = [&](QQuickItem* card) {
      const QRect box = BoxOf(shot, card);
      return shot.pixel(box.left() + 8, box.bottom() - 8) | 0xFF000000u;
    };
    for (const char* name : {"tunSwitch", "systemProxySwitch"}) {
      auto* sw = Item(name);
      auto* indicator = qvariant_cast<QQuickItem*>(sw->property("indicator"));
      ASSERT_NE(indicator, nullptr);
      const std::string state = sw->property("checked").toBool() ? " on" : " off";
      Expect({{name + state, Measure(shot, BoxOf(shot, indicator), cardSurface(sw->parentItem()->parentItem())), 3.0}},
             theme);
    }
    QQuickItem* chain = Item("landingProxyCard");
    QQuickItem* chevron = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->property("text").toString() == QStringLiteral("\u203A")) chevron = i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(chain);
    ASSERT_NE(chevron, nullptr);
    Expect({{"the chain proxy's chevron", Measure(shot, TextBox(shot, chevron), cardSurface(chain)), 3.0}}, theme);
    QTest::keyClick(Window(), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([] { return !Shown("tunSwitch"); }, 5s));

    // The node sheet after a delay test: the selected card's delay and the
    // bar that says the test is done.
    Click("proxySelector");
    ASSERT_TRUE(WaitFor([] { return Find("proxyCard_a") != nullptr; }, 5s));
    Click("latencyTestButton");
    auto* delay = [] {
      auto* card = Item("proxyCard_a");
      return card ? qobject_cast<QQuickItem*>(views::testing::FindNamed(card, QStringLiteral("delayText"))) : nullptr;
    }();
    ASSERT_NE(delay, nullptr);
    ASSERT_TRUE(WaitFor([&] { return delay->isVisible() && delay->property("text").toString().endsWith(QStringLiteral(" ms")); }, 10s));
    ASSERT_TRUE(WaitFor([] { return SheetMessage() == T().nodeTestCompleted(); }, 10s)) << SheetMessage().toStdString();
    ASSERT_TRUE(Item("proxyCard_a")->property("isSelected").toBool());
    ASSERT_TRUE(WaitStill(300ms, 5s));
    const std::string sheet = Screenshot(std::string("look-") + theme + "-03-node-sheet");
    shot = QImage(QString::fromStdString(sheet));
    auto* bar = Item("sheetMessage");
    Expect({{"the selected node's delay", Measure(shot, TextBox(shot, delay)), 4.5},
            {"the test's done bar", Measure(shot, TextBox(shot, bar)), 4.5}},
           theme);
    CloseSheet();
  }
  ASSERT_NO_FATAL_FAILURE(InTheme("light"));
}

// The title bar left of its buttons: one colour. Where it is not, the
// first pixel that differs.
std::optional<QPoint> TitleBarBlot(const QImage& shot) {
  const double r = shot.devicePixelRatio();
  const int right = int((shot.width() / r - 4 * 40 - 8) * r);
  const QRgb band = shot.pixel(int(2 * r), int(20 * r));
  for (int y = int(2 * r); y < int(38 * r); ++y)
    for (int x = int(2 * r); x < right; ++x)
      if (shot.pixel(x, y) != band) return QPoint(int(x / r), int(y / r));
  return std::nullopt;
}

QPoint CentreOf(const char* name) {
  QQuickItem* item = Item(name);
  return item ? item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint() : QPoint();
}

// What a person does with the buttons near the top left and the rail's
// settings button: the window narrowed and widened again (which hides the
// rail and shows it), the settings button under the pointer and clicked, a
// back button clicked, a dialog's button pressed. Every frame on screen meanwhile keeps the title bar
// left of its buttons plain: no ripple drawn at the window's origin. And the
// hover does show, at the button.
TEST_F(Look, NoRippleStraysToTheTopLeft) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  if (!Shown("coreStatusPill")) ClickText(T().dashboard());
  ASSERT_TRUE(WaitFor([] { return Shown("coreStatusPill"); }, 5s));
  WaitStill(300ms, 3s);
  int frames = 0, blotted = 0;
  std::optional<QPoint> where;
  std::string step, firstStep;
  const auto look = [&](const QImage& frame) {
    ++frames;
    const auto b = TitleBarBlot(frame);
    if (!b || blotted++) return;
    where = b;
    firstStep = step;
    SaveArtefact(frame, "look-07-stray-" + step);
  };
  const auto watched = [&](const char* name, const std::function<void()>& act) {
    step = name;
    FrameWatch watch(look);
    act();
    WaitStill(300ms, 3s);
  };
  watched("narrow", [] { Window()->resize(380, 720); });
  watched("wide", [] { Window()->resize(750, 600); });
  ASSERT_TRUE(WaitFor([] { return Shown("settingsButton"); }, 3s));
  const QRect gear(CentreOf("settingsButton") - QPoint(12, 12), QSize(24, 24));
  const auto gearPixels = [&] { return Window()->grabWindow().copy(gear); };
  QTest::mouseMove(Window(), gear.center() + QPoint(200, -200));
  WaitStill(300ms, 3s);
  const QImage unhovered = gearPixels();
  watched("hover", [&] { QTest::mouseMove(Window(), gear.center()); });
  Screenshot("look-07-settings-hovered");
  EXPECT_TRUE(gearPixels() != unhovered) << "the settings button shows no hover";
  watched("settings", [] { Click("settingsButton"); });
  watched("theme", [] { Click("themeItem"); });
  watched("back", [] { Click("backButton"); });
  watched("close", [] { QTest::keyClick(Window(), Qt::Key_Escape); });
  for (int i = 0; i < 3 && Shown("localeItem"); ++i) {
    QTest::keyClick(Window(), Qt::Key_Escape);
    WaitStill();
  }
  // A dialog's flat button, held down a moment as a person does.
  watched("restart-dialog", [] { Click("coreStatusPill"); });
  ASSERT_TRUE(WaitFor([] { return PopupOpened("restartDialog"); }, 5s));
  watched("cancel-pressed", [] {
    const QPoint cancel = CentreOf("dialogCancel");
    QTest::mousePress(Window(), Qt::LeftButton, {}, cancel);
    WaitStill(300ms, 3s);
    QTest::mouseRelease(Window(), Qt::LeftButton, {}, cancel);
  });
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("restartDialog"); }, 5s));
  EXPECT_GT(frames, 0);
  EXPECT_EQ(blotted, 0) << blotted << " of " << frames << " frames draw on the title bar's left, the first in the step "
                        << firstStep << " at " << (where ? where->x() : -1) << "," << (where ? where->y() : -1);
}

// Where things lie: the node sheet goes soon after a pick, the log
// details' level and time stand apart.
TEST_F(Look, ThePickedNodesSheetGoesAndTheLogDetailsStandApart) {
  ASSERT_NO_FATAL_FAILURE(AtHome());
  // Whatever a failed test before left open.
  for (int i = 0; i < 3 && (Shown("tunSwitch") || PopupOpened("proxiesSheet")); ++i) {
    QTest::keyClick(Window(), Qt::Key_Escape);
    WaitFor([] { return !Shown("tunSwitch") && !PopupOpened("proxiesSheet"); }, 2s);
  }
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s));
  // A pick: the sheet closes a moment later, not once the core has answered.
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 10s));
  ASSERT_TRUE(WaitStill(300ms, 5s));
  const auto picked = std::chrono::steady_clock::now();
  Click("proxyCard_b");
  ASSERT_TRUE(WaitFor([] { return !PopupOpened("proxiesSheet"); }, 5s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - picked);
  EXPECT_LT(took.count(), 700) << "the sheet stayed " << took.count() << " ms after the pick";
  ASSERT_TRUE(WaitFor([] { return !Shown("proxyCard_b"); }, 5s));
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 10s));
  Screenshot("look-04-after-a-pick");
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 10s));
  // Back to a, once the sheet marks b.
  ASSERT_TRUE(WaitFor([] { return Item("proxyCard_b") && Item("proxyCard_b")->property("isSelected").toBool(); }, 10s));
  Click("proxyCard_a");
  ASSERT_TRUE(WaitFor([] { return !PopupOpened("proxiesSheet"); }, 5s));
  ASSERT_TRUE(WaitFor([] { return !Shown("proxyCard_a"); }, 5s));
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 10s));

  // A line's details: the level's badge and the time side by side.
  TurnLogViewOn();
  Container().NotifierOf(providers::logsProvider).AddLog(Log{LogLevel::kWarning, "look line", "2026-12-18 10:00:00"});
  ClickText(T().logs());
  ASSERT_TRUE(WaitFor([] { return Shown("logList"); }, 5s));
  ASSERT_TRUE(WaitFor([] { return Views().Logs().count() > 0; }, 5s));
  // Followed from the start: the newest line at the top.
  auto* list = Item("logList");
  EXPECT_TRUE(WaitSteady([&] { return list->property("atYBeginning").toBool(); }, 500ms, 5s))
      << "the followed list rests at " << list->property("contentY").toDouble() << " from "
      << list->property("originY").toDouble();
  Screenshot("look-05-logs-opened");
  // The row's time: the line's own text is selectable and keeps the click.
  ClickText(QStringLiteral("2026-12-18 10:00:00"));
  ASSERT_TRUE(WaitFor([] { return PopupOpened("logDetailDialog"); }, 5s));
  ASSERT_TRUE(WaitStill(300ms, 5s));
  Screenshot("look-06-log-details");
  auto* badge = Item("logDetailLevel");
  auto* time = Item("logDetailTime");
  ASSERT_TRUE(badge && time);
  // The badge with its word, which may spill out of it.
  QRectF b = badge->mapRectToScene(QRectF(0, 0, badge->width(), badge->height()));
  if (QQuickItem* word = TextIn(badge))
    b = b.united(word->mapRectToScene(QRectF(0, 0, word->property("contentWidth").toDouble(), word->height())));
  const QRectF t = time->mapRectToScene(QRectF(0, 0, time->property("contentWidth").toDouble(), time->height()));
  EXPECT_GT(b.width(), 20) << "the level's badge has no room";
  EXPECT_GE(t.left() - b.right(), 4) << "the level's badge runs into the time";
  QTest::keyClick(Window(), Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("logDetailDialog"); }, 5s));
  ClickText(T().dashboard());
  EXPECT_TRUE(WaitFor([] { return Shown("dashboard"); }, 3s)) << "the click on Home after the details closed was lost";
}

}  // namespace
}  // namespace look_test
}  // namespace talvane::e2e
