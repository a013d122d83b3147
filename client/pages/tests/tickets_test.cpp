// The ticket list and detail: their rules, and their models against the fake
// panel in both dialects (create, poll with unread marks, reply, close).
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtTest/QSignalSpy>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/support_common.hpp"
#include "client/pages/tests/support_world.hpp"
#include "client/pages/ticket_detail_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/panel/tickets.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

TEST(TicketRules, FormChecksTimesAndWords) {
  // A title of blanks and line breaks counts as missing. An empty result means that there is no
  // error, so padding around real text is accepted.
  EXPECT_EQ(TicketTitleError(QStringLiteral("  \n")), T().pleaseInputTicketTitle());
  EXPECT_EQ(TicketTitleError(QStringLiteral(" x ")), QString());
  EXPECT_EQ(TicketContentError(QString()), T().pleaseInputTicketContent());
  // Zero and negative times are unknown for a message. PanelTimeText itself does format 0, as the
  // next check shows, so this rule belongs to TicketMessageTime alone.
  EXPECT_EQ(TicketMessageTime(0), T().unknownTime());
  EXPECT_EQ(TicketMessageTime(-5), T().unknownTime());
  // The start of the epoch, in local time, for a list card.
  EXPECT_EQ(PanelTimeText(0),
            QDateTime::fromMSecsSinceEpoch(0).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString());
  // Seconds and milliseconds read alike.
  EXPECT_EQ(PanelTimeText(1700000000), PanelTimeText(1700000000000));

  struct Case {
    int64_t level, status;
    QString levelText, statusText;
  };
  // Levels and statuses are numbered separately, so each row tests one value of both. The last
  // row, 7 and 9, lies outside either range and must give the unknown text instead of failing.
  const Case cases[] = {{0, 0, T().low(), T().ticketStatusPending()},
                        {1, 1, T().medium(), T().ticketStatusClosed()},
                        {2, 2, T().high(), T().ticketStatusProcessed()},
                        {7, 9, T().unknown(), T().unknown()}};
  for (const auto& c : cases) {
    panel::Ticket t;
    t.level = c.level;
    t.status = c.status;
    EXPECT_EQ(QString::fromStdString(t.LevelText()), c.levelText);
    EXPECT_EQ(QString::fromStdString(t.StatusText()), c.statusText);
  }

  // The guard reads the clock by reference. It allows an action at 10000, refuses one at 11999 and
  // allows one at 12000, because the window is measured from the last allowed action. Were it
  // measured from the refusal, 12000 would be too early.
  Millis now{10000};
  ActionGuard guard([&] { return now; });
  EXPECT_TRUE(guard.Allow());
  now += Millis(1999);
  EXPECT_FALSE(guard.Allow()) << "within two seconds";
  now += Millis(1);
  EXPECT_TRUE(guard.Allow()) << "the refused try did not move the window";
}

TEST(TicketRules, SecondDialectRowsAndTheBadgeCounts) {
  // This row has no message list. The description must become the first message and the follow
  // entries the next ones, while the plain string "junk" is skipped: 1 + 2 = 3 messages.
  const Json row = Json::parse(R"({"id": 4, "user_id": 9, "title": "VPN down", "status": 3, "created_at": 100,
    "description": "it fails", "follow": [{"id": 1, "from": "admin", "type": 2, "content": "try again", "created_at": 200},
    "junk", {"id": 2, "type": 1, "content": "still", "created_at": 300, "updated_at": 301}]})");
  const auto t = panel::Ticket::FromJson(panel::TicketRowToLegacyJson(row));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->subject, "VPN down");
  EXPECT_EQ(t->status, 2) << "3 is processed";
  ASSERT_EQ(t->MessageCount(), 3u);
  // The description counts as the user's own message, and the entry from admin with type 2 does
  // not.
  EXPECT_TRUE((*t->messages)[0].isMe);
  EXPECT_EQ((*t->messages)[0].message, "it fails");
  EXPECT_FALSE((*t->messages)[1].isMe);
  // Index 2 is the entry after "junk", which shows that skipping it leaves no gap.
  EXPECT_EQ((*t->messages)[2].updatedAt, 301);
  // The follow entries name no ticket, so the id is filled in from the row, here 4.
  EXPECT_EQ((*t->messages)[1].ticketId, 4);

  struct Status {
    int64_t in, out;
  };
  // The legacy form knows 0, 1 and 2. Those pass unchanged, -2 is raised to 0, 3 joins 2 as
  // processed and 4 joins 1 as closed.
  for (const Status s : {Status{-2, 0}, Status{0, 0}, Status{1, 1}, Status{2, 2}, Status{3, 2}, Status{4, 1}}) {
    Json r{{"status", s.in}};
    EXPECT_EQ(panel::TicketRowToLegacyJson(r)["status"], s.out) << s.in;
  }
  // The staff spoke last on an open ticket: unread.
  Json open{{"status", 0}, {"follow", Json::array({Json{{"from", "user"}}, Json{{"from", "staff"}, {"type", 2}}})}};
  EXPECT_EQ(panel::TicketRowToLegacyJson(open)["reply_status"], 1);
  // The sender is matched without regard to blanks or case, so " Customer " is the user's side.
  // With the user speaking last, the unread state falls back to 0.
  open["follow"].push_back(Json{{"from", " Customer "}});
  EXPECT_EQ(panel::TicketRowToLegacyJson(open)["reply_status"], 0);

  // Wrong kinds do not read.
  EXPECT_FALSE(panel::Ticket::FromJson(Json{{"subject", 5}}));
  // A subject must be text, a message list must be an array and is_me must not be text; one wrong
  // kind rejects the whole ticket. Numbers are more lenient: the level 1.9 below is cut to 1.
  EXPECT_FALSE(panel::Ticket::FromJson(Json{{"message", "x"}}));
  EXPECT_FALSE(panel::Ticket::FromJson(Json{{"message", Json::array({Json{{"is_me", "yes"}}})}}));
  EXPECT_EQ(panel::Ticket::FromJson(Json{{"level", 1.9}})->level, 1);

  state::Container c;
  auto& badges = c.NotifierOf(panel::ticketUnreadStateProvider);
  // Counts start at -1, which differs from a count of zero.
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider), (panel::TicketBadges{false, -1, -1}));
  // The 3 given here comes back as the last badge field below. Update recounts tickets only and
  // leaves that field alone.
  badges.UpdateFromStat({3, 5, 0});
  panel::Ticket answered;
  answered.replyStatus = 1;
  panel::Ticket closed;
  closed.status = 1;
  closed.replyStatus = 1;
  // Both tickets carry a staff answer, but the closed one is not pending, so the count is 1 and
  // not 2.
  badges.Update({answered, closed});
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider), (panel::TicketBadges{true, 1, 3}));
  // Only the unread flag goes; the two counts stay until Reset.
  badges.ClearGlobal();
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider), (panel::TicketBadges{false, 1, 3}));
  badges.Reset();
  EXPECT_EQ(c.Read(panel::ticketUnreadStateProvider), (panel::TicketBadges{}));
}

// Holds a list and a detail model over one world. The order of the members matters: w comes first
// because both models are built from its services, and it is destroyed after them. The clocks
// capture this, so the fixture must stay where it was built.
struct TicketsFixture {
  explicit TicketsFixture(bool ppanel) : w(ppanel), list(w.s), detail(w.s) {
    // This clock serves the models' action guards and is moved by hand. Polls run on w.timers, so
    // moving one does not move the other.
    list.clock = [this] { return now; };
    detail.clock = [this] { return now; };
  }
  // Opens the create form and sends it.
  void Create(const char* subject, int level, const char* message) {
    // Steps past the guard's two-second window, so the form opens even right after another action.
    now += Millis(3000);
    list.createTicket();
    ASSERT_TRUE(list.creating());
    list.submitCreate(QString::fromUtf8(subject), level, QString::fromUtf8(message));
    // creating() covers both the open form and the sending, so its end means that the panel has
    // answered. The asserts here leave only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(SpinUntil([&] { return !list.creating(); }, 10s));
  }
  SupportWorld w;
  TicketListModel list;
  TicketDetailModel detail;
  Millis now{100000};
};

TEST(TicketPages, TheListCreatesPollsMarksAndCloses) {
  for (bool ppanel : {false, true}) {
    SCOPED_TRACE(ppanel ? "PPanel" : "V2Board");
    TicketsFixture f(ppanel);
    ASSERT_TRUE(f.w.ok) << f.w.world.fake.error();
    // The spies are attached before open() so that no early signal is missed.
    QSignalSpy snacks(&f.list, &TicketListModel::snack);
    QSignalSpy asked(&f.list, &TicketListModel::askCreate);
    f.list.open();
    ASSERT_TRUE(SpinUntil([&] { return !f.list.initialLoading(); }, 10s));
    EXPECT_EQ(f.list.errorText(), QString());
    EXPECT_TRUE(f.list.Tickets().empty());
    EXPECT_TRUE(f.list.Polling()) << "polling starts with the first load, list empty or not";

    // A cancelled form sends nothing; a blank one is not sent.
    f.list.createTicket();
    EXPECT_EQ(asked.count(), 1);
    f.list.cancelCreate();
    EXPECT_FALSE(f.list.creating());
    // The cancelled form has already used the guard, so the clock must move before the form can be
    // asked for again.
    f.now += Millis(3000);
    f.list.createTicket();
    f.list.submitCreate(QStringLiteral("  "), 1, QStringLiteral("text"));
    EXPECT_TRUE(f.list.creating()) << "the form stays open";
    f.list.cancelCreate();
    EXPECT_TRUE(f.w.Requests(ppanel ? "/v1/public/ticket/" : "/api/v1/user/ticket/save").empty());

    // The blanks around both texts are there to be trimmed; the subject in the list and the logged
    // request must be free of them.
    ASSERT_NO_FATAL_FAILURE(f.Create("  No traffic  ", 2, "  nothing loads \n"));
    EXPECT_EQ(snacks.last()[0].toString(), T().ticketCreatedSuccessfully());
    ASSERT_EQ(f.list.Tickets().size(), 1u);
    EXPECT_EQ(f.list.Tickets()[0].subject, "No traffic");
    const auto sent = f.w.Requests(ppanel ? "/v1/public/ticket/" : "/api/v1/user/ticket/save");
    ASSERT_EQ(sent.size(), 1u);
    // The dialects send different bodies. PPanel gets JSON without a level, while V2Board gets a
    // percent-encoded form that includes it.
    if (ppanel) {
      EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
                (Json{{"title", "No traffic"}, {"description", "nothing loads"}}));
    } else {
      EXPECT_EQ(sent[0]["body"], "subject=No%20traffic&level=2&message=nothing%20loads");
    }
    const int64_t id = f.list.Tickets()[0].id;
    // The new ticket is counted without waiting for a poll, since the timers have not been
    // advanced yet.
    EXPECT_EQ(f.w.c.Read(panel::ticketUnreadStateProvider).pendingTickets, 1);

    // A close right after the creation is refused without a word.
    QSignalSpy askedClose(&f.list, &TicketListModel::askClose);
    // The clock has not moved since Create, so the guard still refuses and the question is never
    // asked.
    f.list.closeTicket(id);
    EXPECT_EQ(askedClose.count(), 0);

    // The support side answers: the next poll marks the ticket.
    f.w.world.fake.TicketControl(id, "reply=Please%20restart");
    // One list poll is due after 15000 ms of fake time. Advancing the timers only starts the
    // request; its answer arrives through the event loop, hence the wait that follows.
    f.w.timers.Advance(Millis(15000));
    ASSERT_TRUE(SpinUntil([&] { return f.list.UnreadIds().count(id) == 1; }, 10s));
    EXPECT_TRUE(f.list.tickets()[0].toMap()[QStringLiteral("unread")].toBool());
    EXPECT_TRUE(f.w.c.Read(panel::ticketUnreadStateProvider).hasUnreadReply);
    // Opening takes the mark; a poll while the answer stands puts it back.
    QSignalSpy opened(&f.list, &TicketListModel::openDetail);
    f.list.openTicket(id);
    EXPECT_EQ(opened.count(), 1);
    // Opening clears the mark on this side only. The panel still reports the staff answer as the
    // last word, so the next poll sets it again.
    EXPECT_EQ(f.list.UnreadIds().count(id), 0u);
    f.w.timers.Advance(Millis(15000));
    ASSERT_TRUE(SpinUntil([&] { return f.list.UnreadIds().count(id) == 1; }, 10s));

    // An inactive application does not poll; coming back resumes.
    f.list.setAppActive(false);
    // Both changes must take effect at once, without a timer tick or a request in between.
    EXPECT_FALSE(f.list.Polling());
    f.list.setAppActive(true);
    EXPECT_TRUE(f.list.Polling());

    // Closing asks first; no keeps the ticket.
    f.now += Millis(3000);
    // closeTicket only raises the question; nothing is sent to the panel until answerClose is
    // called with true.
    f.list.closeTicket(id);
    ASSERT_EQ(askedClose.count(), 1);
    f.list.answerClose(id, false);
    EXPECT_FALSE(f.list.closing());
    // The declined question used up the guard's window as well, so a second try needs another step
    // of the clock.
    f.now += Millis(3000);
    f.list.closeTicket(id);
    f.list.answerClose(id, true);
    ASSERT_TRUE(SpinUntil([&] { return !f.list.closing(); }, 10s));
    EXPECT_EQ(snacks.last()[0].toString(), T().ticketClosed());
    // The staff answer is still the last message, but a closed ticket must not stay marked as
    // unread.
    EXPECT_EQ(f.list.UnreadIds().count(id), 0u);
    const QVariantMap card = f.list.tickets()[0].toMap();
    EXPECT_FALSE(card[QStringLiteral("open")].toBool());
    EXPECT_EQ(card[QStringLiteral("statusText")].toString(), T().ticketStatusClosed());
    // No ticket is pending any more, so the count is a real 0. The last field is still -1 because
    // Update does not touch it.
    EXPECT_EQ(f.w.c.Read(panel::ticketUnreadStateProvider), (panel::TicketBadges{false, 0, -1}));

    f.list.close();
    EXPECT_FALSE(f.list.Polling());
  }
}

TEST(TicketPages, TheDetailRepliesPollsAndCloses) {
  for (bool ppanel : {false, true}) {
    SCOPED_TRACE(ppanel ? "PPanel" : "V2Board");
    TicketsFixture f(ppanel);
    ASSERT_TRUE(f.w.ok) << f.w.world.fake.error();
    f.list.open();
    ASSERT_TRUE(SpinUntil([&] { return !f.list.initialLoading(); }, 10s));
    // The detail needs a ticket that exists on the panel, so one is made through the list, and its
    // id is taken from the first row.
    ASSERT_NO_FATAL_FAILURE(f.Create("Slow", 0, "very slow"));
    const int64_t id = f.list.Tickets()[0].id;

    QSignalSpy scrolled(&f.detail, &TicketDetailModel::scrollToEnd);
    QSignalSpy snacks(&f.detail, &TicketDetailModel::snack);
    f.detail.Open(id);
    ASSERT_TRUE(SpinUntil([&] { return !f.detail.loading(); }, 10s));
    EXPECT_EQ(f.detail.errorText(), QString());
    EXPECT_EQ(f.detail.subject(), QStringLiteral("Slow"));
    EXPECT_EQ(f.detail.statusText(), T().ticketStatusPending());
    EXPECT_TRUE(f.detail.ticketOpen());
    EXPECT_TRUE(f.detail.Polling());
    // The ticket's opening text is itself the first message, and the first load scrolls to it
    // once.
    ASSERT_EQ(f.detail.messages().size(), 1);
    EXPECT_TRUE(f.detail.messages()[0].toMap()[QStringLiteral("mine")].toBool());
    EXPECT_EQ(scrolled.count(), 1);

    // Blanks send nothing and say nothing.
    f.detail.setReplyText(QStringLiteral("   "));
    // Reply asks the guard before it looks at the text, so even this blank try uses up the
    // two-second window. The clock step before the real reply is needed for that reason.
    f.detail.submitReply();
    EXPECT_FALSE(f.detail.sending());
    EXPECT_EQ(snacks.count(), 0);

    f.now += Millis(3000);
    f.detail.setReplyText(QStringLiteral(" any news? "));
    f.detail.submitReply();
    ASSERT_TRUE(SpinUntil([&] { return !f.detail.sending(); }, 10s));
    // The field empties once the panel has taken the reply, and the second message is already
    // there without a poll because Reply fetches the ticket again.
    EXPECT_EQ(f.detail.replyText(), QString());
    ASSERT_EQ(f.detail.messages().size(), 2);
    EXPECT_EQ(f.detail.messages()[1].toMap()[QStringLiteral("text")].toString(), QStringLiteral("any news?"));

    // A staff answer arrives with a poll and scrolls; a quiet poll does not.
    const int before = scrolled.count();
    f.w.world.fake.TicketControl(id, "reply=On%20it");
    // The detail polls every 8000 ms, so this makes exactly one poll due.
    f.w.timers.Advance(Millis(8000));
    ASSERT_TRUE(SpinUntil([&] { return f.detail.messages().size() == 3; }, 10s));
    EXPECT_FALSE(f.detail.messages()[2].toMap()[QStringLiteral("mine")].toBool());
    EXPECT_EQ(scrolled.count(), before + 1);
    f.w.timers.Advance(Millis(8000));
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // in which a wrong scroll would show up.
    Spin(300ms);
    EXPECT_EQ(scrolled.count(), before + 1);

    // Closed by staff: the next poll ends the reply bar and the polling.
    f.w.world.fake.TicketControl(id, "status=1");
    f.w.timers.Advance(Millis(8000));
    ASSERT_TRUE(SpinUntil([&] { return !f.detail.ticketOpen(); }, 10s));
    EXPECT_FALSE(f.detail.Polling());
    // A reply the panel refuses keeps the text.
    f.now += Millis(3000);
    f.detail.setReplyText(QStringLiteral("hello?"));
    // The model does not check whether the ticket is open before sending, so the refusal comes
    // from the panel.
    f.detail.submitReply();
    ASSERT_TRUE(SpinUntil([&] { return !f.detail.sending(); }, 10s));
    EXPECT_EQ(f.detail.replyText(), QStringLiteral("hello?"));
    ASSERT_GE(snacks.count(), 1);
    // Only the prefix is compared, since the rest is the panel's own wording. The second signal
    // argument is the kind of message.
    EXPECT_TRUE(snacks.last()[0].toString().startsWith(T().replyFailed() + QStringLiteral(": ")));
    EXPECT_EQ(snacks.last()[1].toString(), QStringLiteral("error"));
    f.detail.close();

    // Closing from the page: green message, the page goes, the list reloads.
    ASSERT_NO_FATAL_FAILURE(f.Create("Second", 1, "again"));
    const int64_t second = f.list.Tickets()[0].id;
    f.detail.Open(second);
    ASSERT_TRUE(SpinUntil([&] { return f.detail.hasTicket(); }, 10s));
    // Spy and connection are made before the close, because closed is emitted during it. The
    // connection lets the list know that it has to reload.
    QSignalSpy closed(&f.detail, &TicketDetailModel::closed);
    QObject::connect(&f.detail, &TicketDetailModel::closed, &f.list, &TicketListModel::detailClosed);
    f.now += Millis(3000);
    f.detail.closeTicket();
    ASSERT_TRUE(SpinUntil([&] { return closed.count() == 1; }, 10s));
    EXPECT_EQ(snacks.last()[0].toString(), T().ticketClosed());
    EXPECT_EQ(snacks.last()[1].toString(), QStringLiteral("success"));
    EXPECT_FALSE(f.detail.shown());
    // Status 1 can reach the list only through that reload, as the list's poll timer is not
    // advanced here.
    ASSERT_TRUE(SpinUntil([&] { return f.list.Tickets()[0].status == 1; }, 10s));
  }
}

TEST(TicketPages, FailuresShowThePanelsTexts) {
  // Signed out: the list and the detail say so, and Retry starts no poll.
  SupportWorld w(false, false);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  TicketListModel list(w.s);
  list.open();
  ASSERT_TRUE(SpinUntil([&] { return !list.initialLoading(); }, 10s));
  EXPECT_EQ(list.errorText(), T().notLoggedInCannotGetTicketList());
  EXPECT_FALSE(list.Polling());
  // A refresh that fails must not start the polling that the failed first load left off.
  list.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !list.refreshing(); }, 10s));
  EXPECT_FALSE(list.Polling());
  TicketDetailModel detail(w.s);
  detail.Open(1);
  ASSERT_TRUE(SpinUntil([&] { return !detail.loading(); }, 10s));
  EXPECT_EQ(detail.errorText(), T().notLoggedInCannotGetTicketDetail());

  // Refusals say so rather than nothing: a create, a reply (which keeps
  // its text) and a close (which keeps the page).
  ASSERT_TRUE(w.world.SignIn());
  // The ticket has to exist before ticket_refuse is switched on, or its own creation would be
  // refused. Being the first one, it has id 1.
  ASSERT_TRUE(core::test::Await(panel::CreateTicket(*w.world.api, "Open", 0, "first")).ok());
  w.world.fake.SetJson("ticket_refuse", true);
  QSignalSpy detailSnacks(&detail, &TicketDetailModel::snack);
  // The same model showed the signed-out error before, so this also proves that it recovers when
  // opened again.
  detail.Open(1);
  ASSERT_TRUE(SpinUntil([&] { return detail.hasTicket(); }, 10s));
  detail.setReplyText(QStringLiteral("are you there?"));
  detail.submitReply();
  ASSERT_TRUE(SpinUntil([&] { return detailSnacks.count() == 1; }, 10s));
  // The second half is the text Reply uses when the call itself succeeds but its result is false.
  EXPECT_EQ(detailSnacks.last()[0].toString(), T().replyFailed() + QStringLiteral(": ") + T().replyTicketFailed());
  EXPECT_EQ(detail.replyText(), QStringLiteral("are you there?"));
  // The reply has just used the guard, so the clock is replaced to bring the close outside its
  // window.
  detail.clock = [] { return Millis(1'000'000'000); };
  detail.closeTicket();
  ASSERT_TRUE(SpinUntil([&] { return detailSnacks.count() == 2; }, 10s));
  EXPECT_EQ(detailSnacks.last()[0].toString(),
            T().failedToCloseTicket() + QStringLiteral(": ") + T().closeTicketFailed());
  EXPECT_TRUE(detail.shown());
  EXPECT_TRUE(detail.ticketOpen());
  QSignalSpy snacks(&list, &TicketListModel::snack);
  list.open();
  ASSERT_TRUE(SpinUntil([&] { return !list.initialLoading(); }, 10s));
  list.createTicket();
  list.submitCreate(QStringLiteral("a"), 0, QStringLiteral("b"));
  // A refused create still ends creating(), and its message stands alone, without the prefix that
  // replies and closes put before theirs.
  ASSERT_TRUE(SpinUntil([&] { return !list.creating(); }, 10s));
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks.last()[0].toString(), T().createTicketFailed());

  // A panel failure reaches the list as the panel's text.
  w.world.fake.Set("fail=500");
  list.refresh();
  // The wait asks for an error text too, so it cannot end on refreshing() alone before the failure
  // has arrived.
  ASSERT_TRUE(SpinUntil([&] { return !list.refreshing() && !list.errorText().isEmpty(); }, 10s));
  EXPECT_EQ(list.errorText(), QStringLiteral("panel failure 500"));
  // Puts the fake panel back to answering normally.
  w.world.fake.Set("fail=0");
}

}  // namespace
}  // namespace talvane::views
