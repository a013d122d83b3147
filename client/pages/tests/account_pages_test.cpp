// The notice centre, traffic detail, registration, password reset and
// change-password pages: their rules as tables, their models against the
// fake panel in both dialects, and each page loaded offscreen.
#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/account_forms.hpp"
#include "client/pages/change_password.hpp"
#include "client/pages/notice_page.hpp"
#include "client/pages/register_page.hpp"
#include "client/pages/reset_password_page.hpp"
#include "client/pages/traffic_detail_page.hpp"
#include "client/panel/panel_state.hpp"
#include "client/providers/group_providers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/account_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// A key the map lacks gives an invalid value, which reads as an empty string or false. A missing
// key and an empty value therefore pass the same checks.
QVariant ValueOf(const QVariantMap& m, const char* key) { return m.value(QString::fromLatin1(key)); }

// ---------------------------------------------------------------- rules

TEST(RegisterRules, AddressesAreCheckedAsTypedAndComposedWithTheSuffix) {
  // Here nullopt means the address is accepted; otherwise the exact message counts, since an empty
  // field and a malformed one are answered differently.
  struct Case {
    const char* typed;
    bool suffixes;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"", false, T().emailInput()},
      {"bob@example.io", false, std::nullopt},
      {"bob@example.i", false, T().pleaseInputEmail()},
      {"bob", false, T().pleaseInputEmail()},
      {"", true, T().emailInput()},
      {"bob", true, std::nullopt},
      {"bob@anything", true, std::nullopt},
      {"bob@a@b", true, T().emailInputError()},
      {"@mail.test", true, T().emailInput()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.suffixes ? " with suffixes" : ""));
    EXPECT_EQ(RegisterEmailError(QString::fromUtf8(c.typed), c.suffixes), c.error);
  }
  const QStringList two{QStringLiteral("@a.test"), QStringLiteral("@b.test")};
  // The typed domain gives way to the chosen suffix, and the blanks around the text go. With no
  // suffix list the next line keeps the typed domain and only trims.
  EXPECT_EQ(ComposeEmail(QStringLiteral(" bob@typed.x "), two, two[0]).address, QStringLiteral("bob@a.test"));
  EXPECT_EQ(ComposeEmail(QStringLiteral(" bob@typed.x "), {}, std::nullopt).address, QStringLiteral("bob@typed.x"));
  // A suffix alone is no address: "Send" asks for one.
  EXPECT_EQ(ComposeEmail(QString(), two, two[1]).address, QString());
}

TEST(RegisterRules, InviteCodesComeFromLinksOnly) {
  // Here nullopt means that the text holds no usable code, which is different from an empty one.
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  // The code may stand before or after the "#", under "code" or "invite". Escapes are resolved: in
  // "a%20b+c" both the "%20" and the "+" become blanks, giving "a b c".
  const Case cases[] = {
      {"https://shop.example/#/register?code=AB12&from=x", "AB12"},
      {"https://shop.example/#/register?invite=CD34", "CD34"},
      {"https://shop.example/register?invite=EF56", "EF56"},
      {"https://shop.example/?code=GH78#/home", "GH78"},
      // "code" is there but empty; the part after "#" is not the link's query.
      {"https://shop.example/#/register?code=&invite=IJ90", std::nullopt},
      {"https://shop.example/#/register?code=a%20b+c", "a b c"},
      {"just some words", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractInviteCode(c.text), c.code);
  }
}

TEST(RegisterRules, OnlyTheNumberOneSwitchesAnOptionOn) {
  // Both 1 and 1.0 switch an option on, as they are the same number. Of the three suffixes only
  // "@a.test" stays; the empty string and the null are dropped.
  const auto on = RegisterOptions::Read(Json::parse(
      R"({"is_email_verify": 1, "is_invite_force": 1.0, "enable_register_local_captcha": 1,
          "enable_register_turnstile": 1, "turnstile_site_key": "key", "email_whitelist_suffix": ["@a.test", "", null]})"));
  EXPECT_TRUE(on.emailCodeRequired && on.inviteRequired && on.captchaOn && on.turnstileOn);
  EXPECT_EQ(on.siteKey, "key");
  EXPECT_EQ(on.suffixes, QStringList{QStringLiteral("@a.test")});
  // The string "1", the value true and the number 2 all leave their option off. A suffix list
  // given as a plain string counts as no list.
  const auto off = RegisterOptions::Read(Json::parse(
      R"({"is_email_verify": "1", "is_invite_force": true, "enable_register_captcha": 2, "email_whitelist_suffix": "@a.test"})"));
  EXPECT_FALSE(off.emailCodeRequired || off.inviteRequired || off.captchaOn || off.turnstileOn);
  EXPECT_TRUE(off.suffixes.isEmpty());
}

TEST(TrafficRules, BytesAndFailureTexts) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 bytes are still below one MB, so they read
  // "1024.00 KB" and not "1.00 MB". Plain bytes carry no decimals. The last case needs the 64-bit
  // literal, as 5 times 1073741824 does not fit in 32 bits.
  for (const auto& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KB"}, Case{1536, "1.50 KB"},
                        Case{2048, "2.00 KB"}, Case{1048575, "1024.00 KB"}, Case{1048576, "1.00 MB"},
                        Case{1073741824, "1.00 GB"}, Case{5LL * 1073741824 / 2, "2.50 GB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatBytes(c.bytes), c.text);
  }
  // Nothing is left once the prefix is gone, so the general message stands in. The next line shows
  // that repeated prefixes and trailing blanks go too.
  EXPECT_EQ(TrafficErrorText("Exception: "), T().getTrafficLogFailed());
  EXPECT_EQ(TrafficErrorText("Exception: Exception: boom  "), QStringLiteral("boom"));
}

TEST(NoticeRules, ContentKindsDatesAndTheShowFilter) {
  struct Case {
    const char* text;
    bool markdown;
  };
  // One row for each mark that counts as Markdown, including emphasis that begins on a later line.
  // HTML, a plain sentence and blank text must not count, because the content is then shown
  // another way.
  for (const auto& c : {Case{"a **bold** word", true}, Case{"# Title", true}, Case{"see [x](https://x.example)", true},
                        Case{"- item", true}, Case{"1. first", true}, Case{"---", true}, Case{"```\ncode\n```", true},
                        Case{"use `cmd` now", true}, Case{"> quoted", true}, Case{"| a | b |", true},
                        Case{"line\n*emph* here", true}, Case{"<b>bold</b>", false}, Case{"a plain sentence.", false},
                        Case{"   ", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsMarkdownContent(c.text), c.markdown);
  }
  // Only the bold style is looked for, since the rest of the HTML made from Markdown is Qt's and
  // may change with its release.
  EXPECT_NE(NoticeContentHtml("a **bold** word").find("font-weight"), std::string::npos);
  EXPECT_EQ(NoticeContentHtml("<b>bold</b>"), "<b>bold</b>");
  // Plain text is wrapped in a paragraph, and so is text of blanks alone, which keeps its blanks.
  EXPECT_EQ(NoticeContentHtml("a plain sentence."), "<p>a plain sentence.</p>");
  EXPECT_EQ(NoticeContentHtml("   "), "<p>   </p>");
  // The same moment in seconds and in milliseconds must give the same date.
  EXPECT_EQ(PanelDateText(1700000000), PanelDateText(1700000000000));
  // Zero is a real date and not a blank. The expected text is made in local time as well, so the
  // test holds in any time zone.
  EXPECT_EQ(PanelDateText(0), QDateTime::fromSecsSinceEpoch(0).toString(QStringLiteral("yyyy-MM-dd")).toStdString());
  // Only the number 1 and true let a notice through. The string "1" and a missing "show" hide it,
  // which leaves the ids 1 and 3 in their old order.
  const auto shown = FilterShownNotices({Json{{"show", 1}, {"id", 1}}, Json{{"show", 0}, {"id", 2}},
                                         Json{{"show", true}, {"id", 3}}, Json{{"show", false}, {"id", 4}},
                                         Json{{"show", "1"}, {"id", 5}}, Json{{"id", 6}}});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["id"], 1);
  EXPECT_EQ(shown[1]["id"], 3);
}

TEST(ChangePasswordRules, FieldMessages) {
  // The container and the actions are declared before the model, so they outlive it.
  state::Container c;
  FakeActions actions{c};
  ChangePasswordModel m(LocalServices(c, actions));
  m.open();
  struct Case {
    const char *current, *next, *confirm;
    QString currentError, newError, confirmError;
  };
  // Each row breaks a different rule. "12345" is one character short although its confirmation
  // matches; "Abcdef" is long enough, but its confirmation differs in the case of one letter.
  const Case cases[] = {
      {"", "", "", T().pleaseInputCurrentPassword(), T().pleaseInputNewPassword(), T().confirmNewPassword()},
      {"old", "12345", "12345", QString(), T().passwordLengthCannotBeLessThan6(), QString()},
      {"old", "Abcdef", "abcdef", QString(), QString(), T().inputNewPasswordAgainError()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.next);
    m.setCurrentPassword(QString::fromUtf8(k.current));
    m.setNewPassword(QString::fromUtf8(k.next));
    m.setConfirmation(QString::fromUtf8(k.confirm));
    m.submit();  // refused before anything is sent: no panel here
    EXPECT_EQ(m.currentError(), k.currentError);
    EXPECT_EQ(m.newError(), k.newError);
    EXPECT_EQ(m.confirmationError(), k.confirmError);
    // Staying idle shows that the refusal came before any request began.
    EXPECT_FALSE(m.busy());
  }
}

// ---------------------------------------------------------------- models

// One panel world in either dialect, with a fake clock.
struct Pages : ServicesWorld {
  // A session is opened only when the fake panel came up, and a failure of either ends in ok.
  // Tests check ok first, as a constructor cannot hold a fatal assertion.
  explicit Pages(bool ppanel, bool signIn = true) : ServicesWorld(ppanel) {
    ok = world.fake.ok() && (!signIn || world.SignIn());
  }
  int Requests(const std::string& tail) { return world.Requests(tail); }
};

// The parameter picks the dialect: true is PPanel, false V2Board. Each TEST_P below therefore runs
// twice, and routes or fixtures that differ are chosen with ppanel().
class AccountPages : public ::testing::TestWithParam<bool> {
 protected:
  bool ppanel() const { return GetParam(); }
};

// Follows one model from its first load through an allowed, a refused and a failed refresh. The
// steps build on each other: the clock value and the request count carry over from one to the
// next.
TEST_P(AccountPages, NoticesLoadRefreshAtMostEveryTwoSecondsAndCollapse) {
  Pages p(ppanel());
  ASSERT_TRUE(p.ok) << p.world.fake.error();
  // Three rows for three rules: a full notice, a hidden one that must not appear, and one with
  // neither title nor time that shows what is filled in.
  p.world.fake.SetJson("notices", Json::array({
      Json{{"id", 1}, {"title", "Maintenance"}, {"content", "**tonight**"}, {"show", 1}, {"created_at", 1700000000}},
      Json{{"id", 2}, {"title", "Hidden"}, {"content", "x"}, {"show", 0}, {"created_at", 1700000001}},
      Json{{"id", 3}, {"content", ""}, {"show", true}, {"img_url", "http://127.0.0.1:1/none.png"}}}));
  NoticePageModel m(p.s);
  int64_t now = 10'000;
  // The model reads the clock through this reference, so adding to now moves its time without
  // waiting.
  m.nowMs = [&] { return now; };
  QSignalSpy snacks(&m, &NoticePageModel::snack);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  ASSERT_EQ(m.errorText(), QString());
  const QVariantList shown = m.notices();
  ASSERT_EQ(shown.size(), 2);
  // Both in this order: the first dialect's own, the second's newest first.
  const QVariantMap first = shown[0].toMap(), untitled = shown[1].toMap();
  EXPECT_EQ(ValueOf(first, "title").toString(), QStringLiteral("Maintenance"));
  EXPECT_EQ(ValueOf(first, "date").toString(), QString::fromStdString(PanelDateText(1700000000)));
  EXPECT_TRUE(ValueOf(first, "hasContent").toBool());
  if (ppanel()) {
    // The second dialect's rows always come with a title and a time.
    EXPECT_EQ(ValueOf(untitled, "title").toString(), QString());
    EXPECT_EQ(ValueOf(untitled, "date").toString(), QString::fromStdString(PanelDateText(0)));
  } else {
    EXPECT_EQ(ValueOf(untitled, "title").toString(), T().noticeCenter());
    EXPECT_EQ(ValueOf(untitled, "date").toString(), QString());
  }
  EXPECT_FALSE(ValueOf(untitled, "hasContent").toBool());

  // Opened on purpose, so that the refresh has a card to collapse.
  m.toggleExpanded(0);
  EXPECT_TRUE(m.Expanded(0));
  // Counted after the first load, so that only refreshes add to it.
  const int before = p.Requests(ppanel() ? "announcement/list" : "notice/fetch");
  // Allowed although the clock still stands at the time of the first load: opening the page does
  // not start the two-second wait.
  m.refresh();
  EXPECT_TRUE(m.refreshing());
  ASSERT_TRUE(SpinUntil([&] { return !m.refreshing(); }, 10s));
  EXPECT_FALSE(m.Expanded(0));  // every card collapses after a load
  // The clock is now at 11,999 and the last refresh was at 10,000, so this one is a millisecond
  // early and only brings the message.
  now += 1999;
  m.refresh();
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks[0][0].toString(), T().noRefresh());
  // At 12,000 the two seconds are full and the refresh goes out. With the one at 10,000 that makes
  // two requests; the refused one added none.
  now += 1;
  m.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !m.refreshing(); }, 10s));
  EXPECT_EQ(p.Requests(ppanel() ? "announcement/list" : "notice/fetch"), before + 2);

  // A failure hides the list behind the error; Retry brings it back.
  p.world.fake.Set("expired=1");
  // Well past the guard, so that the answer comes from the panel and not from the two-second rule.
  now += 5000;
  m.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !m.refreshing(); }, 10s));
  // The panel's own words, not the list still in the cache.
  EXPECT_EQ(m.errorText(), QStringLiteral("Unauthenticated."));
  EXPECT_EQ(m.notices().size(), 2);  // kept, not shown
  p.world.fake.Set("expired=0");
  now += 5000;
  m.refresh();
  ASSERT_TRUE(SpinUntil([&] { return !m.refreshing(); }, 10s));
  EXPECT_EQ(m.errorText(), QString());
}

// Without a session the load must still end, with a message in place of a spinner that never
// stops.
TEST_P(AccountPages, NoticesWithoutASessionSayWhy) {
  Pages p(ppanel(), false);
  ASSERT_TRUE(p.ok);
  NoticePageModel m(p.s);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_EQ(m.errorText(), T().notLoggedInCannotGetNotice());
}

// Covers the empty list, the guard against a second refresh, the time the indicator stays on, the
// texts of a row and the loss of the session.
TEST_P(AccountPages, TrafficRecordsShowAndTheBarRefreshRunsOnce) {
  Pages p(ppanel());
  ASSERT_TRUE(p.ok);
  TrafficDetailModel m(p.s);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_EQ(m.errorText(), QString());
  EXPECT_TRUE(m.records().isEmpty());  // shows noTrafficRecord

  // The first row has every field, with its rate as a string. The second has neither time nor
  // rate, to show the defaults.
  p.world.fake.SetJson(ppanel() ? "pp_traffic" : "traffic",
                       Json::parse(R"([{"u": 1536, "d": 512, "record_at": 1700000000, "server_rate": "1.5"},
                                       {"u": 0, "d": 0}])"));
  const std::string route = ppanel() ? "traffic_stats" : "getTrafficLog";
  // Counted before the double refresh, because opening the page has already asked once.
  const int before = p.Requests(route);
  m.refresh();
  m.refresh();  // while the first runs: nothing
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_TRUE(m.refreshing());  // held for 500 ms after the fetch
  // One millisecond short of the hold, then the last one: the pair pins the limit at exactly 500.
  p.timers.Advance(Millis(499));
  EXPECT_TRUE(m.refreshing());
  p.timers.Advance(Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return !m.refreshing(); }, 2s));
  EXPECT_EQ(p.Requests(route), before + 1);
  const QVariantList rows = m.records();
  ASSERT_EQ(rows.size(), 2);
  const QVariantMap full = rows[0].toMap(), bare = rows[1].toMap();
  EXPECT_EQ(ValueOf(full, "upload").toString(), QStringLiteral("1.50 KB"));
  EXPECT_EQ(ValueOf(full, "download").toString(), QStringLiteral("512 B"));
  // The total is the sum of both directions: 1536 and 512 bytes make 2048, which is 2.00 KB.
  EXPECT_EQ(ValueOf(full, "total").toString(), QStringLiteral("2.00 KB"));
  EXPECT_EQ(ValueOf(full, "rate").toString(), QStringLiteral("1.5"));
  // A missing rate reads as 1.0, and on the next line a missing time as the date of zero.
  EXPECT_EQ(ValueOf(bare, "rate").toString(), QStringLiteral("1.0"));
  EXPECT_EQ(ValueOf(bare, "date").toString(), QString::fromStdString(PanelDateText(0)));

  // The session is dropped behind the model's back, so the reload has to notice it by itself.
  p.world.api->ClearLocalPanelSession();
  m.reload();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_EQ(m.errorText(), T().notLoggedInCannotGetTrafficLog());
}

// Walks through the whole form: options, address, refused input, the code with its countdown, and
// the sign-in that follows. Each refused step is checked to send no registration.
TEST_P(AccountPages, ARegistrationWithTheEmailCodeSignsIn) {
  Pages p(ppanel(), false);
  ASSERT_TRUE(p.ok);
  if (ppanel()) {
    // Emptied because this dialect's default site asks for the security check, which would stop
    // the submission here.
    p.world.fake.SetJson("site_verify", Json::object());
    // The dialects give the same options in different shapes: a comma-separated string here, an
    // array in the other branch. Both must come out as the same two suffixes, each with its "@"
    // added.
    p.world.fake.SetJson("site_auth", {{"email", {{"enable_verify", true}, {"enable_domain_suffix", true},
                                                  {"domain_suffix_list", "a.test,b.test"}}}});
  } else {
    p.world.fake.SetJson("comm_config", {{"is_email_verify", 1}, {"email_whitelist_suffix", {"a.test", "b.test"}}});
  }
  RegisterModel m(p.s);
  // Replaces the real clipboard, so that whatever the machine holds cannot fill the invite code.
  m.readClipboard = [] { return QString(); };
  QSignalSpy home(&m, &RegisterModel::navigateHome);
  QSignalSpy snacks(&m, &RegisterModel::snack);
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loadingOptions(); }, 10s));
  ASSERT_EQ(m.errorText(), QString());
  EXPECT_TRUE(m.emailCodeRequired());
  EXPECT_FALSE(m.captchaOn());
  ASSERT_EQ(m.suffixes(), (QStringList{QStringLiteral("@a.test"), QStringLiteral("@b.test")}));
  EXPECT_EQ(m.selectedSuffix(), QStringLiteral("@a.test"));

  // Sending needs an address; the form's messages stay unshown.
  m.sendCode();
  EXPECT_EQ(m.errorText(), T().emailInput());
  EXPECT_EQ(m.emailError(), QString());
  m.setEmail(QStringLiteral("bob"));
  EXPECT_EQ(m.address(), QStringLiteral("bob@a.test"));
  // Choosing another suffix changes the address at once, with the typed part untouched.
  m.setSelectedSuffix(QStringLiteral("@b.test"));
  EXPECT_EQ(m.address(), QStringLiteral("bob@b.test"));

  // The fields speak only when the button is pressed; the code is required.
  m.setPassword(QStringLiteral("1234567"));
  m.submit();
  EXPECT_EQ(m.passwordError(), T().passwordInputMustBeAtLeast8Characters());
  EXPECT_EQ(m.emailCodeError(), T().pleaseInputEmailCode());
  m.setPassword(QStringLiteral("12345678"));
  m.submit();
  EXPECT_EQ(m.passwordError(), QString());
  // Neither press got past the form's own checks.
  EXPECT_EQ(p.Requests("register"), 0);

  m.sendCode();
  ASSERT_TRUE(SpinUntil([&] { return m.Countdown().counting(); }, 10s));
  EXPECT_EQ(m.Countdown().countdown(), 60);
  ASSERT_GE(snacks.count(), 1);
  EXPECT_EQ(snacks.last()[0].toString(), T().emailCodeSendSuccess());
  const std::string sendRoute = ppanel() ? "send_code" : "sendEmailVerify";
  m.sendCode();  // while counting: nothing
  EXPECT_EQ(p.Requests(sendRoute), 1);
  // The countdown starts at 60, so 59 seconds leave 1, and the next second ends it. The timers are
  // fake, so no real time passes.
  p.timers.Advance(Millis(59'000));
  EXPECT_EQ(m.Countdown().countdown(), 1);
  p.timers.Advance(Millis(1000));
  EXPECT_FALSE(m.Countdown().counting());

  m.setEmailCode(QStringLiteral("123456"));
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return home.count() == 1; }, 10s)) << S(m.errorText());
  EXPECT_TRUE(p.world.api->token().has_value());
  // The stored address is the composed one, with the suffix chosen last.
  EXPECT_EQ(p.world.secure->GetString("email"), "bob@b.test");
  // A new account is remembered but not set to sign in by itself.
  EXPECT_EQ(p.world.prefs->GetBool("autoLogin"), false);
  EXPECT_EQ(p.world.prefs->GetBool("rememberAccount"), true);
  m.stop();
}

// A refusal uses up the security check: the token is dropped, the check opens again, and the next
// press must not reach the panel without a new one.
TEST_P(AccountPages, ARefusedRegistrationAsksForAFreshCheck) {
  Pages p(ppanel(), false);
  ASSERT_TRUE(p.ok);
  // The second dialect's default site asks for the security check.
  if (ppanel()) p.world.fake.SetJson("refuse", {{"register", "Registration closed"}});
  else p.world.fake.SetJson("comm_config", {{"enable_register_turnstile", 1}, {"turnstile_site_key", "site"}});
  RegisterModel m(p.s);
  m.readClipboard = [] { return QString(); };
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loadingOptions(); }, 10s));
  ASSERT_TRUE(m.turnstileShown());
  m.setEmail(QStringLiteral("carol@example.com"));
  m.setPassword(QStringLiteral("password1"));
  // No token yet, so the form stops here with its own message and sends nothing.
  m.submit();
  EXPECT_EQ(m.errorText(), T().pleaseCompleteHumanVerification());
  EXPECT_EQ(p.Requests("register"), 0);
  auto* check = qobject_cast<SecurityCheck*>(m.securityCheck());
  ASSERT_TRUE(check->open());
  // Plays the part of the page inside the check, which hands its token over through this handler.
  check->callHandler(QStringLiteral("cfToken"), {QStringLiteral("tok-1")});
  // In this dialect the refusal is set only now; the other had it in place from the start.
  if (!ppanel()) p.world.fake.SetJson("refuse", {{"register", "Registration closed"}});
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return !m.busy() && m.errorText() != QString(); }, 10s));
  EXPECT_EQ(m.errorText(), QStringLiteral("Registration closed"));
  EXPECT_EQ(m.TurnstileToken(), std::nullopt);
  EXPECT_TRUE(check->open());
  // Without a fresh token the count stays at the one request already made.
  m.submit();
  EXPECT_EQ(m.errorText(), T().pleaseCompleteHumanVerification());
  EXPECT_EQ(p.Requests("register"), 1);
}

TEST(AccountPagesCaptcha, ARefusedAnswerBringsAFreshPictureAndKeepsTheAnswer) {
  Pages p(true, false);
  ASSERT_TRUE(p.ok);
  // Switches on the picture captcha in place of the default site's security check.
  p.world.fake.SetJson("site_verify", {{"enable_register_captcha", true}, {"captcha_type", "local"}});
  RegisterModel m(p.s);
  m.readClipboard = [] { return QString(); };
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loadingOptions() && m.captchaImage() != QString(); }, 10s));
  EXPECT_TRUE(m.captchaImage().startsWith(QStringLiteral("data:image/png;base64,")));
  m.setEmail(QStringLiteral("dave@example.com"));
  m.setPassword(QStringLiteral("password1"));
  // An empty answer is caught by the form, so it costs neither a request nor a new picture.
  m.submit();
  EXPECT_EQ(m.captchaError(), T().pleaseInputRegisterCaptcha());
  m.setCaptchaAnswer(QStringLiteral("wrong"));
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return !m.busy() && m.errorText() != QString(); }, 10s));
  EXPECT_EQ(m.errorText(), QStringLiteral("captcha wrong"));
  // One picture came with the page and one after the wrong answer. The typed answer stays in its
  // field, as the next check shows.
  EXPECT_EQ(p.Requests("captcha/generate"), 2);
  EXPECT_EQ(m.captchaAnswer(), QStringLiteral("wrong"));
  m.setCaptchaAnswer(QStringLiteral("abcd"));
  QSignalSpy home(&m, &RegisterModel::navigateHome);
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return home.count() == 1; }, 10s)) << S(m.errorText());
}

TEST(AccountPagesInvite, ACopiedLinkFillsTheInviteCodeHalfASecondLater) {
  Pages p(false, false);
  ASSERT_TRUE(p.ok);
  RegisterModel m(p.s);
  // The blanks around the link and the extra parameter are there to be ignored: only ZX81 may
  // reach the field.
  m.readClipboard = [] { return QStringLiteral("  https://shop.example/#/register?code=ZX81&x=1 "); };
  QSignalSpy snacks(&m, &RegisterModel::snack);
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loadingOptions(); }, 10s));
  // The options are loaded, but the fake timer has not moved, so the field must still be empty.
  EXPECT_EQ(m.inviteCode(), QString());
  p.timers.Advance(Millis(500));
  ASSERT_TRUE(SpinUntil([&] { return m.inviteCode() == QStringLiteral("ZX81"); }, 2s));
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks[0][0].toString(), T().inviteCodeAutoFilled() + QStringLiteral(": ZX81"));

  // A page gone before the wait ends leaves the field alone.
  RegisterModel gone(p.s);
  // The same link as before, so only the early stop can explain an empty field.
  gone.readClipboard = m.readClipboard;
  gone.start();
  gone.stop();
  p.timers.Advance(Millis(500));
  // Gives a late callback real time to run; without it the check could pass simply by being too
  // early.
  Spin(100ms);
  EXPECT_EQ(gone.inviteCode(), QString());
}

// Registering and signing in are two steps, and the second can fail alone. The account exists by
// then, so it is remembered, but the user stays on the page with the panel's message.
TEST(AccountPagesSignIn, AnAccountWhoseSignInFailsIsRemembered) {
  Pages p(false, false);
  ASSERT_TRUE(p.ok);
  RegisterModel m(p.s);
  m.readClipboard = [] { return QString(); };
  m.start();
  ASSERT_TRUE(SpinUntil([&] { return !m.loadingOptions(); }, 10s));
  m.setEmail(QStringLiteral("erin@example.com"));
  m.setPassword(QStringLiteral("password1"));
  // Only the sign-in is refused; the registration before it goes through.
  p.world.fake.SetJson("refuse", {{"login", "Sign-in is paused"}});
  QSignalSpy home(&m, &RegisterModel::navigateHome);
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return !m.busy() && m.errorText() != QString(); }, 10s))
      << S(m.errorText());
  EXPECT_EQ(home.count(), 0);
  EXPECT_EQ(m.errorText(), QStringLiteral("Sign-in is paused"));
  EXPECT_EQ(p.world.prefs->GetBool("rememberAccount"), true);
  EXPECT_EQ(p.world.prefs->GetBool("autoLogin"), false);
}

TEST(AccountPagesHost, NoReachablePanelShowsTheHostError) {
  PanelWorld world(true);
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  RegisterModel m(world.Services(c, actions, &timers));
  m.readClipboard = [] { return QString(); };
  m.start();
  // Waits longer than the other tests, as the attempts to connect have to fail before loading
  // ends.
  ASSERT_TRUE(SpinUntil([&] { return !m.loadingOptions(); }, 20s));
  EXPECT_EQ(m.errorText(), T().cannotConnectApiHost());
}

// Goes from the empty form through a wrong code to a successful reset, on one model, so it also
// shows that a failure leaves the form usable.
TEST_P(AccountPages, APasswordResetSendsItsCodeAndCloses) {
  Pages p(ppanel(), false);
  ASSERT_TRUE(p.ok);
  // Has to succeed before the model sends anything to the panel.
  ASSERT_TRUE(core::test::Await(p.world.config->CheckAvailability(false)));
  ResetPasswordModel m(p.s);
  QSignalSpy done(&m, &ResetPasswordModel::done);
  m.start();
  m.sendCode();
  // Sending a code reports a missing address for the whole form and leaves the field's own message
  // empty. Only submit() fills the messages of the fields.
  EXPECT_EQ(m.errorText(), T().pleaseInputEmail());
  EXPECT_EQ(m.emailError(), QString());
  m.submit();
  EXPECT_EQ(m.emailError(), T().pleaseInputEmail());
  EXPECT_EQ(m.emailCodeError(), T().pleaseInputEmailCode());
  EXPECT_EQ(m.newPasswordError(), T().newPassword());

  // The form of the address is the panel's to judge.
  m.setEmail(QStringLiteral("user@example.com"));
  m.sendCode();
  ASSERT_TRUE(SpinUntil([&] { return m.Countdown().counting(); }, 10s)) << S(m.errorText());
  if (ppanel()) {
    const Json log = p.world.fake.Log();
    // The body is logged as text and so is parsed once more. The entry looked at is the last one,
    // the request just made.
    EXPECT_EQ(Json::parse(log.back()["body"].get<std::string>())["type"], 2);
  }
  m.setEmailCode(QStringLiteral("000000"));
  // A single character is enough here: the model only asks that the password is not empty.
  m.setNewPassword(QStringLiteral("x"));
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return !m.busy() && m.errorText() != QString(); }, 10s));
  EXPECT_EQ(m.errorText(), QStringLiteral("Incorrect email verification code"));
  // The password survives the failure, so only the code is typed again before the next try.
  EXPECT_EQ(m.newPassword(), QStringLiteral("x"));
  m.setEmailCode(QStringLiteral("123456"));
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return done.count() == 1; }, 10s));
  EXPECT_EQ(done[0][0].toString(), T().resetPasswordSuccess());
  m.stop();
}

// A refused change must leave everything as it was; an accepted one ends the session and removes
// what belonged to it.
TEST_P(AccountPages, APasswordChangeSignsOutAndDropsTheSubscriptionProfile) {
  Pages p(ppanel());
  ASSERT_TRUE(p.ok);
  p.world.secure->SetString("email", "user@example.com");
  Profile sub;
  sub.id = kSubscriptionProfileId;
  // Puts a subscription profile in place, so that its removal can be seen below.
  p.c.NotifierOf(providers::profilesProvider).Set({sub});
  ChangePasswordModel m(p.s);
  QSignalSpy snacks(&m, &ChangePasswordModel::snack);
  QSignalSpy routes(&m, &ChangePasswordModel::navigateRequested);
  m.open();
  m.setCurrentPassword(QStringLiteral("wrong-one"));
  m.setNewPassword(QStringLiteral("brandnew"));
  m.setConfirmation(QStringLiteral("brandnew"));
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return snacks.count() == 1; }, 10s));
  EXPECT_EQ(snacks[0][0].toString(), QStringLiteral("The old password is wrong"));
  // A wrong old password is no reason to sign out.
  EXPECT_TRUE(p.world.api->token().has_value());
  EXPECT_EQ(m.currentPassword(), QStringLiteral("wrong-one"));

  // Only this field changes; the new password and its confirmation are still in the form from the
  // first try.
  m.setCurrentPassword(QStringLiteral("secret123"));
  m.submit();
  ASSERT_TRUE(SpinUntil([&] { return routes.count() == 1; }, 10s));
  EXPECT_EQ(routes[0][0].toString(), QStringLiteral("/"));
  // The second message of the test; the first was the refusal.
  EXPECT_EQ(snacks[1][0].toString(), T().changePasswordSuccess());
  EXPECT_FALSE(p.world.api->token().has_value());
  EXPECT_EQ(p.world.secure->GetString("email"), std::nullopt);
  EXPECT_EQ(p.actions.deleted, std::vector<int64_t>{kSubscriptionProfileId});
  EXPECT_FALSE(m.shown());
  // Signing in with the new password proves that the panel really took the change.
  EXPECT_TRUE(core::test::Await(p.world.api->Login("user@example.com", "brandnew")).ok());
}

// Names the runs by dialect, so a failure shows at once which of the two it belongs to.
INSTANTIATE_TEST_SUITE_P(BothDialects, AccountPages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

// ---------------------------------------------------------------- screens

TEST_F(PageScreen, TheAccountSheetsOpenFromTheirModelsAndClose) {
  // The content mixes bold text and a link, so the page has to turn Markdown into HTML to show it.
  world.fake.SetJson("notices", Json::array({Json{{"title", "Hello"}, {"content", "**hi** [x](https://x.example)"},
                                                  {"show", 1}, {"created_at", 1700000000}}}));
  world.fake.SetJson("traffic", Json::parse(R"([{"u": 1, "d": 2, "record_at": 1700000000}])"));
  ASSERT_NO_FATAL_FAILURE(Load("AccountOverlay"));
  QQuickItem* top = TopItem(window);

  root->Notices().Open();
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("noticeCard")) == 1; }, 10s));
  // The sheet must have opened before the click, or the click may miss its target.
  ASSERT_TRUE(SheetOpened(top, QStringLiteral("noticeSheet")));
  ASSERT_NO_FATAL_FAILURE(Click(window, FindNamed(top, QStringLiteral("noticeDetailsHint"))));
  QObject* content = nullptr;
  // Looked up again on each pass, as the item may appear only once the click has been handled.
  ASSERT_TRUE(SpinUntil([&] {
    content = FindNamed(top, QStringLiteral("noticeContent"));
    return content && content->property("visible").toBool();
  }, 5s));
  EXPECT_TRUE(content->property("text").toString().contains(QStringLiteral("hi")));
  root->Notices().Close();
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("noticeCard")) == 0; }, 5s));

  root->TrafficDetail().Open();
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("trafficCard")) == 1; }, 10s));
  // The record has no rate, so the card shows the default 1.0.
  EXPECT_EQ(FindNamed(top, QStringLiteral("trafficRate"))->property("text").toString(),
            T().magnification() + QStringLiteral(":1.0x"));
  root->TrafficDetail().Close();

  root->ChangePassword().Open();
  QObject* confirm = nullptr;
  // The assignment inside the condition is meant: it keeps the button that ended the wait for the
  // click below.
  ASSERT_TRUE(SpinUntil([&] { return (confirm = FindNamed(top, QStringLiteral("confirmModify"))) != nullptr; }, 5s));
  ASSERT_TRUE(SheetOpened(top, QStringLiteral("changePasswordSheet")));
  // Pressed with every field empty, so the first field's message must appear.
  ASSERT_NO_FATAL_FAILURE(Click(window, confirm));
  QObject* error = FindNamed(top, QStringLiteral("currentPasswordError"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->property("text").toString(), T().pleaseInputCurrentPassword());
}

TEST_F(PageScreen, TheAccountEntriesOpenTheirPages) {
  ASSERT_NO_FATAL_FAILURE(Load("AccountOverlay"));
  // The entry is opened by name, and only the model's state is checked, not the sheet on the
  // screen.
  root->Account().openSupport(QStringLiteral("trafficDetail"));
  EXPECT_TRUE(root->TrafficDetail().shown());
  root->Account().openSupport(QStringLiteral("changePassword"));
  EXPECT_TRUE(root->ChangePassword().shown());
}

TEST_F(PageScreen, TheFormPagesLoadAndValidate) {
  ASSERT_NO_FATAL_FAILURE(Load("RegisterPage"));
  QQuickItem* top = TopItem(window);
  QObject* button = nullptr;
  ASSERT_TRUE(SpinUntil([&] {
    button = FindNamed(top, QStringLiteral("registerButton"));
    // The form is null until the page has its model, so it is tested before its options are asked
    // for.
    RegisterModel* form = root->Registration().Model();
    return button && button->property("visible").toBool() && form && !form->loadingOptions();
  }, 10s));
  ASSERT_NO_FATAL_FAILURE(Click(window, button));
  QObject* error = FindNamed(top, QStringLiteral("registerEmailError"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->property("text").toString(), T().emailInput());
}

TEST_F(PageScreen, TheResetPageSaysWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(Load("ResetPasswordPage"));
  QQuickItem* top = TopItem(window);
  QObject* send = FindNamed(top, QStringLiteral("sendCodeButton"));
  // The page needs no wait for options: its button is there as soon as it has loaded.
  ASSERT_NE(send, nullptr);
  ASSERT_NO_FATAL_FAILURE(Click(window, send));
  // The message belongs in the box for the whole form, as the model reports a missing address
  // there and not at the field.
  QObject* box = FindNamed(top, QStringLiteral("loginErrorText"));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->property("text").toString(), T().pleaseInputEmail());
}

}  // namespace
}  // namespace talvane::views

namespace talvane::views {
namespace {

using namespace testing;

// The login page's links push the form pages over it; their back arrows
// return to it.
TEST(AccountPagesGate, TheLoginLinksOpenTheFormPages) {
  // The fake panel and the services are declared before the engine, so they outlive the pages that
  // use them.
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  state::Container c;
  FakeActions actions{c};
  QQmlApplicationEngine engine;
  Register(engine, world.Services(c, actions));
  engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
                                    "ThemedWindow { width: 1000; height: 700; visible: true; StartGate { anchors.fill: parent } }\n"));
  // If the QML fails to load, the list is empty and value(0) gives null, which the next check
  // catches.
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  QQuickItem* top = TopItem(window);
  QObject* gate = FindNamed(top, QStringLiteral("startGate"));
  ASSERT_NE(gate, nullptr);
  // Read anew on each call, so the waits below see every change of page.
  auto route = [&] { return gate->property("route").toString(); };
  ASSERT_TRUE(SpinUntil([&] { return route() == QStringLiteral("login"); }, 10s));
  // Each round ends back at the login, where the next link is looked for.
  for (const auto& [link, page] : {std::pair{"registerLink", "registerPage"}, std::pair{"forgotPasswordLink", "resetPasswordPage"}}) {
    SCOPED_TRACE(link);
    QObject* button = FindNamed(top, QString::fromLatin1(link));
    ASSERT_NE(button, nullptr);
    // Emits the signal directly, so the button's place on the screen does not matter. A button
    // without such a signal makes the call fail.
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    ASSERT_TRUE(SpinUntil([&] { return route() == QString::fromLatin1(page); }, 5s));
    QObject* back = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (back = FindNamed(top, QStringLiteral("formBack"))) != nullptr; }, 5s));
    ASSERT_TRUE(QMetaObject::invokeMethod(back, "clicked"));
    // The route has to return to the login, not just leave the form page.
    ASSERT_TRUE(SpinUntil([&] { return route() == QStringLiteral("login"); }, 5s));
  }
}

}  // namespace
}  // namespace talvane::views
