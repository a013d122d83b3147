// The pages of a signed-in user: Esc goes back wherever the back arrow does
// (the settings and the log page pushed in the narrow layout, the plan
// detail and payment pages), and the order-cancel question's buttons say
// what they do. The tests run in order on one start.
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <cstdio>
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
  // The plan detail under it takes Esc again.
  ASSERT_TRUE(PopupOpened("planDetailPopup"));
  Esc();
  EXPECT_TRUE(WaitFor([] { return PopupGone("planDetailPopup"); }, 3s)) << "Esc did not leave the plan detail";
  if (!PopupGone("planDetailPopup")) Views().planDetailPage()->close();
  ASSERT_TRUE(WaitFor([] { return PopupGone("planDetailPopup"); }, 3s));
  ClickText(T().dashboard());
}

QString Message() { return SheetMessage(); }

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
  ASSERT_NO_FATAL_FAILURE(renew());
  EXPECT_TRUE(WaitFor(settled, 30s)) << Message().toStdString();
  EXPECT_EQ(Message().toStdString(), "Updated using local profile (network request failed)");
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
