// The account page's order and ticket badges come from the user statistics
// that the start-up refresh and the page's own refreshes fetch, before any
// list was opened.
#include <gtest/gtest.h>

#include <QtCore/QVariantMap>

#include "client/panel/panel_state.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/tickets.hpp"
#include "client/panel/notices.hpp"
#include "client/views/account_model.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace std::chrono_literals;
using testing::FakeActions;
using testing::PanelWorld;
using testing::SpinUntil;

// The badge text of a support row ("" when it has none).
QString Badge(const AccountModel& account, const char* key) {
  for (const QVariant& row : account.supportRows()) {
    const QVariantMap m = row.toMap();
    if (m.value(QStringLiteral("key")).toString() == QLatin1String(key)) return m.value(QStringLiteral("badge")).toString();
  }
  return QStringLiteral("(no row)");
}

class AccountBadges : public ::testing::TestWithParam<bool> {};

TEST_P(AccountBadges, FilledByTheStartUpRefreshAndAgainByAForcedOne) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  Json doc = panel::testing::Document({world.fake.Origin()}, GetParam());
  doc["OnlineTicket"] = 1;  // the tickets entry is shown
  world.fake.SetDocument(doc.dump());
  ASSERT_TRUE(world.SignIn());
  world.fake.SetJson("stat", Json::array({2, 1, 0}));
  state::Container c;
  FakeActions actions(c);
  panel::PanelAction panelAction(c);
  panelAction.HookSessionClear(*world.api);
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider).pendingOrders, -1);

  // What the client's start-up runs after the first frame.
  panelAction.RestorePanelCache();
  core::test::Await(panelAction.RefreshPanelDataInBackground());
  AccountModel account(world.Services(c, actions));
  account.start();
  ASSERT_TRUE(SpinUntil([&] { return !account.loading(); }, 10s));
  ASSERT_TRUE(account.hasData()) << account.errorText().toStdString();
  EXPECT_EQ(Badge(account, "orders"), QStringLiteral("2"));
  EXPECT_EQ(Badge(account, "myTickets"), QStringLiteral("1"));

  // The page's refresh button forces the counts again.
  world.fake.SetJson("stat", Json::array({0, 5, 0}));
  world.fake.ClearLog();
  account.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !account.loading(); }, 10s));
  EXPECT_EQ(Badge(account, "orders"), QString());
  EXPECT_EQ(Badge(account, "myTickets"), QStringLiteral("5"));
  EXPECT_EQ(world.Requests(GetParam() ? "public/user/getStat" : "user/getStat"), 1);

  // The logout clears the counts and rebuilds the tray; so does a sign-in,
  // which also has the client notices loaded afresh for the new user.
  core::test::Await(account.Logout());
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider).pendingOrders, -1);
  EXPECT_EQ(actions.trayUpdates, 1);
  auto& notices = c.NotifierOf(panel::clientNoticesProvider);
  core::test::Await(notices.Ensure());
  EXPECT_FALSE(notices.Value().loading);
  AnnounceSignIn(world.Services(c, actions));
  EXPECT_EQ(actions.trayUpdates, 2);
  EXPECT_TRUE(notices.Value().loading);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AccountBadges, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

}  // namespace
}  // namespace talvane::views
