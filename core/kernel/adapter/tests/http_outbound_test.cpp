/*
 * Tests the HTTP CONNECT outbound: the request it writes, how the proxy's reply becomes a
 * connection or an error text, and how it reaches a proxy over TLS. Request and reply tests use an
 * in-process listener with a canned answer, which keeps the received head so that a test can
 * inspect it after the dial. The peer tests start tinyproxy, squid and stunnel and mostly fetch a
 * page through them, so they cover the whole path and not just the request text. Options come
 * either from a small helper that fills the struct or from YAML through the proxy parser, and
 * RunTask drives each dial to its result.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/http.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/convert/base64.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::RunTask;

// A proxy that records the CONNECT request and answers with a fixed reply.
class FakeProxy {
 public:
  // The handler reads one request head, stores it, sends the canned reply and then stays with the
  // connection. If no full head arrives it returns without answering, and the stored head is left
  // as it was.
  explicit FakeProxy(std::string reply)
      : reply_(std::move(reply)), server_([this](int fd) {
          std::string head, rest;
          if (!testing::RecvHead(fd, head, rest)) return;
          {
            // The head is stored before the reply goes out, so a test whose dial has returned
            // after that reply will find it in Head().
            std::lock_guard lk(mu_);
            head_ = head;
          }
          testing::SendAll(fd, reply_);
          char b[256];
          // Drops tunnel bytes until the client closes (0) or the socket fails (-1), so the
          // handler does not return while a test still uses the tunnel.
          while (::recv(fd, b, sizeof b, 0) > 0) {
          }
        }) {}
  int Port() const { return server_.Port(); }
  // Returns a copy taken under the lock. It is empty until a request has been recorded, and a
  // later connection overwrites an earlier one.
  std::string Head() const {
    std::lock_guard lk(mu_);
    return head_;
  }
  // Splits the head at each CRLF and leaves out whatever follows the last one. For example
  // "A\r\nB\r\n\r\n" gives "A", "B" and "", so a properly ended head has an empty last element.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string h = Head();
    std::size_t at = 0;
    for (std::size_t p; (p = h.find("\r\n", at)) != std::string::npos; at = p + 2) out.push_back(h.substr(at, p - at));
    return out;
  }

 private:
  std::string reply_;
  // Guards head_, which the handler writes and the test reads. It is mutable so that the const
  // Head() can lock it.
  mutable std::mutex mu_;
  std::string head_;
  // Declared last, so it is constructed after the reply, mutex and head that its handler uses, and
  // destroyed before them.
  testing::TcpServer server_;
};

// Smallest set of options for a plain TCP proxy on loopback, without credentials or extra headers.
// Tests change fields on the returned copy before they build the outbound.
HttpOption HttpOptionFor(int port) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// Uses EXPECT because the ASSERT macros only work in functions returning void. Tests that want a
// construction error call NewHttp directly.
std::shared_ptr<Http> MakeHttp(const HttpOption& o) {
  auto [h, err] = NewHttp(o);
  EXPECT_FALSE(err) << err.Text();
  return h;
}

const std::string kOk = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(HttpOutbound, RequestForm) {
  FakeProxy proxy(kOk);
  auto o = HttpOptionFor(proxy.Port());
  o.UserName = "user";
  o.Password = "pass";
  // The lower-case "host" shows that a configured header goes out in its own spelling next to the
  // generated Host line and does not replace it.
  o.Headers = {{"User-Agent", "custom/2"}, {"host", "second"}};
  auto h = MakeHttp(o);
  auto d = RunTask(h->DialContext(Context::Background(), Dest("example.com:443")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  auto lines = proxy.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "CONNECT example.com:443 HTTP/1.1");
  // Compares whole lines, including case and spacing, but not their order.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("Host: example.com:443"));
  EXPECT_TRUE(has("host: second"));
  EXPECT_TRUE(has("User-Agent: custom/2"));
  EXPECT_TRUE(has("Proxy-Connection: Keep-Alive"));
  EXPECT_TRUE(has("Proxy-Authorization: Basic " + convert::Base64Encode("user:pass")));
  // An empty last line means the head ended with the blank line that tells the proxy the request
  // is complete.
  EXPECT_EQ(lines.back(), "");
  d.value()->Close();
}

TEST(HttpOutbound, NoAuthWithoutPassword) {
  FakeProxy proxy(kOk);
  auto o = HttpOptionFor(proxy.Port());
  // A user name without a password must not produce an authorization header.
  o.UserName = "user";
  auto d = RunTask(MakeHttp(o)->DialContext(Context::Background(), Dest("[2001:db8::1]:443")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_EQ(proxy.Head().find("Proxy-Authorization"), std::string::npos);
  // The IPv6 literal keeps its brackets in the request line; without them the port could not be
  // told from the address.
  EXPECT_EQ(proxy.Lines()[0], "CONNECT [2001:db8::1]:443 HTTP/1.1");
  // With no configured User-Agent, the built-in one is sent.
  EXPECT_NE(proxy.Head().find("User-Agent: " + std::string(kHttpUserAgent)), std::string::npos);
  d.value()->Close();
}

TEST(HttpOutbound, NoHeaderInjection) {
  FakeProxy proxy(kOk);
  auto o = HttpOptionFor(proxy.Port());
  // The user name carries a CRLF and the password a lone LF, since some parsers end a line at
  // either. Both may reach the request only inside the Base64 credentials, where they cannot start
  // a header.
  o.UserName = "u\r\nX-Injected: 1";
  o.Password = "p\nX-Injected: 2";
  auto h = MakeHttp(o);
  auto d = RunTask(h->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  for (const auto& l : proxy.Lines()) EXPECT_EQ(l.find("X-Injected"), std::string::npos) << l;
  // The headers are Host, User-Agent, Proxy-Connection and Proxy-Authorization. The count also
  // catches a stray line that does not contain the searched text.
  EXPECT_EQ(proxy.Lines().size(), 6u);  // request line, four headers, blank line
  d.value()->Close();

  // A destination host with a line break is refused before anything is sent.
  auto m = Dest("example.com:80");
  m->Host = "evil.example\r\nX-Injected: 3";
  // Building the request is checked on its own as well as through the dial, so the refusal is
  // known to come from the request and not from the network.
  EXPECT_TRUE(h->BuildRequest(*m).err());
  auto bad = RunTask(h->DialContext(Context::Background(), m));
  EXPECT_TRUE(bad.err());

  // Configured headers with line breaks are refused at construction.
  auto withHeader = HttpOptionFor(proxy.Port());
  withHeader.Headers = {{"X-Ok", "a\r\nX-Injected: 4"}};
  EXPECT_TRUE(NewHttp(withHeader).err());
  // The break is now in the header name; the case before had it in the value, and both must be
  // refused.
  withHeader.Headers = {{"X-Bad\r\nX-Injected", "v"}};
  EXPECT_TRUE(NewHttp(withHeader).err());
}

// 407 and 405 have fixed texts, the two 5xx replies pass on the proxy's code and reason, and the
// others report only the code. The 204 case shows that a success status other than 200 does not
// open a tunnel.
TEST(HttpOutbound, StatusMapping) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.0 301 Moved\r\n\r\n", "can not connect remote err code: 301"},
  };
  for (const auto& c : cases) {
    // The reply is fixed at construction, so each case needs a proxy of its own.
    FakeProxy proxy(c.reply);
    auto d = RunTask(MakeHttp(HttpOptionFor(proxy.Port()))->DialContext(Context::Background(), Dest("example.com:80")));
    EXPECT_EQ(d.value(), nullptr);
    EXPECT_EQ(d.err().Text(), c.want);
  }
  // The text ends with a blank line so that the client gets a complete head and fails on its
  // content. FakeProxy keeps the connection open, so an unfinished head could leave the client
  // waiting.
  FakeProxy garbage("SSH-2.0-nope\r\n\r\n");
  auto d = RunTask(MakeHttp(HttpOptionFor(garbage.Port()))->DialContext(Context::Background(), Dest("example.com:80")));
  EXPECT_TRUE(d.err());
}

TEST(HttpOutbound, FirstTunnelBytesArriveWithTheReply) {
  // The reply and the tunnel data go out in one send, so one read may return both. A dial that
  // dropped what it had read past the blank line would lose these bytes.
  FakeProxy proxy(kOk + "early bytes");
  auto d = RunTask(MakeHttp(HttpOptionFor(proxy.Port()))->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  // "early bytes" is 11 characters long, so the read asks for exactly what was sent.
  auto got = RunTask(testing::ReadN(d.value(), 11));
  EXPECT_EQ(got.data, "early bytes");
  d.value()->Close();
}

TEST(HttpOutbound, ConnectErrorNamesTheServer) {
  int port = testing::FreePort();
  auto d = RunTask(MakeHttp(HttpOptionFor(port))->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_TRUE(d.err());
  // rfind with position 0 is a prefix test: only the part the outbound writes is fixed, while the
  // rest depends on the system's error text.
  EXPECT_EQ(d.err().Text().rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u) << d.err().Text();
}

TEST(HttpOutbound, TLSServerName) {
  // Nothing is dialled here, so the port is only a filler; the TLS settings can be read as soon as
  // the outbound is built.
  auto o = HttpOptionFor(1);
  o.TLS = true;
  o.Server = "proxy.example";
  // Without an SNI the server name falls back to the proxy's host; a configured SNI then takes its
  // place.
  EXPECT_EQ(MakeHttp(o)->TLSConfig()->ServerName, "proxy.example");
  o.SNI = "front.example";
  EXPECT_EQ(MakeHttp(o)->TLSConfig()->ServerName, "front.example");
  o.Fingerprint = "chrome";
  EXPECT_EQ(NewHttp(o).err().Text(),
            "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
            "`client-fingerprint`");
  // "abcd" is valid hex but gives 2 bytes instead of the 32 of a SHA-256 digest, so it fails on
  // length. "zz" below is not hex and fails earlier, in decoding.
  o.Fingerprint = "abcd";
  EXPECT_EQ(NewHttp(o).err().Text(), "fingerprint string length error,need sha256 fingerprint");
  o.Fingerprint = "zz";
  EXPECT_EQ(NewHttp(o).err().Text().rfind("fingerprint string decode error: ", 0), 0u);
  EXPECT_EQ(MakeHttp(HttpOptionFor(1))->TLSConfig(), nullptr);
}

// --- real proxies ------------------------------------------------------

TEST(HttpOutboundPeers, Tinyproxy) {
  testing::HttpServer page;
  auto peer = testing::StartTinyproxy();
  ASSERT_TRUE(peer.ok) << peer.Error();
  // Builds the outbound from YAML, so the way from a proxy entry to a working connection is
  // covered too.
  auto [p, err] = adapter::ParseProxy(
      testing::Yaml("name: tp\ntype: http\nserver: 127.0.0.1\nport: " + std::to_string(peer.port) + "\n"));
  ASSERT_FALSE(err) << err.Text();
  auto got = RunTask(testing::DialAndFetch(p, testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << got.value();
}

TEST(HttpOutboundPeers, TinyproxyWithBasicAuth) {
  testing::HttpServer page;
  auto peer = testing::StartTinyproxy("alice", "secret");
  ASSERT_TRUE(peer.ok) << peer.Error();
  auto o = HttpOptionFor(peer.port);
  o.UserName = "alice";
  o.Password = "secret";
  auto got = RunTask(testing::DialAndFetch(MakeHttp(o), testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
  o.Password = "wrong";
  // Only the dial is run, because the refusal must already show at CONNECT, before there is a
  // tunnel to fetch through.
  auto refused = RunTask(MakeHttp(o)->DialContext(Context::Background(), Dest(testing::PageAddr(page))));
  // tinyproxy answers a refused CONNECT with 401 rather than 407.
  EXPECT_EQ(refused.value(), nullptr);
  EXPECT_EQ(refused.err().Text(), "can not connect remote err code: 401");
}

TEST(HttpOutboundPeers, Squid) {
  testing::HttpServer page;
  auto peer = testing::StartSquid();
  ASSERT_TRUE(peer.ok) << peer.Error();
  auto got = RunTask(testing::DialAndFetch(MakeHttp(HttpOptionFor(peer.port)), testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << got.value();
}

// A test page behind tinyproxy behind stunnel, which has a fresh
// self-signed certificate for localhost.
struct HttpsProxy {
  // What failed to start, or "".
  std::string Start() {
    // The order matters: stunnel needs tinyproxy's port to forward to and the certificate to
    // present.
    tinyproxy = testing::StartTinyproxy();
    if (!tinyproxy.ok) return tinyproxy.Error();
    cert = testing::MakeCert(dir);
    if (!cert.error.empty()) return cert.error;
    stunnel = testing::StartStunnel(tinyproxy.port, cert);
    if (!stunnel.ok) return stunnel.Error();
    return "";
  }

  testing::HttpServer page;
  testing::Peer tinyproxy;
  // Members are destroyed in reverse order, so stunnel goes before the directory its certificate
  // was made in.
  testing::TempDir dir;
  testing::TestCert cert;
  testing::Peer stunnel;
};

TEST(HttpOutboundPeers, HttpsProxyBehindStunnel) {
  HttpsProxy proxy;
  ASSERT_EQ(proxy.Start(), "");
  const auto& page = proxy.page;
  const auto& cert = proxy.cert;
  const int port = proxy.stunnel.port;

  auto o = HttpOptionFor(port);
  o.TLS = true;
  o.SNI = "localhost";

  // A self-signed certificate is refused without a pin or skip-cert-verify.
  auto refused = RunTask(MakeHttp(o)->DialContext(Context::Background(), Dest(testing::PageAddr(page))));
  ASSERT_TRUE(refused.err());
  // A failed TLS handshake is reported under the same prefix as a failed TCP connect.
  EXPECT_EQ(refused.err().Text().rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u)
      << refused.err().Text();

  auto skip = o;
  skip.SkipCertVerify = true;
  auto got = RunTask(testing::DialAndFetch(MakeHttp(skip), testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);

  auto pinned = o;
  // SkipCertVerify stays off here: the matching pin alone makes the self-signed certificate
  // acceptable.
  pinned.Fingerprint = tls::CertificateFingerprint(cert.certPem);
  got = RunTask(testing::DialAndFetch(MakeHttp(pinned), testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);

  auto wrongPin = o;
  // 64 hex digits decode to 32 bytes, so the pin passes the checks at construction and the
  // mismatch shows only in the handshake.
  wrongPin.Fingerprint = std::string(64, 'a');
  auto bad = RunTask(MakeHttp(wrongPin)->DialContext(Context::Background(), Dest(testing::PageAddr(page))));
  ASSERT_TRUE(bad.err());
  EXPECT_NE(bad.err().Text().find("certificate fingerprints do not match"), std::string::npos) << bad.err().Text();
}

// client-fingerprint sends a browser hello through the kernel's own engine
// to an HTTPS proxy (stunnel in front of tinyproxy); the pin still holds, and
// REALITY without a browser hello fails before anything is sent.
TEST(HttpOutboundPeers, BrowserHelloToHttpsProxy) {
  // The engine registration is shared by the whole process, so it is made before the dials and
  // replaced with an empty one at the end of the test.
  transport::vmess::RegisterTLSEngine(transport::vmess::KernelTLSEngine());
  HttpsProxy proxy;
  ASSERT_EQ(proxy.Start(), "");
  const auto& page = proxy.page;
  const auto& cert = proxy.cert;
  const int port = proxy.stunnel.port;
  std::string base = "name: b\ntype: http\nserver: 127.0.0.1\nport: " + std::to_string(port) +
                     "\ntls: true\nsni: localhost\n";
  std::string pin = "fingerprint: " + tls::CertificateFingerprint(cert.certPem) + "\n";
  // 43 Base64 characters carry 258 bits, enough for a 32-byte key. The entry therefore passes
  // construction and the case fails at the dial, unlike the short key at the end of the test.
  std::string key = "reality-opts: {public-key: " + std::string(43, 'A') + "}\n";
  struct Case {
    std::string extra;
    std::string err;  // prefix of the dial error; empty: the page comes back
  } cases[] = {
      {pin + "client-fingerprint: chrome\n", ""},
      {pin + "client-fingerprint: firefox\n", ""},
      {pin + "client-fingerprint: random\n", ""},
      {"fingerprint: " + std::string(64, 'a') + "\nclient-fingerprint: chrome\n", "127.0.0.1:"},
      {"client-fingerprint: chrome\n", "127.0.0.1:"},  // self-signed, no pin
      {pin + key, "127.0.0.1:" + std::to_string(port) +
                      " connect error: REALITY works only with a browser ClientHello: set client-fingerprint"},
  };
  for (const auto& c : cases) {
    auto [p, err] = adapter::ParseProxy(testing::Yaml(base + c.extra));
    // Each entry in the table must parse; the expected errors belong to the dial that follows.
    ASSERT_FALSE(err) << err.Text();
    auto got = RunTask(testing::DialAndFetch(p, testing::PageAddr(page)));
    if (c.err.empty()) {
      ASSERT_FALSE(got.err()) << c.extra << got.err().Text();
      EXPECT_NE(got.value().find("hello from the test page"), std::string::npos) << c.extra;
    } else {
      ASSERT_TRUE(got.err()) << c.extra;
      EXPECT_EQ(got.err().Text().rfind(c.err, 0), 0u) << got.err().Text();
    }
  }
  // Option errors fail construction unchanged.
  auto [bad, berr] = adapter::ParseProxy(testing::Yaml(base + "reality-opts: {public-key: abc}\n"));
  EXPECT_EQ(berr.Text(), "invalid REALITY public key");
  transport::vmess::RegisterTLSEngine({});
}

}  // namespace
}  // namespace ostrel::outbound
