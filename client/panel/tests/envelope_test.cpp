/*
 * Checks the functions that turn PPanel replies, addresses and site settings into the client's own
 * records, and the rules those records derive from their fields. The tests feed short literals
 * straight to the functions, with no server or HTTP client. The row-choice test depends on a
 * subscription id remembered between adapter calls, so it resets that id first and its calls must
 * keep their order.
 */
#include <gtest/gtest.h>

#include "client/panel/ppanel.hpp"
#include "client/panel/subscribe.hpp"

namespace talvane::panel {
namespace {

// Malformed text throws here, so a mistyped literal fails its test instead of passing as an odd
// value.
Json J(const char* text) { return Json::parse(text); }

TEST(PpanelEnvelope, SuccessCodes) {
  // A missing or null code is success, as are 0, 1 and 200. Strings are trimmed and fractions cut
  // before comparing: 200.9 counts as 200 and 0.5 as 0.
  struct Case {
    const char* envelope;
    bool ok;
  } cases[] = {
      {R"({"data":1})", true},          {R"({"code":null})", true},      {R"({"code":0})", true},
      {R"({"code":1})", true},          {R"({"code":200})", true},       {R"({"code":"200 "})", true},
      {R"({"code":200.9})", true},      {R"({"code":0.5})", true},       {R"({"code":2})", false},
      {R"({"code":400})", false},       {R"({"code":-1})", false},       {R"({"code":"ok"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOkEnvelope(J(c.envelope)), c.ok) << c.envelope;
}

TEST(PpanelEnvelope, MessagesAndLists) {
  // A blank message counts as missing, so msg is used, trimmed; when both have text, message wins.
  EXPECT_EQ(FailureMessage(J(R"({"message":"  ","msg":" m "})")), "m");
  EXPECT_EQ(FailureMessage(J(R"({"message":" a ","msg":"b"})")), "a");
  EXPECT_FALSE(FailureMessage(J(R"({"message":"","msg":" "})")));
  EXPECT_FALSE(FailureMessage(J("[1]")));

  EXPECT_EQ(*ListFromEnvelope(J(R"({"code":200,"data":{"total":2,"items":[{"a":1}]}})")), J(R"([{"a":1}])"));
  // An items array of plain numbers is refused, while the same key holding objects is accepted
  // above.
  EXPECT_FALSE(ListFromEnvelope(J(R"({"code":200,"data":{"total":2,"items":[1,2]}})")));
  EXPECT_FALSE(ListFromEnvelope(J(R"({"code":500,"data":[]})")));
  // The list key is taken whatever its elements are, even beside another array that holds objects.
  EXPECT_EQ(*ListFromEnvelope(J(R"({"data":{"list":[1],"x":[{"b":1}]}})")), J("[1]"));
  // A data object with its own subscribe_url is treated as the single row, hence size 1 and not
  // the two elements of list.
  EXPECT_EQ(ExtractListEnvelope(J(R"({"data":{"subscribe_url":"u","list":[1,2]}})"))->size(), 1u);
  EXPECT_EQ(*ExtractListEnvelope(J(R"({"data":{"rows":[3]}})")), J("[3]"));
  EXPECT_FALSE(MapFromEnvelope(J(R"({"code":401,"data":{}})")));
}

TEST(PpanelEnvelope, LenientReaders) {
  EXPECT_EQ(Ni(J(R"(" 42 ")")), 42);
  EXPECT_EQ(Ni(J("true")), 1);
  // Numbers are cut towards zero, but a string must hold a whole number, so "4.5" gives no value.
  EXPECT_EQ(Ni(J("-3.9")), -3);
  EXPECT_FALSE(Ni(J(R"("4.5")")));
  EXPECT_FALSE(Ni(J("[1]")));
  EXPECT_TRUE(Truthy(J(R"("On")")));
  // The string "2" is false although the number 2 is true; words such as "On" match in any case.
  EXPECT_FALSE(Truthy(J(R"("2")")));
  EXPECT_TRUE(Truthy(J("2")));
  EXPECT_FALSE(Truthy(Json()));
}

TEST(PpanelAddresses, ApiRootsAndSiteConfig) {
  // Only a bare origin with a scheme gains v1/; an existing path just gets its closing slash. The
  // default port 443 is dropped and 8443 is kept.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://panel.example.com", "https://panel.example.com/v1/"},
      {"https://panel.example.com:8443", "https://panel.example.com:8443/v1/"},
      {"https://panel.example.com:443/", "https://panel.example.com/v1/"},
      {"https://panel.example.com/v1", "https://panel.example.com/v1/"},
      {"https://panel.example.com/api", "https://panel.example.com/api/"},
      {"panel.example.com", "panel.example.com/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePpanelApiBase(c.in), c.out) << c.in;
  EXPECT_EQ(SiteConfigUrl("https://h/v1/"), "https://h/v1/common/site/config");
  EXPECT_EQ(SiteConfigUrl("https://h/v1"), "https://h/v1/common/site/config");
  // One closing slash serves as the joint and any further one is kept, so callers should normalise
  // the base first.
  EXPECT_EQ(SiteConfigUrl("https://h/v1//"), "https://h/v1//common/site/config");
  // Without a scheme https is assumed; the port stays and the path goes.
  EXPECT_EQ(PortalOriginFromApiBase("panel.example.com:8080/v1/"), "https://panel.example.com:8080");
  EXPECT_EQ(ApiPathPrefixFromBase("https://h/api/v1/"), "/api/v1");
  EXPECT_EQ(ApiPathPrefixFromBase("https://h/"), "");
}

TEST(PpanelSiteConfig, CaptchaFlags) {
  Json site = J(R"({"verify":{"enable_register_captcha":true,"captcha_type":"TurnStile"}})");
  Json c = SiteConfigDataToLegacyCommConfig(site);
  // Turnstile is named but has no site key, so registration falls back to the local captcha.
  EXPECT_EQ(c["enable_register_local_captcha"], 1);
  EXPECT_EQ(c["enable_register_turnstile"], 0);
  site["verify"]["turnstile_site_key"] = " key ";
  site["verify"]["enable_login_verify"] = "yes";
  c = SiteConfigDataToLegacyCommConfig(site);
  // With a site key the same switch turns Turnstile on instead; the key is trimmed and the type
  // lower-cased.
  EXPECT_EQ(c["enable_register_turnstile"], 1);
  EXPECT_EQ(c["enable_register_captcha"], 0);
  EXPECT_EQ(c["enable_login_turnstile"], 1);
  EXPECT_EQ(c["turnstile_site_key"], "key");
  EXPECT_EQ(c["ppanel_captcha_type"], "turnstile");
  const Json mail = SiteConfigDataToLegacyCommConfig(
      J(R"({"auth":{"email":{"enable_verify":true,"enable_domain_suffix":"1","domain_suffix_list":"a.com;; b.com\nc.com"}}})"));
  EXPECT_EQ(mail["is_email_verify"], 1);
  // Semicolons and newlines both separate entries, which are trimmed, and empty ones are dropped.
  EXPECT_EQ(mail["email_whitelist_suffix"], J(R"(["a.com","b.com","c.com"])"));
  EXPECT_FALSE(mail.contains("ppanel_captcha_type"));
}

TEST(SubscribeRecords, DerivedTrafficValues) {
  SubscribeInfo s = SubscribeInfo::Empty();
  s.transferEnable = 100;
  // The low mark is inclusive at 90 percent: 90 of 100 is low, 89 is not.
  s.u = 90;
  EXPECT_TRUE(s.IsLowOrExhaustedTraffic());
  s.u = 89;
  EXPECT_FALSE(s.IsLowOrExhaustedTraffic());
  s.u = 150;
  // The percentage is not capped at 100.
  EXPECT_DOUBLE_EQ(s.UsagePercentage(), 150.0);
  EXPECT_TRUE(s.IsTrafficExhausted());
  // A zero allowance yields 0 percent and no warning, whatever was used.
  s.transferEnable = 0;
  EXPECT_FALSE(s.IsLowOrExhaustedTraffic());
  EXPECT_DOUBLE_EQ(s.UsagePercentage(), 0.0);
  // Seconds and milliseconds for the same instant must give one result.
  EXPECT_EQ(UnixEpochToMillis(1700000000), UnixEpochToMillis(1700000000000));
  // 1000 falls in 1970 in either unit, so it has passed.
  s.expiredAt = 1000;
  EXPECT_TRUE(s.IsExpired());
}

TEST(SubscribeRecords, ReadersAndCacheForm) {
  auto s = SubscribeInfo::FromJson(J(R"({"u":"12","expired_at":0,"allow_new_period":"on","plan":{"id":"3","name":"P"}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->u, 12);
  // An expiry of 0 means none, not 1970.
  EXPECT_FALSE(s->expiredAt);
  EXPECT_FALSE(s->allowNewPeriod);
  EXPECT_FALSE(s->deviceLimit);
  EXPECT_EQ(s->plan.id, 3);
  // The cache form must carry each field that equality compares, or this round trip fails.
  EXPECT_EQ(*SubscribeInfo::FromJson(s->ToJson()), *s);
  EXPECT_FALSE(SubscribeInfo::FromJson(J(R"({"subscribe_url":42})")));
  // Here true is not a number and reads as 0; the PPanel user adapter below reads it as 1.
  EXPECT_EQ(UserInfo::FromJson(J(R"({"balance":true,"commission":7})")).balance, 0);
  EXPECT_EQ(UserInfo::FromJson(J(R"({"commission":7})")).commissionBalance, 7);
  EXPECT_EQ(UserInfoResponseFromJson(J(R"({"data":[1]})")), UserInfo{});
}

TEST(PpanelAdapters, RowChoiceAndFields) {
  adapters::LastUserSubscribeId().reset();
  auto a = adapters::UserSubscribeListToSubscribeResponse(
      J(R"({"data":[{"id":1,"status":2},{"id":2,"status":1,"u":null,"upload":5}]})"), "", nullptr);
  // The row with status 1 wins over an earlier one, and its null u lets upload supply the value.
  EXPECT_EQ(adapters::LastUserSubscribeId(), 2);
  EXPECT_EQ(a->u, 5);
  auto b = adapters::UserSubscribeListToSubscribeResponse(J(R"({"data":[{"id":1,"status":2},{"id":3,"status":3}]})"),
                                                          "", nullptr);
  // With no row of status 1 the first row is taken.
  EXPECT_EQ(adapters::LastUserSubscribeId(), 1);
  auto c = adapters::UserSubscribeListToSubscribeResponse(J(R"({"data":[{"id":9,"u":"x","upload":5}]})"), "", nullptr);
  // Only a null or absent u gives way to upload; an unreadable one reads as 0.
  EXPECT_EQ(c->u, 0);
  adapters::UserSubscribeListToSubscribeResponse(J(R"({"data":[]})"), "", nullptr);
  // An empty list leaves the id from the previous call in place.
  EXPECT_EQ(adapters::LastUserSubscribeId(), 9);
  auto d = adapters::UserSubscribeListToSubscribeResponse(
      J(R"({"data":[{"subscribe_url":" ","sub_url":"https://s/x","expire_time":0}]})"), "", nullptr);
  EXPECT_EQ(d->subscribeUrl, "https://s/x");
  EXPECT_FALSE(d->IsExpired());
}

TEST(PpanelAdapters, SubscriptionAddress) {
  const Json row = J(R"({"token":" tk "})");
  // Without site settings the address is built from the API base, with the token trimmed.
  EXPECT_EQ(adapters::ResolveSubscribeUrl("https://panel.example.com/v1/", row, nullptr),
            "https://panel.example.com/v1/client/subscribe?token=tk&type=vorta");
  const Json site = J(R"({"subscribe":{"subscribe_domain":"https://a.example.com, b.example.com","subscribe_path":"sub"}})");
  // The first domain of the comma-separated list is used.
  EXPECT_EQ(adapters::ResolveSubscribeUrl("https://p/v1/", row, &site), "https://a.example.com/sub?token=tk&type=vorta");
  const Json pan = J(R"({"subscribe":{"subscribe_domain":"a.example.com","pan_domain":"1"}})");
  // With pan_domain on, token and type become host labels instead of query parameters.
  EXPECT_EQ(adapters::ResolveSubscribeUrl("https://p/v1/", row, &pan), "https://tk.vorta.a.example.com");
  const Json upper = J(R"({"subscribe":{"subscribe_domain":"HTTPS://a.example.com"}})");
  EXPECT_EQ(adapters::ResolveSubscribeUrl("https://p/v1/", row, &upper),
            "https://HTTPS://a.example.com/v1/client/subscribe?token=tk&type=vorta");
  EXPECT_FALSE(adapters::ResolveSubscribeUrl("https://p/v1/", J("{}"), nullptr));
  EXPECT_EQ(adapters::DefaultSubscribeClientPath("https://p/api/v1/"), "/api/v1/client/subscribe");
}

TEST(PpanelAdapters, UserAndWithdrawal) {
  const UserInfo u = adapters::UserToUserInfo(J(
      R"({"data":{"email":"","balance":true,"auth_methods":[{"auth_type":"mobile","auth_identifier":"+1"},{"auth_type":"x","auth_identifier":"a@b"}]}})"));
  // An identifier containing @ is preferred to an earlier one without; failing that, the phone
  // number stands in.
  EXPECT_EQ(u.email, "a@b");
  EXPECT_EQ(u.balance, 1);
  EXPECT_EQ(adapters::UserToUserInfo(J(R"({"data":{"auth_methods":[{"auth_identifier":"+1"}]}})")).email, "+1");

  // The nested withdraw methods win over the top-level list, an object contributes its keys, and
  // empty settings still give an empty list and symbol.
  struct Case {
    const char* site;
    const char* methods;
    const char* symbol;
  } cases[] = {
      {R"({"withdraw_methods":["a"],"withdraw":{"methods":["b"]}})", R"(["b"])", ""},
      {R"({"invite":{"withdraw_methods":{"x":1,"y":2}},"currency":{"currency_symbol":"$"}})", R"(["x","y"])", "$"},
      {R"({})", "[]", ""},
  };
  for (const auto& c : cases) {
    const Json w = adapters::WithdrawCompatFromSiteConfig(J(c.site));
    EXPECT_EQ(w["withdraw_methods"], J(c.methods)) << c.site;
    EXPECT_EQ(w["currency_symbol"], c.symbol) << c.site;
  }
}

}  // namespace
}  // namespace talvane::panel
