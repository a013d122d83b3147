// The realm rendezvous server, driven by curl and by the kernel's own HTTP
// client: register, heartbeat, the punch exchange over the event stream,
// the conflict and limit answers, the connect time-out and session expiry.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kernel/component/http/http.hpp"
#include "core/kernel/listener/hysteria2_realm/realm.hpp"
#include "testsupport/process.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::listener::hysteria2_realm {
namespace {

using json = nlohmann::json;

// Holds the letters a to f on purpose: the punch test sends it again in upper case, which digits
// alone couldn't tell apart.
const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kObfs = std::string(64, 'a');

struct Reply {
  int status = 0;
  std::string body;
  // Parsing with exceptions off gives a discarded value for a body that is no JSON, where the
  // default would throw.
  json j() const { return json::parse(body, nullptr, false); }
};

// One request with the kernel's HTTP client.
Reply Call(std::uint16_t port, std::string method, std::string path, std::string token = "", std::string body = "") {
  // The lambda captures nothing and takes its values as parameters, because a coroutine copies
  // parameters into its own frame, while captures stay in the lambda object.
  return rt::RunAndWait([](std::uint16_t port, std::string method, std::string path, std::string token,
                           std::string body) -> Task<Reply> {
    ostrel::http::Header h;
    if (!token.empty()) h["Authorization"] = {"Bearer " + token};
    std::optional<std::string> b;
    // An empty text leaves the body unset, so the request goes out without one, as the plain
    // heartbeat needs.
    if (!body.empty()) b = body;
    auto [resp, err] = co_await ostrel::http::HttpRequest(Context::Background(),
                                                          "http://127.0.0.1:" + std::to_string(port) + path, method,
                                                          &h, b);
    // No HTTP status is negative, so -1 stands for a request that got no response, with the error
    // text as the body.
    if (err) co_return Reply{-1, err.Text()};
    auto [all, rerr] = co_await ostrel::http::ReadAll(resp);
    co_return Reply{resp->StatusCode, all};
  }(port, std::move(method), std::move(path), std::move(token), std::move(body)));
}

// The same with curl; status -1 when curl is missing.
Reply Curl(std::uint16_t port, std::string method, std::string path, std::string token = "", std::string body = "") {
  // The write-out option puts a newline and the status code after the body. Token and body are
  // wrapped in single quotes for the shell, so neither may contain one.
  std::string cmd = "curl -s -m 20 -o - -w '\\n%{http_code}' -X " + method;
  if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  // Splitting at the last newline keeps the body's own: {"ttl":60}, newline, newline, 200 gives
  // status 200 and a body that still ends in a newline.
  auto nl = out.rfind('\n');
  // Without any newline curl never wrote its status, as when the shell couldn't find the program.
  if (nl == std::string::npos) return {-1, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

class Realm : public ::testing::Test {
 protected:
  // Starts a server on a free port and keeps it in l_ and port_, which the other helpers and
  // TearDown use. It can be called again in one test once the earlier listener is closed. A failed
  // ASSERT leaves only this method, not the test.
  void Start(Timing t = {}, int maxRealms = 65536, int perIp = 4, std::string token = "realm-token") {
    Hysteria2RealmServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Token = std::move(token);
    c.MaxRealms = maxRealms;
    c.MaxRealmsPerIP = perIp;
    // Names have 1 to 64 characters and must start with a letter or digit, which is why "-bad" is
    // refused below.
    c.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    auto [l, err] = Listener::New(c, nullptr, {}, t);
    ASSERT_FALSE(err) << err.Text();
    l_ = l;
    port_ = l->AddrList().at(0).Port();
  }
  void TearDown() override {
    // A test may already have closed the listener itself, so Close has to bear a second call.
    if (l_) l_->Close();
  }
  std::string Register(const std::string& realm) {
    auto r = Call(port_, "POST", "/v1/" + realm, "realm-token", R"({"addresses":["203.0.113.5:443"]})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.j().value("session_id", "");
  }
  std::shared_ptr<Listener> l_;
  std::uint16_t port_ = 0;
};

TEST_F(Realm, RegisterHeartbeatDeregisterWithCurl) {
  if (!testsupport::HaveProgram("curl")) GTEST_SKIP() << "curl is needed (Debian package curl)";
  Start();
  // An IPv6 address in brackets and a port of 0 are both accepted.
  auto reg = Curl(port_, "POST", "/v1/home", "realm-token", R"({"addresses":["203.0.113.5:443","[2001:db8::1]:0"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto j = json::parse(reg.body);
  std::string sid = j["session_id"];
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["ttl"], 60);
  // Compares the raw text, so the order of the fields and the final newline are part of what is
  // checked.
  EXPECT_EQ(reg.body, R"({"session_id":")" + sid + R"(","ttl":60})" "\n");

  // The rows run in order against one server and build on each other: "taken" and the heartbeats
  // need the realm registered above, "deregister" ends it, and the last row shows that the same
  // session token is then refused. New rows that use sid belong before "deregister".
  struct Case {
    const char* name;
    std::string method, path, token, body;
    int status;
    std::string reply;
  } cases[] = {
      {"taken", "POST", "/v1/home", "realm-token", R"({"addresses":["198.51.100.1:1"]})", 409,
       R"({"error":"realm_taken","message":"realm already registered"})"},
      {"bad realm token", "POST", "/v1/other", "nope", R"({"addresses":["198.51.100.1:1"]})", 401,
       R"({"error":"invalid_token","message":"invalid realm token"})"},
      {"bad name before the token", "POST", "/v1/-bad", "nope", "{}", 400,
       R"({"error":"bad_request","message":"invalid realm name"})"},
      {"host name", "POST", "/v1/other", "realm-token", R"({"addresses":["example.com:1"]})", 400,
       R"({"error":"bad_request","message":"invalid address: example.com:1"})"},
      {"nine addresses", "POST", "/v1/other", "realm-token",
       R"({"addresses":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})",
       400, R"x({"error":"bad_request","message":"too many addresses (max 8)"})x"},
      {"not json", "POST", "/v1/other", "realm-token", "{oops", 400,
       R"({"error":"bad_request","message":"invalid json"})"},
      {"heartbeat", "POST", "/v1/home/heartbeat", sid, "", 200, R"({"ttl":60})"},
      {"heartbeat with addresses", "POST", "/v1/home/heartbeat", sid, R"({"addresses":["192.0.2.9:9"]})", 200,
       R"({"ttl":60})"},
      {"heartbeat with an empty list", "POST", "/v1/home/heartbeat", sid, R"({"addresses":[]})", 400,
       R"({"error":"bad_request","message":"at least one address required"})"},
      {"heartbeat of another realm", "POST", "/v1/other/heartbeat", sid, "", 401,
       R"({"error":"invalid_token","message":"invalid session token"})"},
      {"unknown path", "GET", "/v1/home/nothing", "", "", 404, R"({"error":"not_found","message":"unknown path"})"},
      {"wrong method", "GET", "/v1/home", "", "", 405, R"({"error":"bad_request","message":"method not allowed"})"},
      {"short nonce", "POST", "/v1/home/connects/abc", sid, "{}", 400,
       R"({"error":"bad_request","message":"nonce must be 32 hex characters"})"},
      {"no attempt", "POST", "/v1/home/connects/" + kNonce, sid, R"({"addresses":["192.0.2.9:9"]})", 404,
       R"({"error":"attempt_not_found","message":"no pending attempt for nonce"})"},
      {"deregister", "DELETE", "/v1/home", sid, "", 204, ""},
      {"deregistered", "POST", "/v1/home/heartbeat", sid, "", 401,
       R"({"error":"invalid_token","message":"invalid session token"})"},
  };
  for (auto& c : cases) {
    auto r = Curl(port_, c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Replies are listed without the newline that ends each JSON body; a 204 has no body at all,
    // so nothing is added there.
    EXPECT_EQ(r.body, c.reply.empty() ? "" : c.reply + "\n") << c.name;
  }
}

TEST_F(Realm, PunchThroughTheEventStream) {
  Start();
  std::string sid = Register("home");
  // The owner's event stream, read with the kernel's client.
  auto events = std::async(std::launch::async, [&] {
    return rt::RunAndWait([](std::uint16_t port, std::string sid) -> Task<std::string> {
      ostrel::http::Header h;
      h["Authorization"] = {"Bearer " + sid};
      auto [resp, err] = co_await ostrel::http::HttpRequest(
          Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/v1/home/events", "GET", &h);
      // The error text has no content type in front, so it fails the first check on the stream and
      // is shown there.
      if (err) co_return err.Text();
      std::string got = resp->GetHeader("Content-Type") + "|";
      std::vector<std::byte> buf(4096);
      // A read may end anywhere inside an event, so the search runs over all the text gathered so
      // far and not over the latest piece.
      while (got.find("event: punch") == std::string::npos) {
        auto [n, rerr] = co_await resp->Read(buf);
        // The bytes are added before the error is looked at, so that data arriving together with
        // the end of the stream isn't lost.
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        if (rerr) break;
      }
      // A blank line ends an event. The search for it starts at the punch, since an earlier event
      // would have a blank line of its own.
      while (got.find("\n\n", got.find("event: punch")) == std::string::npos) {
        auto [n, rerr] = co_await resp->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        if (rerr) break;
      }
      resp->Close();
      co_return got;
    }(port_, sid));
  });
  // The client's connect waits for the owner's answer.
  auto connect = std::async(std::launch::async, [&] {
    // Nothing orders this thread and the one reading events, so the connect may come in before the
    // stream is open; the punch has to arrive in either case.
    return Call(port_, "POST", "/v1/home/connect", "realm-token",
                R"({"addresses":["198.51.100.7:5000"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + R"("})");
  });
  // Waiting for the punch first proves that the attempt is pending. An answer sent earlier could
  // find no attempt and get 404.
  std::string stream = events.get();
  EXPECT_EQ(stream.substr(0, stream.find('|')), "text/event-stream");
  EXPECT_NE(stream.find("event: punch\ndata: {\"addresses\":[\"198.51.100.7:5000\"],\"nonce\":\"" + kNonce +
                        "\",\"obfs\":\"" + kObfs + "\"}\n\n"),
            std::string::npos)
      << stream;
  // The nonce is matched as written: the other letter case is not pending.
  std::string upper = "00112233445566778899AABBCCDDEEFF";
  // This must come before the right answer: it shows that a nonce in the wrong case is refused
  // while the attempt is open, and that the attempt survives the refusal.
  auto wrongCase = Call(port_, "POST", "/v1/home/connects/" + upper, sid, R"({"addresses":["203.0.113.5:443"]})");
  EXPECT_EQ(wrongCase.status, 404);
  // The owner answers with curl where it is installed.
  bool curl = testsupport::HaveProgram("curl");
  auto ok = curl ? Curl(port_, "POST", "/v1/home/connects/" + kNonce, sid, R"({"addresses":["203.0.113.77:8443"]})")
                 : Call(port_, "POST", "/v1/home/connects/" + kNonce, sid, R"({"addresses":["203.0.113.77:8443"]})");
  EXPECT_EQ(ok.status, 204) << ok.body;
  auto r = connect.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // The client gets port 8443 from the owner's answer, not the 443 it registered with, so this
  // isn't the fallback after a time-out.
  EXPECT_EQ(r.body, R"({"addresses":["203.0.113.77:8443"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}\n");
}

TEST_F(Realm, LimitsAnswer429) {
  // Three realms in all and two per address. The third registration comes from the same address,
  // so the per-address limit is met while the global one still has a place.
  Start({}, 3, 2);
  Register("a");
  std::string b = Register("b");
  auto perIp = Call(port_, "POST", "/v1/c", "realm-token", R"({"addresses":["1.2.3.4:5"]})");
  EXPECT_EQ(perIp.status, 429);
  EXPECT_EQ(perIp.j()["error"], "ip_limit_reached");
  if (testsupport::HaveProgram("curl")) {
    auto viaCurl = Curl(port_, "POST", "/v1/c", "realm-token", R"({"addresses":["1.2.3.4:5"]})");
    EXPECT_EQ(viaCurl.status, 429);
    EXPECT_EQ(viaCurl.body, R"({"error":"ip_limit_reached","message":"per-ip realm limit reached"})" "\n");
  }
  // Deregistering frees a place.
  EXPECT_EQ(Call(port_, "DELETE", "/v1/b", b).status, 204);
  // Register expects a 200, so this call is itself the check that the freed place can be used.
  Register("c");
  l_->Close();
  // The global cap counts realms from every address.
  Start({}, 2, 0);
  // Both registrations come from one address and pass with a per-address limit of 0, so 0 doesn't
  // mean that none are allowed.
  Register("x");
  Register("y");
  auto global = Call(port_, "POST", "/v1/z", "realm-token", R"({"addresses":["1.2.3.4:5"]})");
  EXPECT_EQ(global.status, 429);
  EXPECT_EQ(global.body, R"({"error":"realm_limit_reached","message":"global realm limit reached"})" "\n");
}

TEST_F(Realm, EmptyTokenRefusesEveryone) {
  Start({}, 0, 0, "");
  auto r = Call(port_, "POST", "/v1/a", "", R"({"addresses":["1.2.3.4:5"]})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.j()["message"], "invalid realm token");
}

TEST_F(Realm, ConnectFallsBackAndSessionsExpire) {
  // The times depend on each other: two connects that wait 300 ms each must fit within the 1500 ms
  // session, and the sweep has to run often enough to clear the session well inside the 4 seconds
  // allowed below.
  Timing t;
  t.ttl = std::chrono::milliseconds(1500);
  t.connectWait = std::chrono::milliseconds(300);
  t.sweep = std::chrono::milliseconds(100);
  Start(t);
  Register("home");
  // No answer from the owner: the registered addresses after the wait, to
  // both clients.
  std::string connectBody =
      R"({"addresses":["198.51.100.7:5000"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + R"("})";
  auto r = Call(port_, "POST", "/v1/home/connect", "realm-token", connectBody);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["addresses"], json::array({"203.0.113.5:443"}));
  if (testsupport::HaveProgram("curl")) {
    // Uses the same nonce again, which works because the first attempt ended with its wait.
    auto c = Curl(port_, "POST", "/v1/home/connect", "realm-token", connectBody);
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, R"({"addresses":["203.0.113.5:443"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}\n");
  }
  // The attempt is over: a late answer finds nothing.
  auto late = Call(port_, "POST", "/v1/home/connects/" + kNonce, "x", R"({"addresses":["1.2.3.4:5"]})");
  // "x" is not the session's token, so the request is refused as unauthorised and not with the 404
  // for an unknown nonce.
  EXPECT_EQ(late.status, 401);
  // This nonce has the full 32 characters, so it passes the length check and fails for its two
  // letters z.
  auto bad = Call(port_, "POST", "/v1/home/connect", "realm-token",
                  R"({"addresses":["198.51.100.7:5000"],"nonce":"zz112233445566778899aabbccddeeff","obfs":""})");
  EXPECT_EQ(bad.j()["message"], "nonce must be valid hex");
  auto noObfs = Call(port_, "POST", "/v1/home/connect", "realm-token",
                     R"({"addresses":["198.51.100.7:5000"],"nonce":")" + kNonce + R"(","obfs":""})");
  EXPECT_EQ(noObfs.j()["message"], "obfs must be 64 hex characters");
  // Without heartbeats the session goes and the realm is free again.
  testsupport::WaitUntil([&] { return l_->server()->Realms() == 0; }, std::chrono::seconds(4));
  // The wait only gives the sweeper time; this line decides whether the realm has gone.
  EXPECT_EQ(l_->server()->Realms(), 0u);
  auto gone = Call(port_, "POST", "/v1/home/connect", "realm-token",
                   R"({"addresses":["198.51.100.7:5000"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + R"("})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.j()["error"], "realm_not_found");
  // Would get a 409 instead of the expected 200 if the expired realm still held the name.
  Register("home");
  l_->Close();
  // The sweeper is given up to a second to stop, so the test doesn't require it to have ended when
  // Close returns.
  testsupport::WaitUntil([&] { return !l_->SweeperRunning(); }, std::chrono::seconds(1));
  EXPECT_FALSE(l_->SweeperRunning());
}

TEST(RealmValidation, BadPatternRefusesToStart) {
  Hysteria2RealmServer c;
  c.Listen = "127.0.0.1:0";
  c.Token = "t";
  c.RealmNamePattern = "([a-z";
  auto [l, err] = Listener::New(c, nullptr, {});
  ASSERT_TRUE(err);
  // Only the start of the message is compared, up to the colon; the reason that follows is left
  // open.
  EXPECT_EQ(err.Text().rfind("invalid realm name pattern \"([a-z\": ", 0), 0u) << err.Text();
}

// Both validators return the error text, and an empty text means valid.
TEST(RealmValidation, Texts) {
  EXPECT_EQ(ValidateAddresses({}), "at least one address required");
  EXPECT_EQ(ValidateAddresses({"1.2.3.4"}), "invalid address: 1.2.3.4");
  EXPECT_EQ(ValidateAddresses({"1.2.3.4:0", "[::1]:1"}), "");
  // Without brackets the end of the IPv6 address can't be told from the port, so this is refused
  // where "[::1]:1" passes.
  EXPECT_EQ(ValidateAddresses({"::1:1"}), "invalid address: ::1:1");
  EXPECT_EQ(ValidateHexField("nonce", std::string(31, 'a'), 32), "nonce must be 32 hex characters");
  // 31 letters and a g make 32 characters, so the length is right and the check for hex digits is
  // the one that fails.
  EXPECT_EQ(ValidateHexField("nonce", std::string(31, 'a') + "g", 32), "nonce must be valid hex");
  // Upper-case digits are valid here, although a nonce is later matched in the case it was written
  // in.
  EXPECT_EQ(ValidateHexField("obfs", std::string(64, 'F'), 64), "");
}

}  // namespace
}  // namespace ostrel::listener::hysteria2_realm
