// Matching requests to the helper's routes and the replies to the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/hub.hpp"

namespace talvane::helper {
namespace {

// The ping handler returns this text, and the tests check only that it reaches the reply body
// unchanged.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kUtf8 = "text/plain; charset=utf-8";

// Calls handle_routes directly, without sockets. The handlers record what reached them in the
// fields below, so a test can check both the reply and whether a handler ran. Each test gets a new
// fixture, so the counts start at zero.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    handlers.ping = [] { return std::string(kDigest); };
    // start_reply is read when the handler runs, so a test can change the launch result between
    // two calls.
    handlers.start = [this](const StartParams& p) {
      started.push_back(p);
      return start_reply;
    };
    handlers.stop = [this] {
      ++stops;
      return std::string();
    };
    // The blank line in the middle and the newline at the end show whether the reply passes the
    // logs on unchanged.
    handlers.logs = [] { return std::string("a\n\nb\n"); };
    handlers.shutdown = [this] { ++shutdowns; };
  }

  // The defaults describe an allowed caller that sent no Content-Type header. A nullopt content
  // type means the header is absent, which is not the same as an empty one.
  RouteReply Call(const std::string& method, const std::string& target, std::string body = "",
                  std::optional<std::string> content_type = std::nullopt, Caller caller = Caller::Allowed) {
    RouteRequest r;
    r.method = method;
    r.target = target;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    r.caller = caller;
    return handle_routes(r, handlers);
  }

  RouteHandlers handlers;
  std::vector<StartParams> started;
  std::string start_reply;
  int stops = 0;
  int shutdowns = 0;
};

TEST_F(RoutesTest, PingAnswersTheDigestWhateverFollowsTheFirstSegment) {
  // Only the first path segment selects the route: a further segment, a query, a trailing slash
  // and the absolute form of the target all lead to ping. The caller is another user, since ping
  // is open to everybody.
  for (const char* target : {"/ping", "/ping/x", "/ping?x=1", "/ping/", "http://127.0.0.1:49890/ping"}) {
    RouteReply r = Call("GET", target, "", std::nullopt, Caller::OtherUser);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, kDigest) << target;
    EXPECT_EQ(r.content_type, kUtf8) << target;
  }
}

TEST_F(RoutesTest, UnmatchedRequestsGet405) {
  struct Case {
    const char* method;
    const char* target;
  };
  // An unknown path gets 405 as well, not 404. The segment is compared whole and with its case, so
  // /pingx and /PING do not match, and HEAD is not treated as GET.
  for (Case c : {Case{"GET", "/start"}, Case{"POST", "/ping"}, Case{"PUT", "/stop"}, Case{"GET", "/"},
                 Case{"GET", "/other"}, Case{"POST", "/other"}, Case{"HEAD", "/ping"},
                 Case{"GET", "/pingx"}, Case{"GET", "/PING"}, Case{"DELETE", "/logs"}}) {
    RouteReply r = Call(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "HTTP method not allowed") << c.method << " " << c.target;
    EXPECT_EQ(r.content_type, kUtf8);
  }
  // A wrong method on /start or /stop must not reach the handler.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(RoutesTest, StartReadsJsonBodiesAndAnswersTheLaunchResult) {
  const std::string body = R"({"path":"/opt/core","arg":"pipe","home_dir":"/home/u","ipc_auth":"s"})";
  // A missing content type is accepted as JSON, parameters after the media type are ignored, and
  // its case does not matter.
  for (std::optional<std::string> ct :
       {std::optional<std::string>(), std::optional<std::string>("application/json; charset=utf-8"),
        std::optional<std::string>("Application/JSON")}) {
    RouteReply r = Call("POST", "/start", body, ct);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.content_type, kUtf8);
  }
  // An ASSERT, because the lines below index into started.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].path, "/opt/core");
  EXPECT_EQ(started[0].arg, "pipe");
  EXPECT_EQ(started[0].home_dir, "/home/u");
  EXPECT_EQ(started[0].ipc_auth, "s");

  // A failed launch still answers 200. The body alone carries the outcome: empty for success,
  // otherwise the error text.
  start_reply = "launch failed";
  RouteReply r = Call("POST", "/start/anything", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "launch failed");
}

TEST_F(RoutesTest, StartBodyRejections) {
  // The body is valid JSON, so the 415 comes from the content type alone.
  RouteReply r = Call("POST", "/start", R"({"path":"a","arg":"b"})", "text/plain");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "The request's content-type is not supported");

  r = Call("POST", "/start", R"({"arg":"b"})");
  EXPECT_EQ(r.status, 400);
  // Only the start of the message and the field name are fixed here. The words between them may
  // change without breaking the test.
  EXPECT_TRUE(r.body.starts_with("Request body deserialize error: ")) << r.body;
  EXPECT_NE(r.body.find("`path`"), std::string::npos) << r.body;

  // Built by hand because Call has no way to set body_error. The body stays empty, and the reply
  // must report the read error instead of trying to parse that empty body.
  RouteRequest req;
  req.method = "POST";
  req.target = "/start";
  req.caller = Caller::Allowed;
  req.body_error = "partial message";
  r = handle_routes(req, handlers);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Request body read error: partial message");
  EXPECT_TRUE(started.empty());
}

TEST_F(RoutesTest, StopLogsAndShutdown) {
  // Unlike /start, this route takes no input: the same text/plain type that gets 415 there is
  // accepted here.
  RouteReply r = Call("POST", "/stop", "anything at all", "text/plain");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(stops, 1);

  r = Call("GET", "/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a\n\nb\n");
  // The logs are the one reply whose content type names no charset.
  EXPECT_EQ(r.content_type, "text/plain");

  r = Call("POST", "/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.content_type, kUtf8);
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(RoutesTest, RefusedCallersMayOnlyPingAndAreToldWhy) {
  struct Case {
    const char* method;
    const char* target;
  };
  struct Refusal {
    Caller caller;
    const char* text;
  };
  // Each reason for a refusal has its own text, so that a client can tell a wrong user from a
  // missing or a wrong token.
  for (Refusal refusal : {Refusal{Caller::OtherUser, kForbiddenText}, Refusal{Caller::NoToken, kNoTokenText},
                          Refusal{Caller::WrongToken, kWrongTokenText}}) {
    for (Case c : {Case{"POST", "/start"}, Case{"POST", "/stop"}, Case{"GET", "/logs"},
                   Case{"POST", "/shutdown"}}) {
      // The body would be valid for /start, so the 403 can only come from the caller.
      RouteReply r = Call(c.method, c.target, R"({"path":"a","arg":"b"})", std::nullopt, refusal.caller);
      EXPECT_EQ(r.status, 403) << c.target;
      EXPECT_EQ(r.body, refusal.text) << c.target;
    }
    // Refused before the body is looked at.
    EXPECT_EQ(Call("POST", "/start", "garbage", "text/html", refusal.caller).status, 403);
    // Ping stays open to every refused caller, so a client can find the helper before it has shown
    // a token.
    EXPECT_EQ(Call("GET", "/ping", "", std::nullopt, refusal.caller).status, 200);
  }
  // Checked after all the refusals: none of them may have reached a handler.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(shutdowns, 0);
}

}  // namespace
}  // namespace talvane::helper
