// Loaded ticket, document and order pages for the screenshots: each is shown
// with sample data and handed to shoot by its name, then closed.
#pragma once

#include <functional>

#include "client/fragments/orders_model.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/ticket_detail_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/views/views.hpp"

namespace talvane::views {

// Fills the ticket, knowledge, article and order pages with made-up records and calls shoot once
// for each page with a fixed name. A page is made, loaded, shot and then closed, one group after
// the other, so the pages of one group are gone before the next group opens. The detail pages are
// shown on top of their lists and closed before them. Small lambdas build the records, and nothing
// is fetched from a server here. An empty shoot would throw on its first call, with the ticket
// list still open.
inline void ShowSupportDemo(ViewsRoot& views, const std::function<void(const char*)>& shoot) {
  auto message = [](int64_t id, std::string text, bool mine, int64_t at) {
    panel::TicketMessage m;
    m.id = id;
    m.message = std::move(text);
    m.isMe = mine;
    m.createdAt = at;
    return m;
  };
  // The conversation runs in steps of 3600 seconds from the ticket's own creation time:
  // 1765800000, 1765803600, 1765807200, 1765810800. Message ids run on through the other two
  // tickets, so no id appears twice.
  panel::Ticket answered;
  answered.id = 12;
  answered.subject = "Tokyo nodes time out in the evening";
  answered.level = 2;
  answered.replyStatus = 1;
  answered.createdAt = 1765800000;
  answered.messages = std::vector<panel::TicketMessage>{
      message(1, "Since Monday every Tokyo node times out between 20:00 and 23:00.", true, 1765800000),
      message(2, "Thanks for the report. Which client version and network are you on?", false, 1765803600),
      message(3, "Version 1.0.0 on home fibre; Hong Kong works fine.", true, 1765807200),
      message(4, "We moved the Tokyo nodes to a new route. Please update the subscription and try again.", false,
              1765810800)};
  panel::Ticket waiting;
  waiting.id = 11;
  waiting.subject = "Invoice for the yearly plan";
  waiting.level = 1;
  waiting.createdAt = 1765700000;
  waiting.messages = std::vector<panel::TicketMessage>{
      message(5, "Could you send an invoice for order 2026120411?", true, 1765700000)};
  panel::Ticket closed;
  closed.id = 9;
  closed.subject = "Change my e-mail address";
  closed.status = 1;
  closed.createdAt = 1765000000;
  closed.messages =
      std::vector<panel::TicketMessage>{message(6, "Done, you can sign in with the new address.", false, 1765090000)};
  // The braces copy the tickets, so answered is still whole when the detail page takes it below.
  views.Tickets().Make().ShowLoaded({answered, waiting, closed});
  shoot("tickets");
  views.TicketDetail().Make().ShowLoaded(answered);
  shoot("ticket-detail");
  views.TicketDetail().Close();
  views.Tickets().Close();

  auto item = [](int64_t id, std::string title, int64_t updated) {
    panel::KnowledgeItem i;
    i.id = id;
    i.title = std::move(title);
    i.updatedAt = updated;
    return i;
  };
  // Read once, so that the list entry and the article for "Install the client" carry the same
  // time, now - 1800.
  const int64_t now = QDateTime::currentSecsSinceEpoch();
  // Three entries are placed 30 minutes, 5 hours and 3 days before now, so their age stays the
  // same in every run; the fourth has a fixed time and grows older.
  views.Knowledge().Make().ShowLoaded(
      {{"Getting started",
        {item(1, "Install the client", now - 1800), item(2, "Sign in and pick a node", now - 3 * 86400)}},
       {"Troubleshooting", {item(3, "Nodes time out", now - 5 * 3600), item(4, "Cannot open a website", 1700000000)}}});
  shoot("knowledge");
  // Id, title, category and time repeat the first list entry, so the two pages agree.
  panel::KnowledgeDetail article;
  article.id = 1;
  article.title = "Install the client";
  article.category = "Getting started";
  article.updatedAt = now - 1800;
  article.body =
      "## Download\n\nGet the package for your system from the [download page](https://example.com/download).\n\n"
      "## First start\n\n1. Open **Talvane** and sign in.\n2. Wait until the subscription is loaded.\n"
      "3. Press *Connect*.\n\n> The first start may take a few seconds while the nodes are tested.";
  views.Article().Make().ShowLoaded(article, QString::fromStdString(article.title));
  shoot("article");
  views.Article().Close();
  views.Knowledge().Close();

  auto order = [](std::string no, std::string plan, std::string period, int64_t total, int64_t status, int64_t at) {
    panel::Order o;
    o.tradeNo = std::move(no);
    // The plan goes through the parser with nothing but a name; the result is dereferenced
    // unchecked, so a name must be enough for it.
    o.plan = *panel::SafeParsePlan(Json{{"name", std::move(plan)}});
    o.period = std::move(period);
    o.totalAmount = total;
    o.status = status;
    o.createdAt = at;
    o.type = 1;
    // Of the three sample orders just the one with status 3 gets a payment time, 1761985000 + 90 =
    // 1761985090; status 0 and 2 leave paidAt as it was.
    if (status == 3 || status == 1) o.paidAt = at + 90;
    return o;
  };
  views.Orders().Make().ShowLoaded({order("2026121603120012", "Pro", "year_price", 15920, 0, 1765850000),
                             order("2026110108150044", "Pro", "month_price", 1990, 3, 1761985000),
                             order("2026100912000007", "deposit", "deposit", 5000, 2, 1760000000)});
  shoot("orders");
  views.Orders().Close();
}

}  // namespace talvane::views
