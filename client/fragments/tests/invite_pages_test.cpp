// The gift-card card and the invite page: their rules as tables (routes,
// links, transfer amounts, the QR square), their models against the fake
// panel in both dialects, and each loaded offscreen.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtTest/QSignalSpy>

#include "client/fragments/invite_code_page.hpp"
#include "client/fragments/profile_gift_card.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/views/account_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// Lays the extra keys over the fake panel's standard document and reads it the way the client
// does. A document that does not read is recorded as a failure, yet the default configuration is
// returned so that the calling test goes on instead of dereferencing an empty optional.
panel::RemoteConfig Config(Json extra, bool ppanel = false) {
  Json doc = panel::testing::Document({"https://panel.example"}, ppanel);
  for (auto& [k, v] : extra.items()) doc[k] = v;
  std::string error;
  auto c = panel::RemoteConfig::FromJson(doc, &error);
  EXPECT_TRUE(c) << error;
  return c.value_or(panel::RemoteConfig{});
}

// ---------------------------------------------------------------- rules

TEST(GiftCardRules, TheExchangeValueChoosesTheRoute) {
  // The values pass through RemoteConfig::FromJson before they reach GiftCardRouteFor, so the
  // table checks the reading as well as the route: true, 1 and "1" all end on the plain route,
  // while "yes" ends hidden just as 0 does.
  struct Case {
    const char* name;
    Json exchange;
    GiftCardRoute route;
  };
  const Case cases[] = {
      {"true", true, GiftCardRoute::kPlain},        {"1", 1, GiftCardRoute::kPlain},
      {"text 1", "1", GiftCardRoute::kPlain},       {"2", 2, GiftCardRoute::kXboard},
      {"text 2", "2", GiftCardRoute::kXboard},      {"false", false, GiftCardRoute::kHidden},
      {"0", 0, GiftCardRoute::kHidden},             {"other text", "yes", GiftCardRoute::kHidden},
      {"missing", nullptr, GiftCardRoute::kHidden}, {"3", 3, GiftCardRoute::kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null in the table means the key is left out of the document, not that a JSON null is sent.
    const auto config = c.exchange.is_null() ? Config(Json::object()) : Config(Json{{"exchange", c.exchange}});
    EXPECT_EQ(GiftCardRouteFor(&config), c.route);
  }
  EXPECT_EQ(GiftCardRouteFor(nullptr), GiftCardRoute::kHidden);
}

TEST(InviteRules, LinksFromTheConfiguredBaseOrThePanelAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> inviteLink;  // none: no configuration
    bool ppanel;
    std::optional<std::string> base;
    std::string link;
  };
  // With a configured link the code goes straight to the end when the link ends with "=" or names
  // invite=, even behind another parameter ("&x=1" gives "&x=1AB"). Otherwise a parameter is
  // added, with "?" for the first and "&" after an existing query. An empty link or no
  // configuration falls back to the panel address, and without an address the bare code remains.
  const Case cases[] = {
      {"ends with =", "https://s.example/#/register?code=", false, {}, "https://s.example/#/register?code=AB"},
      {"names invite=", "https://s.example/?invite=&x=1", false, {}, "https://s.example/?invite=&x=1AB"},
      {"no query", "https://s.example/join", false, {}, "https://s.example/join?code=AB"},
      {"a query", "https://s.example/join?from=app", true, {}, "https://s.example/join?from=app&invite=AB"},
      {"port kept, path dropped", "", false, "https://api.example:8443/api/v1/", "https://api.example:8443/#/register?code=AB"},
      {"second dialect route", "", true, "https://api.example/", "https://api.example/#/auth?invite=AB"},
      {"no scheme", std::nullopt, false, "//api.example/x", "https://api.example/#/register?code=AB"},
      {"no host", std::nullopt, false, "panel/api/v1/", "panel/api/v1/#/register?code=AB"},
      {"no host, short", std::nullopt, false, "panel/", "panel/#/register?code=AB"},
      {"no base", "", false, std::nullopt, "AB"},
      {"empty base", std::nullopt, false, "", "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A configuration is built in both cases, but the call below passes null when the row has no
    // link; this keeps "no configuration" apart from "configured with an empty link".
    const auto config = Config(Json{{"InviteLink", c.inviteLink.value_or("")}});
    EXPECT_EQ(GenerateInviteLink(c.inviteLink ? &config : nullptr, c.ppanel, c.base, "AB"), c.link);
  }
  // Copying uses the configured link only; without a configuration it fails.
  EXPECT_EQ(InviteCopyText(nullptr, false, "AB"), std::nullopt);
  // An empty configured link copies the bare code. Unlike GenerateInviteLink, InviteCopyText takes
  // no panel address to fall back on.
  const auto bare = Config(Json{{"InviteLink", ""}});
  EXPECT_EQ(InviteCopyText(&bare, false, "AB"), "AB");
  const auto linked = Config(Json{{"InviteLink", "https://s.example/r"}});
  EXPECT_EQ(InviteCopyText(&linked, true, "AB"), "https://s.example/r?invite=AB");
}

// The commission is in cents and the typed text in whole units, so 1235 allows up to 12.35. The
// limit applies to the typed value before rounding: 12.345 is below 12.35 and becomes 1235 cents,
// while 12.351 is refused although it would round to 1235 too. The twenty nines do not fit into
// 64-bit cents and must come out as too much, not wrap to a small or negative amount.
TEST(InviteRules, TransferAmountsAgainstTheCommission) {
  struct Case {
    const char* text;
    int64_t commission;
    std::optional<int64_t> cents;
    const char* error;
  };
  const Case cases[] = {
      {"12.345", 1235, 1235, ""},  // rounds half away from zero on the typed digits
      {"12.36", 1235, std::nullopt, "amountMoreThanBalance"},
      {"12.351", 1235, std::nullopt, "amountMoreThanBalance"},
      {" 12.35 ", 1235, 1235, ""},  // the whole balance may go
      {"0.5", 1235, 50, ""},
      {".25", 1235, 25, ""},
      {"3.", 1235, 300, ""},
      {"0", 1235, std::nullopt, "pleaseInputAmount"},
      {"0.00", 1235, std::nullopt, "pleaseInputAmount"},
      {"-1", 1235, std::nullopt, "pleaseInputAmount"},
      {"abc", 1235, std::nullopt, "pleaseInputAmount"},
      {"", 1235, std::nullopt, "pleaseInputAmount"},
      {".", 1235, std::nullopt, "pleaseInputAmount"},
      {"99999999999999999999", 1235, std::nullopt, "amountMoreThanBalance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = CheckTransferAmount(c.text, c.commission);
    EXPECT_EQ(r.cents, c.cents);
    // An accepted amount has an empty error key, so a row gives either cents or a key and both
    // fields are compared every time.
    EXPECT_EQ(r.errorKey, c.error);
  }
}

TEST(InviteRules, TheQrSquareIsFramedAndRefusesWhatFitsNoVersion) {
  const QImage square = InviteQrSquare("https://s.example/#/register?code=AB", Qt::black, Qt::white);
  ASSERT_FALSE(square.isNull());
  EXPECT_EQ(square.size(), QSize(232, 232));
  // The frame and the margin stay light; the finder pattern's corner is dark.
  EXPECT_EQ(square.pixelColor(20, 20), QColor(Qt::white));
  // Together with the probe at 20 this brackets where the code begins: still light at 20, dark by
  // 27. A changed frame or margin width moves that edge and fails one of the two.
  EXPECT_EQ(square.pixelColor(27, 27), QColor(Qt::black));
  EXPECT_EQ(square.pixelColor(210, 210), QColor(Qt::white));
  // 3000 bytes are more than the largest QR version can hold, so the answer is a null image, which
  // callers have to test for before drawing.
  EXPECT_TRUE(InviteQrSquare(std::string(3000, 'x'), Qt::black, Qt::white).isNull());
}

// ---------------------------------------------------------------- models

// One panel world in either dialect whose document adds extra keys.
struct Commerce {
  // The document has to be in place before SignIn(), which works against it. A constructor cannot
  // use the ASSERT macros, so the outcome is kept in ok and the tests assert it first. The
  // currency symbol is fixed so that the expected amounts do not depend on what an earlier test
  // left there.
  Commerce(bool ppanel, Json extra) {
    Json doc = panel::testing::Document({world.fake.Origin()}, ppanel);
    for (auto& [k, v] : extra.items()) doc[k] = v;
    world.fake.SetDocument(doc.dump());
    ok = world.fake.ok() && world.SignIn();
    s = world.Services(c, actions);
    panel::CurrentCurrencySymbol() = "¥";
  }
  int Requests(const std::string& tail) { return world.Requests(tail); }
  Json Last(const std::string& tail) { return world.LastRequest(tail); }
  // The order of these members matters: actions is built from c, so c has to be declared before
  // it, and destruction runs the other way round. Tests declare their model after the Commerce, so
  // the model goes before the services it uses.
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  ViewServices s;
  bool ok = false;
};

class InvitePages : public ::testing::TestWithParam<bool> {
 protected:
  bool ppanel() const { return GetParam(); }
};

TEST_P(InvitePages, AGiftCardIsRedeemedTrimmedAndARefusalKeepsTheCode) {
  // Each exchange value gets its own panel and model, so the request counts and the redeemed
  // counter start from zero on both routes.
  for (int exchange : {1, 2}) {
    SCOPED_TRACE(exchange);
    Commerce p(ppanel(), Json{{"exchange", exchange}});
    ASSERT_TRUE(p.ok) << p.world.fake.error();
    GiftCardModel m(p.s);
    int redeemed = 0;
    m.onRedeemed = [&] { ++redeemed; };
    QSignalSpy snacks(&m, &GiftCardModel::snack);
    m.begin();
    EXPECT_TRUE(m.available());
    const std::string route = exchange == 2 ? "gift-card/redeem" : "redeemgiftcard";

    // Blanks trim to an empty code, which is answered with the prompt before a request is made;
    // the count of 0 below proves it.
    m.setCode(QStringLiteral("   "));
    core::test::Await(m.Redeem());
    EXPECT_EQ(snacks.takeFirst()[0].toString(), T().pleaseInputGiftCardCode());
    EXPECT_EQ(p.Requests(route), 0);

    m.setCode(QStringLiteral("BAD"));
    core::test::Await(m.Redeem());
    // The two routes refuse in different words, and the snack has to carry the panel's own text
    // and not a general one.
    EXPECT_EQ(snacks.takeFirst()[0].toString(), exchange == 2 ? QStringLiteral("Gift card used") : QStringLiteral("Invalid gift card"));
    EXPECT_EQ(m.code(), QStringLiteral("BAD"));
    // The loading flag has to fall after a refusal as well, otherwise the corrected code below
    // would be dropped as a second press.
    EXPECT_FALSE(m.loading());
    EXPECT_EQ(redeemed, 0);

    m.setCode(QStringLiteral("  GIFT-OK "));
    core::test::Await(m.Redeem());
    EXPECT_EQ(snacks.takeFirst()[0].toString(), T().redeemGiftCardSuccess());
    EXPECT_EQ(m.code(), QString());
    EXPECT_EQ(redeemed, 1);
    const Json sent = Json::parse(p.Last(route)["body"].get<std::string>());
    // The first value is read without naming its key, so one check serves both routes in both
    // dialects. It shows that "  GIFT-OK " was sent without its blanks.
    EXPECT_EQ(sent.begin().value(), "GIFT-OK");
    m.end();
  }
  Commerce hidden(ppanel(), Json{{"exchange", 0}});
  ASSERT_TRUE(hidden.ok);
  EXPECT_FALSE(GiftCardModel(hidden.s).available());
}

TEST_P(InvitePages, ThePageLoadsCodesStatisticsAndRecordsOnDemand) {
  Commerce p(ppanel(), Json::object());
  ASSERT_TRUE(p.ok) << p.world.fake.error();
  InviteModel m(p.s);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  ASSERT_EQ(m.errorText(), QString());
  ASSERT_TRUE(m.hasUser());
  ASSERT_EQ(m.codes().size(), 1);
  EXPECT_EQ(m.codes()[0].toMap()[QStringLiteral("code")].toString(), ppanel() ? QStringLiteral("PPREF") : QStringLiteral("ABC123"));
  // The rows are indexed with the bool itself: row 0 is the first dialect, row 1 the second.
  // Amounts arrive in cents, so the second dialect's 12 reads ¥0.12.
  const char* stats[2][4] = {{"3", "20%", "¥45.00", "¥12.00"}, {"2", "15%", "¥33.00", "¥0.12"}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.stats().value(i), QString::fromUtf8(stats[ppanel()][i]));
  EXPECT_EQ(m.commissionBalance(), ppanel() ? QStringLiteral("¥0.12") : QStringLiteral("¥0.56"));
  EXPECT_TRUE(m.canCreate());
  // Seconds and milliseconds give the same minute.
  const QString minute = QDateTime::fromSecsSinceEpoch(1700000000).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  EXPECT_EQ(m.codes()[0].toMap()[QStringLiteral("createdAt")].toString(), minute);

  // Opening the page must not ask for the records; the request belongs to the first visit of their
  // tab.
  EXPECT_EQ(p.Requests(ppanel() ? "commission_log" : "invite/details"), 0);
  m.setTab(1);
  ASSERT_TRUE(SpinUntil([&] { return m.recordsHeld(); }, 10s));
  ASSERT_EQ(m.records().size(), 1);
  EXPECT_EQ(m.records()[0].toMap()[QStringLiteral("createdAt")].toString(), minute);
  EXPECT_EQ(m.records()[0].toMap()[QStringLiteral("getAmount")].toString(), ppanel() ? QStringLiteral("¥5.00") : QStringLiteral("¥20.00"));
  m.setTab(0);
  m.setTab(1);
  // The flag is read right after the switch with no event loop turn between, so a request started
  // by setTab(1) would still show here.
  EXPECT_FALSE(m.recordsLoading()) << "held records are not asked for again";
  m.refresh();
  // refresh() raises the flag before it returns, which is why this needs no waiting; the next line
  // then waits for both loads to settle.
  EXPECT_TRUE(m.recordsLoading()) << "the refresh reloads held records";
  ASSERT_TRUE(SpinUntil([&] { return !m.loading() && !m.recordsLoading(); }, 10s));
  m.close();
}

TEST(InvitePagesV2, RecordsFailAloneAndAFailedLoadRetriesOnTheNextVisit) {
  Commerce p(false, Json::object());
  ASSERT_TRUE(p.ok);
  // A text where a list is expected makes the records unreadable while the rest of the page still
  // loads, so the failure has to stay in recordsError() and leave errorText() empty.
  p.world.fake.SetJson("records", Json("not a list"));
  InviteModel m(p.s);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  m.setTab(1);
  ASSERT_TRUE(SpinUntil([&] { return !m.recordsLoading(); }, 10s));
  EXPECT_EQ(m.recordsError(), T().getCommissionFailed());
  EXPECT_EQ(m.errorText(), QString());
  p.world.fake.SetJson("records", Json::array());
  m.setTab(0);
  m.setTab(1);
  // After a failure nothing is held, so coming back to the tab asks again. An empty list counts as
  // held: recordsHeld() tells "loaded, none there" from "not loaded", which the size of 0 alone
  // could not.
  ASSERT_TRUE(SpinUntil([&] { return !m.recordsLoading() && m.recordsHeld(); }, 10s));
  EXPECT_EQ(m.records().size(), 0);
  // Ten codes: no more creation.
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(Json{{"id", i + 1}, {"code", "C" + std::to_string(i)}});
  // The statistics carry a single number, so the second figure is absent and must read as 0%
  // instead of reaching past the end of the list.
  p.world.fake.SetJson("invite", Json{{"codes", ten}, {"stat", Json::array({1})}});
  m.load();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  EXPECT_FALSE(m.canCreate());
  EXPECT_EQ(m.stats()[1], QStringLiteral("0%")) << "missing statistics show 0";
}

TEST_P(InvitePages, CodesAreCreatedAtMostEveryThreeSecondsAndCopiedWithTheLink) {
  Commerce p(ppanel(), Json{{"InviteLink", "https://s.example/r?from=app"}});
  ASSERT_TRUE(p.ok);
  InviteModel m(p.s);
  // The clock is moved by hand, so the three-second limit is tested to the millisecond without
  // waiting. It starts an hour after the epoch, well away from a zero time point that could pass
  // for a recent creation.
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  m.now = [&] { return clock; };
  std::vector<QString> copied;
  m.copyText = [&](const QString& t) { copied.push_back(t); };
  QSignalSpy snacks(&m, &InviteModel::snack);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));

  core::test::Await(m.CreateCode());
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().createInviteCodeSuccess());
  // Creating adds a code to the list in the first dialect, while the second still shows one; the
  // request counted below differs between them for the same reason.
  EXPECT_EQ(m.codes().size(), ppanel() ? 1 : 2);
  // 2999 ms after the accepted creation is still too soon, and the unchanged request count shows
  // that the refusal is made without asking the panel.
  clock += std::chrono::milliseconds(2999);
  const int before = p.Requests(ppanel() ? "public/user/info" : "invite/save");
  core::test::Await(m.CreateCode());
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().createInviteCodeBusy());
  EXPECT_EQ(p.Requests(ppanel() ? "public/user/info" : "invite/save"), before);
  // At exactly 3000 ms creation is allowed again. This is 1 ms after the refused attempt, so the
  // limit runs from the last accepted creation and a refusal does not start it anew.
  clock += std::chrono::milliseconds(1);
  core::test::Await(m.CreateCode());
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().createInviteCodeSuccess());

  // The code need not be in the loaded list. The configured link already has a query, so the
  // parameter is joined with "&", under the name the dialect uses.
  m.copyCode(QStringLiteral("AB"));
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().copyInviteCodeSuccess());
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], ppanel() ? QStringLiteral("https://s.example/r?from=app&invite=AB")
                                : QStringLiteral("https://s.example/r?from=app&code=AB"));
  m.showQr(QStringLiteral("AB"));
  EXPECT_EQ(m.qrLink(), copied[0]);
  EXPECT_TRUE(m.qrImage(Qt::black, Qt::white).startsWith(QStringLiteral("data:image/png;base64,")));
  // A cancelled save closes the dialog and says so.
  core::test::Await(m.SaveQr(Qt::black, Qt::white));
  EXPECT_EQ(m.qrCode(), QString());
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().save() + QStringLiteral("失败"));

  if (!ppanel()) {
    p.world.fake.SetJson("invite_save", Json{{"message", "Too many"}});
    // Moves past the limit; otherwise the busy notice would answer before the panel's message
    // could arrive.
    clock += std::chrono::seconds(3);
    core::test::Await(m.CreateCode());
    EXPECT_EQ(m.errorText(), QStringLiteral("Too many"));
    EXPECT_EQ(snacks.takeFirst()[0].toString(), T().createInviteCodeFailed() + QStringLiteral(": Too many"));
  }
}

TEST_P(InvitePages, WithdrawalAndTransferDialogsGuardTheirButtonsAndCheckInput) {
  Commerce p(ppanel(), Json::object());
  ASSERT_TRUE(p.ok);
  InviteModel m(p.s);
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  m.now = [&] { return clock; };
  QSignalSpy snacks(&m, &InviteModel::snack);
  m.open();
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));
  ASSERT_TRUE(m.canMoveCommission());

  core::test::Await(m.WithdrawClicked());
  ASSERT_TRUE(m.withdrawOpen());
  // The button stays busy for as long as the dialog is open, not just while the methods load;
  // confirming or cancelling releases it.
  EXPECT_TRUE(m.withdrawBusy());
  EXPECT_EQ(m.withdrawMethods(), QStringList{ppanel() ? QStringLiteral("usdt") : QStringLiteral("alipay")});
  m.setAccount(QStringLiteral("   "));
  core::test::Await(m.ConfirmWithdraw());
  // A blank account is reported at the field and the dialog stays open, with no snack; typing
  // again clears the error.
  EXPECT_EQ(m.accountError(), T().pleaseInputCollectionAccount());
  m.setAccount(QStringLiteral(" me@pay "));
  EXPECT_EQ(m.accountError(), QString());
  // Transfer is guarded apart: it opens while the withdrawal is open.
  core::test::Await(m.TransferClicked());
  EXPECT_TRUE(m.transferOpen());
  m.cancelTransfer();
  core::test::Await(m.ConfirmWithdraw());
  EXPECT_FALSE(m.withdrawOpen());
  EXPECT_FALSE(m.withdrawBusy());
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().withdrawSubmit());
  const std::string body = p.Last(ppanel() ? "commission_withdraw" : "ticket/withdraw")["body"];
  // The account is sent trimmed. The second dialect takes JSON with the whole commission of 12
  // cents and puts method and account into one text; the first takes a form without an amount, in
  // which "@" is encoded as %40.
  EXPECT_EQ(body, ppanel() ? R"({"amount":12,"content":"usdt: me@pay"})" : "withdraw_account=me%40pay&withdraw_method=alipay");

  // The limit for opening the dialog is two seconds: 1999 ms is refused with a notice, and one
  // more millisecond opens it.
  clock += std::chrono::milliseconds(1999);
  core::test::Await(m.WithdrawClicked());
  const auto tooSoon = snacks.takeFirst();
  EXPECT_EQ(tooSoon[0].toString(), T().operationTooFrequent());
  EXPECT_TRUE(tooSoon[2].toBool()) << "the one-second notice";
  EXPECT_FALSE(m.withdrawOpen());
  clock += std::chrono::milliseconds(1);
  core::test::Await(m.WithdrawClicked());
  EXPECT_TRUE(m.withdrawOpen());
  m.cancelWithdraw();
  // The accepted withdrawal reloads the page; the transfer below needs the commission from that
  // reload.
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));

  // The commission is 56 (first dialect) or 12 cents.
  clock += std::chrono::seconds(2);
  core::test::Await(m.TransferClicked());
  ASSERT_TRUE(m.transferOpen());
  struct Case {
    const char* text;
    QString snack;
  };
  // 0.57 is 57 cents, above the commission in either dialect. Refused input leaves the dialog
  // open, so the rows share one dialog and the clock need not move between them.
  for (const Case& c : {Case{"0", T().pleaseInputAmount()}, Case{"-2", T().pleaseInputAmount()},
                        Case{"x", T().pleaseInputAmount()}, Case{"0.57", T().amountMoreThanBalance()}}) {
    SCOPED_TRACE(c.text);
    m.setAmount(QString::fromLatin1(c.text));
    core::test::Await(m.ConfirmTransfer());
    EXPECT_EQ(snacks.takeFirst()[0].toString(), c.snack);
    EXPECT_TRUE(m.transferOpen());
  }
  // 10.5 cents round up to 11, which is within both the 12 and the 56 cents held.
  m.setAmount(QStringLiteral("0.105"));
  core::test::Await(m.ConfirmTransfer());
  EXPECT_EQ(snacks.takeFirst()[0].toString(), T().transferSuccess());
  EXPECT_FALSE(m.transferOpen());
  // The second dialect has no transfer route of its own here: the transfer goes through the
  // withdrawal route, marked by its content text. The first has a separate one.
  const std::string sent = p.Last(ppanel() ? "commission_withdraw" : "user/transfer")["body"];
  EXPECT_EQ(sent, ppanel() ? R"({"amount":11,"content":"transfer_to_balance"})" : "transfer_amount=11");
  ASSERT_TRUE(SpinUntil([&] { return !m.loading(); }, 10s));

  if (!ppanel()) {
    // A refusal keeps the dialog and what was typed; a failure names itself.
    clock += std::chrono::seconds(2);
    core::test::Await(m.TransferClicked());
    // An answer of false carries no reason, so the snack is the plain failure text; the message
    // set further down is appended to it after a colon.
    p.world.fake.SetJson("money_answer", Json{{"data", false}});
    m.setAmount(QStringLiteral("0.2"));
    core::test::Await(m.ConfirmTransfer());
    EXPECT_EQ(snacks.takeFirst()[0].toString(), T().transferFailed());
    EXPECT_TRUE(m.transferOpen());
    EXPECT_EQ(m.amount(), QStringLiteral("0.2"));
    p.world.fake.SetJson("money_answer", Json{{"message", "Closed today"}});
    // No time has passed since the previous confirm, yet this one reaches the panel: the
    // two-second limit is on opening the dialog, not on confirming.
    core::test::Await(m.ConfirmTransfer());
    EXPECT_EQ(snacks.takeFirst()[0].toString(), T().transferFailed() + QStringLiteral(": Closed today"));
    m.cancelTransfer();
    // No methods: withdrawal is closed.
    p.world.fake.SetJson("withdraw_config", Json{{"withdraw_methods", Json::array()}});
    clock += std::chrono::seconds(2);
    core::test::Await(m.WithdrawClicked());
    EXPECT_EQ(snacks.takeFirst()[0].toString(), T().disableWithdraw());
    EXPECT_FALSE(m.withdrawOpen());
    EXPECT_FALSE(m.withdrawBusy());
    // An answer without a list of methods is a failed read, unlike the empty list above, which
    // means that withdrawal is closed.
    p.world.fake.SetJson("withdraw_config", Json{{"currency_symbol", "¥"}});
    clock += std::chrono::seconds(2);
    core::test::Await(m.WithdrawClicked());
    EXPECT_TRUE(snacks.takeFirst()[0].toString().startsWith(T().getWithdrawConfigFailed() + QStringLiteral(":")));
  }
  m.close();
}

TEST(InvitePagesV2, ACommissionOfZeroDisablesTheButtons) {
  // ShowLoaded() fills the model from plain values, so empty services are enough as long as
  // nothing here asks the panel.
  InviteModel m(ViewServices{});
  panel::InviteCodeResponse invite;
  panel::UserInfo user;
  // The account balance must not enable the buttons; they follow the commission balance, where a
  // single cent is enough.
  user.balance = 100;
  m.ShowLoaded(invite, user);
  EXPECT_FALSE(m.canMoveCommission());
  EXPECT_TRUE(m.canCreate());
  EXPECT_EQ(m.codes().size(), 0);
  user.commissionBalance = 1;
  m.ShowLoaded(invite, user);
  EXPECT_TRUE(m.canMoveCommission());
}

// false runs the first dialect and true the second; the names replace the bare index in the test
// output.
INSTANTIATE_TEST_SUITE_P(BothDialects, InvitePages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

// ---------------------------------------------------------------- screens

TEST_F(PageScreen, TheInvitePageOpensFromTheAccountEntryAndShowsItsDialogs) {
  // A fatal failure inside a helper returns from the helper alone; the macro stops this test as
  // well, before it uses a window that did not load.
  ASSERT_NO_FATAL_FAILURE(Load("AccountOverlay"));
  QQuickItem* top = TopItem(window);
  root->Account().openSupport(QStringLiteral("inviteCodeManagement"));
  ASSERT_TRUE(root->Invite().shown());
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("inviteCodeItem")) == 1; }, 10s));
  EXPECT_NE(FindNamed(top, QStringLiteral("inviteAccountCard")), nullptr);
  root->Invite().Model()->showQr(QStringLiteral("ABC123"));
  QObject* image = nullptr;
  ASSERT_TRUE(SpinUntil([&] {
    // Looked up anew on each turn, because the dialog's image may not exist when the wait begins.
    image = FindNamed(top, QStringLiteral("inviteQrImage"));
    return image && image->property("visible").toBool();
  }, 5s));
  root->Invite().Model()->closeQr();
  root->Invite().Close();
  // Closing has to take the code items out of the scene, not merely hide the page; their removal
  // may need further turns of the event loop.
  ASSERT_TRUE(SpinUntil([&] { return CountNamed(top, QStringLiteral("inviteCodeItem")) == 0; }, 5s));
}

TEST_F(PageScreen, TheGiftCardCardLoadsAndExpands) {
  ASSERT_NO_FATAL_FAILURE(Load("ProfileGiftCardRedeem"));
  QQuickItem* top = TopItem(window);
  QObject* header = FindNamed(top, QStringLiteral("giftCardHeader"));
  ASSERT_NE(header, nullptr);
  ASSERT_NO_FATAL_FAILURE(Click(window, header));
  EXPECT_TRUE(root->GiftCard().expanded());
  QObject* button = FindNamed(top, QStringLiteral("giftCardRedeem"));
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->property("visible").toBool());
  // The button is enabled with nothing typed: an empty code is answered by the prompt in Redeem(),
  // not by a dead button.
  EXPECT_TRUE(button->property("enabled").toBool());
}

}  // namespace
}  // namespace talvane::views
