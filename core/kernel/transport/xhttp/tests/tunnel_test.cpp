// Our XHTTP client against our server handler on loopback, each mode over
// HTTP/1.1 and HTTP/2, plus the reuse manager's hand-out rules.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/http/server.hpp"
#include "core/kernel/transport/xhttp/client.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/quic/tests/quic_fixture.hpp"
#include "core/kernel/transport/xhttp/server.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/wait.hpp"

#include <unistd.h>

namespace ostrel::transport::xhttp {
namespace {

using testing::RunTask;
namespace http = transport::http;

// Sends back whatever arrives until a read or a write fails, then closes its end. This is the
// handler the servers below run for every tunnel unless a test passes another one.
Task<void> Echo(net::ConnPtr c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto [n, err] = co_await c->Read(buf);
    // A read may hand over bytes together with an error, so the bytes are echoed before err is
    // looked at. Checking err first would drop the tail of a tunnel that ends with its last data.
    if (n > 0) {
      IoResult w = co_await c->Write(std::span(buf.data(), n));
      if (w.err()) break;
    }
    if (err) break;
  }
  c->Close();
}

// Keeps one HTTP/1.1 or HTTP/2 test server alive. A test holds it until its client is done; the
// destructor closes the HTTP server first and the tunnel handler after it.
struct Peer {
  std::shared_ptr<ServerHandler> handler;
  std::shared_ptr<http::Server> server;
  std::uint16_t port = 0;
  ~Peer() {
    if (server) server->Close();
    if (handler) handler->Close();
  }
};

// Serves s on a fresh loopback port; 0 when none could be opened.
std::uint16_t ServeLoopback(std::shared_ptr<http::Server> s) {
  // Port 0 lets the system pick a free port, which is then read back from the listener, so tests
  // running side by side do not collide.
  auto [l, lerr] = net::ListenTcp({asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(lerr);
  if (lerr) return 0;
  const std::uint16_t port = l->LocalAddr().Port();
  // The server and the listener are parameters, not captures: a coroutine keeps its parameters in
  // its own frame, while captures would vanish with this temporary lambda as soon as Spawn
  // returns.
  rt::Spawn(rt::NewStrand(), [](std::shared_ptr<http::Server> s, net::ListenerPtr l) -> Task<void> {
    (void)co_await s->Serve(l);
  }(std::move(s), l), "test server");
  return port;
}

// Builds the handler, puts an HTTP server around it and starts serving at once; the port in the
// returned peer is what a client dials. It stays 0 when the listener could not be opened.
std::unique_ptr<Peer> StartServer(Config cfg, bool h2, ConnHandler h = Echo) {
  auto p = std::make_unique<Peer>();
  auto [handler, err] = ServerHandler::NewServerHandler(std::move(cfg), std::move(h), nullptr);
  EXPECT_FALSE(err) << err.Text();
  p->handler = handler;
  p->server = std::make_shared<http::Server>(handler->AsHandler());
  // The HTTP server asks the handler, request by request, whether the body is to be streamed. The
  // lambda holds the handler by shared pointer, so the callback stays valid for as long as the
  // server does.
  p->server->streamBody = [handler](const http::RequestHead& head) { return handler->StreamBody(head); };
  // Clear-text loopback has no ALPN to tell the protocols apart, so each connection is declared
  // HTTP/2 here. The client has to be given "h2" as well, or the two ends would speak different
  // protocols.
  if (h2) p->server->isH2 = [](const net::ConnPtr&) { return true; };
  p->port = ServeLoopback(p->server);
  return p;
}

Task<errors::Result<net::ConnPtr>> DialPort(std::uint16_t port) {
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_return co_await net::DialTcp(to);
}

// Makes the raw dial function the client's transports call. The context is ignored, and the
// counter goes up before the connection attempt, so a failed dial counts too.
DialRawFunc Dialer(std::uint16_t port, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [port, dials](ContextPtr) -> Task<errors::Result<net::ConnPtr>> {
    if (dials) ++*dials;
    return DialPort(port);
  };
}

// One parameter set: the client's XHTTP mode, and whether client and front server speak HTTP/2 or
// HTTP/1.1.
struct Mode {
  std::string mode;
  bool h2;
};

// Sends all of data, then reads until as many bytes have come back. Nothing is read before the
// last piece is written, so the echo of the early pieces has to wait in the buffers on the way.
Task<std::string> Exchange(net::ConnPtr c, std::string data) {
  std::string got;
  std::vector<std::byte> buf(16 * 1024);
  // Writes in pieces while the echo comes back.
  for (std::size_t off = 0; off < data.size(); off += 10000) {
    // substr shortens the last piece by itself: 200000 bytes make 20 pieces of 10000, while 3000
    // bytes make a single piece of 3000.
    auto piece = std::string_view(data).substr(off, 10000);
    auto w = co_await c->Write(std::as_bytes(std::span(piece.data(), piece.size())));
    if (w.err()) co_return "write: " + w.err().Text();
  }
  while (got.size() < data.size()) {
    auto [n, err] = co_await c->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), n);
    // The error text is appended to what has arrived, so the caller's comparison with the sent
    // data fails and its message shows the cause. That holds even if the error comes along with
    // the last bytes.
    if (err) co_return got + " read: " + err.Text();
  }
  co_return got;
}

// Opens one tunnel, echoes d through it and closes it. Failures come back as text in place of the
// data, so a single comparison in the test covers dialling, writing and reading.
Task<std::string> RoundTrip(std::shared_ptr<Client> c, std::string d) {
  auto [conn, err] = co_await c->Dial(Context::Background());
  if (err) co_return "dial: " + err.Text();
  std::string got = co_await Exchange(conn, d);
  conn->Close();
  co_return got;
}

std::string Pattern(std::size_t n) {
  std::string data(n, '\0');
  // Repeats the letters a to w, so byte 23 is an 'a' again. As 23 divides neither the 10000 byte
  // pieces nor the power-of-two buffers, a lost or swapped block shifts the letters and shows in
  // the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  return data;
}

// Two tunnels one after the other each carry 200 kB there and back intact.
void ExpectTwoTunnels(const std::shared_ptr<Client>& client) {
  const std::string data = Pattern(200000);
  for (int round = 0; round < 2; ++round) {
    std::string got = RunTask(RoundTrip(client, data));
    // The size is checked apart from the content, and the content with EXPECT_TRUE, so that a
    // failure prints at most the first 200 characters and not two strings of 200 kB.
    EXPECT_EQ(got.size(), data.size()) << got.substr(0, 200);
    EXPECT_TRUE(got == data);
  }
}

// The three modes over HTTP/1.1 and over HTTP/2, and their test names.
auto EveryMode() {
  return ::testing::Values(Mode{"stream-one", false}, Mode{"stream-up", false}, Mode{"packet-up", false},
                           Mode{"stream-one", true}, Mode{"stream-up", true}, Mode{"packet-up", true});
}
std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  std::string n = info.param.mode + (info.param.h2 ? "_h2" : "_h1");
  // GoogleTest takes only letters, digits and underscores in parameter names, so "stream-one" over
  // HTTP/2 becomes "stream_one_h2".
  for (char& c : n) c = c == '-' ? '_' : c;
  return n;
}

class XhttpTunnel : public ::testing::TestWithParam<Mode> {};

TEST_P(XhttpTunnel, EchoesThroughTheServer) {
  const Mode m = GetParam();
  // The server's mode is left unset, so one and the same server configuration has to accept all
  // three client modes.
  Config server;
  server.Path = "/tunnel";
  auto peer = StartServer(server, m.h2);
  Config cfg;
  cfg.Path = "/tunnel";
  cfg.Host = "127.0.0.1";
  cfg.Mode = m.mode;
  cfg.ScMinPostsIntervalMs = "5";
  auto dials = std::make_shared<std::atomic<int>>(0);
  // The client calls this whenever it wants a new transport. Each one dials through the same
  // shared counter, so dials covers the whole test. With a single protocol in the list,
  // NewTransport picks the transport without any handshake.
  auto maker = [port = peer->port, h2 = m.h2, dials] {
    return NewTransport(Dialer(port, dials), nullptr, nullptr, {h2 ? "h2" : "http/1.1"}, {});
  };
  auto [client, err] = Client::NewClient(cfg, maker, nullptr, false);
  ASSERT_FALSE(err) << err.Text();
  ExpectTwoTunnels(client);
  client->Close();
  // Over HTTP/2 both directions of a tunnel share one connection.
  if (m.h2) {
    // Two rounds give two dials, one for each tunnel. Over HTTP/1.1 an upload may need a
    // connection of its own, so the count depends on the mode and is not checked.
    EXPECT_EQ(dials->load(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, XhttpTunnel, EveryMode(), ModeName);

// The same over HTTP/3 on our QUIC.
struct H3Peer {
  std::shared_ptr<ServerHandler> handler;
  std::shared_ptr<http::Server> server;
  std::shared_ptr<quic::QuicListener> listener;
  // AcceptH3 and its connections hold references of their own, so dropping these pointers would
  // not stop them; the explicit Close calls do. The HTTP server needs none, as it never listens
  // itself and is only handed streams.
  ~H3Peer() {
    if (listener) listener->Close();
    if (handler) handler->Close();
  }
};

// Hands each HTTP/3 stream of one QUIC connection to the same serveStream that HTTP/2 streams go
// through. The handler's copy of server keeps it alive as long as the connection is served.
Task<void> ServeH3Conn(std::shared_ptr<http::Server> server, quic::QuicConnPtr c) {
  http::h2::Handler h = [server](http::h2::StreamPtr st) { return http::Server::serveStream(server, std::move(st)); };
  (void)co_await transport::http3::ServeStreams(std::move(c), std::move(h));
}

Task<void> AcceptH3(std::shared_ptr<http::Server> server, std::shared_ptr<quic::QuicListener> l) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    // Each connection is served on its own strand in a task of its own, so the loop goes straight
    // back to Accept and a long tunnel does not hold up the next connection.
    rt::Spawn(c->strand(), ServeH3Conn(server, c), "xhttp h3 conn");
  }
}

// The HTTP/3 counterpart of StartServer: the same handler and HTTP server, but fed from a QUIC
// listener on a free UDP port instead of from Serve.
std::unique_ptr<H3Peer> StartH3Server(Config cfg) {
  auto p = std::make_unique<H3Peer>();
  auto [handler, err] = ServerHandler::NewServerHandler(std::move(cfg), Echo, nullptr);
  EXPECT_FALSE(err) << err.Text();
  p->handler = handler;
  p->server = std::make_shared<http::Server>(handler->AsHandler());
  p->server->streamBody = [handler](const http::RequestHead& head) { return handler->StreamBody(head); };
  auto [u, uerr] = net::ListenUdp(rt::NewStrand(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(uerr);
  quic::ListenerOptions o;
  o.tls.certFile = quic::test::TestCert().cert;
  o.tls.keyFile = quic::test::TestCert().key;
  // Has to match the protocol that DialH3 offers, since a QUIC handshake fails when the two ends
  // share no ALPN protocol.
  o.tls.alpn = {"h3"};
  auto [l, lerr] = quic::QuicListener::Listen(u, o);
  EXPECT_FALSE(lerr) << lerr.Text();
  p->listener = l;
  rt::Spawn(rt::NewStrand(), AcceptH3(p->server, l), "xhttp h3 accept");
  return p;
}

Task<errors::Result<quic::QuicConnPtr>> DialH3(net::Addr to, std::shared_ptr<std::atomic<int>> dials) {
  ++*dials;
  // Every dial opens a UDP socket of its own on a free port, so two connections never share a
  // local address. The dial is already counted by then, even if this fails.
  auto [u, err] = net::ListenUdp(rt::NewStrand(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (err) co_return err;
  const quic::TlsClientConfig tls = quic::test::ClientTls(std::vector<std::string>{"h3"});
  const quic::Config qc;
  co_return co_await quic::Dial(u, to, tls, qc, false);
}

class XhttpH3 : public ::testing::TestWithParam<std::string> {};

TEST_P(XhttpH3, EchoesOverHttp3) {
  Config server;
  server.Path = "/tunnel";
  auto peer = StartH3Server(server);
  Config cfg;
  cfg.Path = "/tunnel";
  cfg.Host = "localhost";
  cfg.Mode = GetParam();
  cfg.ScMinPostsIntervalMs = "5";
  auto dials = std::make_shared<std::atomic<int>>(0);
  net::Addr to = peer->listener->LocalAddr();
  auto maker = [to, dials] {
    // Builds the HTTP/3 transport directly and so bypasses NewTransport, which would need an
    // H3Maker for "h3".
    return NewH3Transport([to, dials](ContextPtr) { return DialH3(to, dials); });
  };
  auto [client, err] = Client::NewClient(cfg, maker, nullptr, false);
  ASSERT_FALSE(err) << err.Text();
  ExpectTwoTunnels(client);
  client->Close();
  // Both directions of a tunnel share one QUIC connection.
  EXPECT_EQ(dials->load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, XhttpH3, ::testing::Values("stream-one", "stream-up", "packet-up"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

// Placements of the session, the sequence, the padding and the packet-up
// payload, each the same on both ends.
TEST(XhttpPlacements, EveryPlacementCarriesTheTunnel) {
  // A case changes the default configuration through set, and h2 picks the protocol for both ends.
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    bool h2;
  } cases[] = {
      {"payload in headers", [](Config& c) { c.UplinkDataPlacement = "header"; c.UplinkDataKey = "X-Data"; c.UplinkChunkSize = "100-200"; }, false},
      {"payload in cookies", [](Config& c) { c.UplinkDataPlacement = "cookie"; c.UplinkDataKey = "d"; c.UplinkChunkSize = "500"; }, true},
      {"payload anywhere", [](Config& c) { c.UplinkDataPlacement = "auto"; }, false},
      {"query meta", [](Config& c) { c.SessionPlacement = "query"; c.SeqPlacement = "query"; }, true},
      {"header and cookie meta", [](Config& c) { c.SessionPlacement = "header"; c.SeqPlacement = "cookie"; }, false},
      {"tokenish padding in a header",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "header";
         c.XPaddingHeader = "X-Token";
         c.XPaddingMethod = "tokenish";
       },
       true},
      {"padding in a cookie",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "cookie";
         c.XPaddingKey = "pad";
       },
       false},
      {"put uploads", [](Config& c) { c.UplinkHTTPMethod = "PUT"; c.SessionTable = "uuid"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config server;
    server.Path = "/t";
    server.Mode = "packet-up";
    c.set(server);
    auto peer = StartServer(server, c.h2);
    // Copied after set has run, so both ends agree on every placement and key. Host and the
    // posting interval are then set for the client alone.
    Config cfg = server;
    cfg.Host = "127.0.0.1";
    cfg.ScMinPostsIntervalMs = "2";
    auto maker = [port = peer->port, h2 = c.h2] {
      return NewTransport(Dialer(port), nullptr, nullptr, {h2 ? "h2" : "http/1.1"}, {});
    };
    auto [client, err] = Client::NewClient(cfg, maker, nullptr, false);
    ASSERT_FALSE(err) << err.Text();
    // The size hangs on the case name: "payload in headers" and "payload in cookies" send 3000
    // bytes, while "payload anywhere" and the rest send 50000. Renaming a case can therefore
    // change what it tests.
    const std::string data = Pattern(c.name.starts_with("payload in") ? 3000 : 50000);
    std::string got = RunTask(RoundTrip(client, data));
    EXPECT_TRUE(got == data) << got.substr(0, 200);
    client->Close();
  }
}

// Answers each request with the same status and an empty body, whatever its method or path.
struct StatusHandler {
  int status;
  Task<void> operator()(http::ServerRequest&, http::ResponseWriter& w) const { (void)co_await w.Reply(status, ""); }
};

// Statuses the client accepts or refuses for the download.
TEST(XhttpClient, DownloadStatuses) {
  // An empty err means that the download has to end with a plain end of file. So stream-one takes
  // a 204 as an empty download, while stream-up reports the same status as an error.
  struct Case {
    std::string mode;
    int status;
    std::string err;
  } cases[] = {
      {"stream-one", 204, ""},
      {"stream-up", 204, "xhttp stream-up download bad status: 204 No Content"},
      {"packet-up", 403, "xhttp packet-up download bad status: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<http::Server>(StatusHandler{c.status});
    // Answers at once, without waiting for a streamed upload to end.
    server->streamBody = [](const http::RequestHead&) { return true; };
    const std::uint16_t port = ServeLoopback(server);
    ASSERT_NE(port, 0);
    Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Mode = c.mode;
    auto maker = [port] { return NewTransport(Dialer(port), nullptr, nullptr, {"http/1.1"}, {}); };
    auto client = Client::NewClient(cfg, maker, nullptr, false).value();
    // The dial is done once the download has its connection; the status
    // shows at the first read.
    std::string got = RunTask([](std::shared_ptr<Client> cl) -> Task<std::string> {
      auto [conn, err] = co_await cl->Dial(Context::Background());
      if (err) co_return "dial: " + err.Text();
      std::byte b[16];
      auto [n, rerr] = co_await conn->Read(b);
      (void)n;
      conn->Close();
      // End of file is the clean outcome and maps to the empty string, so it compares equal to the
      // empty err of the table.
      co_return rerr.Is(errors::EOF_()) ? std::string() : rerr.Text();
    }(client));
    EXPECT_EQ(got, c.err) << c.mode;
    client->Close();
    server->Close();
  }
}

// Downloads stream until the client goes; uploads get the status given.
struct RefusingUploads {
  int status;
  Task<void> operator()(http::ServerRequest& req, http::ResponseWriter& w) const {
    // The method tells the two directions apart: GET is the download, anything else counts as an
    // upload and is refused with the status.
    if (req.Method() != "GET") {
      (void)co_await w.Reply(status, "");
      co_return;
    }
    Error e = co_await w.StartStream(200);
    // Sends one byte about every 50 ms. The only way out is a failed write, which is how the
    // handler learns that the client has gone.
    while (!e) {
      e = co_await w.Chunk("x");
      co_await rt::Sleep(std::chrono::milliseconds(50));
    }
  }
};

// Writes until a write fails; the tunnel's deadline bounds the wait.
Task<std::string> WriteUntilRefused(std::shared_ptr<Client> cl) {
  auto [conn, err] = co_await cl->Dial(Context::Background());
  if (err) co_return "dial: " + err.Text();
  (void)conn->SetDeadline(Clock::now() + std::chrono::seconds(20));
  const std::string piece(1024, 'u');
  std::string got = "no write failed";
  // The refusal arrives while writes are under way, so the first ones may still succeed and the
  // loop goes on until one fails. 100000 rounds with a pause of 1 ms take at least 100 s, so the
  // 20 s deadline strikes first.
  for (int i = 0; i < 100000; ++i) {
    IoResult w = co_await conn->Write(std::as_bytes(std::span(piece.data(), piece.size())));
    if (w.err()) {
      got = w.err().Text();
      break;
    }
    co_await rt::Sleep(std::chrono::milliseconds(1));
  }
  // The download is still open: closing the tunnel ends it.
  conn->Close();
  co_return got;
}

// A refused or failed stream-up upload is what the tunnel's writer reports.
TEST(XhttpClient, StreamUpUploadFailureReachesTheWriter) {
  struct Case {
    bool h2;
    int status;
    bool uploadDialFails;  // over HTTP/1.1 the upload has a connection of its own
    std::string err;
  } cases[] = {
      {false, 403, false, "xhttp stream-up upload bad status: 403 Forbidden"},
      {true, 502, false, "xhttp stream-up upload bad status: 502 Bad Gateway"},
      {false, 200, true, "test: no second connection"},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<http::Server>(RefusingUploads{c.status});
    // Answers at once, without waiting for the streamed upload to end.
    server->streamBody = [](const http::RequestHead&) { return true; };
    if (c.h2) server->isH2 = [](const net::ConnPtr&) { return true; };
    const std::uint16_t port = ServeLoopback(server);
    ASSERT_NE(port, 0);
    Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Mode = "stream-up";
    auto dials = std::make_shared<std::atomic<int>>(0);
    DialRawFunc dial = [port, dials, fail = c.uploadDialFails](ContextPtr) -> Task<errors::Result<net::ConnPtr>> {
      // The counter goes up in every case, but only a case with uploadDialFails acts on it: the
      // first dial yields 1 and connects, the second yields 2 and gets the error. Status 200 in
      // that case is never sent, as no upload reaches the server.
      if (++*dials > 1 && fail) co_return Error::New("test: no second connection");
      co_return co_await DialPort(port);
    };
    auto maker = [dial, h2 = c.h2] { return NewTransport(dial, nullptr, nullptr, {h2 ? "h2" : "http/1.1"}, {}); };
    auto client = Client::NewClient(cfg, maker, nullptr, false).value();
    EXPECT_EQ(RunTask(WriteUntilRefused(client)), c.err) << c.status;
    client->Close();
    server->Close();
  }
}

// nginx in front of our server as a plain HTTP/1.1 reverse proxy that
// neither buffers requests nor responses.
class XhttpNginx : public ::testing::TestWithParam<Mode> {};

TEST_P(XhttpNginx, TunnelsThroughAReverseProxy) {
  const std::string nginx = testsupport::FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
  Config server;
  server.Path = "/tunnel";
  // Always HTTP/1.1, whatever the parameter says: m.h2 concerns only the leg between client and
  // nginx.
  auto peer = StartServer(server, false);
  testsupport::TempDir dir("talvane-xhttp-nginx");
  const int port = testsupport::FreePort();
  std::string conf;
  // Started as root, nginx switches its workers to an unprivileged user, who may not be able to
  // enter the temporary directory. Without root the directive would have no effect, so it is left
  // out.
  if (::geteuid() == 0) conf += "user root root;\n";
  conf += "worker_processes 1;\npid " + dir.Join("nginx.pid") + ";\nerror_log " + dir.Join("error.log") + ";\n";
  conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
  // nginx creates these directories at startup, by default under its installation prefix, which an
  // ordinary user often cannot write to. All five are moved into the test's own directory.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + t + "_temp_path " + dir.Join(t) + ";\n";
  const Mode m = GetParam();
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (m.h2 ? " http2" : "") + ";\n";
  // proxy_pass names no path, so nginx forwards the request path unchanged and the server still
  // sees it below /tunnel/.
  conf += "    location /tunnel/ {\n      proxy_pass http://127.0.0.1:" + std::to_string(peer->port) + ";\n";
  // Version 1.1 is required for request streaming: with 1.0 towards the server, nginx would buffer
  // a chunked upload despite proxy_request_buffering off, and a streamed tunnel would stall.
  conf += "      proxy_http_version 1.1;\n      proxy_buffering off;\n      proxy_request_buffering off;\n";
  // A size of 0 lifts the limit on request bodies, which nginx otherwise sets at 1 MB.
  conf += "      proxy_read_timeout 60s;\n      client_max_body_size 0;\n    }\n  }\n}\n";
  std::string confPath = dir.Write("nginx.conf", conf);
  // Declared after peer and dir, so it is destroyed before both, and the directory with the
  // configuration and logs outlives it.
  testsupport::Daemon d;
  // "daemon off;" keeps nginx in the foreground, so the started process is the nginx master itself
  // and not a parent that exits at once.
  ASSERT_TRUE(d.Start({nginx, "-p", dir.Path() + "/", "-c", confPath, "-g", "daemon off;"}, port,
                      dir.Join("out.log")))
      << d.Error();

  Config cfg;
  cfg.Path = "/tunnel";
  cfg.Host = "127.0.0.1";
  cfg.Mode = m.mode;
  cfg.ScMinPostsIntervalMs = "5";
  auto maker = [port, h2 = m.h2] {
    return NewTransport(Dialer(static_cast<std::uint16_t>(port)), nullptr, nullptr, {h2 ? "h2" : "http/1.1"}, {});
  };
  auto [client, err] = Client::NewClient(cfg, maker, nullptr, false);
  ASSERT_FALSE(err) << err.Text();
  const std::string data = Pattern(100000);
  std::string got = RunTask(RoundTrip(client, data));
  EXPECT_EQ(got.size(), data.size()) << got.substr(0, 200);
  EXPECT_TRUE(got == data);
  client->Close();
}

// HTTP/1.1 and (clear-text, prior knowledge) HTTP/2 in front, HTTP/1.1 to us.
INSTANTIATE_TEST_SUITE_P(Modes, XhttpNginx, EveryMode(), ModeName);

}  // namespace
}  // namespace ostrel::transport::xhttp

namespace ostrel::transport::xhttp {
namespace {

// The outcome of one request. The local address identifies the connection that served it, since a
// new connection gets a new local port; err is empty on success.
struct IdleRequest {
  net::Addr local;
  net::ConnPtr body;
  std::string err;
};

// Sends one request and returns with the body still unread. The stream stays open until the caller
// drains or closes that body, which the idle test relies on.
Task<IdleRequest> Get(RoundTripperPtr t, std::uint16_t port, std::string path) {
  RoundTripRequest r;
  r.req.url = convert::ParseURL("http://127.0.0.1:" + std::to_string(port) + path).value();
  r.ctx = Context::Background();
  // The request is moved into RoundTrip together with its callback, so the address goes into a
  // shared box that both this coroutine and the callback own.
  auto at = std::make_shared<net::Addr>();
  r.gotConn = [at](const net::Addr& local, const net::Addr&) { *at = local; };
  auto [resp, err] = co_await t->RoundTrip(std::move(r));
  if (err) co_return IdleRequest{{}, nullptr, err.Text()};
  co_return IdleRequest{*at, resp.body, ""};
}

// "/hold" streams until the client goes; everything else answers at once.
Task<void> HoldOrAnswer(http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.path != "/hold") {
    (void)co_await w.Reply(200, "ok");
    co_return;
  }
  Error e = co_await w.StartStream(200);
  while (!e) {
    e = co_await w.Chunk("x");
    co_await rt::Sleep(std::chrono::milliseconds(50));
  }
}

// An HTTP/2 connection closes after its idle time without open streams; an
// open stream keeps it, and the next request dials again.
TEST(XhttpH2Transport, IdleConnectionsClose) {
  auto server = std::make_shared<http::Server>(HoldOrAnswer);
  server->isH2 = [](const net::ConnPtr&) { return true; };
  const std::uint16_t port = ServeLoopback(server);
  ASSERT_NE(port, 0);
  auto dials = std::make_shared<std::atomic<int>>(0);
  // Measured on the driven clock, so the 30 s cost the test no real waiting.
  constexpr auto kIdle = std::chrono::seconds(30);
  rt::testing::DrivenClock clock;
  RoundTripperPtr t = NewH2Transport(Dialer(port, dials), nullptr, {}, kIdle);
  // Two idle times pass; the short pause proves that nothing happens while
  // the connection's idle task looks at the moved clock.
  auto pause = [&] {
    clock.Advance(2 * kIdle);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };

  // This body is neither read nor closed for now: its open stream is what has to keep the
  // connection alive through the pause.
  IdleRequest open = RunTask(Get(t, port, "/hold"));
  ASSERT_EQ(open.err, "");
  pause();
  IdleRequest second = RunTask(Get(t, port, "/other"));
  ASSERT_EQ(second.err, "");
  EXPECT_FALSE(RunTask(Drain(second.body)));
  // The same local address together with a single dial shows that the second request ran on the
  // connection of the first, although two idle times had passed.
  EXPECT_EQ(second.local.String(), open.local.String());
  EXPECT_EQ(dials->load(), 1);

  EXPECT_EQ(testsupport::OwnTcpSocketsIn("01", port), 1);
  // Resets the last open stream. From here on the connection has none, so it may go idle, and the
  // socket count just seen as 1 has to fall to 0.
  open.body->Close();
  EXPECT_TRUE(testing::AdvanceUntil(
      clock, [&] { return testsupport::OwnTcpSocketsIn("01", port) == 0; }, kIdle / 2, 4))
      << "the idle connection stays";
  IdleRequest third = RunTask(Get(t, port, "/other"));
  ASSERT_EQ(third.err, "");
  EXPECT_FALSE(RunTask(Drain(third.body)));
  EXPECT_NE(third.local.String(), open.local.String());
  // One dial served /hold and the first /other, the second served the request made after the idle
  // close.
  EXPECT_EQ(dials->load(), 2);
  t->Close();
  server->Close();
}

}  // namespace
}  // namespace ostrel::transport::xhttp
