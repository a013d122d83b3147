/*
 * Checks what a URL test through a proxy measures and records, using a direct outbound and small
 * servers on the loopback address. A typical test starts a server with a chosen status, runs
 * URLTest, and compares the returned delay with the traces it leaves: the history of the proxy,
 * the history per URL and the calls of the delay hook. Hook and unified-delay setting are
 * process-wide, so the fixture resets both after each test. The last test covers URL splitting and
 * the step from URL to destination without any server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::adapter {
namespace {

using testing::RunTask;
using Ranges = utils::IntRanges<std::uint16_t>;

// The status codes a test accepts: R(200, 200) turns down a 204, R(300, 399) takes a 302. Tests
// that don't care about the status pass an empty Ranges{}.
Ranges R(std::uint16_t lo, std::uint16_t hi) {
  return Ranges(std::vector<utils::Range<std::uint16_t>>{utils::NewRange(lo, hi)});
}

// `extra` goes into the response head unchanged, so each line in it needs its own CRLF.
testing::HttpServerOptions Status(int code, std::string reason, std::string extra = {}) {
  testing::HttpServerOptions o;
  o.status = code;
  o.reason = std::move(reason);
  o.extraHeaders = std::move(extra);
  return o;
}

// The text also serves as the key of the per-URL history, so lookups must build it from the same
// server and path as the test run.
std::string Url(const testing::HttpServer& s, const std::string& path = "/generate_204") {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

struct HookCall {
  std::string url, name;
  std::uint16_t delay;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures the fixture, so it must be gone before the fixture is destroyed; TearDown
    // sees to that.
    SetDelayHook([this](const std::string& url, const std::string& name, std::uint16_t d) {
      std::lock_guard lk(mu);
      calls.push_back({url, name, d});
    });
  }
  void TearDown() override {
    SetDelayHook(nullptr);
    constant::EditSettings(&constant::Settings::UnifiedDelay, false);
  }
  // Guards `calls`, which the hook fills and the tests read.
  std::mutex mu;
  std::vector<HookCall> calls;
};

TEST_F(ProxyTest, NewProxyJSON) {
  auto p = NewProxy(outbound::NewDirect());
  auto [js, jsErr] = p->AsJSON();
  ASSERT_FALSE(jsErr);
  auto j = nlohmann::ordered_json::parse(js);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"alive", "dialer-proxy", "extra", "history", "id",  "interface", "mptcp", "name",
                                   "provider-name", "routing-mark", "smux", "tfo", "type", "udp", "uot", "xudp"};
  EXPECT_EQ(keys, want);
  // A proxy counts as alive before its first test, while its histories are still empty.
  EXPECT_EQ(j["alive"], true);
  EXPECT_TRUE(j["history"].is_array() && j["history"].empty());
  EXPECT_TRUE(j["extra"].is_object() && j["extra"].empty());
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["name"], "DIRECT");
}

TEST_F(ProxyTest, HistoriesPerURL) {
  testing::HttpServer ok(Status(204, "No Content"));
  testing::HttpServer other;
  auto p = NewProxy(outbound::NewDirect());
  // Eleven runs are one more than a history holds: the sizes below stop at 10, though the server
  // saw all 11 requests.
  for (int i = 0; i < 11; ++i) {
    auto r = RunTask(p->URLTest(Context::Background(), Url(ok), R(200, 299)));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_GE(r.value(), 1);
  }
  auto r = RunTask(p->URLTest(Context::Background(), Url(other, "/x"), Ranges{}));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(ok.Requests(), 11);
  EXPECT_EQ(ok.LastHead().rfind("HEAD /generate_204 HTTP/1.1\r\n", 0), 0u) << ok.LastHead();

  // The proxy's own history takes in both URLs and has the same limit: 12 results, 10 kept.
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[Url(ok)].History.size(), 10u);
  EXPECT_TRUE(extra[Url(ok)].Alive);
  EXPECT_EQ(extra[Url(other, "/x")].History.size(), 1u);
  EXPECT_TRUE(p->AliveForTestUrl(Url(ok)));
  EXPECT_NE(p->LastDelayForTestUrl(Url(ok)), 0xffff);
  // 0xffff stands for "no usable delay", here for a URL that was never tested.
  EXPECT_EQ(p->LastDelayForTestUrl("http://never.tested/"), 0xffff);
  std::lock_guard lk(mu);
  // Each run reports once: 11 for the first server and 1 for the second.
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0].name, "DIRECT");
  EXPECT_EQ(calls[0].url, Url(ok));
}

TEST_F(ProxyTest, UnsatisfiedStatusMarksOnlyTheURL) {
  testing::HttpServer s(Status(204, "No Content"));
  auto p = NewProxy(outbound::NewDirect());
  // The server answers 204 and only 200 is accepted. The call still succeeds and returns the
  // measured delay, because the proxy did its work; just the entry for this URL gets a delay of 0
  // and counts as dead.
  auto r = RunTask(p->URLTest(Context::Background(), Url(s), R(200, 200)));
  ASSERT_FALSE(r.err());
  EXPECT_GE(r.value(), 1);
  EXPECT_TRUE(p->Alive());
  EXPECT_NE(p->DelayHistory().back().Delay, 0);
  EXPECT_FALSE(p->AliveForTestUrl(Url(s)));
  EXPECT_EQ(p->ExtraDelayHistories()[Url(s)].History.back().Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl(Url(s)), 0xffff);
}

TEST_F(ProxyTest, RedirectIsTheMeasuredResponse) {
  // The target is port 1 on loopback, where nothing is expected to listen. A client that followed
  // the redirect would fail there, so success with a single request shows that the 302 itself was
  // measured.
  testing::HttpServer s(Status(302, "Found", "Location: http://127.0.0.1:1/\r\n"));
  auto p = NewProxy(outbound::NewDirect());
  auto r = RunTask(p->URLTest(Context::Background(), Url(s), R(300, 399)));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_TRUE(p->AliveForTestUrl(Url(s)));
  EXPECT_EQ(s.Requests(), 1);
}

TEST_F(ProxyTest, Failures) {
  auto p = NewProxy(outbound::NewDirect());
  auto r = RunTask(p->URLTest(Context::Background(), "ftp://example.com/file", Ranges{}));
  EXPECT_EQ(r.err().Text(), "ftp://example.com/file scheme not Support");
  // The result holds a value next to its error, and it is 0 on failure.
  EXPECT_EQ(r.value(), 0);
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl("ftp://example.com/file"));
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  {
    // The lock must end with this block: the next URLTest calls the hook, which takes the same
    // mutex, and would wait forever.
    std::lock_guard lk(mu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].delay, 0);
  }
  // Nobody listens: the dial fails and is recorded.
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  r = RunTask(p->URLTest(Context::Background(), closed, Ranges{}));
  EXPECT_TRUE(r.err());
  EXPECT_EQ(p->LastDelayForTestUrl(closed), 0xffff);
  // An explicit port makes any scheme acceptable.
  constant::Metadata m;
  // Without a port "ftp" was refused above, since no default port is known for it. With one the
  // scheme no longer matters, and the brackets of the IPv6 address come back in the output.
  EXPECT_FALSE(urlToMetadata("ftp://[::1]:21/", m));
  EXPECT_EQ(m.RemoteAddress(), "[::1]:21");
}

TEST_F(ProxyTest, LongDelayDoesNotWrap) {
  testing::HttpServer s;
  auto p = NewProxy(outbound::NewDirect());
  // Each reading of the clock is 70 s after the previous one.
  auto t = std::make_shared<std::atomic<std::int64_t>>(0);
  // fetch_add returns the old value, so the readings are 70, 140, 210 seconds and so on. One step
  // is 70000 ms, which would wrap to 4464 in 16 bits; the delay must stop at 65535 instead.
  p->SetClock([t] { return TimePoint(std::chrono::seconds(t->fetch_add(70) + 70)); });
  auto r = RunTask(p->URLTest(Context::Background(), Url(s), Ranges{}));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value(), 65535);
  EXPECT_EQ(p->DelayHistory().back().Delay, 65535);
}

TEST_F(ProxyTest, UnifiedDelayUsesTheSecondRoundTrip) {
  testing::HttpServer s;
  auto p = NewProxy(outbound::NewDirect());
  constant::EditSettings(&constant::Settings::UnifiedDelay, true);
  auto r = RunTask(p->URLTest(Context::Background(), Url(s), Ranges{}));
  ASSERT_FALSE(r.err()) << r.err().Text();
  // The second request shows that the setting took effect; without it a run sends one, as
  // HistoriesPerURL counts.
  EXPECT_EQ(s.Requests(), 2);
}

TEST_F(ProxyTest, UnifiedDelayKeepsTheFirstWhenTheServerCloses) {
  testing::HttpServerOptions once;
  // The first response arrives, then the connection ends, so the second round trip has nothing to
  // run on and the first delay has to do.
  once.closeAfterFirst = true;
  testing::HttpServer s(once);
  auto p = NewProxy(outbound::NewDirect());
  constant::EditSettings(&constant::Settings::UnifiedDelay, true);
  // Subscribed before the run, so the lines it logs are waiting in the queue afterwards.
  auto sub = log::Subscribe();
  auto r = RunTask(p->URLTest(Context::Background(), Url(s), Ranges{}));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_GE(r.value(), 1);
  EXPECT_TRUE(p->Alive());
  bool errorLine = false, advice = false;
  // TryReceive doesn't wait, so the loop ends once the queue is empty. Other log lines may lie in
  // between; each flag needs both the right text and the right level.
  while (auto e = sub.TryReceive()) {
    if (e->Payload.find("DIRECT failed to get the second response from " + Url(s)) != std::string::npos)
      errorLine = e->LogLevel == log::LogLevel::ERROR;
    if (e->Payload.rfind("It is recommended to use HTTPS", 0) == 0) advice = e->LogLevel == log::LogLevel::WARNING;
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(errorLine);
  EXPECT_TRUE(advice);
}

// A URL test over https checks the server with the kernel's roots: a private
// CA is trusted once the configuration adds it, and not after a reset.
TEST_F(ProxyTest, HttpsURLTestUsesTheConfiguredRoots) {
  tlstest::CertMaker ca(tlstest::CertMaker::Options().Cn("url test ca").Ca());
  tlstest::CertMaker leaf(tlstest::CertMaker::Options().Cn("site").Names({"IP:127.0.0.1"}), &ca);
  tlstest::TLSNoContentServer srv(leaf.CertPEM(), leaf.KeyPEM());
  ASSERT_NE(srv.Port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/";
  auto p = NewProxy(outbound::NewDirect());
  // Starts from the default roots, whatever an earlier test added to them.
  tls::ResetCertificate();
  auto refused = RunTask(p->URLTest(Context::Background(), url, Ranges{}));
  ASSERT_TRUE(refused.err());
  EXPECT_NE(refused.err().Text().find("certificate signed by unknown authority"), std::string::npos)
      << refused.err().Text();
  ASSERT_FALSE(tls::AddCertificate(ca.CertPEM()));
  auto ok = RunTask(p->URLTest(Context::Background(), url, Ranges{}));
  EXPECT_FALSE(ok.err()) << ok.err().Text();
  EXPECT_GE(ok.value(), 1);
  // The roots belong to the whole process; without this the test CA would stay trusted in later
  // tests.
  tls::ResetCertificate();
}

TEST(URL, Parse) {
  // User and fragment leave no trace in the request, and the brackets are taken off the host. Path
  // and query stay together.
  auto [u, err] = ParseURL("https://user@[2001:db8::1]:8443/a/b?x=1#frag");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.Host, "2001:db8::1");
  EXPECT_EQ(u.Port, "8443");
  EXPECT_EQ(u.RequestURI, "/a/b?x=1");
  auto [plain, perr] = ParseURL("http://example.com");
  ASSERT_FALSE(perr);
  // A missing path becomes "/", as a request line can't do without one.
  EXPECT_EQ(plain.RequestURI, "/");
  EXPECT_EQ(plain.HostPort, "example.com");
  EXPECT_TRUE(ParseURL("http://example.com:8x/").err());
  constant::Metadata m;
  ASSERT_FALSE(urlToMetadata("https://www.example.com/generate_204", m));
  EXPECT_EQ(m.Host, "www.example.com");
  // With no port in the URL the scheme decides: 443 for https, and 80 for http below.
  EXPECT_EQ(m.DstPort, 443);
  ASSERT_FALSE(urlToMetadata("http://10.0.0.1/", m));
  // A literal address lands in DstIP, whereas a name goes into Host.
  EXPECT_EQ(m.DstIP->to_string(), "10.0.0.1");
  EXPECT_EQ(m.DstPort, 80);
}

}  // namespace
}  // namespace ostrel::adapter
