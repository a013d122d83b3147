// The ticket, document and order pages load and show the fake panel's data,
// each in the sheet the account's entries open.
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include "client/fragments/orders_model.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/ticket_detail_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/panel/tickets.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// Gives null both when no object has the name and when the object is not a visual item, because
// qobject_cast passes null through. Callers that use the result directly first wait for the item
// or assert on it.
QQuickItem* Named(QQuickWindow* w, const char* name) {
  return qobject_cast<QQuickItem*>(FindNamed(TopItem(w), QString::fromLatin1(name)));
}

// Finding the item is not enough: a page may exist while it or a parent is hidden, or before
// layout has given it a width.
bool Shown(QQuickWindow* w, const char* name) {
  QQuickItem* item = Named(w, name);
  return item && item->isVisible() && item->width() > 0;
}

TEST_F(PageScreen, TheSupportPagesOpenInTheirSheets) {
  ASSERT_NO_FATAL_FAILURE(Load("SupportOverlay"));
  // The ticket is created through the API before any page opens. It is the first one on this fake
  // panel, and the calls below rely on its id being 1.
  ASSERT_TRUE(core::test::Await(panel::CreateTicket(*world.api, "Cannot connect", 2, "It times out")).ok());
  // This staff answer is what the unread dot stands for, and it is the second of the two messages
  // counted later.
  world.fake.TicketControl(1, "reply=Which%20node%3F");
  // Status 0 is what makes the pay button appear, and year_price is the period that the order card
  // must show as localized text.
  world.fake.SetJson("orders", Json::array({Json{{"trade_no", "Z1"},
                                                 {"plan_id", 3},
                                                 {"period", "year_price"},
                                                 {"total_amount", 15000},
                                                 {"status", 0},
                                                 {"created_at", 1700000000}}}));

  root->Tickets().Open();
  ASSERT_TRUE(SpinUntil([&] { return Shown(window, "ticketCard"); }, 10s));
  EXPECT_TRUE(Shown(window, "unreadDot"));
  EXPECT_TRUE(Shown(window, "closeTicketButton"));
  EXPECT_TRUE(Shown(window, "createTicketButton"));
  QQuickItem* sheet = Named(window, "ticketListPage");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->width(), 450) << "a side sheet on a wide window";

  root->Tickets().Model()->openTicket(1);
  ASSERT_TRUE(SpinUntil([&] { return Shown(window, "ticketMessage") && Shown(window, "replyBar"); }, 10s));
  EXPECT_EQ(CountNamed(TopItem(window), QStringLiteral("ticketMessage")), 2);
  EXPECT_EQ(Named(window, "ticketSubject")->property("text").toString(), QStringLiteral("Cannot connect"));
  root->TicketDetail().Close();
  root->Tickets().Close();
  // Closing is not taken to be immediate, so the test waits until the sheet is gone before it
  // opens the next one.
  ASSERT_TRUE(SpinUntil([&] { return !Shown(window, "ticketListPage"); }, 5s));

  root->Knowledge().Open();
  ASSERT_TRUE(SpinUntil([&] { return Shown(window, "knowledgeRow"); }, 10s));
  EXPECT_EQ(CountNamed(TopItem(window), QStringLiteral("knowledgeCategory")), 2);
  root->Knowledge().Model()->openArticle(11, QStringLiteral("Getting started"));
  ASSERT_TRUE(SpinUntil([&] { return Shown(window, "articleBody"); }, 10s));
  EXPECT_EQ(Named(window, "knowledgeArticlePage")->width(), 600);
  EXPECT_TRUE(Named(window, "articleBody")->property("content").toString().contains(QStringLiteral("client")));
  root->Article().Close();
  root->Knowledge().Close();

  root->Orders().Open();
  ASSERT_TRUE(SpinUntil([&] { return Shown(window, "orderCard"); }, 10s));
  EXPECT_TRUE(Shown(window, "payOrderButton"));
  EXPECT_EQ(Named(window, "orderPeriod")->property("text").toString(), T().yearPrice());
  root->Orders().Close();

  // Signing out takes the open pages, their polls and the badges along.
  QPointer<TicketListModel> list = &root->Tickets().Open();
  // QPointer turns null when the model is destroyed, so the test can watch the model's end without
  // owning it or touching freed memory.
  ASSERT_TRUE(SpinUntil([&] { return list->Polling(); }, 10s));
  // The badges must differ from the default here, or the last check of the test would prove
  // nothing about signing out.
  EXPECT_NE(c.Read(panel::ticketUnreadStateProvider), panel::TicketBadges{});
  world.api->ClearLocalPanelSession();
  EXPECT_FALSE(root->Tickets().shown());
  // Right after the session is cleared the model may be gone or still waiting to be deleted.
  // Either is fine as long as it has stopped polling; the deletion itself gets up to five seconds.
  EXPECT_TRUE(!list || !list->Polling());
  EXPECT_TRUE(SpinUntil([&] { return list.isNull(); }, 5s)) << "the closed page's model stays";
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider), panel::TicketBadges{});
}

}  // namespace
}  // namespace talvane::views
