// The ticket, document and order-list calls against the fake panel in both
// dialects: the routes and bodies each sends, and the texts of its failures.
#include <gtest/gtest.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/knowledge.hpp"
#include "client/panel/order_list.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/tickets.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

// The log keeps every request, so a test can make its calls first and check the routes afterwards,
// as long as no later call used the same path.
class SupportCalls : public testing::DialectFlow {
 protected:
  // The last request to the path.
  Json Last(const std::string& path) { return testing::LastRequest(fake.Log(), path); }
};

TEST_P(SupportCalls, TicketsTravelTheirDialectsRoutes) {
  // The fake starts without tickets, so this one gets id 1, which the calls below use.
  auto created = Await(CreateTicket(*w.api, "Slow", 1, "Very slow"));
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(created.value());
  auto reply = Await(ReplyTicket(*w.api, 1, "Still slow"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto detail = Await(FetchTicketDetail(*w.api, 1));
  ASSERT_TRUE(detail.ok()) << detail.error();
  // The opening text counts as the first message and the reply as the second; the check must stop
  // the test before index 1 is read.
  ASSERT_EQ(detail.value().MessageCount(), 2u);
  EXPECT_EQ((*detail.value().messages)[1].message, "Still slow");
  auto closed = Await(CloseTicket(*w.api, 1));
  ASSERT_TRUE(closed.ok()) << closed.error();
  auto list = Await(FetchTickets(*w.api));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0].status, 1);

  if (ppanel()) {
    // PPanel lists in pages and one page of 100 is asked for, while the V2Board call below sends
    // no query.
    EXPECT_EQ(Last("/v1/public/ticket/list")["query"], "page=1&size=100");
    EXPECT_EQ(Last("/v1/public/ticket/detail")["query"], "id=1");
    // Parsed before comparing, so the order of the keys does not matter. The V2Board form is
    // compared as text, which pins the space as %20 and not a plus sign.
    EXPECT_EQ(Json::parse(Last("/v1/public/ticket/follow")["body"].get<std::string>()),
              (Json{{"ticket_id", 1}, {"from", "user"}, {"type", 0}, {"content", "Still slow"}}));
    const Json close = Last("/v1/public/ticket/");
    // The path does not say what is done to the ticket; the method and status 1 in the body make
    // it a closing.
    EXPECT_EQ(close["method"], "PUT");
    EXPECT_EQ(Json::parse(close["body"].get<std::string>()), (Json{{"id", 1}, {"status", 1}}));
  } else {
    EXPECT_EQ(Last("/api/v1/user/ticket/reply")["body"], "id=1&message=Still%20slow");
    EXPECT_EQ(Last("/api/v1/user/ticket/close")["body"], "id=1");
    EXPECT_EQ(Last("/api/v1/user/ticket/fetch")["query"], "");
  }

  // A ticket the panel does not have: the panel's own words.
  auto missing = Await(FetchTicketDetail(*w.api, 42));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ppanel() ? "ticket not found" : "工单不存在");
  // A reply to a closed ticket is refused with the panel's reason.
  auto late = Await(ReplyTicket(*w.api, 1, "hello?"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ppanel() ? "ticket closed" : "工单已关闭");

  // Signed out: each call names what it could not do.
  w.api->ClearSavedToken();
  // The token stays gone for the rest of the test, so these checks come last. Each call has its
  // own text, not one shared "not logged in".
  EXPECT_EQ(Await(FetchTickets(*w.api)).error(), S(T().notLoggedInCannotGetTicketList()));
  EXPECT_EQ(Await(CreateTicket(*w.api, "a", 0, "b")).error(), S(T().notLoggedInCannotCreateTicket()));
  EXPECT_EQ(Await(ReplyTicket(*w.api, 1, "b")).error(), S(T().notLoggedInCannotReplyTicket()));
  EXPECT_EQ(Await(CloseTicket(*w.api, 1)).error(), S(T().notLoggedInCannotCloseTicket()));
  EXPECT_EQ(Await(FetchOrders(*w.api)).error(), S(T().notLoggedInCannotGetOrder()));
}

TEST_P(SupportCalls, DocumentsAndTheOrderList) {
  auto docs = Await(FetchKnowledgeList(*w.api, "en"));
  ASSERT_TRUE(docs.ok()) << docs.error();
  ASSERT_EQ(docs.value().size(), 2u);
  EXPECT_EQ(docs.value()[0].first, "Guides");
  auto article = Await(FetchKnowledgeDetail(*w.api, 12, "en"));
  ASSERT_TRUE(article.ok()) << article.error();
  ASSERT_TRUE(article.value());
  EXPECT_EQ(article.value()->body, "<p>Open <b>Settings</b></p>");
  // Holds in both dialects, although only V2Board sends the language; the PPanel request carries
  // just the id.
  EXPECT_EQ(article.value()->language, "en");
  if (ppanel()) {
    EXPECT_EQ(Last("/v1/public/document/detail")["query"], "id=12");
    // A hidden draft is no article; an id below 1 asks nothing.
    EXPECT_EQ(Await(FetchKnowledgeDetail(*w.api, 13, "en")).error(), S(T().getKnowledgeDetailFailedEmptyData()));
    fake.ClearLog();
    // The log was cleared just before, so finding it empty shows that id 0 was turned away without
    // a request. The text is the same as for a hidden draft.
    EXPECT_EQ(Await(FetchKnowledgeDetail(*w.api, 0, "en")).error(), S(T().getKnowledgeDetailFailedEmptyData()));
    EXPECT_TRUE(fake.Log().empty());
  } else {
    EXPECT_EQ(Last("/api/v1/user/knowledge/fetch")["query"], "id=12&language=en");
  }
  // No document shown: no categories (a first-dialect list counts as none).
  fake.SetJson("documents", Json::array());
  auto none = Await(FetchKnowledgeList(*w.api, "en"));
  ASSERT_TRUE(none.ok()) << none.error();
  // An empty list is a success, so a caller can tell "no documents" from the failure below.
  EXPECT_TRUE(none.value().empty());
  fake.Set("fail=503");
  // The HTTP status is added to the translated text, so the cause stays visible. The failure is
  // switched off next, or the order list would fail as well.
  EXPECT_EQ(Await(FetchKnowledgeList(*w.api, "en")).error(), S(T().getKnowledgeListFailed()) + ": HTTP 503");
  fake.Set("fail=0");

  // One row in V2Board's field names serves both dialects. It carries plan_id 3 but no plan name.
  fake.SetJson("orders", Json::array({Json{{"trade_no", "N1"},
                                           {"plan_id", 3},
                                           {"period", "month_price"},
                                           {"total_amount", 1500},
                                           {"discount_amount", 100},
                                           {"status", 0}}}));
  auto orders = Await(FetchOrders(*w.api));
  ASSERT_TRUE(orders.ok()) << orders.error();
  ASSERT_EQ(orders.value().size(), 1u);
  const Order& o = orders.value()[0];
  EXPECT_EQ(o.tradeNo, "N1");
  EXPECT_EQ(o.totalAmount, 1500);
  EXPECT_EQ(o.discountAmount, 100);
  EXPECT_EQ(o.status, 0);
  // A missing plan name is an empty text, not an error, so the PPanel row still lists.
  EXPECT_EQ(o.PlanName(), ppanel() ? "" : "Pro");
  if (ppanel()) {
    // One page of 10 is asked for, so an order beyond the first ten would not be in this answer.
    EXPECT_EQ(Last("/v1/public/order/list")["query"], "page=1&size=10");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SupportCalls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

}  // namespace
}  // namespace talvane::panel
