#include "core/kernel/component/http/http.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <thread>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/settings.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::http {
namespace {

using testing::RunTask;
using testpeer::RawServer;

struct Got {
  int status = 0;
  std::string statusText;
  std::string body;
  Header headers;
  Error err;
};

Task<Got> Fetch(ContextPtr ctx, std::string url, std::string method, const Header* header,
                std::optional<std::string> body, std::vector<Option> opts, std::int64_t limit) {
  Got g;
  ResponseResult r = co_await HttpRequest(ctx, url, method, header, body, opts);
  if (r.err()) {
    g.err = r.err();
    co_return g;
  }
  g.status = r.value()->StatusCode;
  g.statusText = r.value()->Status;
  g.headers = r.value()->Headers;
  ReadAllResult all = co_await ReadAll(r.value(), limit);
  r.value()->Close();
  g.body = all.value();
  g.err = all.err();
  co_return g;
}

Got Get(const std::string& url, const Header* header = nullptr, std::vector<Option> opts = {}, std::int64_t limit = 0,
        std::string method = "get", std::optional<std::string> body = std::nullopt) {
  return RunTask(Fetch(Context::Background(), url, method, header, body, opts, limit));
}

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Lines of a request head, without the request line, as "Name: value".
bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constant::EditSettings(&constant::Settings::GlobalUA, "");
    SetTunnel(nullptr);
  }
  void TearDown() override {
    constant::EditSettings(&constant::Settings::GlobalUA, "");
    SetTunnel(nullptr);
  }
};

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"USER-AGENT", "User-Agent"}, {"if-none-match", "If-None-Match"},
      {"x", "X"},                       {"a--b", "A--B"},             {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST_F(HttpTest, UserAgentDefaultAndKept) {
  RawServer srv([](const std::string&) { return Ok("x"); });
  // No default and no header: nothing is sent.
  EXPECT_FALSE(Get(srv.Url("/a")).err);
  constant::EditSettings(&constant::Settings::GlobalUA, "ostrel/1.10.0");
  EXPECT_FALSE(Get(srv.Url("/b")).err);
  Header own{{"user-agent", {"mine/2"}}};
  EXPECT_FALSE(Get(srv.Url("/c"), &own).err);
  // An empty value counts as none.
  Header empty{{"User-Agent", {""}}};
  EXPECT_FALSE(Get(srv.Url("/d"), &empty).err);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].find("User-Agent"), std::string::npos) << reqs[0];
  EXPECT_TRUE(HasLine(reqs[1], "User-Agent: ostrel/1.10.0")) << reqs[1];
  EXPECT_TRUE(HasLine(reqs[2], "User-Agent: mine/2")) << reqs[2];
  EXPECT_EQ(reqs[2].find("ostrel/"), std::string::npos);
  EXPECT_TRUE(HasLine(reqs[3], "User-Agent: ostrel/1.10.0")) << reqs[3];
}

TEST_F(HttpTest, RequestLineHeadersAndBasicAuth) {
  RawServer srv([](const std::string&) { return Ok("x"); });
  Header h{{"x-multi", {"1", "2"}}};
  std::string url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(srv.Port()) + "/p/q?x=1#frag";
  Got g = Get(url, &h, {}, 0, "post", std::string("hello"));
  ASSERT_FALSE(g.err) << g.err.Text();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("POST /p/q?x=1 HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_TRUE(HasLine(reqs[0], "Host: 127.0.0.1:" + std::to_string(srv.Port())));
  EXPECT_TRUE(HasLine(reqs[0], "X-Multi: 1"));
  EXPECT_TRUE(HasLine(reqs[0], "X-Multi: 2"));
  EXPECT_TRUE(HasLine(reqs[0], "Content-Length: 5"));
  // base64("us@er:p:ss")
  EXPECT_TRUE(HasLine(reqs[0], "Authorization: Basic dXNAZXI6cDpzcw==")) << reqs[0];
}

TEST_F(HttpTest, BodyFraming) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
    bool fails;
  } cases[] = {
      {"length", Ok("hello"), "hello", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       "hello world", false},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", false},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", true},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc", "", true},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "", true},
      {"not http", "SSH-2.0-x\r\n\r\n", "", true},
      // Subscription servers send long heads: many fields are fine, a head
      // beyond 64 KiB is not.
      {"many fields", [] {
         std::string h = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 500; ++i) h += "X-F" + std::to_string(i) + ": v\r\n";
         return h + "Content-Length: 2\r\n\r\nok";
       }(), "ok", false},
      {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "", true},
      {"length beside chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "", true},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    RawServer srv([answer](const std::string&) { return answer; });
    Got g = Get(srv.Url("/"));
    if (c.fails) {
      EXPECT_TRUE(g.err) << c.name;
      EXPECT_TRUE(g.body.empty()) << c.name;
    } else {
      EXPECT_FALSE(g.err) << c.name << ": " << g.err.Text();
      EXPECT_EQ(g.body, c.want) << c.name;
      EXPECT_EQ(g.status, 200) << c.name;
    }
  }
}

TEST_F(HttpTest, StatusAndHeaders) {
  RawServer srv([](const std::string&) {
    return std::string("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nsubscription-userinfo:  upload=1 \r\n\r\n");
  });
  ResponseResult r = RunTask(HttpRequest(Context::Background(), srv.Url("/"), "GET"));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value()->StatusCode, 404);
  EXPECT_EQ(r.value()->Status, "404 Not Found");
  EXPECT_EQ(r.value()->GetHeader("Subscription-Userinfo"), "upload=1");
  EXPECT_EQ(r.value()->GetHeader("subscription-userinfo"), "upload=1");
  r.value()->Close();
}

TEST_F(HttpTest, SizeLimitRefusesLongerBody) {
  std::string body(1000, 'a');
  RawServer srv([body](const std::string&) { return Ok(body); });
  Got over = Get(srv.Url("/"), nullptr, {}, 999);
  EXPECT_TRUE(over.err.Is(ErrBodyTooLarge())) << over.err.Text();
  EXPECT_TRUE(over.body.empty());
  Got exact = Get(srv.Url("/"), nullptr, {}, 1000);
  EXPECT_FALSE(exact.err);
  EXPECT_EQ(exact.body, body);
}

// Every body is bounded: a declared length past the limit fails before the
// body is read (the server here declares and then closes, so a read would
// end in "unexpected EOF"), a longer body fails as it arrives, and a body
// encoded unasked is refused.
TEST_F(HttpTest, BodiesAreBoundedAndEncodedOnesRefused) {
  const std::string body(1000, 'a');
  auto chunked = [](const std::string& b) {
    std::ostringstream hex;
    hex << std::hex << b.size();
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + b + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Option> opts;
    Header header;
    std::string error;  // empty: the body arrives whole
  };
  const Case cases[] = {
      {"declared over", Ok(body), {WithBodyLimit(999)}, {}, "response body too large: 1000 bytes declared, more than 999"},
      {"declared at", Ok(body), {WithBodyLimit(1000)}, {}, ""},
      {"chunked over", chunked(body), {WithBodyLimit(999)}, {}, "response body too large: more than 999 bytes"},
      {"until close over", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, {WithBodyLimit(999)}, {},
       "response body too large: more than 999 bytes"},
      {"default limit", "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n", {}, {},
       "response body too large: 5368709120 bytes declared, more than 67108864"},
      {"gzip unasked", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", {}, {},
       "http: the server sent a gzip-encoded body, which was not asked for"},
      {"zstd unasked", "HTTP/1.1 200 OK\r\nContent-Encoding: ZSTD\r\nContent-Length: 4\r\n\r\nabcd", {}, {},
       "http: the server sent a zstd-encoded body, which was not asked for"},
      {"identity", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 4\r\n\r\nabcd", {}, {}, ""},
      {"gzip asked", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", {},
       {{"Accept-Encoding", {"gzip"}}}, ""},
  };
  for (const auto& k : cases) {
    RawServer srv([&k](const std::string&) { return k.answer; });
    Got got = Get(srv.Url("/"), k.header.empty() ? nullptr : &k.header, k.opts);
    if (k.error.empty()) {
      EXPECT_FALSE(got.err) << k.name << ": " << got.err.Text();
      EXPECT_FALSE(got.body.empty()) << k.name;
    } else {
      EXPECT_EQ(got.err.Text(), k.error) << k.name;
      EXPECT_TRUE(got.err.Is(ErrBodyTooLarge()) || k.error.rfind("http:", 0) == 0) << k.name;
      EXPECT_TRUE(got.body.empty()) << k.name;
    }
  }
}

TEST_F(HttpTest, RedirectsFollowed) {
  std::atomic<int> port{0};
  RawServer srv([&port](const std::string& head) -> std::string {
    if (head.rfind("GET /start", 0) == 0) return "HTTP/1.1 302 Found\r\nLocation: next?x=2\r\nContent-Length: 0\r\n\r\n";
    if (head.rfind("GET /next?x=2", 0) == 0)
      return "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(port.load()) +
             "/final\r\nContent-Length: 0\r\n\r\n";
    if (head.rfind("GET /final", 0) == 0) return Ok("done");
    if (head.rfind("GET /loop", 0) == 0) return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  });
  port = srv.Port();
  Got g = Get(srv.Url("/start"));
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.body, "done");
  Got loop = Get(srv.Url("/loop"));
  EXPECT_TRUE(loop.err);
}

TEST_F(HttpTest, HostOverrideAndRedirectsLeftToTheCaller) {
  RawServer srv([](const std::string& head) -> std::string {
    if (head.rfind("GET /start", 0) == 0) return "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    return Ok("next");
  });
  Got kept = Get(srv.Url("/start"), nullptr, {WithHost("visitor.example"), WithoutRedirects()});
  ASSERT_FALSE(kept.err) << kept.err.Text();
  EXPECT_EQ(kept.status, 302);
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_TRUE(HasLine(srv.Requests()[0], "Host: visitor.example")) << srv.Requests()[0];
  // Followed to the same host, the name stays.
  Got followed = Get(srv.Url("/start"), nullptr, {WithHost("visitor.example")});
  ASSERT_FALSE(followed.err) << followed.err.Text();
  EXPECT_EQ(followed.body, "next");
  ASSERT_EQ(srv.Requests().size(), 3u);
  EXPECT_TRUE(HasLine(srv.Requests()[2], "Host: visitor.example")) << srv.Requests()[2];
  // A name that would smuggle a header sends nothing.
  Got bad = Get(srv.Url("/start"), nullptr, {WithHost("a\r\nX-Injected: 1")});
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(srv.Requests().size(), 3u);
}

TEST_F(HttpTest, BadInputSendsNothing) {
  RawServer srv([](const std::string&) { return Ok("x"); });
  struct Case {
    std::string url;
    std::string method;
    Header header;
  } cases[] = {
      {"127.0.0.1/x", "GET", {}},
      {"ftp://127.0.0.1/x", "GET", {}},
      {"http:///x", "GET", {}},
      {"http://127.0.0.1:99999/", "GET", {}},
      {"http://[::1/", "GET", {}},
      {srv.Url("/"), "G T", {}},
      {srv.Url("/"), "GET", {{"X-A", {"a\r\nInjected: 1"}}}},
      {srv.Url("/"), "GET", {{"Bad Name", {"v"}}}},
  };
  for (const auto& c : cases) {
    Got g = Get(c.url, &c.header, {}, 0, c.method);
    EXPECT_TRUE(g.err) << c.url << " " << c.method;
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(HttpTest, HttpsToAClosedPortFails) {
  Got g = Get("https://127.0.0.1:1/");
  EXPECT_TRUE(g.err);
}

// The installed TLS client sees the server name and the request's TLS
// options; its refusal of the options stops the request before anything is
// sent. (This client passes the stream through unchanged.)
struct TLSSeen {
  std::mutex mu;
  std::string serverName;
  CAOption options;
  int handshakes = 0;
};
TLSSeen& Seen() {
  static TLSSeen s;
  return s;
}
Task<constant::DialResult> PassThroughHandshake(ContextPtr, net::ConnPtr conn, std::string serverName,
                                                CAOption options) {
  std::lock_guard<std::mutex> g(Seen().mu);
  Seen().serverName = serverName;
  Seen().options = options;
  ++Seen().handshakes;
  co_return constant::DialResult{conn, {}};
}

TEST_F(HttpTest, HttpsGoesThroughTheInstalledTLSClient) {
  RawServer srv([](const std::string&) { return Ok("secure"); });
  TLSClient client;
  client.Check = [](const CAOption& o) {
    return o.Fingerprint == "bad" ? Error::New("fingerprint bad") : Error{};
  };
  client.Handshake = &PassThroughHandshake;
  SetTLSClient(client);
  CAOption ca;
  ca.Fingerprint = "ab:cd";
  Got g = Get("https://localhost:" + std::to_string(srv.Port()) + "/", nullptr, {WithCAOption(ca)});
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.body, "secure");
  {
    std::lock_guard<std::mutex> lk(Seen().mu);
    EXPECT_EQ(Seen().serverName, "localhost");
    EXPECT_EQ(Seen().options.Fingerprint, "ab:cd");
    EXPECT_EQ(Seen().handshakes, 1);
  }
  CAOption bad;
  bad.Fingerprint = "bad";
  Got refused = Get("https://localhost:" + std::to_string(srv.Port()) + "/", nullptr, {WithCAOption(bad)});
  EXPECT_EQ(refused.err.Text(), "fingerprint bad");
  EXPECT_EQ(srv.Requests().size(), 1u);
  SetTLSClient({});
}

// The kernel's own TLS client is the default: a real TLS server with a
// self-signed certificate is reached when its pin is given, and refused
// without it.
TEST_F(HttpTest, HttpsThroughTheKernelTLSClient) {
  std::string dir = testpeer::MakeTempDir("talvane-https");
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                     "subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl is needed (Debian package openssl)";
  std::string pinFile = dir + "/pin";
  std::string pinCmd = "openssl x509 -in " + cert + " -noout -fingerprint -sha256 | cut -d= -f2 > " + pinFile;
  ASSERT_EQ(std::system(pinCmd.c_str()), 0);
  std::string pin = testpeer::ReadFile(pinFile);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();

  int port = testpeer::FreePort();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && !testpeer::CanConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  CAOption pinned;
  pinned.Fingerprint = pin;
  Got ok = Get(url, nullptr, {WithCAOption(pinned)});
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.status, 200);
  Got unknown = Get(url);
  EXPECT_TRUE(unknown.err) << "a self-signed certificate without a pin is refused";

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
}

// Downloads check https servers with the kernel's roots: a private CA counts
// once added; the bundle-only choice ignores it.
TEST_F(HttpTest, HttpsTrustsTheConfiguredRoots) {
  tlstest::CertMaker ca(tlstest::CertMaker::Options().Cn("download ca").Ca());
  tlstest::CertMaker leaf(tlstest::CertMaker::Options().Cn("site").Names({"DNS:localhost"}), &ca);
  tlstest::TLSNoContentServer srv(leaf.CertPEM(), leaf.KeyPEM());
  ASSERT_NE(srv.Port(), 0);
  const std::string url = "https://localhost:" + std::to_string(srv.Port()) + "/";
  tls::ResetCertificate();
  Got unknown = Get(url);
  EXPECT_NE(unknown.err.Text().find("certificate signed by unknown authority"), std::string::npos)
      << unknown.err.Text();
  ASSERT_FALSE(tls::AddCertificate(ca.CertPEM()));
  Got ok = Get(url);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.status, 204);
  CAOption zeroTrust;
  zeroTrust.ZeroTrust = true;
  Got bundleOnly = Get(url, nullptr, {WithCAOption(zeroTrust)});
  EXPECT_NE(bundleOnly.err.Text().find("certificate signed by unknown authority"), std::string::npos)
      << bundleOnly.err.Text();
  tls::ResetCertificate();
}

TEST_F(HttpTest, CancelAbortsWaitingRequest) {
  RawServer srv([](const std::string&) { return std::string(); });  // never answers
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled once the request is out and waits for its answer.
  std::thread t([c = cancel, &srv] {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !srv.Requests().empty(); }));
    c();
  });
  Got g = RunTask(Fetch(ctx, srv.Url("/"), "GET", nullptr, std::nullopt, {}, 0));
  t.join();
  EXPECT_TRUE(g.err.Is(errors::Canceled())) << g.err.Text();
  srv.Stop();
}

// A routing engine that answers every inner connection itself.
class FakeTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(constant::ConnPtr conn, constant::MetadataPtr metadata) override {
    {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(metadata);
    }
    std::string head;
    std::array<std::byte, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      IoResult r = co_await conn->Read(buf);
      if (r.value() == 0) break;
      head.append(reinterpret_cast<const char*>(buf.data()), r.value());
    }
    std::string answer = Ok("via tunnel");
    co_await conn->Write(std::as_bytes(std::span(answer.data(), answer.size())));
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
};

TEST_F(HttpTest, RequestsGoThroughTheRoutingEngine) {
  auto tunnel = std::make_shared<FakeTunnel>();
  SetTunnel(tunnel);
  Got g = Get("http://provider.example:8080/list", nullptr, {WithSpecialProxy("Group A")});
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.body, "via tunnel");
  Got plain = Get("http://10.1.2.3/x");
  ASSERT_FALSE(plain.err) << plain.err.Text();
  std::lock_guard<std::mutex> lk(tunnel->mu);
  ASSERT_EQ(tunnel->seen.size(), 2u);
  const auto& m = *tunnel->seen[0];
  EXPECT_EQ(m.Type, constant::Type::INNER);
  EXPECT_EQ(m.NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m.DNSMode, constant::DNSMode::Normal);
  EXPECT_EQ(m.Process, "ostrel");
  EXPECT_EQ(m.SpecialProxy, "Group A");
  EXPECT_EQ(m.Host, "provider.example");
  EXPECT_EQ(m.DstPort, 8080);
  const auto& p = *tunnel->seen[1];
  EXPECT_EQ(p.SpecialProxy, "");
  EXPECT_EQ(p.RemoteAddress(), "10.1.2.3:80");
}

TEST_F(HttpTest, NoTunnelDialsDirectly) {
  RawServer srv([](const std::string&) { return Ok("direct"); });
  Got g = Get(srv.Url("/"), nullptr, {WithSpecialProxy("ignored without engine")});
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.body, "direct");
}

}  // namespace
}  // namespace ostrel::http
