// Invite records and their second-dialect conversions as tables, and the
// invite, commission and gift-card calls against the fake panel in both
// dialects.
#include <gtest/gtest.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/invite.hpp"
#include "client/panel/tests/fake_panel.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

TEST(InviteRecords, ReadingAndFormatFailures) {
  // A fractional id is cut, 2.9 to 2, a status may come as text, and the missing user_id reads as
  // 0.
  const auto code = InviteCode::FromJson(Json{{"id", 2.9}, {"code", "X"}, {"status", "7"}, {"created_at", 5}});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->id, 2);
  EXPECT_EQ(code->status, 7);
  EXPECT_EQ(code->userId, 0);
  struct Case {
    const char* name;
    Json status;
    int64_t read;
  };
  // The status is read leniently: booleans become 1 or 0, number text is parsed, and other text
  // gives 0 instead of failing the record.
  for (const Case& c : {Case{"true", true, 1}, Case{"false", false, 0}, Case{"text number", "3", 3},
                        Case{"other text", "on", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InviteCode::FromJson(Json{{"status", c.status}})->status, c.read);
  }
  // Wrong types are format failures, not zeros.
  EXPECT_FALSE(InviteCode::FromJson(Json{{"id", "4"}}));
  EXPECT_FALSE(InviteCode::FromJson(Json{{"code", 4}}));
  // One bad element fails the whole response: a code row that is no object, or a statistic given
  // as text. A missing "codes" list fails it as well.
  EXPECT_FALSE(InviteCodeResponse::FromJson(Json{{"codes", Json::array({1})}, {"stat", Json::array()}}));
  EXPECT_FALSE(InviteCodeResponse::FromJson(Json{{"codes", Json::array()}, {"stat", Json::array({"1"})}}));
  EXPECT_FALSE(InviteCodeResponse::FromJson(Json{{"stat", Json::array()}}));
  const auto records = CommissionRecordsResponse::FromJson(
      Json{{"data", Json::array({{{"id", 1}, {"order_amount", 100}, {"get_amount", 10}}})}, {"total", "1"}});
  ASSERT_TRUE(records);
  EXPECT_EQ(records->data[0].getAmount, 10);
  EXPECT_EQ(records->total, 1);
  // The total above may be the text "1", but the rows must be a list; an object in their place is
  // a format failure.
  EXPECT_FALSE(CommissionRecordsResponse::FromJson(Json{{"data", Json::object()}}));

  // Written back in reading order, and read again to the same value.
  const auto invite = InviteCodeResponse::FromJson(Json{{"codes", Json::array({Json{{"id", 1}, {"code", "AB"}}})},
                                                        {"stat", Json::array({3, 4})}});
  ASSERT_TRUE(invite);
  // The comparison is on text, so the order of the keys is checked along with the values; fields
  // missing from the input are written with their defaults.
  EXPECT_EQ(invite->ToJson().dump(), R"({"codes":[{"id":1,"user_id":0,"code":"AB","status":0,"pv":0,"created_at":0,)"
                                     R"("updated_at":0}],"stat":[3,4]})");
  EXPECT_EQ(InviteCodeResponse::FromJson(invite->ToJson()), invite);
  EXPECT_EQ(CommissionRecordsResponse::FromJson(records->ToJson()), records);
  EXPECT_EQ(invite->DebugText(), "InviteCodeResponse(codes: [InviteCode(id: 1, userId: 0, code: AB, status: 0, pv: 0, "
                                 "createdAt: 0, updatedAt: 0)], stat: [3, 4])");
  EXPECT_EQ(records->data[0].DebugText(),
            "CommissionRecord(id: 1, tradeNo: , orderAmount: 100, getAmount: 10, createdAt: 0)");

  struct Bool {
    Json data;
    bool read;
  };
  // True comes from the boolean, the number 1 or the word "true" in capitals; "yes" and an object
  // read as false rather than as an error.
  for (const Bool& b : {Bool{"TRUE", true}, Bool{1, true}, Bool{0, false}, Bool{Json::object(), false},
                        Bool{"yes", false}, Bool{true, true}})
    EXPECT_EQ(DataAsBool(b.data), b.read) << b.data.dump();
}

TEST(InviteRecords, SecondDialectConversions) {
  // The user's id serves as both id and user_id of the one code, and the referral code loses its
  // outer spaces. The statistics are, in order, registers 4, total commission "90" as a number,
  // the balance and the percentage. The balance is 70 because "commission" is null and
  // "commission_balance" steps in; 25 comes from the site data, as the user has no percentage of
  // its own.
  const Json user{{"id", 9}, {"refer_code", "  R1 "}, {"created_at", 100}, {"commission", nullptr},
                  {"commission_balance", 70}};
  const Json legacy = adapters::InviteCodeResponseToLegacyJson(Json{{"registers", 4}, {"total_commission", "90"}},
                                                               Json{{"invite", {{"referral_percentage", 25}}}}, user);
  EXPECT_EQ(legacy.dump(),
            R"({"codes":[{"id":9,"user_id":9,"code":"R1","status":0,"pv":0,"created_at":100,"updated_at":0}],)"
            R"("stat":[4,90,70,25]})");
  // No referral code and no counts: no codes, zeros.
  EXPECT_EQ(adapters::InviteCodeResponseToLegacyJson(nullptr, nullptr, Json{{"refer_code", nullptr}}).dump(),
            R"({"codes":[],"stat":[0,0,0,0]})");
  // The user's own percentage, 30, goes before the site's 25.
  EXPECT_EQ(adapters::ResolveReferralPercentage(Json{{"invite", {{"referral_percentage", 25}}}},
                                                Json{{"referral_percentage", 30}}),
            30);
  EXPECT_TRUE(adapters::InviteConfigFromSiteData(Json{{"invite", "x"}}).is_null());

  struct Case {
    const char* name;
    Json body;
    std::string legacy;
  };
  // Where the keys differ, the first usable one counts: an empty order_no gives way to trade_no,
  // amount fills get_amount, and timestamp fills created_at. A row without an id gets its position
  // from 1. In the paged case the bare 3 is left out of the data but still counted, so two rows
  // come with a total of 3.
  const Case cases[] = {
      {"not an object", Json::array(), R"({"data":[],"total":0})"},
      {"paged object, total missing counts rows",
       Json{{"data", {{"list", Json::array({{{"order_no", ""}, {"trade_no", "T"}, {"amount", 5}, {"timestamp", 7}}, 3,
                                             {{"id", 40}, {"get_amount", 6}, {"created_at", 8}}})}}}},
       R"({"data":[{"id":1,"trade_no":"T","order_amount":0,"get_amount":5,"created_at":7},)"
       R"({"id":40,"trade_no":"","order_amount":0,"get_amount":6,"created_at":8}],"total":3})"},
      {"list envelope, zero total becomes the row count",
       Json{{"code", 200}, {"data", Json::array({{{"order_no", "P"}, {"order_amount", 50}}})}},
       R"({"data":[{"id":1,"trade_no":"P","order_amount":50,"get_amount":0,"created_at":0}],"total":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapters::CommissionLogsEnvelopeToLegacyJson(c.body).dump(), c.legacy);
  }
}

using InviteFlow = testing::DialectFlow;

// One course of calls for both dialects; the expected values differ because the fake keeps
// separate data for each.
TEST_P(InviteFlow, CodesStatisticsCreationAndRecords) {
  auto invite = Await(FetchInviteCodes(*w.api));
  ASSERT_TRUE(invite.ok()) << invite.error();
  ASSERT_EQ(invite.value().codes.size(), 1u);
  EXPECT_EQ(invite.value().codes[0].code, ppanel() ? "PPREF" : "ABC123");
  const std::vector<int64_t> stat = ppanel() ? std::vector<int64_t>{2, 3300, 12, 15} : std::vector<int64_t>{3, 4500, 1200, 20};
  EXPECT_EQ(invite.value().stat, stat);

  ASSERT_TRUE(Await(CreateInviteCode(*w.api)).ok());
  // In the second dialect the code belongs to the user, so creating succeeds but the list stays at
  // one; in the first dialect a second code appears.
  EXPECT_EQ(Await(FetchInviteCodes(*w.api)).value().codes.size(), ppanel() ? 1u : 2u);

  auto records = Await(FetchCommissionDetails(*w.api));
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_EQ(records.value().data.size(), 1u);
  EXPECT_EQ(records.value().data[0].getAmount, ppanel() ? 500 : 2000);
  if (ppanel()) {
    EXPECT_EQ(testing::LastRequest(fake.Log(), "/v1/public/user/commission_log")["query"], "page=1&size=50");
  }

  // Stays on for the rest of the test, so this check comes last.
  fake.Set("expired=1");
  const auto expired = Await(FetchInviteCodes(*w.api));
  // The second dialect's user read names no expiry, only a server error.
  EXPECT_EQ(IsSessionInvalidApiError(expired.error()), !ppanel()) << expired.error();
}

// The dialects part early: the second has only the missing referral code to check, the first goes
// through the answers its own routes can give.
TEST_P(InviteFlow, CreationAndReadingFailures) {
  if (ppanel()) {
    // Without a referral code there is nothing to create.
    fake.Set("refer_code=%20");
    EXPECT_EQ(Await(CreateInviteCode(*w.api)).error(), S(T().createInviteCodeFailed()));
    EXPECT_TRUE(Await(FetchInviteCodes(*w.api)).value().codes.empty());
    return;
  }
  // The answer has "codes" but no "stat", which gives the missing-fields text and not an empty
  // list.
  fake.SetJson("invite", Json{{"codes", Json::array()}});
  EXPECT_EQ(Await(FetchInviteCodes(*w.api)).error(), S(T().getInviteCodeFailedMissingFields()));
  // A refusal with a message shows that message; the null answer further down has none, so the
  // local text for an invalid response is used.
  fake.SetJson("invite_save", Json{{"data", false}, {"message", "Too many codes"}});
  EXPECT_EQ(Await(CreateInviteCode(*w.api)).error(), "Too many codes");
  fake.SetJson("invite_save", Json{{"data", nullptr}});
  EXPECT_EQ(Await(CreateInviteCode(*w.api)).error(), S(T().createInviteCodeFailedInvalidResponse()));
  fake.Set("fail=429");
  // The fake names its failure; the server's message wins.
  EXPECT_EQ(Await(CreateInviteCode(*w.api)).error(), "panel failure 429");
}

// Both calls succeed first with the fake's usual answers. The log is copied at that point, so
// later requests do not disturb the checks on what was sent.
TEST_P(InviteFlow, WithdrawalAndTransfer) {
  auto withdraw = Await(SubmitWithdraw(*w.api, "me@pay", "alipay"));
  ASSERT_TRUE(withdraw.ok()) << withdraw.error();
  EXPECT_TRUE(withdraw.value());
  auto transfer = Await(TransferCommission(*w.api, 1235));
  ASSERT_TRUE(transfer.ok()) << transfer.error();
  EXPECT_TRUE(transfer.value());
  const Json log = fake.Log();
  if (ppanel()) {
    // The whole commission (12) is asked for; the method and account ride in the content.
    size_t n = 0;
    // Withdrawal and transfer share one route here, so their order in the log tells them apart:
    // the first entry is the withdrawal, the second the transfer. Bodies are parsed before
    // comparing, which keeps key order out of it.
    for (const auto& e : log)
      if (e["path"] == "/v1/public/user/commission_withdraw") {
        const Json body = Json::parse(e["body"].get<std::string>());
        const Json want = n++ == 0 ? Json{{"amount", 12}, {"content", "alipay: me@pay"}}
                                   : Json{{"amount", 1235}, {"content", "transfer_to_balance"}};
        EXPECT_EQ(body, want);
      }
    // Without this count the loop would pass even if no entry matched the route.
    EXPECT_EQ(n, 2u);
    // Nothing to transfer: no request.
    fake.ClearLog();
    // Zero gives a successful outcome holding false, not an error, so the caller has to look at
    // the value.
    EXPECT_FALSE(Await(TransferCommission(*w.api, 0)).value());
    EXPECT_EQ(testing::CountRequests(fake.Log(), "/v1/public/user/commission_withdraw"), 0u);
    // 200 is a success whatever the envelope says; another status names the reason.
    fake.SetJson("money_answer", Json{{"code", 500}, {"msg", "nope"}});
    EXPECT_TRUE(Await(TransferCommission(*w.api, 5)).value());
  } else {
    // This dialect sends form fields instead of JSON, hence the @ of the account arrives as %40.
    EXPECT_EQ(testing::LastRequest(log, "/api/v1/user/ticket/withdraw")["body"], "withdraw_account=me%40pay&withdraw_method=alipay");
    EXPECT_EQ(testing::LastRequest(log, "/api/v1/user/transfer")["body"], "transfer_amount=1235");
    // The text "0" in "data" is read as false and is still no error. With no "data" the message
    // becomes the error, and with neither of them the local server-error text is used.
    fake.SetJson("money_answer", Json{{"data", "0"}});
    EXPECT_FALSE(Await(SubmitWithdraw(*w.api, "a", "alipay")).value());
    fake.SetJson("money_answer", Json{{"message", "Balance too low"}});
    EXPECT_EQ(Await(TransferCommission(*w.api, 5)).error(), "Balance too low");
    fake.SetJson("money_answer", Json{{"other", 1}});
    EXPECT_EQ(Await(SubmitWithdraw(*w.api, "a", "alipay")).error(), S(T().submitWithdrawFailedServerError()));
  }
}

using InviteFlowPpanel = testing::PpanelFlow;

// The second dialect asks for the whole commission, so with 0 there is nothing to ask for and the
// call fails before its request goes out.
TEST_F(InviteFlowPpanel, WithdrawalWithoutCommissionSendsNothing) {
  fake.Set("pp_commission=0");
  fake.ClearLog();
  EXPECT_EQ(Await(SubmitWithdraw(*w.api, "a", "usdt")).error(), S(T().withdrawFailed()));
  EXPECT_EQ(testing::CountRequests(fake.Log(), "/v1/public/user/commission_withdraw"), 0u);
}

TEST_P(InviteFlow, GiftCardsInBothForms) {
  // The two forms differ in route, in the key that carries the code and in the fake's refusal
  // text; the rest of the course is the same.
  for (bool xboard : {false, true}) {
    SCOPED_TRACE(xboard ? "xboard" : "plain");
    auto redeem = [&](const std::string& code) {
      return Await(xboard ? RedeemXboardGiftCard(*w.api, code) : RedeemGiftCard(*w.api, code));
    };
    auto ok = redeem("GIFT-OK");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(ok.value());
    EXPECT_EQ(redeem("BAD").error(), xboard ? "Gift card used" : "Invalid gift card");
    // The last request is the refused one, so its body must carry "BAD" and not the code that was
    // redeemed before it.
    const Json sent = Json::parse(
        testing::LastRequest(fake.Log(), xboard ? Route("user/gift-card/redeem", "public/user/gift-card/redeem")
                                : Route("user/redeemgiftcard", "public/user/redeemgiftcard"))["body"]
            .get<std::string>());
    const Json want = xboard ? Json{{"code", "BAD"}} : Json{{"giftcard", "BAD"}};
    EXPECT_EQ(sent, want);
  }
  fake.Set("expired=1");
  EXPECT_TRUE(IsSessionInvalidApiError(Await(RedeemGiftCard(*w.api, "GIFT-OK")).error()));
  // The expiry above came from the server while a token was still held. With the token gone the
  // call fails with the local not-logged-in text, so the order of these two checks matters.
  w.api->ClearSavedToken();
  EXPECT_EQ(Await(RedeemXboardGiftCard(*w.api, "GIFT-OK")).error(), S(T().notLoggedInCannotRedeemGiftCard()));
}

// The parameter is what ppanel() returns: false runs each InviteFlow test in the first dialect,
// true in the second.
INSTANTIATE_TEST_SUITE_P(Dialects, InviteFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ppanel" : "V2board"; });

}  // namespace
}  // namespace talvane::panel
