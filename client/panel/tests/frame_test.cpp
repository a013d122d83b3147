// The request frame's rules: failure texts, session-expiry recognition,
// request slots, base addresses and the per-address site configuration.
#include <gtest/gtest.h>

#include "client/l10n/app_localizations.hpp"
#include "client/panel/tests/fake_panel.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

// Builds the failure a refused answer leaves: the status stands both in the message and in the
// attached response. WithBody(500, "<html>") carries the message "HTTP 500", the part that shows
// up after "Fallback: " when the body yields no text.
HttpError WithBody(int status, const std::string& body) {
  HttpError e;
  e.kind = HttpError::Kind::kBadResponse;
  e.message = "HTTP " + std::to_string(status);
  HttpResponse r;
  r.status = status;
  r.body = body;
  e.response = r;
  return e;
}

// A failure's own text passes unchanged, spaces included, unless it is blank; then the fallback
// stands in. Status 401 or 403 beats whatever the body says. In the 500 rows a "message" key hides
// "msg" even when it is empty, so that row ends as "Fallback: HTTP 500" and not as "broken".
TEST(HandleErrorTest, EveryFailureBecomesOneText) {
  HttpError plain;
  plain.kind = HttpError::Kind::kConnection;
  HttpError sized;
  // The size text must not reach the user: the expected result is the same general network text as
  // for the connection failure.
  sized.errorValue = "Response data too large, may cause memory overflow";
  struct Case {
    Failure failure;
    std::string text;
  } cases[] = {
      {Failure::Text("  own text "), "  own text "},
      {Failure::Text("   "), "Fallback"},
      {Failure::Http(WithBody(401, R"({"message":"x"})")), "Login status has expired, please log in again"},
      {Failure::Http(WithBody(403, "")), "Login status has expired, please log in again"},
      {Failure::Http(WithBody(500, R"({"msg":"broken"})")), "broken"},
      {Failure::Http(WithBody(500, R"({"message":"","msg":"broken"})")), "Fallback: HTTP 500"},
      {Failure::Http(WithBody(500, "<html>")), "Fallback: HTTP 500"},
      {Failure::Http(plain), "Fallback: Network request failed"},
      {Failure::Http(sized), "Fallback: Network request failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleError(c.failure, "Fallback"), c.text) << c.text;
}

// Case and runs of spaces do not matter for "token is expired", but near misses do: "tokens
// expired" and "unauthenticated" without its full stop are no expiry. The text HandleError gives
// for 401 and 403 is in the table too, so a failure stays recognisable after it became text.
TEST(SessionExpiryTest, TextsThatMeanTheSessionIsGone) {
  struct Case {
    const char* text;
    bool gone;
  } cases[] = {
      {"未登录或登陆已过期", true},       {"登录已过期", true},          {"Your TOKEN  Is   EXPIRED", true},
      {"token expired", true},            {"tokens expired", false},    {"Unauthenticated.", true},
      {"unauthenticated", false},         {"DioError status: 401", true}, {"HTTP 403 Forbidden", true},
      {"HTTP 404", false},                {"Login status has expired, please log in again", true},
      {"Failed to get user info", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSessionInvalidApiError(c.text), c.gone) << c.text;
}

// Promises stand in the order their request bodies began, so the size of open tells how many
// requests were let through to their body.
struct Gate {
  std::vector<std::shared_ptr<QPromise<Done>>> open;
  int finished = 0;
};

// A request body that stays in its slot until Release() finishes its promise. The gate is used
// again after the wait, so it must outlive the coroutine.
QCoro::Task<int> Held(Gate* g) {
  auto p = std::make_shared<QPromise<Done>>();
  p->start();
  g->open.push_back(p);
  QFuture<Done> f = p->future();
  co_await f;
  ++g->finished;
  co_return g->finished;
}

// The result goes in before finish(), because a finished future takes no more results. Index i
// must already be in open, and each promise is released once.
void Release(Gate& g, size_t i) {
  g.open[i]->addResult(Done{});
  g.open[i]->finish();
}

TEST(RequestFrameTest, TenSlotsWakeTheEarliestWaiter) {
  testing::FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The document has to be in place before CheckAvailability(), which looks for a panel address
  // through it.
  fake.SetDocument(testing::Document({fake.Origin()}, false).dump());
  testing::World w(testing::HttpSource(fake));
  ASSERT_TRUE(Await(w.config->CheckAvailability()));
  Gate gate;
  std::vector<QFuture<int>> running;
  // Of 12 requests 10 enter Held() and 2 wait for a slot. The lambda refers to gate, so gate must
  // live until all of them end.
  for (int i = 0; i < 12; ++i)
    running.push_back(Share(w.api->ExecuteRequest<int>([&gate] { return Held(&gate); })));
  QCoreApplication::processEvents();
  EXPECT_EQ(w.api->activeRequests(), 10);
  EXPECT_EQ(w.api->slotWaiters(), 2u);
  ASSERT_EQ(gate.open.size(), 10u);
  Release(gate, 0);
  // A waiter goes on through the event loop, not inside Release(). The count of passes is bounded
  // so that a lost wake-up fails the checks below instead of hanging.
  for (int i = 0; i < 5 && gate.open.size() < 11; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(gate.open.size(), 11u);
  EXPECT_EQ(w.api->slotWaiters(), 1u);
  // Indexes 1 to 10 are the nine first requests still held and the waiter that took the freed
  // slot; letting them go makes room for the twelfth.
  for (size_t i = 1; i < 11; ++i) Release(gate, i);
  for (int i = 0; i < 20 && gate.open.size() < 12; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(gate.open.size(), 12u);
  Release(gate, 11);
  for (auto& f : running) Await(WaitAtMost(QFuture<void>(f), std::chrono::seconds(2)));
  EXPECT_EQ(gate.finished, 12);
  EXPECT_EQ(w.api->activeRequests(), 0);
}

TEST(RequestFrameTest, BaseAddressesTokensAndTheSiteConfiguration) {
  testing::FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.SetDocument(testing::Document({fake.Origin()}, true).dump());
  testing::World w(testing::HttpSource(fake));
  ASSERT_TRUE(Await(w.config->CheckAvailability()));
  EXPECT_EQ(w.api->apiBaseUrl(), fake.Origin() + "/v1/");
  w.api->UpdateBaseUrl("https://panel.example.com");
  EXPECT_EQ(w.api->apiBaseUrl(), "https://panel.example.com/v1/");
  w.api->UpdateBaseUrl(fake.Origin());

  fake.ClearLog();
  ASSERT_TRUE(Await(w.api->LoadSiteConfigForWithdraw()).ok());
  ASSERT_TRUE(Await(w.api->LoadSiteConfigForWithdraw()).ok());
  EXPECT_EQ(fake.Log().size(), 1u);
  w.api->UpdateBaseUrl(fake.Origin() + "/v1");  // the same API root: still cached
  ASSERT_TRUE(Await(w.api->LoadSiteConfigForWithdraw()).ok());
  EXPECT_EQ(fake.Log().size(), 1u);
  // The same fake under another host name: the cached configuration belongs to the address, so
  // this costs a second request.
  w.api->UpdateBaseUrl("http://localhost:" + std::to_string(fake.port()));
  ASSERT_TRUE(Await(w.api->LoadSiteConfigForWithdraw()).ok());
  EXPECT_EQ(fake.Log().size(), 2u);
  fake.Set("site_fail=1");
  // Without this the cached configuration would answer and the failure set above would not show.
  w.api->ClearPpanelCaches();
  EXPECT_EQ(Await(w.api->LoadSiteConfigForWithdraw()).error(),
            l10n::AppLocalizations{}.getWithdrawConfigFailedServerError().toStdString());
  fake.Set("site_fail=0");

  // An empty token is no token; requests that need one send nothing.
  w.api->SaveToken("");
  EXPECT_FALSE(w.api->token());
  fake.ClearLog();
  EXPECT_EQ(Await(w.api->FetchSubscribeInfo()).error(), "Not logged in, unable to get subscription info");
  EXPECT_EQ(Await(w.api->FetchWithdrawConfig()).error(), "Not logged in, unable to get withdraw config");
  EXPECT_EQ(fake.Log().size(), 0u);

  // Rows without an address: the resolving fetch asks three more times.
  ASSERT_TRUE(Await(w.api->Login("user@example.com", "secret123")).ok());
  fake.Set("no_sub_url=1");
  fake.ClearLog();
  auto sub = Await(w.api->FetchSubscribeInfoResolvingUrl());
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_FALSE(sub.value().subscribeUrl);
  // One first fetch and three repeats make 4. Entries are counted by path, so other requests in
  // the log do not matter.
  size_t fetches = 0;
  for (const auto& e : fake.Log()) fetches += e["path"] == "/v1/public/user/subscribe";
  EXPECT_EQ(fetches, 4u);
  fake.Set("no_sub_url=0");
}

}  // namespace
}  // namespace talvane::panel
