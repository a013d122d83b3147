/*
 * Drives the WebSocket, HTTP/2 and HTTP/1 carriers as a client and checks what each end receives.
 * Pipes and loopback TCP pairs join them to the project's own servers or to a raw reader, while a
 * Python WebSocket server and nghttpd act as foreign peers; those tests skip if Python's server
 * does not start or nghttpd is not installed. A pipe holds no unread bytes, so writes are spawned
 * on a strand of their own while the test reads, and their futures are collected afterwards.
 * Writing first and reading later in one sequence would hang there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/constant/version.hpp"
#include "core/kernel/transport/http/carriers.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/http/websocket.hpp"
#include "core/kernel/transport/tests/py_websocket.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::http {
namespace {

using testing::RunTask;

// The view does not own the text. Spawned writes outlive the statement that starts them, so they
// are given literals or strings that stay in scope until the future is collected.
std::span<const std::byte> TextBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads until n bytes are in or an error comes, and never asks for more than is missing, so later
// bytes stay for the next call. Bytes that arrive together with an error are kept. The error
// itself is not returned: callers notice it as a text shorter than n.
Task<std::string> ReadText(net::ConnPtr c, std::size_t n) {
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.size() < n) {
    IoResult r = co_await c->Read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  co_return out;
}

Task<net::ConnPtr> DialLocal(int port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  co_return d.value();
}

// A numeric ed parameter leaves the path and becomes the early data limit; one that is not a
// number leaves the path untouched. The rest of the query comes back sorted by key, so
// "z=1&ed=10&a=b+c" turns into "a=b+c&z=1". With ed=0 the limit is 0, yet the header name is still
// set.
TEST(WebsocketCarrier, EarlyDataFromThePath) {
  struct Case {
    std::string path, wantPath;
    int wantMax;
    bool header;
  } cases[] = {
      {"/ws?ed=2048", "/ws", 2048, true},
      {"/ws?ed=abc", "/ws?ed=abc", 0, false},
      {"/ws?ed=", "/ws?ed=", 0, false},
      {"/ws?ed=0", "/ws", 0, true},
      {"/ws?z=1&ed=10&a=b+c", "/ws?a=b+c&z=1", 10, true},
      {"/ws", "/ws", 0, false},
  };
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Path = c.path;
    ApplyEarlyDataFromPath(cfg);
    EXPECT_EQ(cfg.Path, c.wantPath) << c.path;
    EXPECT_EQ(cfg.MaxEarlyData, c.wantMax) << c.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.header ? "Sec-WebSocket-Protocol" : "") << c.path;
  }
}

// The server half of an upgrade: read the request head, then answer it. The upgrade continues on
// the connection returned with the head, not on c.
Task<ConnResult> ServeUpgrade(net::ConnPtr c) {
  http::ReadRequestResult r = co_await http::ReadRequest(c);
  if (r.err) co_return ConnResult{nullptr, r.err};
  co_return co_await StreamUpgradedWebsocketConn(r.conn, r.head);
}

TEST(WebsocketCarrier, LazyDialCarriesTheFirstBytesInTheHandshake) {
  auto [a, b] = deadline::Pipe();
  // The server has to wait on its own strand, because the handshake arrives only with the client's
  // first write further down.
  auto server = asio::co_spawn(rt::NewStrand(), ServeUpgrade(b), asio::use_future);
  WebsocketConfig cfg;
  cfg.Host = "example.test";
  cfg.Path = "/ws?ed=2048";
  ConnResult c = RunTask(StreamWebsocketConn(Context::Background(), a, cfg));
  ASSERT_FALSE(c.err);
  auto* early = dynamic_cast<net::EarlyHandshake*>(c.conn.get());
  ASSERT_TRUE(early);
  // The dial returned without touching the wire: the handshake is held back until there is data to
  // put into it.
  EXPECT_TRUE(early->NeedHandshake());
  // Longer than the limit of 2048, so 2048 bytes go into the handshake and 952 follow as a frame.
  // The running alphabet would show a lost or swapped part.
  std::string first(3000, 'e');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  // This write carries the handshake and so cannot finish before the server reads it. It runs
  // beside the test, which next waits for the server.
  auto w = asio::co_spawn(rt::NewStrand(), c.conn->Write(TextBytes(first)), asio::use_future);
  ConnResult s = server.get();
  ASSERT_FALSE(s.err) << s.err.Text();
  // The server side joins both parts: early data from the header comes first, then the frame, with
  // no seam visible to the reader.
  EXPECT_TRUE(RunTask(ReadText(s.conn, first.size())) == first);
  IoResult wr = w.get();
  EXPECT_FALSE(wr.err());
  // The count covers the caller's bytes, early data included, and not their encoded size.
  EXPECT_EQ(wr.value(), 3000u);
  EXPECT_FALSE(early->NeedHandshake());
  auto back = asio::co_spawn(rt::NewStrand(), s.conn->Write(TextBytes("pong")), asio::use_future);
  EXPECT_EQ(RunTask(ReadText(c.conn, 4)), "pong");
  (void)back.get();
  c.conn->Close();
  s.conn->Close();

  // Closed before its first write: reads end at once.
  auto [x, y] = deadline::Pipe();
  // Nobody serves the other end here, so the read below can return only because the close itself
  // ends it, not because a handshake completes.
  ConnResult lazy = RunTask(StreamWebsocketConn(Context::Background(), x, cfg));
  lazy.conn->Close();
  std::array<std::byte, 4> buf;
  EXPECT_TRUE(RunTask(lazy.conn->Read(buf)).err().Is(errors::ClosedPipe()));
}

// A loopback TCP pair: unlike the pipe, it holds bytes nobody reads yet.
Task<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  // Port 0 lets the system pick a free port, which LocalAddr then tells.
  auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = ln->LocalAddr();
  // The dial can complete before Accept is called, since the kernel queues the connection on the
  // listening socket.
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(addr.IpAddr(), addr.Port()));
  net::AcceptResult acc = co_await ln->Accept();
  ln->Close();
  co_return std::pair<net::ConnPtr, net::ConnPtr>{d.value(), acc.value()};
}

TEST(WebsocketCarrier, PlainUpgradeWithFastOpen) {
  for (bool fastOpen : {false, true}) {
    // With fast open the client may not have read the upgrade reply when the test waits for the
    // server. A socket keeps that reply, whereas on a pipe the server's write would block.
    auto [a, b] = RunTask(TcpPair());
    ASSERT_TRUE(a && b);
    auto server = asio::co_spawn(rt::NewStrand(), ServeUpgrade(b), asio::use_future);
    WebsocketConfig cfg;
    cfg.Host = "example.test";
    cfg.Path = "/up";
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = fastOpen;
    ConnResult c = RunTask(StreamWebsocketConn(Context::Background(), a, cfg));
    ASSERT_FALSE(c.err) << c.err.Text();
    ConnResult s = server.get();
    ASSERT_FALSE(s.err) << s.err.Text();
    // No framing either way: the bytes pass as they are.
    auto w = asio::co_spawn(rt::NewStrand(), c.conn->Write(TextBytes("raw up")), asio::use_future);
    EXPECT_EQ(RunTask(ReadText(s.conn, 6)), "raw up");
    (void)w.get();
    auto back = asio::co_spawn(rt::NewStrand(), s.conn->Write(TextBytes("raw down")), asio::use_future);
    // The upgrade reply must be gone from the stream by now in both modes; otherwise the first
    // bytes read would be its status line.
    EXPECT_EQ(RunTask(ReadText(c.conn, 8)), "raw down") << fastOpen;
    (void)back.get();
    c.conn->Close();
    s.conn->Close();
  }
}

using testing::PyWebSocket;

TEST(WebsocketCarrier, AgainstPythonWebsockets) {
  PyWebSocket py;
  // Start returns the reason it failed, and an empty string when the server is up.
  if (std::string why = py.Start(); !why.empty()) GTEST_SKIP() << why;
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Path = "/ws?ed=2048";
  cfg.CheckAccept = true;
  ConnResult c = RunTask(StreamWebsocketConn(Context::Background(), RunTask(DialLocal(py.Port())), cfg));
  ASSERT_FALSE(c.err);
  std::string first(3000, 'x');
  // Steps of 7 run through all 256 byte values, so the early data is binary and depends on its
  // header encoding to survive.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7);
  IoResult w = RunTask(c.conn->Write(TextBytes(first)));
  ASSERT_FALSE(w.err()) << w.err().Text();
  EXPECT_EQ(w.value(), 3000u);
  // The server saw the first 2,048 bytes in the header, and echoes the rest,
  // which came as a frame of its own.
  std::string hello = "path=/ws proto=" + http::ws::EncodeEarlyData(TextBytes(std::string_view(first).substr(0, 2048)));
  // The greeting has to be read first, since it precedes the echo on the same stream. Its path
  // shows that the ed parameter was not sent to the server.
  EXPECT_EQ(RunTask(ReadText(c.conn, hello.size())), hello);
  // 3000 bytes less the 2048 in the header leave 952.
  EXPECT_TRUE(RunTask(ReadText(c.conn, 952)) == first.substr(2048));
  c.conn->Close();

  // Without early data the handshake happens at once.
  cfg.Path = "/plain";
  ConnResult p = RunTask(StreamWebsocketConn(Context::Background(), RunTask(DialLocal(py.Port())), cfg));
  ASSERT_FALSE(p.err) << p.err.Text();
  // The 18 characters of the greeting end right after "proto=", so no early data header was sent.
  EXPECT_EQ(RunTask(ReadText(p.conn, 18)), "path=/plain proto=");
  p.conn->Close();
}

// An HTTP/2 server that echoes PUT bodies, and refuses the path /deny.
Task<void> EchoOrDeny(h2::StreamPtr st) {
  if (h2::Find(st->Request(), ":path") == "/deny") {
    (void)st->Respond({{":status", "403"}}, false);
    // A body after the 403 gives the client something to leak if it took a refused reply for
    // tunnel data.
    co_await st->Write(TextBytes("error page"));
    (void)st->CloseWrite();
    co_return;
  }
  (void)st->Respond({{":status", "200"}});
  // Awaited outside the condition: there g++ 12 built a frame that traps.
  // A failed write leaves the stream to its reset.
  const bool peerEnded = co_await testing::EchoUntilEnd(*st, 4096);
  if (!peerEnded) co_return;
  (void)st->CloseWrite();
}

TEST(H2Carrier, FullDuplexAndRefusedReplies) {
  auto [a, b] = deadline::Pipe();
  h2::SessionPtr server = h2::NewServer(b, EchoOrDeny);
  ConnResult c = RunTask(StreamH2Conn(Context::Background(), a, H2Config{{"one.test", "two.test"}, "/tunnel"}));
  ASSERT_FALSE(c.err);
  // Far more than HTTP/2's default window of 65535 bytes, so the upload relies on the echo being
  // read meanwhile; hence the write runs beside the read.
  std::string big(500000, 'h');
  auto w = asio::co_spawn(rt::NewStrand(), c.conn->Write(TextBytes(big)), asio::use_future);
  EXPECT_TRUE(RunTask(ReadText(c.conn, big.size())) == big);
  EXPECT_FALSE(w.get().err());
  c.conn->Close();
  server->Close();

  auto [x, y] = deadline::Pipe();
  h2::SessionPtr deny = h2::NewServer(y, EchoOrDeny);
  ConnResult d = RunTask(StreamH2Conn(Context::Background(), x, H2Config{{"one.test"}, "/deny"}));
  // The dial succeeds even for a refused path. The status shows up at the first read, which
  // returns the error and none of the error page.
  ASSERT_FALSE(d.err);
  std::array<std::byte, 64> buf;
  IoResult r = RunTask(d.conn->Read(buf));
  EXPECT_EQ(r.value(), 0u);
  EXPECT_EQ(r.err().Text(), "unexpected status: 403");
  // Once refused, the stream takes no writes either.
  EXPECT_TRUE(RunTask(d.conn->Write(TextBytes("data"))).err());
  d.conn->Close();
  deny->Close();
}

TEST(H2Carrier, AgainstNghttpd) {
  std::string bin = testsupport::FindProgram("nghttpd");
  if (bin.empty()) GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)";
  std::string dir = testsupport::MakeTempDir("talvane-h2c");
  std::string body(100000, 'n');
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(dir + "/down") << body;
  int port = testsupport::FreePort();
  testsupport::Daemon d;
  // It answers once the request head is in: the tunnel body never ends.
  ASSERT_TRUE(d.Start({bin, "--no-tls", "--early-response", "-d", dir, "--address=127.0.0.1", std::to_string(port)}, port, dir + ".log"))
      << d.Error();
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{{"/down", true}, {"/missing", false}}) {
    ConnResult c = RunTask(StreamH2Conn(Context::Background(), RunTask(DialLocal(port)), H2Config{{"localhost"}, path}));
    ASSERT_FALSE(c.err);
    // For the missing path the read loop stops at the error, and since ReadText drops it, an empty
    // text is the sign of the refusal.
    std::string got = RunTask(ReadText(c.conn, body.size()));
    if (ok) {
      EXPECT_TRUE(got == body) << got.size();
    } else {
      // nghttpd's 404 page never reaches the tunnel.
      EXPECT_TRUE(got.empty()) << got.substr(0, 100);
    }
    c.conn->Close();
  }
  // The server goes first, as it serves from the directory removed next. The error code overloads
  // keep a failed cleanup from throwing.
  d.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(dir + ".log", ec);
}

TEST(HTTPObfuscation, DisguisesOnlyTheStart) {
  struct Case {
    HTTPConfig cfg;
    // The expected request head. An empty config gives GET and "/". In the second case the Host
    // header replaces the configured host, the given length of 1 yields to the real 5, a header
    // without values is dropped, "accept" becomes "Accept" and the space in the path is escaped.
    std::string head;
  } cases[] = {
      {HTTPConfig{"", "h.test", {}, {}}, "GET / HTTP/1.1\r\nHost: h.test\r\nUser-Agent: " +
                                             std::string(constant::DefaultUserAgent) + "\r\nContent-Length: 5\r\n\r\n"},
      {HTTPConfig{"POST", "h.test", {"/a b"}, {{"Host", {"cdn.test"}}, {"Content-Length", {"1"}}, {"X-Empty", {}}, {"accept", {"*/*"}}}},
       "POST /a%20b HTTP/1.1\r\nHost: cdn.test\r\nUser-Agent: " + std::string(constant::DefaultUserAgent) +
           "\r\nContent-Length: 5\r\nAccept: */*\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto [a, b] = deadline::Pipe();
    net::ConnPtr conn = StreamHTTPConn(a, c.cfg);
    auto w = asio::co_spawn(rt::NewStrand(), conn->Write(TextBytes("hello")), asio::use_future);
    // Head and payload arrive as one request with "hello" as its body, while the write below still
    // reports just the 5 bytes of the caller.
    EXPECT_EQ(RunTask(ReadText(b, c.head.size() + 5)), c.head + "hello");
    EXPECT_EQ(w.get().value(), 5u);
    // The response head and the first stream bytes in one packet.
    auto r = asio::co_spawn(rt::NewStrand(), b->Write(TextBytes("HTTP/1.1 200 OK\r\nX: y\r\n\r\nstream")), asio::use_future);
    // The response head is cut at its blank line, and stream bytes that came in the same packet
    // must not be lost with it.
    EXPECT_EQ(RunTask(ReadText(conn, 6)), "stream");
    (void)r.get();
    auto w2 = asio::co_spawn(rt::NewStrand(), conn->Write(TextBytes("raw")), asio::use_future);
    // The second write has no head before it: from here on the bytes pass unchanged.
    EXPECT_EQ(RunTask(ReadText(b, 3)), "raw");
    (void)w2.get();
  }
}

}  // namespace
}  // namespace ostrel::transport::http
