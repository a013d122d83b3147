// Sudoku over the HTTP mask tunnels: our outbound reaches a local origin
// through our listener in every tunnel mode, directly and through nginx
// and haproxy in front; a refused tunnel request goes to the fallback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "core/kernel/adapter/outbound/sudoku.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/transport/sudoku/early.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// Runs the Sudoku listener and the Sudoku outbound against each other in one process, over
// loopback. The fixture's Start opens a listener and returns its port, Client builds an outbound
// with the same key, and ExpectFetches sends HTTP requests through the pair to a local origin. On
// the far side a DirectTunnel takes the flows that the listener accepts and records them for the
// tests to check. Some tests put nginx or haproxy between the two ends, and the last one writes
// raw requests to the socket to see what the fallback receives. A test has to call Start first,
// because the clients need the port it returns.
constexpr const char* kKey = "tunnel key";

class SudokuTunnel : public ::testing::Test {
 protected:
  void SetUp() override { tunnel_ = std::make_shared<DirectTunnel>(); }
  void TearDown() override {
    // l_ stays null when a test is skipped before Start or when the listener could not be made.
    if (l_) l_->Close();
  }
  // Listens on a port the system picks and returns it, or 0 if the listener was not made. Callers
  // assert on the 0, since a function that returns a value cannot use ASSERT itself.
  std::uint16_t Start(const std::string& mode, const std::string& root = "", const std::string& fallback = "") {
    sudoku::SudokuServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Key = kKey;
    c.HTTPMaskMode = mode;
    c.PathRoot = root;
    c.Fallback = fallback;
    // A test may call Start in a loop. Closing the previous listener here means TearDown has just
    // the last one left to close.
    if (l_) l_->Close();
    auto [l, err] = sudoku::Listener::New(tunnel_, {}, std::move(c));
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    l_ = l;
    return l->AddrList().at(0).Port();
  }
  // Builds an outbound whose key is the one Start gives the listener. Mode and root are passed in
  // separately from the server's, so a test can pair an "auto" listener with a client of one fixed
  // mode. An empty multiplex leaves that option at an empty string.
  static std::shared_ptr<outbound::Sudoku> Client(int port, const std::string& mode, const std::string& root = "",
                                                  const std::string& multiplex = "") {
    outbound::SudokuOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Key = kKey;
    o.HTTPMaskMode = mode;
    o.PathRoot = root;
    o.HTTPMaskMultiplex = multiplex;
    auto [s, err] = outbound::NewSudoku(o);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  // One tunnel serves every listener a test starts, so its records add up over the rounds of a
  // loop.
  std::shared_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<sudoku::Listener> l_;
};

// Fetches n times in sequence over the same outbound, so the later rounds also show that it still
// works after a finished flow. A failed ASSERT leaves this helper only; the calling test goes on
// with its next case.
void ExpectFetches(const std::shared_ptr<outbound::Sudoku>& t, int origin, int n) {
  for (int i = 0; i < n; ++i) {
    auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin)));
    ASSERT_FALSE(f.err()) << f.err().Text();
    EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
  }
}

TEST_F(SudokuTunnel, EveryModeCarriesFetchesDirectly) {
  testing::HttpServer origin;
  // Each row gives the listener's mode, the client's mode and the path root set on both ends. The
  // last two rows show that an "auto" listener takes a client of a fixed mode, and that a root
  // works when both sides name the same one.
  struct Case {
    std::string server, client, root;
  } cases[] = {
      {"stream", "stream", ""}, {"poll", "poll", ""},     {"ws", "ws", ""},
      {"auto", "auto", ""},     {"auto", "ws", "edge"}, {"auto", "poll", "edge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " <- " + c.client + " root " + c.root);
    // Each row gets a new listener, because mode and root are fixed when it is made.
    std::uint16_t port = Start(c.server, c.root);
    ASSERT_NE(port, 0);
    ExpectFetches(Client(port, c.client, c.root), origin.Port(), 3);
  }
  // Looks at the last recorded flow only, after all rows have run: the listener must have marked
  // it as Sudoku traffic.
  EXPECT_EQ(tunnel_->Seen().back().Type, constant::Type::SUDOKU);
}

TEST_F(SudokuTunnel, APortInTheMaskHostIsThePortDialled) {
  testing::HttpServer origin;
  std::uint16_t port = Start("auto");
  ASSERT_NE(port, 0);
  for (std::string mode : {"stream", "ws"}) {
    SCOPED_TRACE(mode);
    outbound::SudokuOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    // The configured port is a dead end on purpose. If the outbound dialled it, the fetch would
    // fail, so a successful fetch proves that the port in HTTPMaskHost was used.
    o.Port = testsupport::FreePort();  // nothing listens here
    o.Key = kKey;
    o.HTTPMaskMode = mode;
    o.HTTPMaskHost = "localhost:" + std::to_string(port);
    auto [c, err] = outbound::NewSudoku(o);
    ASSERT_FALSE(err) << err.Text();
    ExpectFetches(c, origin.Port(), 1);
  }
}

TEST_F(SudokuTunnel, UdpOverATunnelCarriesDatagrams) {
  UdpEcho echo;
  std::uint16_t port = Start("auto");
  ASSERT_NE(port, 0);
  for (std::string mode : {"stream", "ws"}) {
    SCOPED_TRACE(mode);
    auto t = Client(port, mode);
    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    // One packet connection carries all four datagrams of a mode.
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    std::vector<std::byte> b(65536);
    for (int i = 0; i < 4; ++i) {
      // Length and letter both change per round: 200 times 'a', then 201 times 'b', up to 203
      // times 'd'. An echo that is cut short, merged or left over from an earlier round cannot
      // match.
      std::string msg(200 + i, static_cast<char>('a' + i));
      // Each datagram is sent and its echo read before the next goes out, so the test does not
      // depend on the order of datagrams in flight.
      ASSERT_FALSE(RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *m->UDPAddr())).err());
      auto r = RunTask(ReadDatagram(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
    }
    l.value()->Close();
  }
}

TEST_F(SudokuTunnel, MultiplexedFlowsShareOneSession) {
  testing::HttpServer origin;
  std::uint16_t port = Start("auto");
  ASSERT_NE(port, 0);
  for (std::string mode : {"legacy", "stream"}) {
    SCOPED_TRACE(mode);
    // The tunnel still holds the flows of the previous mode, so the count is taken as a
    // difference. When "stream" starts, the 50 flows of "legacy" are already in it.
    std::size_t before = tunnel_->Count();
    auto t = Client(port, mode, "", "on");
    // The tasks hold t and origin by reference. Both are declared before this vector, so they
    // outlive the futures, whose destructors wait for tasks started with std::launch::async.
    std::vector<std::future<testing::FetchResult>> fetches;
    for (int i = 0; i < 50; ++i)
      fetches.push_back(std::async(std::launch::async, [&] {
        return RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
      }));
    // Collects the results in starting order; get() blocks until that fetch is done, so after the
    // loop all 50 have reached the tunnel.
    for (auto& f : fetches) {
      auto r = f.get();
      ASSERT_FALSE(r.err()) << r.err().Text();
      EXPECT_NE(r.value().find("hello"), std::string::npos);
    }
    // Multiplexing must not merge flows at the tunnel: 50 fetches have to arrive as 50 separate
    // connections.
    EXPECT_EQ(tunnel_->Count() - before, 50u);
  }
}

// A reverse proxy in front of the listener, started for one test.
struct Front {
  // Declared before the daemon, so it is destroyed after it: the directory with the configuration
  // and logs outlives the Daemon object.
  testsupport::TempDir tmp{"sudoku-front"};
  testsupport::Daemon d;
  // Chosen when the Front is made, because the port has to be written into the configuration
  // before the program starts.
  int port = testsupport::FreePort();
  bool ok = false;
};

// Writes a configuration that keeps nginx's pid file, logs and temporary paths inside the test's
// directory, then starts it in front of upstream. With the daemon and the master process off,
// nginx stays a single foreground process that Daemon can hold.
bool StartNginx(Front& f, int upstream) {
  std::string t = f.tmp.Path();
  // Buffering is off in both directions, since nginx would otherwise hold back parts of a
  // long-lived stream. The map sends "Connection: upgrade" on when the client asked for an upgrade
  // and "close" when it did not, which lets one location serve WebSocket and plain requests. A
  // body size of 0 lifts nginx's limit on uploads.
  std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + t + "/nginx.pid;\nerror_log " + t +
                     "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                     "  client_body_temp_path " + t + "/body;\n  proxy_temp_path " + t + "/proxy;\n"
                     "  fastcgi_temp_path " + t + "/fcgi;\n  uwsgi_temp_path " + t + "/uwsgi;\n  scgi_temp_path " + t +
                     "/scgi;\n  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                     "  server {\n    listen 127.0.0.1:" + std::to_string(f.port) + ";\n    location / {\n"
                     "      proxy_pass http://127.0.0.1:" + std::to_string(upstream) + ";\n"
                     "      proxy_http_version 1.1;\n      proxy_buffering off;\n      proxy_request_buffering off;\n"
                     "      client_max_body_size 0;\n      proxy_read_timeout 120s;\n      proxy_set_header Host $host;\n"
                     "      proxy_set_header Upgrade $http_upgrade;\n"
                     "      proxy_set_header Connection $connection_upgrade;\n    }\n  }\n}\n";
  std::string path = f.tmp.Write("nginx.conf", conf);
  f.ok = f.d.Start({testsupport::FindProgram("nginx"), "-p", t, "-c", path}, f.port, t + "/out.log");
  return f.ok;
}

// Does the same job as StartNginx with the same signature, so both fit the table in
// EveryModeThroughNginxAndHaproxy. The -db flag keeps haproxy in the foreground.
bool StartHaproxy(Front& f, int upstream) {
  // Unless the configuration names a "default" resolvers section, haproxy
  // makes one from /etc/resolv.conf and opens a socket to that name server.
  std::string conf = "resolvers default\ndefaults\n  mode http\n  timeout connect 5s\n  timeout client 130s\n  timeout server 130s\n"
                     "  timeout tunnel 130s\nfrontend in\n  bind 127.0.0.1:" + std::to_string(f.port) +
                     "\n  default_backend out\nbackend out\n  server s1 127.0.0.1:" + std::to_string(upstream) + "\n";
  std::string path = f.tmp.Write("haproxy.cfg", conf);
  f.ok = f.d.Start({testsupport::FindProgram("haproxy"), "-db", "-f", path}, f.port, f.tmp.Join("out.log"));
  return f.ok;
}

// nginx ends TLS in front of the listener; the kernel's pool trusts its CA.
// With http2 on, stream and poll tunnels take HTTP/2 (ALPN h2) to nginx; the
// WebSocket upgrade stays on HTTP/1.1.
TEST_F(SudokuTunnel, TlsTunnelsThroughAnNginxFront) {
  if (!testsupport::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  testing::HttpServer origin;
  std::uint16_t port = Start("auto");
  ASSERT_NE(port, 0);
  tlstest::CertMaker ca{tlstest::CertMaker::Options().Cn("mask ca").Ca()};
  tlstest::CertMaker leaf{tlstest::CertMaker::Options().Cn("localhost").Names({"DNS:localhost"}), &ca};
  ASSERT_FALSE(tls::AddCertificate(ca.CertPEM()));
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "http2" : "http/1.1");
    // Each round has its own directory, port and nginx process, as http2 is a setting of the
    // listen line.
    Front f;
    std::string t = f.tmp.Path();
    std::string crt = f.tmp.Write("front.crt", leaf.CertPEM()), key = f.tmp.Write("front.key", leaf.KeyPEM());
    // Differs from StartNginx in ending TLS and in logging just $server_protocol per request. That
    // log is how the test learns which HTTP version the client used.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + t + "/nginx.pid;\nerror_log " + t +
                       "/error.log;\nevents { worker_connections 256; }\nhttp {\n  log_format proto '$server_protocol';\n"
                       "  access_log " + t + "/access.log proto;\n"
                       "  client_body_temp_path " + t + "/body;\n  proxy_temp_path " + t + "/proxy;\n"
                       "  fastcgi_temp_path " + t + "/fcgi;\n  uwsgi_temp_path " + t + "/uwsgi;\n  scgi_temp_path " + t +
                       "/scgi;\n  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(f.port) + (http2 ? " ssl http2;\n" : " ssl;\n") +
                       "    ssl_certificate " + crt + ";\n    ssl_certificate_key " + key + ";\n    location / {\n"
                       "      proxy_pass http://127.0.0.1:" + std::to_string(port) + ";\n"
                       "      proxy_http_version 1.1;\n      proxy_buffering off;\n      proxy_request_buffering off;\n"
                       "      client_max_body_size 0;\n"
                       "      proxy_set_header Upgrade $http_upgrade;\n"
                       "      proxy_set_header Connection $connection_upgrade;\n    }\n  }\n}\n";
    std::string path = f.tmp.Write("nginx.conf", conf);
    ASSERT_TRUE(f.d.Start({testsupport::FindProgram("nginx"), "-p", t, "-c", path}, f.port, t + "/out.log"))
        << f.d.Error();
    for (std::string mode : {"stream", "poll", "ws"}) {
      SCOPED_TRACE(mode);
      const std::string logged = f.tmp.Join("access.log");
      // Starts each mode with an empty log. Otherwise an "HTTP/2.0" line left by stream would
      // satisfy the check made for poll.
      f.tmp.Write("access.log", "");
      outbound::SudokuOption o;
      o.Name = "s";
      o.Server = "127.0.0.1";
      o.Port = f.port;
      o.Key = kKey;
      o.HTTPMaskMode = mode;
      o.HTTPMaskTLS = true;
      o.HTTPMaskHost = "localhost";
      auto [c, err] = outbound::NewSudoku(o);
      ASSERT_FALSE(err) << err.Text();
      ExpectFetches(c, origin.Port(), 2);
      // nginx logs a request when it ends, so a tunnel that is still open would be absent from the
      // log read next.
      EXPECT_FALSE(c->Close());
      std::ifstream in(logged);
      std::stringstream seen;
      seen << in.rdbuf();
      // The condition groups as (http2 and not ws): with http2 on, stream and poll want "HTTP/2.0"
      // and ws wants "HTTP/1.1"; with it off, all three want "HTTP/1.1".
      const std::string want = http2 && mode != "ws" ? "HTTP/2.0" : "HTTP/1.1";
      EXPECT_NE(seen.str().find(want), std::string::npos) << seen.str();
      // Requests of the tunnel before may still come in late; without http2
      // none can be HTTP/2.
      if (!http2) {
        EXPECT_EQ(seen.str().find("HTTP/2.0"), std::string::npos) << seen.str();
      }
    }
  }
  tls::ResetCertificate();
}

TEST_F(SudokuTunnel, EveryModeThroughNginxAndHaproxy) {
  testing::HttpServer origin;
  std::uint16_t port = Start("auto");
  ASSERT_NE(port, 0);
  struct Proxy {
    const char* name;
    bool (*start)(Front&, int);
  } proxies[] = {{"nginx", StartNginx}, {"haproxy", StartHaproxy}};
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.name);
    if (!testsupport::HaveProgram(p.name)) GTEST_SKIP() << p.name << " is not installed";
    // Lives for one proxy, while the listener behind it stays the same for both.
    Front f;
    ASSERT_TRUE(p.start(f, port)) << f.d.Error();
    // Multiplex "auto": one reused HTTP client, kept-alive through the front.
    const std::pair<std::string, std::string> clients[] = {
        {"stream", ""}, {"poll", ""}, {"ws", ""}, {"auto", ""}, {"stream", "auto"}, {"poll", "auto"}};
    for (const auto& [mode, mux] : clients) {
      SCOPED_TRACE(mode + " multiplex " + mux);
      // The client dials the front's port, not the listener's, so the fetches can succeed only
      // through the proxy.
      ExpectFetches(Client(f.port, mode, "", mux), origin.Port(), 3);
    }
  }
}

// Sends req on a new connection to port and reads the answer until close.
std::string ExchangeUntilClose(int port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each read to ten seconds, so a peer that neither sends nor closes cannot hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  // Ends on a close (0) and also on an error or timeout (-1); either way the caller gets what has
  // arrived so far.
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
  ::close(fd);
  return out;
}

TEST_F(SudokuTunnel, BadAndReplayedRequestsGoToTheFallback) {
  // The fallback's handler runs apart from the test body, so the lock guards received on both
  // sides.
  std::mutex mu;
  std::vector<std::string> received;
  testing::TcpServer fallback([&](int fd) {
    std::string got;
    char buf[4096];
    timeval tv{1, 0};  // a hand-over with nothing to replay sends nothing
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads until the blank line that ends a request head. When nothing comes, the timeout breaks
    // the loop and an empty string is recorded, which is the result expected for the replay.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    {
      // Recorded before the reply is sent. Once ExchangeUntilClose has returned the word
      // "fallback", the entry is already in the list, and since the exchanges run one after
      // another the order is fixed.
      std::lock_guard lk(mu);
      received.push_back(got);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nfallback";
    (void)!::write(fd, reply.data(), reply.size());
  });
  std::uint16_t port = Start("stream", "", "127.0.0.1:" + std::to_string(fallback.Port()));
  ASSERT_NE(port, 0);

  // A token made with another key.
  auto other = transport::sudoku::httpmask::TunnelAuth::New("some other seed");
  // Mode, method and path agree with what the token was made for, so the seed is the one thing
  // that can get this request refused.
  std::string bad = "GET /session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " +
                    other->Token("stream", "GET", "/session", std::chrono::system_clock::now()) + "\r\n\r\n";
  EXPECT_NE(ExchangeUntilClose(port, bad).find("fallback"), std::string::npos);

  // A session request with early data, sent twice: the second is a replay.
  transport::sudoku::ProtocolConfig cfg = Client(port, "stream")->BaseConfig();
  auto [eh, err] = RunTask(transport::sudoku::NewClientHTTPMaskEarlyHandshake(cfg));
  ASSERT_FALSE(err) << err.Text();
  // The seed is derived from the listener's own key, so this token is accepted, unlike the one
  // above.
  auto auth = transport::sudoku::httpmask::TunnelAuth::New(transport::sudoku::ClientAEADSeed(kKey));
  std::string req = "GET /session?ed=" + transport::sudoku::httpmask::Base64URL(eh->RequestPayload) +
                    " HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " +
                    auth->Token("stream", "GET", "/session", std::chrono::system_clock::now()) + "\r\n\r\n";
  std::string first = ExchangeUntilClose(port, req);
  // rfind with position 0 tests the start of the text only, so the answer must begin with exactly
  // these lines. They tell the tunnel's reply from the fallback's, which is a 200 too.
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("\ned="), std::string::npos);
  // Exactly the same bytes again, on a new connection: the token is the one that has just worked,
  // and still the request must end at the fallback.
  EXPECT_NE(ExchangeUntilClose(port, req).find("fallback"), std::string::npos);

  std::lock_guard lk(mu);
  // Two entries, for the bad token and the replay. The accepted session request must not have
  // reached the fallback.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], bad);  // the whole request, byte for byte
  EXPECT_EQ(received[1].size(), 0u);  // a refused early handshake replays nothing
}

}  // namespace
}  // namespace ostrel::listener
