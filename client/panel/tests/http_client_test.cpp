/*
 * Sends requests through QtHttpClient to a running fake panel and checks which HttpOutcome comes
 * back for a plain answer, a slow one, an oversized one, a bad status, a closed port and a
 * cancelled request. The variants start as copies of one working request, so a failure points at
 * the setting changed. The fake's delay_ms outlasts a request and must go back to 0 before the
 * next case.
 */
#include <gtest/gtest.h>

#include <QtCore/QTimer>

#include "client/panel/tests/fake_panel.hpp"
#include "testsupport/ports.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

TEST(QtHttpClientTest, TimeoutsSizeCapsAndStatusRule) {
  testing::FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  QtHttpClient http;
  HttpRequest r;
  r.url = fake.Origin() + "/api/v1/guest/comm/config";

  HttpOutcome ok = Await(http.Send(r));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response().status, 200);

  fake.Set("delay_ms=700");
  HttpRequest slow = r;
  // The answer comes after 700 ms, well past this limit of 250 ms.
  slow.receiveTimeout = std::chrono::milliseconds(250);
  HttpOutcome late = Await(http.Send(slow));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, HttpError::Kind::kReceiveTimeout);
  fake.Set("delay_ms=0");

  HttpRequest capped = r;
  capped.maxBodyBytes = 10;
  HttpOutcome big = Await(http.Send(capped));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().tooLarge);

  HttpRequest missing = r;
  missing.url = fake.Origin() + "/nowhere";
  HttpOutcome bad = Await(http.Send(missing));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, HttpError::Kind::kBadResponse);
  ASSERT_TRUE(bad.error().response);
  EXPECT_EQ(bad.error().response->status, 404);
  // The same 404 now counts as an outcome with a response instead of an error.
  missing.acceptAnyStatus = true;
  EXPECT_EQ(Await(http.Send(missing)).response().status, 404);

  HttpRequest refused = r;
  refused.url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  EXPECT_EQ(Await(http.Send(refused)).error().kind, HttpError::Kind::kConnection);

  auto token = CancelToken::Make();
  fake.Set("delay_ms=2000");
  HttpRequest cancelled = r;
  cancelled.cancel = token;
  auto pending = http.Send(cancelled);
  // Fires while Await() runs the event loop, long before the delayed answer.
  QTimer::singleShot(100, [token] { token->Cancel("resetApiUrl"); });
  HttpOutcome c = Await(std::move(pending));
  fake.Set("delay_ms=0");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, HttpError::Kind::kCancel);
}

}  // namespace
}  // namespace talvane::panel
