// The HTTP proxy: message parsing and clean-up, and the handler's behaviour
// against raw clients.
#include <gtest/gtest.h>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/listener/http/message.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::listener::http {
namespace {

using namespace testutil;

TEST(HttpMessage, RequestForms) {
  auto [r, rErr] = ParseRequestHead("GET http://a.example:8080/p?q=1 HTTP/1.1\r\nhost: b\r\n\r\n");
  ASSERT_FALSE(rErr);
  EXPECT_EQ(r.Scheme, "http");
  EXPECT_EQ(r.URLHost, "a.example:8080");
  EXPECT_EQ(r.Path, "/p?q=1");
  EXPECT_EQ(r.Header.Get("Host"), "b");
  EXPECT_EQ(r.Header.Fields()[0].key, "Host");
  auto [c, cErr] = ParseRequestHead("CONNECT h:443 HTTP/1.0\n\n");
  ASSERT_FALSE(cErr);
  EXPECT_EQ(c.Host, "h:443");
  EXPECT_EQ(c.ProtoMinor, 0);
  auto [o, oErr] = ParseRequestHead("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_FALSE(oErr);
  EXPECT_TRUE(o.Scheme.empty());
  for (const char* bad : {"GET\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nbad header\r\n\r\n", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                          "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    EXPECT_TRUE(ParseRequestHead(bad).err().Is(ErrMalformed())) << bad;
  }
}

TEST(HttpMessage, CleanUp) {
  auto [r, rErr] = ParseRequestHead(
      "GET http://[::1]:80/ HTTP/1.1\r\nConnection: X-A, Keep-Alive\r\nX-A: 1\r\nKeep-Alive: 5\r\nTE: t\r\n"
      "Proxy-Authorization: Basic x\r\nUpgrade: y\r\nX-B: 2\r\n\r\n");
  ASSERT_FALSE(rErr);
  removeHopByHopHeaders(r.Header);
  ASSERT_EQ(r.Header.Fields().size(), 1u);
  EXPECT_EQ(r.Header.Fields()[0].key, "X-B");
  removeExtraHTTPHostPort(r);
  EXPECT_EQ(r.Host, "[::1]");
  auto [k, kErr] = ParseRequestHead("GET http://h:8080/ HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(kErr);
  removeExtraHTTPHostPort(k);
  EXPECT_EQ(k.Host, "h:8080");
}

TEST(HttpMessage, Credentials) {
  auto [r, rErr] = ParseRequestHead("GET / HTTP/1.1\r\nProxy-Authorization: bASIC dTpwOng=\r\n\r\n");
  ASSERT_FALSE(rErr);
  auto [login, lerr] = decodeBasicProxyAuthorization(parseBasicProxyAuthorization(r));
  ASSERT_FALSE(lerr);
  EXPECT_EQ(login.user, "u");
  EXPECT_EQ(login.pass, "p:x");
  EXPECT_EQ(decodeBasicProxyAuthorization("dXNlcg==").err().Text(), "invalid login");
  auto [e, eErr] = ParseRequestHead("GET / HTTP/1.1\r\nProxy-Authorization: Basic \r\n\r\n");
  ASSERT_FALSE(eErr);
  EXPECT_EQ(parseBasicProxyAuthorization(e), "");
}

TEST(HttpMessage, ResponsesAndChunks) {
  auto [r, rErr] = ParseResponseHead("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", "GET");
  ASSERT_FALSE(rErr);
  EXPECT_EQ(r.Body.kind, Framing::None);
  auto [u, uErr] = ParseResponseHead("HTTP/1.0 200 OK\r\n\r\n", "GET");
  ASSERT_FALSE(uErr);
  EXPECT_EQ(u.Body.kind, Framing::UntilClose);
  EXPECT_TRUE(u.Close);
  auto [ch, chErr] = ParseChunkSize("1aF;name=v");
  ASSERT_FALSE(chErr);
  EXPECT_EQ(ch.size, 0x1afu);
  EXPECT_TRUE(ParseChunkSize("ffffffffffffffffff").err());
  EXPECT_TRUE(ParseChunkSize("").err());
}

// The HTTP port with a DIRECT tunnel.
class HttpPort : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAccess();
    tunnel_ = std::make_shared<DirectTunnel>();
    cfg_.Listen = "127.0.0.1:0";
    cfg_.AuthStore = auth::NoAuthStore();
  }
  void Start() {
    auto [l, err] = NewWithConfig(cfg_, tunnel_);
    ASSERT_FALSE(err) << err.Text();
    l_ = l;
    port_ = l->LocalAddr().Port();
  }
  void TearDown() override {
    if (l_) l_->Close();
  }
  std::string Get(int originPort, const std::string& extra = "") {
    return "GET http://127.0.0.1:" + std::to_string(originPort) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(originPort) + "\r\n" + extra + "\r\n";
  }
  std::shared_ptr<DirectTunnel> tunnel_;
  settings::AuthServer cfg_;
  inbound::AuthListenerPtr l_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpPort, LocalAnswers) {
  Start();
  {
    RawClient c(port_);
    c.Send("connect h:1 HTTP/1.1\r\n\r\n");  // not CONNECT: a plain request without a scheme
    EXPECT_EQ(c.RecvAll().substr(0, 24), "HTTP/1.1 400 Bad Request");
  }
  {
    RawClient c(port_);
    c.Send("GET /path HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(c.RecvAll().substr(0, 24), "HTTP/1.1 400 Bad Request");
  }
  {
    OriginServer origin;
    RawClient c(port_);
    c.Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.RecvUntil("\r\n\r\n"), "HTTP/1.0 200 Connection established\r\n\r\n");
  }
}

TEST_F(HttpPort, KeepAliveOnlyThroughProxyConnection) {
  Start();
  OriginServer origin;
  {
    RawClient c(port_);
    c.Send(Get(origin.Port(), "Connection: keep-alive\r\n"));
    std::string all = c.RecvAll();  // the response is marked to close
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
    EXPECT_NE(all.find("hello"), std::string::npos);
  }
  {
    RawClient c(port_);
    c.Send(Get(origin.Port(), "Proxy-Connection: Keep-Alive\r\n"));
    std::string first = c.RecvUntil("hello");
    EXPECT_NE(first.find("Keep-Alive: timeout=4"), std::string::npos) << first;
    c.Send(Get(origin.Port(), "Proxy-Connection: keep-alive\r\n"));
    EXPECT_NE(c.RecvUntil("hello").find("hello"), std::string::npos);
  }
  // Both requests of the kept connection went over one pooled upstream.
  EXPECT_EQ(origin.Connections(), 2);
}

// A client connection that reports its end only once, as some transports
// do: a later read waits until the connection is closed.
class EndOnceConn final : public net::ConnWrapper<EndOnceConn> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (ended_) {
      co_await closed_.Wait();
      co_return IoResult{0, errors::NetClosed()};
    }
    IoResult r = co_await conn_->Read(p);
    if (r.err()) ended_ = true;
    co_return r;
  }
  void Close() override {
    closed_.Set();
    conn_->Close();
  }
  bool Closed() const { return closed_.IsSet(); }

 private:
  bool ended_ = false;
  net::detail::AsyncEvent closed_;
};

Task<bool> ClosedOnceTheClientLeaves(std::shared_ptr<DirectTunnel> tunnel, std::string request) {
  auto [client, server] = deadline::Pipe();
  auto conn = std::make_shared<EndOnceConn>(server);
  rt::Spawn(co_await asio::this_coro::executor, HandleConn(conn, tunnel, auth::NoAuthStore(), nullptr), "http conn");
  co_await client->Write(std::as_bytes(std::span(request.data(), request.size())));
  std::string got;
  std::vector<std::byte> buf(4096);
  while (got.find("hello") == std::string::npos) {
    IoResult r = co_await client->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  EXPECT_NE(got.find("Keep-Alive: timeout=4"), std::string::npos) << got;
  client->Close();
  for (int i = 0; i < 100 && !conn->Closed(); ++i) co_await rt::Sleep(std::chrono::milliseconds(10));
  co_return conn->Closed();
}

// The end of a kept connection is taken by the watcher; the handler must not
// read once more and wait there.
TEST_F(HttpPort, KeptConnectionClosesWhenTheWatcherSeesTheEnd) {
  OriginServer origin;
  EXPECT_TRUE(RunTask(ClosedOnceTheClientLeaves(tunnel_, Get(origin.Port(), "Proxy-Connection: Keep-Alive\r\n"))));
}

TEST_F(HttpPort, Authentication) {
  cfg_.AuthStore = auth::NewAuthStore(transport::auth::NewAuthenticator({{"u", "p"}}));
  Start();
  OriginServer origin;
  RawClient c(port_);
  c.Send(Get(origin.Port(), "Proxy-Connection: keep-alive\r\n"));
  std::string r1 = c.RecvUntil("\r\n\r\n");
  EXPECT_EQ(r1.substr(0, 12), "HTTP/1.1 407");
  EXPECT_NE(r1.find("Proxy-Authenticate: Basic"), std::string::npos);
  c.Send(Get(origin.Port(), "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic dTp3cm9uZw==\r\n"));
  EXPECT_EQ(c.RecvUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 403");
  c.Send(Get(origin.Port(), "Proxy-Connection: keep-alive\r\nProxy-Authorization: basic dTpw\r\n"));
  EXPECT_NE(c.RecvUntil("hello").find("200 OK"), std::string::npos);
  // Authorised now: no credentials needed, and the user is empty.
  c.Send(Get(origin.Port(), "Proxy-Connection: keep-alive\r\n"));
  EXPECT_NE(c.RecvUntil("hello").find("200 OK"), std::string::npos);
  auto seen = tunnel_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().InUser, "u");
  EXPECT_EQ(seen.front().InName, "DEFAULT-HTTP");
}

TEST_F(HttpPort, UpgradeAnsweredWithoutSwitchClosesAfterResponse) {
  Start();
  OriginServer origin;
  RawClient c(port_);
  c.Send(Get(origin.Port(), "Connection: Upgrade\r\nUpgrade: websocket\r\n"));
  std::string all = c.RecvAll();
  EXPECT_NE(all.find("200 OK"), std::string::npos);
  EXPECT_NE(all.find("hello"), std::string::npos);
}

// An origin inside TLS with the given certificate.
tls::ServerContextPtr OriginTLS(const tlstest::CertMaker& cert) {
  auto [loader, lerr] = tls::NewTLSKeyPairLoader(cert.CertPEM(), cert.KeyPEM());
  EXPECT_FALSE(lerr) << lerr.Text();
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->Certificate = loader;
  auto [ctx, err] = tls::NewServerContext(cfg);
  EXPECT_FALSE(err) << err.Text();
  return ctx;
}

// Absolute-form https requests: the port opens TLS to the origin itself and
// checks the origin's certificate against the kernel's roots, so only a
// certificate of a trusted CA, valid now and naming the host, is served.
TEST_F(HttpPort, HttpsRequestsGoOverTLSWithTheCertificateChecked) {
  using tlstest::CertMaker;
  CertMaker ca{CertMaker::Options().Cn("origin ca").Ca()};
  CertMaker good{CertMaker::Options().Cn("origin").Names({"DNS:localhost", "IP:127.0.0.1"}), &ca};
  CertMaker otherName{CertMaker::Options().Cn("origin").Names({"DNS:other.example"}), &ca};
  CertMaker expired{CertMaker::Options().Cn("origin").Names({"IP:127.0.0.1"}).Days(-30, -1), &ca};
  CertMaker stranger{CertMaker::Options().Cn("origin").Names({"IP:127.0.0.1"})};
  ASSERT_FALSE(tls::AddCertificate(ca.CertPEM()));
  Start();
  struct Case {
    const char* name;
    const CertMaker* cert;
    std::string host;
    std::string status;
  } cases[] = {
      {"trusted, by IP", &good, "127.0.0.1", "HTTP/1.1 200 OK"},
      {"trusted, by name", &good, "localhost", "HTTP/1.1 200 OK"},
      {"another name", &otherName, "127.0.0.1", "HTTP/1.1 502 Bad Gateway"},
      {"expired", &expired, "127.0.0.1", "HTTP/1.1 502 Bad Gateway"},
      {"unknown authority", &stranger, "127.0.0.1", "HTTP/1.1 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    OriginServer origin(OriginTLS(*c.cert));
    std::string host = c.host + ":" + std::to_string(origin.Port());
    RawClient client(port_);
    client.Send("GET https://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string all = client.RecvAll();
    EXPECT_EQ(all.substr(0, c.status.size()), c.status) << c.name << ": " << all;
    if (c.status.ends_with("200 OK")) {
      EXPECT_TRUE(all.ends_with("hello")) << c.name << ": " << all;
    }
  }
  // A kept connection reuses its TLS upstream; an http request to the same
  // host and port does not take it.
  OriginServer origin(OriginTLS(good));
  std::string host = "127.0.0.1:" + std::to_string(origin.Port());
  RawClient client(port_);
  for (int i = 0; i < 2; ++i) {
    client.Send("GET https://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_NE(client.RecvUntil("hello").find("200 OK"), std::string::npos) << i;
  }
  EXPECT_EQ(origin.Connections(), 1);
  client.Send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(client.RecvAll().substr(0, 24), "HTTP/1.1 502 Bad Gateway");
  tls::ResetCertificate();
}

// An origin that accepts and never answers the handshake: the port gives
// up after its handshake limit (10 s) and answers 502.
TEST_F(HttpPort, HttpsHandshakeThatNeverEndsGets502) {
  Start();
  auto [silent, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  const std::string host = "127.0.0.1:" + std::to_string(silent->LocalAddr().Port());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};  // well past the limit
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET https://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(0, 24), "HTTP/1.1 502 Bad Gateway");
  silent->Close();
}

TEST_F(HttpPort, HeadOverTheLimitIsClosed) {
  Start();
  RawClient c(port_);
  c.Send("GET http://a/ HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes + 10, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.RecvAll(), "");
  // ReadHead reports the limit as its own error.
  auto err = RunTask([]() -> Task<Error> {
    auto sc = std::make_shared<testing::ScriptConn>(std::vector<std::string>{std::string(300, 'a')});
    auto bc = net::NewBufferedConn(sc);
    auto [head, e] = co_await ReadHead(*bc, 100);
    co_return e;
  }());
  EXPECT_TRUE(err.Is(ErrHeadTooLarge()));
}

}  // namespace
}  // namespace ostrel::listener::http
