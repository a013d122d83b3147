// Errors a person can act on, in the real program: the new-ticket form
// opens where it can be filled in and a post the panel refuses says why; a
// subscription that is a web page or a list of share links is refused with
// the reason on screen, and the client asks the panel host for no path of
// its own. One start for the whole suite (see CMakeLists.txt).
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/e2e/log_lines.hpp"
#include "client/e2e/world.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

using Errors = ProgramTest;

// The support sheets' toast, while it shows.
QString SupportToast() {
  QObject* toast = Find("supportToast");
  return toast && toast->property("visible").toBool() ? toast->property("text").toString() : QString();
}

// The item under root whose text is text (another page may hold a twin).
QQuickItem* ItemReading(QQuickItem* root, const QString& text) {
  if (!root) return nullptr;
  if (root->property("text").toString() == text) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = ItemReading(child, text)) return found;
  return nullptr;
}

// A click on the account page's row of that text, scrolled into view.
void ClickAccountRow(const QString& text) {
  QQuickItem* row = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (row = ItemReading(qobject_cast<QQuickItem*>(Find("accountPage")), text)); }))
      << "no row " << text.toStdString();
  views::testing::ScrollIntoView(row);
  QTest::qWait(100);
  views::testing::Click(Window(), row);
}

// Signed in once, by the first test that runs.
void SignedIn() {
  if (Route() != QStringLiteral("home")) SignIn("errors-01-login", "errors-02-login-filled");
}

struct BadSubscription {
  const char* name;
  const char* file;
  std::string body;
  QString cause;
};

TEST_F(Errors, ASubscriptionThatIsNoConfigurationSaysWhatItIs) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  const BadSubscription cases[] = {
      {"web-page", "page.html", "<!DOCTYPE html>\n<html><head><title>Panel</title></head><body>Sign in</body></html>\n",
       QStringLiteral("a web page (HTML), not a YAML configuration")},
      {"share-links", "links.txt",
       "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2YzJWamNtVjBAMTI3LjAuMC4xOjgzODgjYQp0cm9qYW46Ly9zZWNyZXRAMTI3LjAuMC4xOjQ0MyNiCg==",
       QStringLiteral("a list of 2 share links, not a YAML configuration")},
  };
  for (const auto& c : cases) {
    ostrel::testpeer::WriteFile(w.origin.Www(c.file), c.body);
    w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url(std::string("/") + c.file)));
    w.panel.ClearLog();
    Click("proxySelector");
    ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); })) << c.name;
    Click("renewButton");
    ASSERT_TRUE(WaitFor([] { return SheetMessage().startsWith(QStringLiteral("Failed to update profile")); }, 30s))
        << c.name << ": " << SheetMessage().toStdString();
    const QString text = SheetMessage();
    EXPECT_TRUE(text.contains(QStringLiteral("Cannot get config, please try again later"))) << text.toStdString();
    EXPECT_TRUE(text.contains(c.cause)) << c.name << ": " << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Exception"))) << c.name << ": " << text.toStdString();
    // Said once, in the sheet's bar: no notice repeats it over the sheet.
    EXPECT_FALSE(Notice().contains(c.cause)) << c.name << ": " << Notice().toStdString();
    EXPECT_EQ(ShownTextsContaining(c.cause), 1) << c.name;
    Screenshot(std::string("errors-06-renew-") + c.name);
    // The subscription's own path is no route of the panel's.
    EXPECT_EQ(panel::testing::CountRequests(w.panel.Log(), std::string("/") + c.file), 0u) << w.panel.Log().dump();
    // The profile in force is the one before.
    EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
    ASSERT_NO_FATAL_FAILURE(CloseSheet());
  }
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
}

// Each failure a renewal meets is one line of the client's log, however
// many layers it passes on its way to the screen.
TEST_F(Errors, EachFailureIsOneLineOfTheLog) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s));
  struct Lines {
    const char* text;
    int count;
  };
  struct Case {
    const char* name;
    const char* file;  // the subscription's file at the origin
    std::string body;  // empty: the file as it is
    int panelFailure;  // the panel's status for every route, 0: none
    QString shown;     // how the sheet's message begins
    std::vector<Lines> lines;
  };
  const Case cases[] = {
      {"web-page", "page.html", "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n", 0,
       QStringLiteral("Failed to update profile"), {{"a web page (HTML), not a YAML configuration", 1}}},
      {"refused-by-core", "refused.yaml", "proxies: []\nrules: [MATCH]\n", 0, QStringLiteral("Failed to update profile"),
       {{"format invalid", 1}}},
      // The panel fails and so does the subscription's address on the
      // panel's host; its own address still serves it.
      {"panel-down", "sub.yaml", "", 500, QStringLiteral("Nodes updated from the subscription's own address"),
       {{"panel failure 500", 1}, {"HTTP status 500", 1}, {"Network exception", 0}}},
  };
  for (const auto& c : cases) {
    if (!c.body.empty()) ostrel::testpeer::WriteFile(w.origin.Www(c.file), c.body);
    w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url(std::string("/") + c.file)));
    LogLines log;
    Click("proxySelector");
    ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); })) << c.name;
    if (c.panelFailure) w.panel.Set("fail=" + std::to_string(c.panelFailure));
    Click("renewButton");
    ASSERT_TRUE(WaitFor([&] { return SheetMessage().startsWith(c.shown); }, 30s))
        << c.name << ": " << SheetMessage().toStdString();
    w.panel.Set("fail=0");
    Screenshot(std::string("errors-09-one-line-") + c.name);
    ASSERT_NO_FATAL_FAILURE(CloseSheet());
    // What the failure leads to (the apply of the profile kept, the groups
    // read again) has happened.
    WaitStill();
    for (const auto& l : c.lines) EXPECT_EQ(log.Own(l.text), l.count) << c.name << ": " << l.text << "\n" << log.All();
  }
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
}

TEST_F(Errors, TheNewTicketFormShowsAboveTheSheetAndARefusedPostSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ClickText(QStringLiteral("My Profile"));
  // The page has settled (its cards load) before the row is scrolled to.
  ASSERT_TRUE(WaitFor([] { return Find("supportRow") != nullptr; }));
  QTest::qWait(500);
  ClickAccountRow(QStringLiteral("My tickets"));
  Screenshot("errors-03-my-tickets");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("ticketsSheet"); })) << "the tickets sheet did not open";
  Click("createTicketButton");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("ticketCreateDialog"); })) << "the form did not open";
  // Typed into by clicks and keys: a form behind the sheet takes neither.
  Type("ticketTitleField", QStringLiteral("No traffic"));
  Type("ticketContentField", QStringLiteral("Nothing loads since this morning"));
  EXPECT_EQ(Find("ticketTitleField")->property("text").toString(), QStringLiteral("No traffic"));
  Screenshot("errors-03-ticket-form");
  Click("ticketCreateSubmit");
  EXPECT_TRUE(WaitFor([] { return SupportToast() == QStringLiteral("Ticket created successfully"); }))
      << SupportToast().toStdString();
  EXPECT_TRUE(WaitFor([] { return Find("ticketCard") != nullptr; }));
  EXPECT_EQ(panel::testing::CountRequests(w.panel.Log(), "/api/v1/user/ticket/save"), 1u);
  // The subject is shown whole where the card has room for it.
  QQuickItem* subject = qobject_cast<QQuickItem*>(Find("ticketSubject"));
  ASSERT_NE(subject, nullptr);
  EXPECT_FALSE(subject->property("truncated").toBool()) << subject->width();
  Screenshot("errors-04-ticket-created");

  // The panel fails the next post: the form goes, the reason shows.
  QTest::qWait(2600);  // the first toast has gone
  Click("createTicketButton");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("ticketCreateDialog"); }));
  Type("ticketTitleField", QStringLiteral("Second"));
  Type("ticketContentField", QStringLiteral("Still nothing"));
  w.panel.Set("fail=500");
  Click("ticketCreateSubmit");
  QString shown;
  EXPECT_TRUE(WaitFor([&] {
    shown = SupportToast();
    return !shown.isEmpty();
  })) << "no reason shown";
  Screenshot("errors-05-ticket-refused");
  w.panel.Set("fail=0");
  EXPECT_NE(shown, QStringLiteral("Ticket created successfully"));
  EXPECT_TRUE(shown.contains(QStringLiteral("500")) || shown.contains(QStringLiteral("server")))
      << shown.toStdString();
  auto* tickets = Views().Tickets().Model();
  EXPECT_TRUE(WaitFor([&] { return tickets && !tickets->creating(); })) << "the button still spins";
  Click("backButton");
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("ticketsSheet"); }));
}

// Esc closes the form, and then the tickets sheet under it.
TEST_F(Errors, EscapeClosesTheTicketFormAndThenTheTicketsSheet) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ClickText(QStringLiteral("My Profile"));
  ASSERT_TRUE(WaitFor([] { return Find("supportRow") != nullptr; }));
  QTest::qWait(500);
  ClickAccountRow(QStringLiteral("My tickets"));
  ASSERT_TRUE(WaitFor([] { return PopupOpened("ticketsSheet"); })) << "the tickets sheet did not open";
  Click("createTicketButton");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("ticketCreateDialog"); })) << "the form did not open";
  Type("ticketTitleField", QStringLiteral("Never sent"));
  QTest::keyClick(Window(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return !PopupOpened("ticketCreateDialog"); })) << "Esc left the form open";
  Screenshot("errors-07-form-closed-by-escape");
  QTest::qWait(300);
  QTest::keyClick(Window(), Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([] { return !PopupOpened("ticketsSheet"); }, 3s)) << "Esc left the tickets sheet open";
  Screenshot("errors-08-sheet-closed-by-escape");
}

}  // namespace
}  // namespace talvane::e2e
