#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/tests/upstream_util.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/faulty_udp_relay.hpp"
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
// clients for the whole test program; the test processes share it.
struct TestCert {
  std::string cert, key;
  bool ok = false;
  TestCert() {
    const testsupport::CertFiles& shared = testsupport::LocalhostRsaCert();
    cert = shared.cert;
    key = shared.key;
    ok = shared.ok;
    if (ok) {
      std::string pem = ReadFile(cert);
      SetUpstreamTLSHook([pem](tls::Config& c) { c.RootCAs = PoolOf(pem); });
    }
  }
  ~TestCert() { SetUpstreamTLSHook({}); }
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
        (void)reply.Pack(out);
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
// Asks on another thread and moves the kernel clock a second at a time
// until the answer or the client's own time-out came.
MsgResult AskOnDrivenClock(const rt::testing::DrivenClock& clock, ClientPtr client) {
  auto answer = std::async(std::launch::async,
                           [client] { return RunTask(client->ExchangeContext(Context::Background(), Query("doh.test."))); });
  EXPECT_TRUE(ostrel::testing::AdvanceUntil(
      clock, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(1), 120));
  return answer.get();
}

TEST(DnsOverHTTPS, TimeoutsRetryOnlyOnAnExistingClient) {
  rt::testing::DrivenClock clock;
  DoHServer srv;
  ClientPtr client = One(Server("https", srv.Url("/stall-after-first")));
  auto first = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
  ASSERT_FALSE(first.err()) << first.err().Text();
  auto stalled = AskOnDrivenClock(clock, client);
  ASSERT_TRUE(stalled.err());
  EXPECT_TRUE(errors::IsTimeout(stalled.err())) << stalled.err().Text();
  EXPECT_EQ(srv.Requests(), 4);

  DoHServer fresh;
  ClientPtr other = One(Server("https", fresh.Url("/stall-after-first")));
  (void)RunTask(other->ExchangeContext(Context::Background(), Query("doh.test.")));
  // The first query succeeded on a new client; stall the next on yet
  // another new client by resetting it.
  other->ResetConnection();
  auto once = AskOnDrivenClock(clock, other);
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
  (void)reply.Pack(out);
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
  ASSERT_TRUE(testsupport::WaitForUdpPort(port, std::chrono::seconds(10), server.Pid())) << "gtlsserver did not start";
  ClientPtr h3 = One(Server("https", "https://localhost:" + std::to_string(port) + "/dns-query", {{"h3", "true"}}));
  for (int i = 0; i < 2; ++i) {
    auto r = RunTask(h3->ExchangeContext(Context::Background(), Query("doh3.test.")));
    ASSERT_FALSE(r.err()) << r.err().Text();
    ASSERT_FALSE(MsgToIP(r.value()).empty());
    EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.3");
  }
}

// The DNS query in a DoH target ("...?dns=<base64url>"), or none.
std::optional<dnsmsg::Msg> QueryIn(const std::string& target) {
  auto at = target.find("dns=");
  if (at == std::string::npos) return std::nullopt;
  std::string param = target.substr(at + 4);
  for (char& ch : param) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  std::string wire;
  dnsmsg::Msg q;
  if (convert::Base64Decode(param, false, wire) ||
      q.Unpack(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size())))
    return std::nullopt;
  return q;
}

// Our HTTP/3 DoH server on a UDP port of 127.0.0.1, answering 192.0.2.3;
// it hands out tickets that allow 0-RTT. closeRequest: that request (from
// 1) gets no answer, its connection closes without error instead.
class H3DoHServer {
 public:
  explicit H3DoHServer(std::uint16_t port = 0, int closeRequest = 0) {
    state_->closeRequest = closeRequest;
    auto [u, uerr] = net::ListenUdp(rt::NewStrand(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (uerr) return;
    transport::quic::ListenerOptions o;
    o.tls.certFile = Cert().cert;
    o.tls.keyFile = Cert().key;
    o.tls.alpn = {"h3"};
    o.tls.enableEarlyData = true;
    auto [l, lerr] = transport::quic::QuicListener::Listen(u, o);
    if (lerr) return;
    listener_ = l;
    rt::Spawn(rt::NewStrand(), accept(l, state_), "test.doh3");
  }
  ~H3DoHServer() {
    if (listener_) listener_->Close();
  }
  bool Ok() const { return listener_ != nullptr; }
  std::uint16_t Port() const { return listener_->LocalAddr().Port(); }
  int Requests() const { return state_->requests.load(); }

 private:
  struct State {
    std::atomic<int> requests{0};
    int closeRequest = 0;
  };
  static Task<void> accept(std::shared_ptr<transport::quic::QuicListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto [c, err] = co_await l->Accept();
      if (err) co_return;
      rt::Spawn(c->strand(), serve(c, st), "test.doh3.conn");
    }
  }
  static Task<void> serve(transport::quic::QuicConnPtr c, std::shared_ptr<State> st) {
    std::weak_ptr<transport::quic::QuicConn> weak = c;
    auto handler = [st, weak](const transport::http3::Request& req) {
      transport::http3::Response resp;
      if (++st->requests == st->closeRequest) {
        if (auto conn = weak.lock()) (void)conn->CloseWithError(0, "");
        return resp;
      }
      auto q = QueryIn(req.path);
      if (!q) {
        resp.status = 400;
        return resp;
      }
      std::vector<std::uint8_t> out;
      (void)ReplyA(*q, {"192.0.2.3"}).Pack(out);
      resp.status = 200;
      resp.headers = {{"content-type", "application/dns-message"}};
      resp.body.assign(out.begin(), out.end());
      return resp;
    };
    (void)co_await transport::http3::Server::Serve(c, handler);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<transport::quic::QuicListener> listener_;
};

// A bound POSIX socket: UDP that drops whatever arrives, or TCP that
// listens and never answers.
class SilentPort {
 public:
  SilentPort(int type, std::uint16_t port) {
    fd_ = ::socket(AF_INET, type, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd_, 16) == 0);
  }
  ~SilentPort() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::uint64_t QuicVarint(const std::uint8_t*& p, const std::uint8_t* end) {
  if (p >= end) return UINT64_MAX;
  const int len = 1 << (*p >> 6);
  if (end - p < len) return UINT64_MAX;
  std::uint64_t v = *p++ & 0x3f;
  for (int i = 1; i < len; ++i) v = (v << 8) | *p++;
  return v;
}

// The QUIC 0-RTT packets in datagrams, coalesced ones included.
int EarlyPackets(const std::vector<std::string>& datagrams) {
  int found = 0;
  for (const auto& d : datagrams) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
    const auto* end = p + d.size();
    while (end - p > 7 && (*p & 0x80)) {
      const int type = (*p >> 4) & 3;  // 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry
      p += 5;
      for (int cid = 0; cid < 2 && p < end; ++cid) p += 1 + *p;
      if (type == 3 || p > end) break;
      if (type == 0) {
        const std::uint64_t token = QuicVarint(p, end);
        if (token > static_cast<std::uint64_t>(end - p)) break;
        p += token;
      }
      const std::uint64_t len = QuicVarint(p, end);
      if (len > static_cast<std::uint64_t>(end - p)) break;
      if (type == 1) ++found;
      p += len;
    }
  }
  return found;
}

// A relay that holds the server's datagrams back, so that a client's
// handshake lasts at least that long.
testsupport::FaultyUdpRelay::Faults SlowServer() {
  testsupport::FaultyUdpRelay::Faults f;
  f.delayFromServer = std::chrono::milliseconds(200);
  return f;
}

// With prefer-h3 a QUIC handshake races a TLS one on the same port; the
// first to finish decides, and a failed TLS attempt leaves HTTP/3.
TEST(DnsOverHTTPS, HTTP3RacesTLSOverTCP) {
  if (!Cert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  // Over TCP: nghttpd (and then nothing answers over UDP), a port that
  // never answers, or none; otherwise our HTTP/3 server serves the port.
  enum class Tcp { Nghttpd, Silent, Refused };
  struct Case {
    std::string name;
    Tcp tcp;
    std::string answer;
    bool namesURL;  // the line begins with the URL in brackets
    std::string logged;
  } cases[] = {
      {"QUIC gets no answer", Tcp::Nghttpd, "192.0.2.2", true,
       "using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"},
      {"TLS gets no answer", Tcp::Silent, "192.0.2.3", true,
       "using HTTP/3 for this upstream: QUIC was faster"},
      {"TLS is refused", Tcp::Refused, "192.0.2.3", false, "probing TLS: opening TLS connection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::testing::LogRecorder logs;
    Nghttpd web;
    std::unique_ptr<H3DoHServer> h3;
    std::unique_ptr<SilentPort> silentTcp, silentUdp;
    std::unique_ptr<testsupport::FaultyUdpRelay> relay;
    std::uint16_t port = 0;
    if (c.tcp == Tcp::Nghttpd) {
      if (std::string why = web.Start(Answer("doh.test.", "192.0.2.2")); !why.empty()) GTEST_SKIP() << why;
      port = static_cast<std::uint16_t>(web.Port());
      silentUdp = std::make_unique<SilentPort>(SOCK_DGRAM, port);
      ASSERT_TRUE(silentUdp->Ok());
    } else if (c.tcp == Tcp::Refused) {
      // QUIC through a relay that slows it, so the refusal comes first.
      h3 = std::make_unique<H3DoHServer>();
      ASSERT_TRUE(h3->Ok());
      relay = std::make_unique<testsupport::FaultyUdpRelay>(h3->Port(), SlowServer());
      port = relay->Port();
    } else {
      // A TCP port that never answers, where the HTTP/3 server takes UDP.
      for (int attempt = 0; attempt < 5 && !(h3 && h3->Ok()); ++attempt) {
        port = static_cast<std::uint16_t>(testsupport::FreePort());
        silentTcp = std::make_unique<SilentPort>(SOCK_STREAM, port);
        if (silentTcp->Ok()) h3 = std::make_unique<H3DoHServer>(port);
      }
      ASSERT_TRUE(h3 && h3->Ok());
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
    NameServer ns = Server("https", url);
    ns.PreferH3 = true;
    ClientPtr client = One(ns);
    for (int i = 0; i < 2; ++i) {
      auto r = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
      ASSERT_FALSE(r.err()) << r.err().Text();
      ASSERT_FALSE(MsgToIP(r.value()).empty());
      EXPECT_EQ(MsgToIP(r.value())[0].to_string(), c.answer);
    }
    EXPECT_TRUE(logs.WaitFor(c.namesURL ? "[" + url + "] " + c.logged : c.logged));
    if (h3) {
      EXPECT_EQ(h3->Requests(), 2);
    }
  }
}

// Once a connection left a ticket, the next connection sends its query as
// 0-RTT data, before its handshake has ended.
TEST(DnsOverHTTPS, HTTP3SendsTheQueryAsEarlyDataWithATicket) {
  if (!Cert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  H3DoHServer srv;
  ASSERT_TRUE(srv.Ok());
  testsupport::FaultyUdpRelay relay(srv.Port(), SlowServer());
  ClientPtr client =
      One(Server("https", "https://127.0.0.1:" + std::to_string(relay.Port()) + "/dns-query", {{"h3", "true"}}));
  std::vector<int> early;
  for (int i = 0; i < 3; ++i) {
    auto r = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.3");
    early.push_back(EarlyPackets(relay.FromClients()));
    client->ResetConnection();
  }
  // The first connection had no ticket; each later one sent early data.
  EXPECT_EQ(early[0], 0);
  EXPECT_GT(early[1], early[0]);
  EXPECT_GT(early[2], early[1]);
  EXPECT_EQ(srv.Requests(), 3);
}

// A server that refused our 0-RTT data (here: restarted, with new ticket
// keys) leaves the client without tickets, so its next connection does not
// try early data again.
TEST(DnsOverHTTPS, HTTP3DropsItsTicketsWhenEarlyDataWasRefused) {
  if (!Cert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  auto srv = std::make_unique<H3DoHServer>();
  ASSERT_TRUE(srv->Ok());
  const std::uint16_t port = srv->Port();
  testsupport::FaultyUdpRelay relay(port, SlowServer());
  ClientPtr client =
      One(Server("https", "https://127.0.0.1:" + std::to_string(relay.Port()) + "/dns-query", {{"h3", "true"}}));
  auto query = [&] {
    auto r = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
    EXPECT_FALSE(r.err()) << r.err().Text();
    client->ResetConnection();
    return EarlyPackets(relay.FromClients());
  };
  EXPECT_EQ(query(), 0);
  srv.reset();
  // The old socket closes on its own strand: wait for the port.
  for (int attempt = 0; attempt < 100 && !(srv && srv->Ok()); ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    srv = std::make_unique<H3DoHServer>(port);
  }
  ASSERT_TRUE(srv->Ok());
  // The stale ticket still sends early data, which the new server refuses;
  // the query is answered all the same.
  const int refused = query();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(query(), refused);
  EXPECT_EQ(srv->Requests(), 2);
}

// A query on a connection that the server closed without an error goes
// again on a new connection; one made for the query itself does not.
TEST(DnsOverHTTPS, HTTP3RetriesAfterAQUICCloseWithoutError) {
  if (!Cert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  struct Case {
    std::string name;
    int closeRequest;
    bool resetFirst;  // the failing query runs on a new client
    bool ok;
    int requests;
  } cases[] = {
      {"existing connection", 2, false, true, 3},
      {"new connection", 2, true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H3DoHServer srv(0, c.closeRequest);
    ASSERT_TRUE(srv.Ok());
    ClientPtr client =
        One(Server("https", "https://127.0.0.1:" + std::to_string(srv.Port()) + "/dns-query", {{"h3", "true"}}));
    auto first = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
    ASSERT_FALSE(first.err()) << first.err().Text();
    if (c.resetFirst) client->ResetConnection();
    auto second = RunTask(client->ExchangeContext(Context::Background(), Query("doh.test.")));
    EXPECT_EQ(!second.err(), c.ok) << second.err().Text();
    EXPECT_EQ(srv.Requests(), c.requests);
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
