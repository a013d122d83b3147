/*
 * Runs an HTTP/2 client session and a server session against each other over an in-memory pipe,
 * with a server handler that chooses its behaviour from the request path. In a typical exchange
 * the client opens a stream, a task of its own writes the body and half-closes, and meanwhile the
 * caller awaits the response head and then reads until the stream ends. The tests reuse one
 * session after a refused, reset or oversize request to show that a failure stays within its
 * stream. The last ones cover a silent peer and a connection closed underneath.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/http/h2.hpp"

namespace ostrel::transport::http::h2 {
namespace {

using testing::RunTask;

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

Task<std::string> ReadToEnd(net::ConnPtr c) {
  std::string out;
  std::vector<std::byte> buf(7000);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    // Appended before the error is looked at, since the last bytes may come together with it. The
    // error itself is dropped, so a reset in mid-body shows only as a short string.
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) co_return out;
  }
}

// Echoes the request body back with status 200; the request path picks what
// else happens.
Task<void> EchoHandler(StreamPtr st) {
  std::string path = Find(st->Request(), ":path");
  if (path == "/404") {
    (void)st->Respond({{":status", "404"}}, true);
    co_return;
  }
  if (path == "/reset") {
    // Closed without any Respond, so the client's wait for the head must fail, with "reset" in the
    // error text.
    st->Close();
    co_return;
  }
  if (path == "/burst") {
    // Written and closed at once, before the peer has read a byte.
    (void)st->Respond({{":status", "200"}});
    std::string burst(300000, 'b');
    co_await st->Write(std::as_bytes(std::span(burst.data(), burst.size())));
    st->Close();
    co_return;
  }
  HeaderList head{{":status", "200"}};
  // Sends :protocol back as an ordinary field, which lets the client prove that the server saw it.
  if (!Find(st->Request(), ":protocol").empty()) head.push_back({"x-protocol", Find(st->Request(), ":protocol")});
  (void)st->Respond(head);
  // Awaited outside the condition: there g++ 12 built a frame that traps.
  // A failed write leaves the stream to its reset.
  const bool peerEnded = co_await testing::EchoUntilEnd(*st, 5000);
  if (!peerEnded) co_return;
  (void)st->CloseWrite();
}

// Owns both ends of one connection. The null checks matter where a test fills the members one by
// one. A copy would share the sessions, and the first copy destroyed would close them for the
// other.
struct Pair {
  SessionPtr client, server;
  ~Pair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

Pair Connect(Options serverOpt = {}, Options clientOpt = {}) {
  auto [a, b] = deadline::Pipe();
  Pair p;
  p.server = NewServer(b, EchoHandler, serverOpt);
  p.client = NewClient(a, clientOpt);
  return p;
}

// Holds only the pseudo-header fields; tests append ordinary fields behind them, the order HTTP/2
// demands.
HeaderList Req(std::string method, std::string path) {
  return {{":method", std::move(method)}, {":scheme", "https"}, {":authority", "example.test"}, {":path", std::move(path)}};
}

// err covers opening the stream and waiting for the head. A failure while the body is read leaves
// err empty, so callers must compare body too.
struct Exchange {
  std::string status, body, protocol;
  Error err;
};

Task<Exchange> Echo(SessionPtr s, HeaderList req, std::string body) {
  Exchange ex;
  auto [st, err] = s->Open(std::move(req), false);
  if (err) co_return Exchange{{}, {}, {}, err};
  // Written beside the reading: the echo comes back while the body goes out.
  struct Send {
    static Task<void> Run(StreamPtr st, std::string body) {
      IoResult w = co_await st->Write(B(body));
      // The half-close tells the echo handler that the body is over. The handler then half-closes
      // its own side, which ends ReadToEnd; this holds for an empty body as well.
      if (!w.err()) (void)st->CloseWrite();
    }
  };
  rt::Spawn(rt::NewStrand(), Send::Run(st, std::move(body)), "test.send");
  auto [head, herr] = co_await st->Response();
  if (herr) co_return Exchange{{}, {}, {}, herr};
  ex.status = Find(head, ":status");
  ex.protocol = Find(head, "x-protocol");
  ex.body = co_await ReadToEnd(st);
  st->Close();
  co_return ex;
}

TEST(Http2, RequestsSeeTheirStatusAndBody) {
  Pair p = Connect();
  // All cases share one session, so the unread body sent to /404 must not disturb it.
  struct Case {
    std::string path, body, status, want;
  } cases[] = {
      {"/echo", "hello", "200", "hello"},
      {"/echo", "", "200", ""},
      // Larger than every window: the reader's pace drives the updates.
      {"/big", std::string(6 << 20, 'x'), "200", std::string(6 << 20, 'x')},
      {"/404", "ignored", "404", ""},
  };
  for (const auto& c : cases) {
    Exchange ex = RunTask(Echo(p.client, Req("POST", c.path), c.body));
    ASSERT_FALSE(ex.err) << c.path << ": " << ex.err.Text();
    EXPECT_EQ(ex.status, c.status) << c.path;
    EXPECT_EQ(ex.body.size(), c.want.size()) << c.path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two strings of 6 MiB.
    EXPECT_TRUE(ex.body == c.want) << c.path;
  }
  EXPECT_TRUE(p.client->Usable());
}

TEST(Http2, AResetStreamFailsAloneAndTheSessionGoesOn) {
  Pair p = Connect();
  Exchange bad = RunTask(Echo(p.client, Req("GET", "/reset"), ""));
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.Text().find("reset"), std::string::npos) << bad.err.Text();
  Exchange good = RunTask(Echo(p.client, Req("POST", "/echo"), "after"));
  ASSERT_FALSE(good.err) << good.err.Text();
  EXPECT_EQ(good.body, "after");
}

// Stream i sends its number and i * 997 filler bytes, so stream 99 carries 9 + 98703 = 98712
// bytes, and mixed-up streams cannot compare equal. The tasks hold a pointer to ok in this frame,
// which stays valid because each calls Done, even after a failed exchange, and the return waits
// for them all.
Task<int> ManyStreams(SessionPtr s, int n) {
  std::atomic<int> ok{0};
  auto wg = std::make_shared<queue::WaitGroup>();
  struct One {
    static Task<void> Run(SessionPtr s, int i, std::atomic<int>* ok, std::shared_ptr<queue::WaitGroup> wg) {
      std::string body = "stream-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 997, 'z');
      Exchange ex = co_await Echo(s, Req("POST", "/echo"), body);
      if (!ex.err && ex.body == body) ++*ok;
      wg->Done();
    }
  };
  for (int i = 0; i < n; ++i) {
    // Counted before the task starts; otherwise an early Done could come before its Add.
    wg->Add(1);
    rt::Spawn(rt::NewStrand(), One::Run(s, i, &ok, wg), "test.stream");
  }
  co_await wg->AsyncWait();
  co_return ok.load();
}

TEST(Http2, CloseAfterWriteStillDeliversTheBytes) {
  Pair p = Connect();
  auto [st, err] = p.client->Open(Req("POST", "/burst"), false);
  ASSERT_FALSE(err);
  auto [head, herr] = RunTask(st->Response());
  ASSERT_FALSE(herr) << herr.Text();
  EXPECT_EQ(RunTask(ReadToEnd(st)).size(), 300000u);
  st->Close();
}

// Tries two shapes of excess, 10000 tiny fields and then one value of 100000 bytes. Echo reports a
// refusal by either end alike, and the session must still serve an ordinary request afterwards.
TEST(Http2, OversizeHeadsFailTheirStreamOnly) {
  Pair p = Connect();
  HeaderList big = Req("GET", "/echo");
  for (int i = 0; i < 10000; ++i) big.push_back({"x-h" + std::to_string(i), "v"});
  Exchange ex = RunTask(Echo(p.client, big, ""));
  EXPECT_TRUE(ex.err);
  HeaderList longLine = Req("GET", "/echo");
  longLine.push_back({"x-long", std::string(100000, 'a')});
  EXPECT_TRUE(RunTask(Echo(p.client, longLine, "")).err);
  Exchange ok = RunTask(Echo(p.client, Req("POST", "/echo"), "still here"));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.body, "still here");
}

TEST(Http2, HundredConcurrentFullDuplexStreams) {
  Pair p = Connect();
  EXPECT_EQ(RunTask(ManyStreams(p.client, 100)), 100);
}

TEST(Http2, ExtendedConnectNeedsTheServersSetting) {
  Options on;
  on.enableConnectProtocol = true;
  for (bool enabled : {true, false}) {
    Pair p = Connect(enabled ? on : Options{});
    // The server's permission arrives in its SETTINGS frame, so the client has to wait before
    // asking for it.
    ASSERT_FALSE(RunTask(p.client->Ready()));
    EXPECT_EQ(p.client->PeerAllowsExtendedConnect(), enabled);
    HeaderList req = {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"},
                      {":authority", "example.test"}, {":path", "/tunnel"}};
    Exchange ex = RunTask(Echo(p.client, req, "tunnelled"));
    if (enabled) {
      ASSERT_FALSE(ex.err) << ex.err.Text();
      EXPECT_EQ(ex.protocol, "websocket");
      EXPECT_EQ(ex.body, "tunnelled");
    } else {
      EXPECT_TRUE(ex.err);
    }
  }
}

TEST(Http2, PingAndHealthCheck) {
  Pair p = Connect();
  EXPECT_FALSE(RunTask(p.client->Ping(std::chrono::seconds(5))));

  // A peer that never answers: the health check gives the session up.
  auto [a, b] = deadline::Pipe();
  Options o;
  o.pingIdle = std::chrono::milliseconds(100);
  o.pingTimeout = std::chrono::milliseconds(200);
  SessionPtr lonely = NewClient(a, o);
  struct Drain {
    // Takes the client's bytes and answers nothing, so its writes go through and only the missing
    // reply can end the session.
    static Task<void> Run(net::ConnPtr c) { co_await ReadToEnd(c); }
  };
  rt::Spawn(rt::NewStrand(), Drain::Run(b), "test.drain");
  Error why = RunTask(lonely->Wait());
  EXPECT_NE(why.Text().find("health check"), std::string::npos) << why.Text();
  EXPECT_FALSE(lonely->Usable());
  auto [st, err] = lonely->Open(Req("GET", "/"), true);
  EXPECT_TRUE(err);
}

TEST(Http2, ClosingTheConnectionEndsWaitingStreams) {
  auto [a, b] = deadline::Pipe();
  Pair p;
  // The handler never answers; once it has the request, the client's stream
  // is waiting.
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  p.server = NewServer(b, [arrived](StreamPtr) -> Task<void> {
    *arrived = true;
    co_await rt::Sleep(std::chrono::seconds(30));
  });
  p.client = NewClient(a);
  auto [st, err] = p.client->Open(Req("GET", "/slow"), true);
  ASSERT_FALSE(err);
  struct Later {
    static Task<void> Run(net::ConnPtr c, std::shared_ptr<std::atomic<bool>> arrived) {
      // Waits until the handler holds the request, but for a bounded number of rounds, so the
      // connection is closed even if it never arrives.
      for (int i = 0; i < 5000 && !*arrived; ++i) co_await rt::Sleep(std::chrono::milliseconds(1));
      c->Close();
    }
  };
  rt::Spawn(rt::NewStrand(), Later::Run(b, arrived), "test.close");
  // Must fail because of the closed pipe, long before the handler's 30 seconds are over.
  auto [head, herr] = RunTask(st->Response());
  EXPECT_TRUE(herr);
}

}  // namespace
}  // namespace ostrel::transport::http::h2
