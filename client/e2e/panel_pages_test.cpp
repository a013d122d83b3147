// The pages of a signed-in user: Esc goes back wherever the back arrow does
// (the settings and the log page pushed in the narrow layout, the plan
// detail and payment pages), and the order-cancel question's buttons say
// what they do. The tests run in order on one start.
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <functional>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/settings_providers.hpp"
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
  auto settings = Container().Read(providers::appSettingProvider);
  settings.openLogs = true;
  Container().NotifierOf(providers::appSettingProvider).Set(settings);
  const QSize was = Window()->size();
  Window()->resize(380, 720);
  QTest::qWait(400);
  ClickText(T().profileDesc());
  ClickText(T().tools() + T().settings());
  ASSERT_TRUE(WaitFor([] { return Showing("toolsView"); }, 3s));
  Screenshot("panel-pages-01-380-tools");
  Click("moreItem_logs");
  ASSERT_TRUE(WaitFor([] { return Showing("logsView"); }, 3s));
  QTest::qWait(400);
  EXPECT_EQ(ShownExactly(T().logs()), 1) << "one heading reads " << T().logs().toStdString();
  Screenshot("panel-pages-02-380-logs");
  Esc();
  EXPECT_TRUE(WaitFor([] { return !Showing("logsView") && Showing("toolsView"); }, 3s)) << "Esc left the log page";
  Esc();
  EXPECT_TRUE(WaitFor([] { return !Showing("toolsView"); }, 3s)) << "Esc left the settings";
  EXPECT_EQ(Route(), QStringLiteral("home"));
  Screenshot("panel-pages-03-380-back-home");
  ClickText(T().dashboard());
  Window()->resize(was);
  QTest::qWait(400);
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
  QTest::qWait(300);
  EXPECT_TRUE(PopupOpened("paymentPopup")) << "Return left the payment page";
  // Continue cancel: the order is cancelled and the page goes.
  Esc();
  ASSERT_TRUE(WaitFor([] { return PopupOpened("cancelOrderQuestion"); }, 3s));
  Click("questionConfirm");
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("paymentPopup"); }, 10s)) << "the page stays after the cancel";
  Screenshot("panel-pages-07-after-cancel");
  for (int i = 0; i < 3 && PopupOpened("planDetailPopup"); ++i) {
    Esc();
    WaitFor([] { return !PopupOpened("planDetailPopup"); }, 2s);
  }
  ClickText(T().dashboard());
}

}  // namespace
}  // namespace panel_pages_test
}  // namespace talvane::e2e
