#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/tests/upstream_util.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::dns {
namespace {

using namespace dnstest;

// A root pool holding only the given PEM certificates.
tls::CertPoolPtr PoolOf(const std::string& pem) {
  auto pool = std::make_shared<tls::CertPool>();
  pool->AppendPEM(pem);
  return pool;
}

using ostrel::testing::RunTask;
namespace h1 = transport::http;


std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A certificate for localhost and 127.0.0.1, trusted by the encrypted
// clients for the whole test program.
struct TestCert {
  std::string dir, cert, key;
  bool ok = false;
  TestCert() {
    dir = testsupport::MakeTempDir("talvane-dnstls");
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                       "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    ok = std::system(make.c_str()) == 0;
    if (ok) {
      std::string pem = ReadFile(cert);
      SetUpstreamTLSHook([pem](tls::Config& c) { c.RootCAs = PoolOf(pem); });
    }
  }
  ~TestCert() {
    SetUpstreamTLSHook({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TestCert& Cert() {
  static TestCert c;
  return c;
}

// unbound answering dot.test. from local data, over TLS only.
class Unbound {
 public:
  std::string Start() {
    if (!Cert().ok) return "openssl is needed (Debian package openssl)";
    std::string bin = testsupport::FindProgram("unbound");
    if (bin.empty()) return "unbound is not installed (Debian package unbound)";
    dir_ = testsupport::MakeTempDir("talvane-unbound");
    port_ = testsupport::FreePort();
    std::string p = std::to_string(port_);
    std::ofstream(dir_ + "/unbound.conf") << "server:\n"
                                          << "  interface: 127.0.0.1@" << p << "\n  tls-port: " << p << "\n"
                                          << "  tls-service-key: \"" << Cert().key << "\"\n"
                                          << "  tls-service-pem: \"" << Cert().cert << "\"\n"
                                          << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                                          << "  directory: \"" << dir_ << "\"\n  pidfile: \"" << dir_ << "/u.pid\"\n"
                                          << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
                                          << "  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
                                          << "  local-zone: \"test.\" static\n"
                                          << "  local-data: \"dot.test. 60 IN A 192.0.2.53\"\n";
    if (!d_.Start({bin, "-d", "-c", dir_ + "/unbound.conf"}, port_, dir_ + "/log"))
      return "unbound did not start: " + d_.Error();
    return {};
  }
  void Restart() {
    d_.Stop();
    d_.Start({testsupport::FindProgram("unbound"), "-d", "-c", dir_ + "/unbound.conf"}, port_, dir_ + "/log");
  }
  ~Unbound() {
    d_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testsupport::Daemon d_;
  std::string dir_;
  int port_ = 0;
};

Task<int> Concurrent(ClientPtr c, int n) {
  auto [ch, rx] = queue::NewChan<bool>(static_cast<std::size_t>(n));
  struct One {
    static Task<void> Run(ClientPtr c, std::shared_ptr<queue::Chan<bool>> ch) {
      MsgResult r = co_await c->ExchangeContext(Context::Background(), Query("dot.test."));
      bool ok = !r.err() && !MsgToIP(r.value()).empty();
      ch->TrySend(ok);
    }
  };
  for (int i = 0; i < n; ++i) rt::Spawn(rt::NewStrand(), One::Run(c, ch), "test.query");
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    std::optional<bool> one = co_await rx.AsyncReceive();
    if (one && *one) ++ok;
  }
  co_return ok;
}

TEST(DnsOverTLS, AgainstUnboundWithPoolAndStaleConnections) {
  Unbound u;
  if (std::string why = u.Start(); !why.empty()) GTEST_SKIP() << why;

  ClientPtr client = One(Server("tls", u.Addr()));
  auto* dot = dynamic_cast<DoTClient*>(client.get());
  ASSERT_TRUE(dot);
  EXPECT_EQ(client->Address(), "tls://" + u.Addr());

  auto r = RunTask(client->ExchangeContext(Context::Background(), Query("dot.test.")));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value().id, 4660);
  ASSERT_EQ(MsgToIP(r.value()).size(), 1u);
  EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.53");
  EXPECT_EQ(dot->IdleConnections(), 1u);

  // Nine at once: every one is answered, at most eight connections stay.
  EXPECT_EQ(RunTask(Concurrent(client, 9)), 9);
  EXPECT_LE(dot->IdleConnections(), DoTClient::kMaxIdle);
  EXPECT_GE(dot->IdleConnections(), 2u);

  // A restarted server leaves only stale connections in the pool: the query
  // goes through them to a new one and succeeds.
  u.Restart();
  r = RunTask(client->ExchangeContext(Context::Background(), Query("dot.test.")));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(dot->IdleConnections(), 1u);

  client->ResetConnection();
  EXPECT_EQ(dot->IdleConnections(), 0u);

  ClientPtr noReuse = One(Server("tls", u.Addr(), {{"disable-reuse", "true"}}));
  for (int i = 0; i < 2; ++i) {
    r = RunTask(noReuse->ExchangeContext(Context::Background(), Query("dot.test.")));
    ASSERT_FALSE(r.err()) << r.err().Text();
  }
  EXPECT_EQ(dynamic_cast<DoTClient*>(noReuse.get())->IdleConnections(), 0u);
}

TEST(DnsOverTLS, CertificateChecksAndAddresses) {
  Unbound u;
  if (std::string why = u.Start(); !why.empty()) GTEST_SKIP() << why;
  // Without the test's own authority the certificate is refused, unless
  // checks are skipped on purpose.
  std::string pem = ReadFile(Cert().cert);
  SetUpstreamTLSHook({});
  auto refused = RunTask(One(Server("tls", u.Addr()))->ExchangeContext(Context::Background(), Query("dot.test.")));
  EXPECT_TRUE(refused.err());
  auto skipped = RunTask(One(Server("tls", u.Addr(), {{"skip-cert-verify", "true"}}))
                             ->ExchangeContext(Context::Background(), Query("dot.test.")));
  EXPECT_FALSE(skipped.err()) << skipped.err().Text();
  SetUpstreamTLSHook([pem](tls::Config& c) { c.RootCAs = PoolOf(pem); });

  EXPECT_EQ(One(Server("tls", "[2001:db8::1]:853"))->Address(), "tls://[2001:db8::1]:853");
  // Nothing listens: a new connection's failure is the query's.
  auto none = RunTask(One(Server("tls", "127.0.0.1:" + std::to_string(testsupport::FreePort())))
                          ->ExchangeContext(Context::Background(), Query("dot.test.")));
  EXPECT_TRUE(none.err());
}

// A plain-HTTP DoH server on the kernel's own HTTP/1.1 codec; the path
// chooses a misbehaviour.
class DoHServer {
 public:
  DoHServer() {
    auto [l, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener_ = l;
    port_ = l->LocalAddr().Port();
    rt::Spawn(rt::NewStrand(), acceptLoop(listener_, &requests_), "test.doh");
  }
  ~DoHServer() { listener_->Close(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Requests() const { return requests_.load(); }

 private:
  static Task<void> acceptLoop(net::ListenerPtr l, std::atomic<int>* requests) {
    for (;;) {
      net::AcceptResult a = co_await l->Accept();
      if (a.err()) co_return;
      rt::Spawn(a.value()->GetExecutor(), serve(a.value(), requests), "test.doh.conn");
    }
  }

  static Task<void> serve(net::ConnPtr conn, std::atomic<int>* requests) {
    for (;;) {
      h1::ReadRequestResult r = co_await h1::ReadRequest(conn);
      if (r.err) break;
      conn = r.conn;
      ++*requests;
      std::string target = r.head.target;
      std::string path = target.substr(0, target.find('?'));
      std::string param = target.substr(target.find("dns=") + 4);
      for (char& ch : param) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
      std::string wire;
      dnsmsg::Msg q;
      bool accept = r.head.fields.Get("Accept") == "application/dns-message" && !r.head.fields.Has("User-Agent");
      if (convert::Base64Decode(param, false, wire) ||
          q.Unpack(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size())) || !accept) {
        path = "/bad-request";
      }
      int status = 200;
      std::string body;
      if (path == "/stall-after-first" && *requests > 1) {
        // Never answers: the client's own time-out ends the request.
        co_await rt::Sleep(std::chrono::seconds(30));
        break;
      }
      if (path == "/404") {
        status = 404;
      } else if (path == "/bad-request") {
        status = 400;
      } else if (path == "/big") {
        body.assign(70000, 'x');
      } else if (path == "/garbage") {
        body = "not dns";
      } else {
        dnsmsg::Msg reply = ReplyA(q, {"192.0.2.80"});
        if (path == "/forged-id") reply.id = 77;
        if (path == "/forged-question") reply.question[0].name = "other.test.";
        if (path == "/id-seen") reply = ReplyA(q, {"192.0.2." + std::to_string(q.id)});
        std::vector<std::uint8_t> out;
        reply.Pack(out);
        body.assign(out.begin(), out.end());
      }
      h1::ResponseHead head;
      head.code = status;
      head.fields.Add("Content-Type", "application/dns-message");
      std::string text;
      if (path == "/chunked") {
        // Two chunks and a trailer, as a proxy in front of a server may send.
        head.fields.Add("Transfer-Encoding", "chunked");
        std::size_t half = body.size() / 2;
        auto hex = [](std::size_t n) {
          char b[16];
          std::snprintf(b, sizeof b, "%zx", n);
          return std::string(b);
        };
        text = h1::WriteResponseHead(head) + hex(half) + ";ext=1\r\n" + body.substr(0, half) + "\r\n" +
               hex(body.size() - half) + "\r\n" + body.substr(half) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
      } else {
        head.fields.Add("Content-Length", std::to_string(body.size()));
        text = h1::WriteResponseHead(head) + body;
      }
      IoResult w = co_await conn->Write(std::as_bytes(std::span(text.data(), text.size())));
      if (w.err()) break;
    }
    conn->Close();
  }

  net::ListenerPtr listener_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

TEST(DnsOverHTTPS, ExchangesAndRefusals) {
  DoHServer srv;
  struct Case {
    std::string path;
    std::string errPart;  // empty: success
  } cases[] = {
      {"/dns-query", ""},
      // The configured query part gives way to the dns parameter.
      {"/dns-query?ct=1&dns=AAAA", ""},
      {"/chunked", ""},
      {"/404", "expected status 200, got 404 from " + srv.Url("/404")},
      {"/forged-id", "id mismatch"},
      {"/forged-question", "question"},
      {"/big", "response body too large"},
      {"/garbage", "unpacking response from"},
  };
  for (const auto& c : cases) {
    ClientPtr client = One(Server("https", srv.Url(c.path)));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Address(), srv.Url(c.path));
    auto r = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
    if (c.errPart.empty()) {
      ASSERT_FALSE(r.err()) << c.path << ": " << r.err().Text();
      EXPECT_EQ(r.value().id, 4660) << c.path;
      ASSERT_EQ(MsgToIP(r.value()).size(), 1u);
      EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.80");
    } else {
      ASSERT_TRUE(r.err()) << c.path;
      EXPECT_NE(r.err().Text().find(c.errPart), std::string::npos) << c.path << ": " << r.err().Text();
      // The failure re-created the client and says how that went.
      EXPECT_NE(r.err().Text().find("(resErr:<nil>)"), std::string::npos) << r.err().Text();
    }
  }
}

TEST(DnsOverHTTPS, SendsIdZeroAndReusesItsConnection) {
  DoHServer srv;
  ClientPtr client = One(Server("https", srv.Url("/id-seen")));
  for (int i = 0; i < 3; ++i) {
    auto r = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.", 4660 + i)));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(r.value().id, 4660 + i);
    EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.0");
  }
  EXPECT_EQ(srv.Requests(), 3);

  // A cancelled caller gets its own error back.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = RunTask(client->ExchangeContext(ctx, Query("doh.test.")));
  EXPECT_TRUE(r.err().Is(errors::Canceled())) << r.err().Text();
}

// A time-out on a client that served before is retried twice, each time on a
// new client; one on a client made for the query is not.
TEST(DnsOverHTTPS, TimeoutsRetryOnlyOnAnExistingClient) {
  DoHServer srv;
  ClientPtr client = One(Server("https", srv.Url("/stall-after-first")));
  auto first = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
  ASSERT_FALSE(first.err()) << first.err().Text();
  auto stalled = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
  ASSERT_TRUE(stalled.err());
  EXPECT_TRUE(errors::IsTimeout(stalled.err())) << stalled.err().Text();
  EXPECT_EQ(srv.Requests(), 4);

  DoHServer fresh;
  ClientPtr other = One(Server("https", fresh.Url("/stall-after-first")));
  RunTask(other->ExchangeContext(Context::Background(), Query("doh.test.")));
  // The first query succeeded on a new client; stall the next on yet
  // another new client by resetting it.
  other->ResetConnection();
  auto once = RunTask(other->ExchangeContext(Context::Background(), Query("doh.test.")));
  EXPECT_TRUE(once.err());
  EXPECT_EQ(fresh.Requests(), 2);
}

// nghttpd serves a prepared answer over TLS; ALPN picks HTTP/2.
class Nghttpd {
 public:
  std::string Start(const std::string& answer) {
    if (!Cert().ok) return "openssl is needed (Debian package openssl)";
    std::string bin = testsupport::FindProgram("nghttpd");
    if (bin.empty()) return "nghttpd is not installed (Debian package nghttp2-server)";
    dir_ = testsupport::MakeTempDir("talvane-nghttpd");
    std::ofstream(dir_ + "/dns-query", std::ios::binary) << answer;
    port_ = testsupport::FreePort();
    if (!d_.Start({bin, "-d", dir_, "--address=127.0.0.1", std::to_string(port_), Cert().key, Cert().cert}, port_,
                  dir_ + ".log"))
      return "nghttpd did not start: " + d_.Error();
    return {};
  }
  ~Nghttpd() {
    d_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove(dir_ + ".log", ec);
  }
  int Port() const { return port_; }

 private:
  testsupport::Daemon d_;
  std::string dir_;
  int port_ = 0;
};

std::string Answer(const std::string& name, const std::string& ip) {
  dnsmsg::Msg reply = ReplyA(Query(name, 0), {ip});
  std::vector<std::uint8_t> out;
  reply.Pack(out);
  return std::string(out.begin(), out.end());
}

TEST(DnsOverHTTPS, HTTP2AgainstNghttpd) {
  Nghttpd srv;
  if (std::string why = srv.Start(Answer("doh.test.", "192.0.2.2")); !why.empty()) GTEST_SKIP() << why;
  ClientPtr client = One(Server("https", "https://localhost:" + std::to_string(srv.Port()) + "/dns-query"));
  for (int i = 0; i < 3; ++i) {
    auto r = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.2");
  }
  // Only HTTP/3 offered, and this build has none: a clear failure.
  ClientPtr h3 = One(Server("https", "https://localhost:" + std::to_string(srv.Port()) + "/dns-query", {{"h3", "true"}}));
  auto r = RunTask(h3->ExchangeContext(Context::Background(), Query("doh.test.")));
  EXPECT_NE(r.err().Text().find("HTTP1/1 and HTTP2 are not supported by this upstream"), std::string::npos)
      << r.err().Text();
}

// DoH over HTTP/3 through our QUIC against ngtcp2's server, which serves
// the answer as a static file.
TEST(DnsOverHTTPS, HTTP3AgainstNgtcp2) {
  if (!Cert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  if (testsupport::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "gtlsserver is needed (Debian package ngtcp2-server)";
  testsupport::TempDir dir("doh3");
  dir.Write("htdocs/dns-query", Answer("doh3.test.", "192.0.2.3"));
  int port = testsupport::FreePort(SOCK_DGRAM);
  testsupport::Child server({"gtlsserver", "--quiet", "-d", dir.Join("htdocs"), "127.0.0.1", std::to_string(port),
                             Cert().key, Cert().cert});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ClientPtr h3 = One(Server("https", "https://localhost:" + std::to_string(port) + "/dns-query", {{"h3", "true"}}));
  for (int i = 0; i < 2; ++i) {
    auto r = RunTask(h3->ExchangeContext(Context::Background(), Query("doh3.test.")));
    ASSERT_FALSE(r.err()) << r.err().Text();
    ASSERT_FALSE(MsgToIP(r.value()).empty());
    EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.3");
  }
}

// With "dns: {enable: true}" and nothing else, the default servers (one DoH,
// one DoT) are the ones queried; here they are pointed at local servers.
TEST(DnsDefaults, DefaultServersResolveThroughDoHAndDoT) {
  Unbound u;
  Nghttpd h;
  if (std::string why = u.Start(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = h.Start(Answer("dot.test.", "192.0.2.53")); !why.empty()) GTEST_SKIP() << why;
  config::RawConfig raw;
  ASSERT_FALSE(config::UnmarshalRawConfig("dns: {enable: true}", raw));
  auto [servers, perr] = config::ParseNameServerList(raw.DNS.NameServer);
  ASSERT_FALSE(perr);
  ASSERT_EQ(servers.size(), 2u);
  for (auto& s : servers) {
    if (s.Net == "https") s.Addr = "https://localhost:" + std::to_string(h.Port()) + "/dns-query";
    else if (s.Net == "tls") s.Addr = u.Addr();
  }
  EXPECT_EQ(servers[0].Net, "https");
  EXPECT_EQ(servers[1].Net, "tls");
  for (const auto& c : Transform(servers, nullptr)) {
    auto r = RunTask(c->ExchangeContext(Context::Background(), Query("dot.test.")));
    ASSERT_FALSE(r.err()) << c->Address() << ": " << r.err().Text();
    EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.53") << c->Address();
  }
}

class Fixed final : public Client {
 public:
  explicit Fixed(std::string ip) : ip_(std::move(ip)) {}
  std::string Address() override { return "fixed://" + ip_; }
  Task<MsgResult> ExchangeContext(ContextPtr, dnsmsg::Msg m) override { co_return MsgResult{ReplyA(m, {ip_}), {}}; }
  void ResetConnection() override {}

 private:
  std::string ip_;
};

TEST(TailscaleDNS, RegistrationsByName) {
  ClientPtr c = One(Server("tailscale", "ts"));
  EXPECT_EQ(c->Address(), "tailscale://ts");
  auto ask = [&] { return RunTask(c->ExchangeContext(Context::Background(), Query("ts.test."))); };
  EXPECT_EQ(ask().err().Text(), "proxy \"ts\" does not provide Tailscale DNS");
  auto dropOld = RegisterTailscaleDnsClient("ts", std::make_shared<Fixed>("192.0.2.1"));
  EXPECT_EQ(MsgToIP(ask().value())[0].to_string(), "192.0.2.1");
  // Re-created under the same name: the old one's unregistering leaves the
  // new one in place.
  auto dropNew = RegisterTailscaleDnsClient("ts", std::make_shared<Fixed>("192.0.2.2"));
  dropOld();
  EXPECT_EQ(MsgToIP(ask().value())[0].to_string(), "192.0.2.2");
  dropNew();
  EXPECT_TRUE(ask().err());
}

}  // namespace
}  // namespace ostrel::dns
