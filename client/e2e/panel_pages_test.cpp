// The pages of a signed-in user: Esc goes back wherever the back arrow does
// (the settings and the log page pushed in the narrow layout, the plan
// detail and payment pages), and the order-cancel question's buttons say
// what they do. The tests run in order on one start.
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <cmath>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "client/e2e/log_lines.hpp"
#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace panel_pages_test {
namespace {

using PanelPages = ProgramTest;

// Whether an item of that name shows (a page kept by a stack may hold a
// hidden twin).
bool Shows(QQuickItem* item, const QString& name) {
  if (!item->isVisible() || item->opacity() == 0) return false;
  if (item->objectName() == name && item->width() > 0) return true;
  for (QQuickItem* child : item->childItems())
    if (Shows(child, name)) return true;
  return false;
}
bool Showing(const char* name) { return Shows(views::testing::TopItem(Window()), QLatin1String(name)); }

// The visible texts that read text exactly.
int ShownExactly(const QString& text) {
  int n = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->isVisible() || i->opacity() == 0) return;
    if (i->property("text").toString() == text && i->width() > 0) ++n;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(views::testing::TopItem(Window()));
  return n;
}

void Esc() { QTest::keyClick(Window(), Qt::Key_Escape); }

// The pop-up has closed and its barrier is gone.
bool PopupGone(const char* name) {
  QObject* p = Find(name);
  return !p || !p->property("visible").toBool();
}

void SignedIn() {
  if (Route() != QStringLiteral("home")) {
    ASSERT_NO_FATAL_FAILURE(SignIn("panel-pages-login", "panel-pages-login-filled"));
  }
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
}

TEST_F(PanelPages, InTheNarrowLayoutEscClosesTheSettingsAndTheLogPageOneHeadingEach) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  TurnLogViewOn();
  const QSize was = Window()->size();
  Window()->resize(380, 720);
  ASSERT_TRUE(WaitSteady([] { return Window()->width() == 380; }, 400ms, 5s));
  ClickText(T().profileDesc());
  ClickText(T().tools());
  ASSERT_TRUE(WaitFor([] { return Showing("toolsView"); }, 3s));
  Screenshot("panel-pages-01-380-tools");
  Click("moreItem_logs");
  ASSERT_TRUE(WaitFor([] { return Showing("logsView"); }, 3s));
  // Once the page's way in has settled.
  EXPECT_TRUE(WaitSteady([] { return ShownExactly(T().logs()) == 1; }, 400ms, 5s))
      << "one heading reads " << T().logs().toStdString() << ", shown " << ShownExactly(T().logs()) << " times";
  Screenshot("panel-pages-02-380-logs");
  Esc();
  EXPECT_TRUE(WaitFor([] { return !Showing("logsView") && Showing("toolsView"); }, 3s)) << "Esc left the log page";
  Esc();
  EXPECT_TRUE(WaitFor([] { return !Showing("toolsView"); }, 3s)) << "Esc left the settings";
  EXPECT_EQ(Route(), QStringLiteral("home"));
  Screenshot("panel-pages-03-380-back-home");
  ClickText(T().dashboard());
  Window()->resize(was);
  WaitSteady([&] { return Window()->size() == was; }, 400ms, 5s);
}

TEST_F(PanelPages, EscLeavesThePlanDetailAndThePaymentPagesCancelQuestionSaysWhatItsButtonsDo) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ClickText(T().plans());
  Click("buyButton");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("planDetailPopup"); }, 10s));
  ASSERT_TRUE(WaitFor([] { return Showing("buyNowButton"); }, 10s));
  // A period picked and the coupon field used first, as a person does.
  Click("priceCard");
  Click("couponField");
  Screenshot("panel-pages-04-plan-detail");
  Esc();
  ASSERT_TRUE(WaitFor([] { return PopupGone("planDetailPopup"); }, 3s)) << "Esc did not leave the plan detail";

  // Again, on to an order's payment page.
  Click("buyButton");
  ASSERT_TRUE(WaitFor([] { return Showing("buyNowButton"); }, 10s));
  Click("buyNowButton");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("paymentPopup") && Showing("payButton"); }, 15s));
  Screenshot("panel-pages-05-payment");
  // Back asks whether to cancel the unpaid order; its return button keeps
  // the page and the order.
  Esc();
  ASSERT_TRUE(WaitFor([] { return PopupOpened("cancelOrderQuestion"); }, 3s)) << "Esc did not ask";
  EXPECT_GE(ShownExactly(T().cancelOrderConfirm()) + ShownExactly(QStringLiteral("\u26A0  ") + T().cancelOrderConfirm()), 1);
  QObject* keep = Find("questionReturn");
  QObject* cancel = Find("questionConfirm");
  ASSERT_TRUE(keep && cancel);
  EXPECT_EQ(keep->property("text").toString(), QStringLiteral("Return"));
  EXPECT_EQ(cancel->property("text").toString(), QStringLiteral("Continue cancel"));
  Screenshot("panel-pages-06-cancel-question");
  Click("questionReturn");
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("cancelOrderQuestion"); }, 3s));
  QTest::qWait(300);  // proves that Return does not leave the payment page
  EXPECT_TRUE(PopupOpened("paymentPopup")) << "Return left the payment page";
  // Continue cancel: the order is cancelled and the page goes.
  Esc();
  ASSERT_TRUE(WaitFor([] { return PopupOpened("cancelOrderQuestion"); }, 3s));
  Click("questionConfirm");
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("paymentPopup"); }, 10s)) << "the page stays after the cancel";
  Screenshot("panel-pages-07-after-cancel");
  // The plan detail under it takes Esc again.
  ASSERT_TRUE(PopupOpened("planDetailPopup"));
  Esc();
  EXPECT_TRUE(WaitFor([] { return PopupGone("planDetailPopup"); }, 3s)) << "Esc did not leave the plan detail";
  if (!PopupGone("planDetailPopup")) Views().PlanDetail().Close();
  ASSERT_TRUE(WaitFor([] { return PopupGone("planDetailPopup"); }, 3s));
  ClickText(T().dashboard());
}

QString Message() { return SheetMessage(); }

// The first shown item whose text reads text exactly.
QQuickItem* ShownText(const QString& text) {
  QQuickItem* found = nullptr;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (found || !i->isVisible() || i->opacity() == 0) return;
    if (i->property("text").toString() == text && i->width() > 0) found = i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(views::testing::TopItem(Window()));
  return found;
}

QQuickItem* ShownNamed(QQuickItem* item, const QString& name) {
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == name && item->width() > 0) return item;
  for (QQuickItem* c : item->childItems())
    if (QQuickItem* f = ShownNamed(c, name)) return f;
  return nullptr;
}

double Luminance(QColor c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double Contrast(QColor a, QColor b) {
  const double x = Luminance(a), y = Luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The drawn colour at a point of the item, from the window's frame.
QColor DrawnAt(const QImage& shot, QQuickItem* item, QPointF local) {
  const QPointF p = item->mapToScene(local) * Window()->devicePixelRatio();
  return shot.pixelColor(static_cast<int>(p.x()), static_cast<int>(p.y()));
}

// The gap between the end of one text's glyphs and the start of the next.
double GapAfter(QQuickItem* first, QQuickItem* second) {
  const double end = first->mapToScene(QPointF(std::min(first->property("contentWidth").toDouble(), first->width()), 0)).x();
  return second->mapToScene(QPointF(0, 0)).x() - end;
}

void SetTheme(const char* mode) {
  ClickText(QStringLiteral("\u2699"));
  Click("themeItem");
  Click((std::string("mode_") + mode).c_str());
  WaitStill();
  for (int i = 0; i < 3 && (Showing("themeView") || Showing("toolsView")); ++i) {
    Esc();
    WaitStill();
  }
}

void PlansAt380(const char* locale) {
  Window()->resize(380, 720);
  Views().Appearance().setLocale(QLatin1String(locale));
  WaitStill();
  ClickText(T().plans());
  WaitFor([] { return Showing("planFilterText"); }, 5s);
  WaitStill();
}

void LeavePlansAt380() {
  ClickText(T().dashboard());
  Views().Appearance().setLocale(QStringLiteral("en"));
  Window()->resize(750, 600);
  WaitStill();
}

// Each name of the plan filter on one line, in full.
std::string FilterOnOneLine() {
  std::string out;
  int seen = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->isVisible()) return;
    if (i->objectName() == QLatin1String("planFilterText")) {
      ++seen;
      if (i->property("lineCount").toInt() != 1 || i->property("truncated").toBool())
        out += " [" + i->property("text").toString().toStdString() + "]";
    }
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(views::testing::TopItem(Window()));
  if (seen == 0) return "no filter shows";
  return out.empty() ? out : "on more lines:" + out;
}

// The node sheet opened afresh from the dashboard, as a person opens it.
void OpenNodeSheet() {
  ClickText(T().dashboard());
  WaitFor([] { return Showing("proxySelector"); }, 5s);
  Click("proxySelector");
  WaitFor([] { return PopupOpened("proxiesSheet"); }, 10s);
  WaitStill();
}

// The subscription with nodes c to l added after a and b (all on a's
// port), so that the node grid scrolls; false restores a and b alone.
void ManyNodes(bool many) {
  World& w = World::Get();
  std::string yaml = w.SubscriptionYaml();
  if (many) {
    const size_t a = yaml.find("  - {name: a,");
    const std::string line = yaml.substr(a, yaml.find('\n', a) + 1 - a);
    std::string more, names;
    for (char c = 'c'; c <= 'l'; ++c) {
      std::string copy = line;
      copy.replace(copy.find("name: a,"), 8, std::string("name: ") + c + ",");
      more += copy;
      names += std::string(", ") + c;
    }
    yaml.insert(a + line.size(), more);
    yaml.replace(yaml.find("a, b]"), 5, "a, b" + names + "]");
  }
  ostrel::testpeer::WriteFile(w.origin.Www("sub.yaml"), yaml);
  const int count = many ? 12 : 2;
  auto shown = [count] {
    QObject* grid = Find("proxyGrid");
    return grid && grid->property("count").toInt() == count;
  };
  OpenNodeSheet();
  if (!shown()) {
    Click("renewButton");
    WaitFor(shown, 30s);
  }
  CloseSheet();
}

// The selected first card lies wholly below the group tabs.
std::string FirstRowBelowTheTabs() {
  auto* tabs = qobject_cast<QQuickItem*>(Find("groupTabs"));
  auto* grid = qobject_cast<QQuickItem*>(Find("proxyGrid"));
  auto* card = qobject_cast<QQuickItem*>(Find("proxyCard_a"));
  if (!tabs || !grid || !card || !card->isVisible()) return "no tabs, grid or card a";
  if (grid->property("count").toInt() != 12) return "the grid holds " + std::to_string(grid->property("count").toInt());
  if (!card->property("isSelected").toBool()) return "card a is not the selected one";
  const double tabsEnd = tabs->mapToScene(QPointF(0, tabs->height())).y();
  const double top = card->mapToScene(QPointF(0, 0)).y();
  return top >= tabsEnd ? std::string() : "the first row starts " + std::to_string(tabsEnd - top) + " px under the tabs";
}

// The invitation page at 380 pixels in a language.
void InviteAt380(const char* locale) {
  Window()->resize(380, 720);
  Views().Appearance().setLocale(QLatin1String(locale));
  WaitStill();
  ClickText(T().profileDesc());
  WaitStill();
  ClickText(T().inviteCodeManagement());
  WaitFor([] { return Showing("codesTab") && Showing("invitePage"); }, 10s);
  if (QObject* tabs = Find("codesTab")) views::testing::ScrollIntoView(qobject_cast<QQuickItem*>(tabs));
  WaitStill();
}

void LeaveInvite() {
  Views().Invite().Close();
  WaitFor([] { return !Showing("invitePage"); }, 3s);
  ClickText(T().dashboard());
  Views().Appearance().setLocale(QStringLiteral("en"));
  Window()->resize(750, 600);
  WaitStill();
}

// Each tab's label in full, neither elided nor wider than its room, and
// the page's other texts uncut.
std::string InviteTabsInFull() {
  std::string out;
  for (const char* name : {"codesTab", "recordsTab"}) {
    auto* tab = qobject_cast<QQuickItem*>(ShownNamed(views::testing::TopItem(Window()), QLatin1String(name)));
    auto* label = tab ? tab->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!label) return std::string("no label of ") + name;
    const bool cut = label->metaObject()->indexOfProperty("truncated") >= 0
                         ? label->property("truncated").toBool()
                         : label->implicitWidth() > label->width() + 0.5;
    if (cut) out += " [" + tab->property("text").toString().toStdString() + "]";
  }
  // And the page's other texts.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->isVisible() || i->opacity() == 0) return;
    if (QString::fromLatin1(i->metaObject()->className()).startsWith(QLatin1String("QQuickText")) &&
        i->property("truncated").toBool())
      out += " [" + i->property("text").toString().toStdString() + "]";
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  if (QQuickItem* page = ShownNamed(views::testing::TopItem(Window()), QStringLiteral("invitePage"))) walk(page);
  return out.empty() ? out : "cut:" + out;
}

// Nothing drawn over the window's top left: two points of the header's
// strip, both under the settings' barrier, read the same.
std::string TopLeftPlain() {
  const QImage shot = Window()->grabWindow();
  const double r = Window()->devicePixelRatio();
  const QColor left = shot.pixelColor(static_cast<int>(150 * r), static_cast<int>(20 * r));
  const QColor right = shot.pixelColor(static_cast<int>(380 * r), static_cast<int>(20 * r));
  const int d = std::abs(left.red() - right.red()) + std::abs(left.green() - right.green()) +
                std::abs(left.blue() - right.blue());
  return d <= 6 ? std::string()
                : "the top left reads " + left.name().toStdString() + " beside " + right.name().toStdString();
}

// The scroll bar of the account page's list: the one beside its user card.
QQuickItem* AccountScrollBar() {
  QQuickItem* i = ShownNamed(views::testing::TopItem(Window()), QStringLiteral("userPlanCard"));
  while (i && !i->inherits("QQuickFlickable")) i = i->parentItem();
  if (!i) return nullptr;
  for (QQuickItem* c : i->childItems())
    if (c->inherits("QQuickScrollBar")) return c;
  return nullptr;
}

// Opens the account page and scrolls its list a notch, which shows the bar.
void ScrollTheAccountList() {
  ClickText(T().profileDesc());
  WaitFor([] { return AccountScrollBar() != nullptr; }, 10s);
  // A notch down shows the bar.
  QQuickItem* bar = AccountScrollBar();
  if (!bar) return;
  const QPointF at = bar->mapToScene(QPointF(-40, bar->height() / 2));
  QTest::mouseMove(Window(), at.toPoint());
  WheelAt(at, -120, 1);
}

// What of the account page's chevrons the scroll bar covers; "" when none.
std::string ChevronsTheScrollBarCovers() {
  QQuickItem* bar = AccountScrollBar();
  if (!bar) return std::string("the account page has no scroll bar");
  const QRectF barBox = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
  int chevrons = 0;
  std::string covered;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->isVisible()) return;
    if (i->property("text").toString() == QStringLiteral("\u203A")) {
      ++chevrons;
      const QRectF box = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
      // Clear of it by a few pixels: the bar widens under the pointer.
      if (box.right() + 4 > barBox.left() && box.bottom() > barBox.top() && box.top() < barBox.bottom())
        covered += " at y " + std::to_string(int(box.top()));
    }
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(bar->parentItem());
  if (chevrons == 0) return std::string("no chevron shows");
  return covered.empty() ? std::string() : "the scroll bar covers or touches chevrons" + covered;
}

// Texts our layout ran together, an off switch, a selected card's delay in
// the dark theme: each case opens its page, shows it in a screenshot and
// measures what a person reads.
TEST_F(PanelPages, PolishTextsSetApartSwitchesAndDelaysReadable) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  struct Case {
    const char* name;
    std::function<void()> open;
    std::function<std::string()> check;  // what is wrong, "" when nothing
    std::function<void()> close;
  };
  const QSize was = Window()->size();
  const Case cases[] = {
      {"tools-row-at-380",
       [] {
         Window()->resize(380, 720);
         WaitStill();
         ClickText(T().profileDesc());
         WaitStill();
         if (QQuickItem* t = ShownText(T().tools())) views::testing::ScrollIntoView(t);
       },
       [] {
         QQuickItem* tools = ShownText(T().tools());
         QQuickItem* settings = ShownText(T().settings());
         if (!tools || !settings) return std::string("the row's two words are not shown apart");
         const double gap = GapAfter(tools, settings);
         return gap >= 4 ? std::string() : "the words run together: gap " + std::to_string(gap);
       },
       [&was] {
         ClickText(T().dashboard());
         Window()->resize(was);
         WaitStill();
       }},
      {"commission-balance",
       [] {
         ClickText(T().profileDesc());
         WaitStill();
         if (QQuickItem* t = ShownText(T().commissionBalance())) views::testing::ScrollIntoView(t);
       },
       [] {
         QQuickItem* label = ShownText(T().commissionBalance());
         QQuickItem* amount = ShownText(QStringLiteral("\u00A50.56"));
         if (!label || !amount) return std::string("label and amount not shown apart");
         const double gap = GapAfter(label, amount);
         return gap >= 4 ? std::string() : "label and amount run together: gap " + std::to_string(gap);
       },
       [] { ClickText(T().dashboard()); }},
      {"plan-filter-ru-at-380", [] { PlansAt380("ru"); }, FilterOnOneLine, LeavePlansAt380},
      {"plan-filter-vi-at-380", [] { PlansAt380("vi"); }, FilterOnOneLine, LeavePlansAt380},
      {"invite-title-at-380",
       [] {
         Window()->resize(380, 720);
         WaitStill();
         ClickText(T().profileDesc());
         WaitStill();
         ClickText(T().inviteCodeManagement());
         WaitFor([] { return Showing("storeBarTitle") && Showing("invitePage"); }, 10s);
         WaitStill();
       },
       [] {
         QQuickItem* title = ShownNamed(views::testing::TopItem(Window()), QStringLiteral("storeBarTitle"));
         if (!title) return std::string("no title shows");
         if (title->property("text").toString() != T().inviteCodeManagement()) return std::string("another title");
         return title->property("truncated").toBool() ? std::string("the title is cut") : std::string();
       },
       [] {
         Views().Invite().Close();
         WaitFor([] { return !Showing("invitePage"); }, 3s);
         ClickText(T().dashboard());
         Window()->resize(750, 600);
         WaitStill();
       }},
      {"first-node-row",
       [] {
         ManyNodes(true);
         OpenNodeSheet();
       },
       FirstRowBelowTheTabs, [] { CloseSheet(); }},
      {"first-node-row-at-380",
       [] {
         Window()->resize(380, 720);
         WaitStill();
         ManyNodes(true);
         OpenNodeSheet();
       },
       FirstRowBelowTheTabs,
       [] {
         CloseSheet();
         ManyNodes(false);
         Window()->resize(750, 600);
         WaitStill();
       }},
      {"invite-tabs-en-at-380", [] { InviteAt380("en"); }, InviteTabsInFull, LeaveInvite},
      {"invite-tabs-ru-at-380", [] { InviteAt380("ru"); }, InviteTabsInFull, LeaveInvite},
      {"invite-tabs-vi-at-380", [] { InviteAt380("vi"); }, InviteTabsInFull, LeaveInvite},
      {"no-ripple-at-the-top-left",
       [] {
         ClickText(T().dashboard());
         ClickText(QStringLiteral("\u2699"));
         Click("themeItem");
         WaitFor([] { return Showing("themeView"); }, 5s);
         Click("mode_dark");
         WaitStill();
         Esc();
         WaitFor([] { return !Showing("themeView") && Showing("toolsView"); }, 5s);
         QTest::mouseMove(Window(), QPoint(Window()->width() - 150, Window()->height() - 40));
         WaitStill();
       },
       TopLeftPlain,
       [] {
         for (int i = 0; i < 3 && Showing("toolsView"); ++i) {
           Esc();
           WaitStill();
         }
         SetTheme("light");
       }},
      {"plan-detail-devices",
       [] {
         ClickText(T().plans());
         Click("buyButton");
         WaitFor([] { return Showing("planDeviceCount"); }, 10s);
       },
       [] {
         QQuickItem* label = ShownNamed(views::testing::TopItem(Window()), QStringLiteral("planDeviceLabel"));
         QQuickItem* count = ShownNamed(views::testing::TopItem(Window()), QStringLiteral("planDeviceCount"));
         if (!label || !count) return std::string("the devices' label and count are not shown apart");
         const double gap = GapAfter(label, count);
         return gap >= 3 ? std::string() : "label and count run together: gap " + std::to_string(gap);
       },
       [] {
         Esc();
         WaitFor([] { return PopupGone("planDetailPopup"); }, 3s);
         ClickText(T().dashboard());
       }},
      {"off-switch",
       [] {
         ClickText(QStringLiteral("\u2699"));
         Click("applicationItem");
         WaitStill();
       },
       [] {
         QQuickItem* off = nullptr;
         std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
           if (off || !i->isVisible()) return;
           if (i->objectName() == QLatin1String("switch") && !i->property("checked").toBool() && i->width() > 0) off = i;
           for (QQuickItem* c : i->childItems()) walk(c);
         };
         walk(views::testing::TopItem(Window()));
         if (!off) return std::string("no switch is off");
         QQuickItem* thumb = ShownNamed(off, QStringLiteral("switchThumb"));
         if (!thumb) return std::string("the switch has no thumb of ours");
         const QImage shot = Window()->grabWindow();
         const QColor mark = DrawnAt(shot, thumb, QPointF(thumb->width() / 2, thumb->height() / 2));
         const QColor around = DrawnAt(shot, off, QPointF(-6, off->height() / 2));
         const double c = Contrast(mark, around);
         return c >= 3 ? std::string() : "the off switch stands out at " + std::to_string(c) + ":1";
       },
       [] {
         for (int i = 0; i < 3 && (Showing("applicationSettingView") || Showing("toolsView")); ++i) {
           Esc();
           WaitStill();
         }
       }},
      {"chevrons-clear-of-the-scrollbar", ScrollTheAccountList, ChevronsTheScrollBarCovers, [] { ClickText(T().dashboard()); }},
      {"dark-selected-delay",
       [] {
         SetTheme("dark");
         ClickText(T().dashboard());
         Click("proxySelector");
         ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 10s));
         Click("latencyTestButton");
         WaitFor([] {
           auto* card = qobject_cast<QQuickItem*>(Find("proxyCard_a"));
           QQuickItem* t = card ? ShownNamed(card, QStringLiteral("delayText")) : nullptr;
           return t != nullptr;
         }, 8s);
         WaitStill();
       },
       [] {
         auto* card = qobject_cast<QQuickItem*>(Find("proxyCard_a"));
         if (!card || !card->property("isSelected").toBool()) return std::string("card a is not the selected one");
         QQuickItem* delay = ShownNamed(card, QStringLiteral("delayText"));
         if (!delay) return std::string("no delay shows");
         const QImage shot = Window()->grabWindow();
         const QColor behind = DrawnAt(shot, delay, QPointF(-8, delay->height() / 2));
         const double c = Contrast(delay->property("color").value<QColor>(), behind);
         return c >= 4.5 ? std::string() : "the delay reads at " + std::to_string(c) + ":1";
       },
       [] { CloseSheet(); SetTheme("light"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    EXPECT_EQ(c.check(), "");
    Screenshot(std::string("panel-pages-polish-") + c.name);
    c.close();
  }
}

// The panel down while the subscription's own host is up: the renewal
// fetches the kept profile from that host and says the panel failed; with
// that host failing too, one message names each failure once.
TEST_F(PanelPages, WithThePanelDownARenewalFetchesFromTheSubscriptionsHostAndSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ClickText(T().dashboard());
  w.panel.Set("require_via=1");
  auto renew = [] {
    Click("proxySelector");
    ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }, 10s));
    Click("renewButton");
  };
  // The last word follows the local update's own success.
  auto settled = [] {
    const QString m = Message();
    return !m.isEmpty() && !m.startsWith(QStringLiteral("Updating")) && !m.startsWith(QStringLiteral("Node subscription"));
  };
  LogLines log;
  ASSERT_NO_FATAL_FAILURE(renew());
  EXPECT_TRUE(WaitFor(settled, 30s)) << Message().toStdString();
  // It downloaded from the subscription's host: no local profile was used.
  EXPECT_EQ(Message().toStdString(), "Nodes updated from the subscription's own address (the panel did not answer)");
  // The panel's failure is logged once, in the language in use.
  EXPECT_EQ(log.Own("Could not get the subscription from the panel ("), 1) << log.All();
  EXPECT_EQ(log.Own("获取订阅信息失败"), 0) << log.All();
  Screenshot("panel-pages-08-renew-panel-down-host-up");
  EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
  ASSERT_NO_FATAL_FAILURE(CloseSheet());

  const std::string sub = w.origin.Www("sub.yaml");
  std::rename(sub.c_str(), (sub + ".away").c_str());
  ASSERT_NO_FATAL_FAILURE(renew());
  EXPECT_TRUE(WaitFor(settled, 30s)) << Message().toStdString();
  std::rename((sub + ".away").c_str(), sub.c_str());
  const QString down = Message();
  EXPECT_TRUE(down.startsWith(QStringLiteral("Failed to get subscription info: ")) &&
              down.contains(QStringLiteral("Local profile update also failed: ")))
      << down.toStdString();
  EXPECT_EQ(down.count(QStringLiteral("Failed to get subscription info")), 1) << down.toStdString();
  Screenshot("panel-pages-09-renew-all-down");
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  w.panel.Set("require_via=0");
}

}  // namespace
}  // namespace panel_pages_test
}  // namespace talvane::e2e
