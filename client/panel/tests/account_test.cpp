// The account forms' calls (registration options, captcha, e-mail code,
// registration, reset, password change) and the traffic records against the
// fake panel in both dialects.
#include <gtest/gtest.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/account.hpp"
#include "client/panel/tests/fake_panel.hpp"

namespace talvane::panel {
namespace {

using testing::Await;
using testing::Document;
using testing::FakePanel;
using testing::HttpSource;
using testing::World;

// Checks the list clean-up on its own, then plays whole account flows against the fake, once for
// each dialect. The fixture publishes a discovery document naming the fake's origin, Connect lets
// the client find the panel from it, and SignIn gives the client its session token. Calls within
// one test share this fake and client, so a new account or a changed password is proved by signing
// in with it afterwards. LastBody reads the fake's request log to check what went over the wire.
TEST(RegistrationOptions, SuffixesBecomeTextsBeginningWithAt) {
  // The empty text and the null are dropped, 7 turns into text, and " x.org " is trimmed before
  // its @ is added; an entry that already has one keeps just that.
  EXPECT_EQ(NormalizeWhitelistSuffixes(Json::parse(R"(["example.com", "", "@mail.test", 7, null, " x.org "])")).dump(),
            R"(["@example.com","@mail.test","@7","@x.org"])");
  EXPECT_EQ(NormalizeWhitelistSuffixes(Json("example.com")).dump(), "[]");
}

// The parameter is true for the second dialect. Googletest builds a new fixture for each test, so
// changed passwords and scripted answers do not carry over.
class AccountFlow : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    fake.SetDocument(Document({fake.Origin()}, ppanel()).dump());
  }
  bool ppanel() const { return GetParam(); }
  // An ASSERT leaves just this helper, not the calling test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there.
  void Connect() { ASSERT_TRUE(Await(w.config->CheckAvailability())); }
  void SignIn(const std::string& email, const std::string& password) {
    auto r = Await(w.api->Login(email, password));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The body of the last request to a path ending in tail.
  std::string LastBody(const std::string& tail) {
    std::string body;
    // Each later match overwrites the earlier one, so the last request wins; without a match the
    // result is empty. A query is appended after a question mark, which lets GET parameters be
    // checked the same way.
    for (const auto& e : fake.Log()) {
      const std::string path = e["path"];
      // The size test comes first because the unsigned subtraction would wrap for a path shorter
      // than tail.
      if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
        body = e["body"].get<std::string>() + (e["query"].get<std::string>().empty() ? "" : "?" + e["query"].get<std::string>());
    }
    return body;
  }
  FakePanel fake;
  // Declared after fake because it is built from it; it is also destroyed first.
  World w{HttpSource(fake)};
};

TEST_P(AccountFlow, RegistrationOptionsOfEitherDialectReadAlike) {
  if (ppanel()) {
    fake.SetJson("site_verify", {{"enable_register_captcha", true}, {"captcha_type", "local"}});
    fake.SetJson("site_auth", {{"email", {{"enable_verify", true}, {"enable_domain_suffix", true},
                                          {"domain_suffix_list", "example.com, mail.test"}}}});
  } else {
    fake.SetJson("comm_config", {{"is_email_verify", 1}, {"is_invite_force", 0}, {"enable_register_captcha", 0},
                                 {"email_whitelist_suffix", Json::array({"example.com", "", "@mail.test"})}});
  }
  // Without a known panel address the options find one first.
  auto r = Await(FetchEmailWhitelistConfig(*w.api, *w.config));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["is_email_verify"], 1);
  EXPECT_EQ(r.value()["enable_register_captcha"], ppanel() ? 1 : 0);
  EXPECT_EQ(r.value()["email_whitelist_suffix"].dump(), R"(["@example.com","@mail.test"])");
}

TEST_P(AccountFlow, TheEmailCodeNamesWhatItIsFor) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto sent = Await(SendEmailVerify(*w.api, "new@example.com", false));
  ASSERT_TRUE(sent.ok()) << sent.error();
  if (ppanel()) {
    // Type 1 goes with a false last argument and 2 with a true one. Comparing the whole object
    // also rules out extra keys.
    EXPECT_EQ(Json::parse(LastBody("send_code")), Json({{"email", "new@example.com"}, {"type", 1}}));
    ASSERT_TRUE(Await(SendEmailVerify(*w.api, "new@example.com", true)).ok());
    EXPECT_EQ(Json::parse(LastBody("send_code"))["type"], 2);
  } else {
    // A form body: the @ is percent-encoded and recaptcha_data is sent even when empty.
    EXPECT_EQ(LastBody("sendEmailVerify"), "email=new%40example.com&recaptcha_data=");
  }
  fake.SetJson("refuse", {{"send", "Too many requests"}});
  auto refused = Await(SendEmailVerify(*w.api, "new@example.com", false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many requests");
}

TEST_P(AccountFlow, ARegisteredAccountSignsIn) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  RegisterRequest taken{"user@example.com", "password1", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto refused = Await(Register(*w.api, taken));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Email already registered");

  // In order: address, password, invite code, e-mail code, captcha id, captcha answer and token.
  RegisterRequest fresh{"new@example.com", "password1", "INV9", std::string("123456"), std::nullopt, std::nullopt,
                        std::string("tok")};
  auto made = Await(Register(*w.api, fresh));
  ASSERT_TRUE(made.ok()) << made.error();
  if (ppanel()) {
    // The address goes out twice, as identifier and email, and the unset captcha fields are left
    // out altogether.
    EXPECT_EQ(Json::parse(LastBody("auth/register")),
              Json({{"identifier", "new@example.com"}, {"email", "new@example.com"}, {"password", "password1"},
                    {"invite", "INV9"}, {"code", "123456"}, {"cf_token", "tok"}}));
  } else {
    EXPECT_EQ(LastBody("auth/register"),
              "email=new%40example.com&password=password1&invite_code=INV9&email_code=123456&cf_token=tok");
  }
  EXPECT_FALSE(w.api->token().has_value());  // registering does not sign in
  ASSERT_NO_FATAL_FAILURE(SignIn("new@example.com", "password1"));
}

TEST_P(AccountFlow, TheImageCaptchaTravelsWithTheRegistration) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto c = Await(FetchPpanelCaptchaGenerate(*w.api));
  if (!ppanel()) {
    // The first dialect has no such route.
    ASSERT_FALSE(c.ok());
    return;
  }
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value().id, "cap-1");
  ASSERT_TRUE(c.value().imageBytes.has_value());
  // The PNG signature starts with a non-letter byte, so the letters are compared from index 1.
  EXPECT_EQ(c.value().imageBytes->substr(1, 3), "PNG");
  RegisterRequest q{"cap@example.com", "password1", "", std::nullopt, c.value().id, std::string("nope"), std::nullopt};
  auto wrong = Await(Register(*w.api, q));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "captcha wrong");
  q.captchaAnswer = "abcd";
  ASSERT_TRUE(Await(Register(*w.api, q)).ok());
  const Json body = Json::parse(LastBody("auth/register"));
  EXPECT_EQ(body["captcha_id"], "cap-1");
  // The one answer is sent under two keys, while code stays absent because no e-mail code was
  // given.
  EXPECT_EQ(body["captcha"], "abcd");
  EXPECT_EQ(body["captcha_code"], "abcd");
  EXPECT_FALSE(body.contains("code"));
}

TEST_P(AccountFlow, APasswordResetNeedsTheEmailCode) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto wrong = Await(ResetPassword(*w.api, "user@example.com", "000000", "brandnew"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Incorrect email verification code");
  auto done = Await(ResetPassword(*w.api, "user@example.com", "123456", "brandnew"));
  ASSERT_TRUE(done.ok()) << done.error();
  // A reset leaves the client signed out; the new password is proved by the login that follows.
  EXPECT_FALSE(w.api->token().has_value());
  ASSERT_NO_FATAL_FAILURE(SignIn("user@example.com", "brandnew"));
}

TEST_P(AccountFlow, APasswordChangeNeedsASessionAndTheOldPassword) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto out = Await(ChangePassword(*w.api, "secret123", "another1"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), S(T().notLoggedInCannotChangePassword()));
  ASSERT_NO_FATAL_FAILURE(SignIn("user@example.com", "secret123"));
  auto wrong = Await(ChangePassword(*w.api, "secret999", "another1"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "The old password is wrong");
  auto changed = Await(ChangePassword(*w.api, "secret123", "another1"));
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_TRUE(changed.value());
  ASSERT_NO_FATAL_FAILURE(SignIn("user@example.com", "another1"));
}

TEST_P(AccountFlow, TrafficRecordsInTheirDialectsOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto out = Await(FetchTrafficLogs(*w.api));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), S(T().notLoggedInCannotGetTrafficLog()));
  ASSERT_NO_FATAL_FAILURE(SignIn("user@example.com", "secret123"));
  // The u values 1, 3 and 5 serve as row names. Row 3 is one day after row 1 (1700086400 against
  // 1700000000 seconds) though written in milliseconds, and row 5 is the oldest.
  const Json rows = Json::parse(R"([{"u": 1, "d": 2, "record_at": 1700000000, "server_rate": "1.5"},
                                    {"u": 3, "d": 4, "record_at": 1700086400000},
                                    {"u": 5, "d": 6, "record_at": 1699900000}])");
  fake.SetJson(ppanel() ? "pp_traffic" : "traffic", rows);
  auto logs = Await(FetchTrafficLogs(*w.api));
  ASSERT_TRUE(logs.ok()) << logs.error();
  std::vector<int64_t> ups;
  for (const auto& l : logs.value()) ups.push_back(l.u);
  // The second dialect newest first, seconds and milliseconds alike.
  EXPECT_EQ(ups, ppanel() ? std::vector<int64_t>({3, 1, 5}) : std::vector<int64_t>({1, 3, 5}));
  if (ppanel()) {
    const std::string q = LastBody("traffic_stats");
    EXPECT_NE(q.find("days=30"), std::string::npos) << q;
    EXPECT_NE(q.find("user_subscribe_id="), std::string::npos) << q;
  }
  // From here the fake treats the session as expired; the error must be one that
  // IsSessionInvalidApiError recognises.
  fake.Set("expired=1");
  auto gone = Await(FetchTrafficLogs(*w.api));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsSessionInvalidApiError(gone.error())) << gone.error();
}

// The parameter becomes the last part of the test name, PPanel or V2Board, so a failure tells its
// dialect.
INSTANTIATE_TEST_SUITE_P(BothDialects, AccountFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

}  // namespace
}  // namespace talvane::panel
