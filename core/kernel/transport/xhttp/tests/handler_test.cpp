// The server handler's answers to single requests, the upload queue's order
// and bound, the reuse manager's hand-out rules and the client's packet-up
// batching.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/http/server.hpp"
#include "core/kernel/transport/xhttp/client.hpp"
#include "core/kernel/transport/xhttp/server.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::xhttp {
namespace {

using testing::RunTask;
namespace http = transport::http;

// A view of the string's own memory, not a copy: the string must outlive every use of the span,
// including a write that suspends.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A real HTTP server on a loopback port with the handler under test behind it. Each instance has
// its own port and sessions, so tests don't disturb one another. Accepted tunnels are counted and
// drained until they end.
struct Server {
  std::shared_ptr<ServerHandler> handler;
  std::shared_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> tunnels = std::make_shared<std::atomic<int>>(0);
  explicit Server(Config cfg) {
    // The callback captures this copy rather than the fixture, so a tunnel that outlasts the
    // fixture still has a valid counter.
    auto t = tunnels;
    auto [h, err] = ServerHandler::NewServerHandler(std::move(cfg),
                                                    [t](net::ConnPtr c) -> Task<void> {
                                                      ++*t;
                                                      // The coroutine is a second lambda without captures
                                                      // because a coroutine's frame keeps its parameters
                                                      // but not its lambda's captures. Moved in as a
                                                      // parameter, the connection lives as long as the
                                                      // loop does.
                                                      return [](net::ConnPtr c) -> Task<void> {
                                                        std::byte b[4096];
                                                        for (;;) {
                                                          auto [n, e] = co_await c->Read(b);
                                                          if (e) break;
                                                          (void)n;
                                                        }
                                                        c->Close();
                                                      }(std::move(c));
                                                    },
                                                    nullptr);
    EXPECT_FALSE(err) << err.Text();
    handler = h;
    server = std::make_shared<http::Server>(h->AsHandler());
    // Asked with the request's head alone, before the body is read, whether the body should reach
    // the handler as a stream. Open-ended uploads depend on it, since waiting for their end would
    // never finish.
    server->streamBody = [h](const http::RequestHead& head) { return h->StreamBody(head); };
    // Port 0 lets the system pick a free port, which is read back for the clients.
    auto [l, lerr] = net::ListenTcp({asio::ip::make_address("127.0.0.1"), 0});
    port = l->LocalAddr().Port();
    rt::Spawn(rt::NewStrand(), [](std::shared_ptr<http::Server> s, net::ListenerPtr l) -> Task<void> {
      (void)co_await s->Serve(l);
    }(server, l), "test server");
  }
  ~Server() {
    server->Close();
    handler->Close();
  }
};

// Sends one request and reads until the server closes or wait has passed:
// the head and, for a short answer, the body.
Task<std::string> Raw(std::uint16_t port, std::string request, Duration wait = std::chrono::milliseconds(300)) {
  // The request is taken by value, so it sits in the coroutine's frame and the span that B makes
  // of it stays valid across the write.
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto [c, err] = co_await net::DialTcp(to);
  if (err) co_return "dial: " + err.Text();
  IoResult w = co_await c->Write(B(request));
  if (w.err()) co_return "write: " + w.err().Text();
  std::string got;
  std::byte buf[4096];
  (void)c->SetReadDeadline(Clock::now() + wait);
  for (;;) {
    auto [n, rerr] = co_await c->Read(buf);
    // Bytes are kept before the error is looked at, since a read may return both. An expired
    // deadline ends the loop like a close does, so an answer that stays open still returns what
    // has arrived.
    got.append(reinterpret_cast<const char*>(buf), n);
    if (rerr) break;
  }
  c->Close();
  co_return got;
}

// Adds a Referer with 200 characters of padding, inside the default 100-1000, unless extra brings
// its own; a row that wants bad padding passes one. Every POST gets a Content-Length, even with an
// empty body.
std::string Req(std::string method, std::string target, std::string extra = {}, std::string body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n";
  if (extra.find("Referer") == std::string::npos) r += "Referer: https://example.org/x/?x_padding=" + std::string(200, 'X') + "\r\n";
  r += extra;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

TEST(XhttpHandler, AnswersSingleRequests) {
  Config cfg;
  cfg.Path = "/x";
  cfg.Host = "example.org";
  cfg.Mode = "packet-up";
  // A small limit, so that an 11 byte body is already too large.
  cfg.ScMaxEachPostBytes = "10";
  Server s(cfg);
  // The rows also fix the order of the checks. A foreign host without padding gets 404, so the
  // host is looked at before the padding; the right host without padding gets 400. EXAMPLE.ORG:443
  // passes as the right host, so case and port don't count. All rows share one server and
  // therefore its sessions.
  struct Case {
    std::string request, status, contains;
  } cases[] = {
      {Req("GET", "/other"), "404", "404 page not found"},
      {"GET /x/abc HTTP/1.1\r\nHost: other.org\r\nConnection: close\r\n\r\n", "404", ""},
      {"GET /x/abc HTTP/1.1\r\nHost: EXAMPLE.ORG:443\r\nConnection: close\r\n\r\n", "400", "invalid xpadding"},
      {Req("OPTIONS", "/x/", "Origin: https://a.test\r\nAccess-Control-Request-Method: POST\r\n"), "200",
       "Access-Control-Allow-Origin: https://a.test"},
      {Req("GET", "/x/", "Referer: https://example.org/x/?x_padding=XX\r\n"), "400", "invalid xpadding"},
      {Req("POST", "/x/", "", "data"), "404", ""},                       // packet-up: a post without session
      {Req("POST", "/x/sess/zz", "", "data"), "400", "invalid xhttp seq"},
      {Req("POST", "/x/sess/1", "", std::string(11, 'd')), "413", "body too large"},
      {Req("POST", "/x/sess/1", "", "fine"), "200", ""},
      {Req("POST", "/x/sess2", "", "up"), "404", ""},                    // no stream-up upload here
      {Req("GET", "/x/sess3/4"), "404", ""},
  };
  for (const auto& c : cases) {
    std::string got = RunTask(Raw(s.port, c.request));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.request.substr(0, 40) << "\n" << got.substr(0, 200);
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.request.substr(0, 40) << "\n" << got.substr(0, 300);
  }
  // OPTIONS carries the response padding but nothing of its own.
  std::string opt = RunTask(Raw(s.port, Req("OPTIONS", "/x/")));
  EXPECT_NE(opt.find("X-Padding: XXX"), std::string::npos);
  // Without an Origin header the answer is "*"; the OPTIONS row above sent one and got it back.
  EXPECT_NE(opt.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(opt.find("Content-Length: 0"), std::string::npos);
}

// The body of an HTTP/1.1 answer: what follows its head.
std::string BodyOf(const std::string& answer) {
  // The first blank line ends the head, and the 4 skips its CR LF CR LF. An answer without one has
  // no body yet and gives "".
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(XhttpHandler, StreamUpUploadsAndTheirKeepAlive) {
  // The keep-alive needs both a nonzero interval and a padding that came in the Referer. The
  // second row sends valid padding in the query instead: the upload is accepted, but its answer
  // stays without padding.
  struct Case {
    std::string secs;
    bool referer;
    bool keepAlive;
  } cases[] = {{"1", true, true}, {"1", false, false}, {"0", true, false}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.Path = "/x";
    cfg.Mode = "stream-up";
    cfg.ScStreamUpServerSecs = c.secs;
    Server s(cfg);
    const std::string padding(200, 'X');
    // An upload whose body stays open.
    std::string head = "POST /x/up" + std::string(c.referer ? "" : "?x_padding=" + padding) +
                       " HTTP/1.1\r\nHost: example.org\r\nTransfer-Encoding: chunked\r\n" +
                       (c.referer ? "Referer: https://example.org/x/?x_padding=" + padding + "\r\n" : "") +
                       "\r\n4\r\ndata\r\n";
    // Raw stops after 300 ms while the interval is a full second, so the padding expected in the
    // first row has to be written at the start and not only after one interval. The request sends
    // one 4 byte chunk and no closing zero chunk, which keeps the upload open meanwhile.
    std::string got = RunTask(Raw(s.port, head));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100);
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
    // Only the body is searched, because the head may carry padding of its own.
    EXPECT_EQ(BodyOf(got).find("XXXX") != std::string::npos, c.keepAlive) << c.secs << " " << c.referer;
  }
  // A second upload into one session is refused while the first is open.
  Config cfg;
  cfg.Path = "/x";
  Server s(cfg);
  std::string open = "POST /x/one HTTP/1.1\r\nHost: example.org\r\nTransfer-Encoding: chunked\r\n"
                     "Referer: https://example.org/x/?x_padding=" + std::string(200, 'X') + "\r\n\r\n";
  // RunTask blocks until its task is done, so the first upload needs a thread of its own to stay
  // open while the second is sent.
  auto first = std::async(std::launch::async, [&] { return RunTask(Raw(s.port, open)); });
  // The first upload's session exists once its request was read.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.handler->Sessions() == 1; }));
  std::string second = RunTask(Raw(s.port, open));
  EXPECT_TRUE(second.starts_with("HTTP/1.1 409")) << second.substr(0, 100);
  EXPECT_NE(second.find("uploadQueue.reader already exists"), std::string::npos);
  EXPECT_TRUE(first.get().starts_with("HTTP/1.1 200"));
}

// A session whose download never comes goes after its time, and a post that
// waits for room in it is answered then.
TEST(XhttpHandler, AbandonedSessionsEndWaitingPosts) {
  Config cfg;
  cfg.Path = "/x";
  // A queue stores one packet more than its bound before a push has to wait, so with 1 the posts 1
  // and 2 are taken and the third one blocks.
  cfg.ScMaxBufferedPosts = "1";
  Server s(cfg);
  // Long enough for the three posts to start within it on a loaded machine;
  // a session that went before the third would take it as its first.
  s.handler->sessionTimeout = std::chrono::seconds(1);
  for (int seq : {1, 2}) {
    std::string got = RunTask(Raw(s.port, Req("POST", "/x/lost/" + std::to_string(seq), "", "p")));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << seq << got.substr(0, 100);
  }
  // The store is past its bound now: this post waits until the session goes.
  std::string waiting = RunTask(Raw(s.port, Req("POST", "/x/lost/3", "", "p"), std::chrono::seconds(20)));
  EXPECT_TRUE(waiting.starts_with("HTTP/1.1 500")) << waiting.substr(0, 100);
  EXPECT_NE(waiting.find("io: read/write on closed pipe"), std::string::npos);
  // The waiting post must not bring the session back or keep it in the table.
  EXPECT_EQ(s.handler->Sessions(), 0u);
}

TEST(XhttpHandler, StreamOneKeepsSessionsOfGets) {
  Config cfg;
  cfg.Path = "/x";
  cfg.Mode = "stream-one";
  Server s(cfg);
  // The session must outlive the answer to its GET, however slow the machine.
  s.handler->sessionTimeout = std::chrono::seconds(1);
  // The GET is answered with 404 in this mode, yet it leaves a session behind, which only the
  // timeout removes. The count is checked on both sides of that.
  std::string got = RunTask(Raw(s.port, Req("GET", "/x/lonely")));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
  EXPECT_EQ(s.handler->Sessions(), 1u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.handler->Sessions() == 0u; }, std::chrono::seconds(10)));
}

TEST(XhttpHandler, CorsNeverReflectsAnOriginWithCredentials) {
  // The same foreign origin is sent for every row, so only the config decides the answer.
  http::Fields req;
  req.Set("Origin", "https://evil.test");
  struct Case {
    std::string sessionPlacement, host, origin, credentials;
  } cases[] = {
      {"path", "example.org", "https://evil.test", ""},
      {"cookie", "example.org", "https://example.org", "true"},
      {"cookie", "", "*", ""},
  };
  // With the session in the path no credentials are involved, and the origin may be echoed. A
  // session cookie does need credentials, so the origin is then built from the configured host
  // instead of the request. Without a host the answer is "*" and no credentials header, a pair for
  // which browsers don't expose credentialed answers.
  for (const auto& c : cases) {
    Config cfg;
    cfg.SessionPlacement = c.sessionPlacement;
    cfg.Host = c.host;
    http::Fields out;
    WriteResponseHeader(cfg, out, "GET", req);
    EXPECT_EQ(out.Get("Access-Control-Allow-Origin"), c.origin) << c.sessionPlacement << c.host;
    EXPECT_EQ(out.Get("Access-Control-Allow-Credentials"), c.credentials) << c.sessionPlacement << c.host;
  }
  EXPECT_TRUE(equalHost("EXAMPLE.ORG:443", "example.org"));
  EXPECT_FALSE(equalHost("example.net", "example.org"));
}

TEST(XhttpUploadQueue, OrdersAndBoundsPackets) {
  // The lambda has no captures and is called on the spot, so its coroutine doesn't depend on the
  // lambda object, which is gone after this statement.
  std::string r = RunTask([]() -> Task<std::string> {
    UploadQueue q(30);
    Packet one;
    // Packet 1 arrives before packet 0 and must be held back until 0 has been read.
    one.Seq = 1;
    one.Payload = "b";
    (void)co_await q.Push(std::move(one));
    Packet zero;
    zero.Seq = 0;
    zero.Payload = "x";
    (void)co_await q.Push(std::move(zero));
    Packet again;  // replaces the unread packet 0
    // Seq is left at its default, which counts as 0, so this packet takes the place of the "x" and
    // the result starts with "a".
    again.Payload = "a";
    (void)co_await q.Push(std::move(again));
    std::string got;
    std::byte b[8];
    // One read for each of the two packets; a third would find nothing to return.
    for (int i = 0; i < 2; ++i) {
      auto [n, err] = co_await q.Read(b);
      got.append(reinterpret_cast<const char*>(b), n);
    }
    co_return got;
  }());
  EXPECT_EQ(r, "ab");

  // Packet 0 missing and 1..31 stored: reads fail, a further push waits.
  std::string e = RunTask([]() -> Task<std::string> {
    auto q = std::make_shared<UploadQueue>(30);
    // The bound is 30, and the 31st push still returns at once. Only then is the queue past its
    // bound, which makes a read fail instead of waiting for packet 0, as no room is left for it to
    // arrive.
    for (std::uint64_t i = 1; i <= 31; ++i) {
      Packet p;
      p.Seq = i;
      p.Payload = "p";
      (void)co_await q->Push(std::move(p));
    }
    std::byte b[8];
    auto [n, err] = co_await q->Read(b);
    (void)n;
    auto pushed = std::make_shared<std::atomic<bool>>(false);
    // The push is going to suspend, so it runs as a task of its own; awaiting it here would block
    // before Close is reached. Queue and flag are shared pointers passed as parameters, so both
    // outlive this frame if need be.
    rt::Spawn(co_await asio::this_coro::executor,
              [](std::shared_ptr<UploadQueue> q, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
                Packet p;
                p.Seq = 32;
                Error e = co_await q->Push(std::move(p));
                // The flag is set only when the push ends with the closed-pipe error, so a push
                // that succeeded would show up as a missing " closed" in the result.
                if (e.Is(errors::ClosedPipe())) *done = true;
              }(q, pushed),
              "push");
    co_await rt::Sleep(std::chrono::milliseconds(50));
    // Sampled before Close: the pause gave the push time to start, so an unset flag means that it
    // is still waiting.
    const bool waited = !*pushed;
    q->Close();
    co_await rt::Sleep(std::chrono::milliseconds(50));
    co_return err.Text() + (waited ? " waited" : "") + (*pushed ? " closed" : "");
  }());
  EXPECT_EQ(e, "packet queue is too large waited closed");

  std::string dup = RunTask([]() -> Task<std::string> {
    // A packet with a Reader stands for a whole streamed upload. A queue takes one of them, and
    // the second push returns an error at once instead of replacing the first.
    UploadQueue q(30);
    Packet a, b;
    a.Reader = std::make_shared<HalfConn>();
    b.Reader = std::make_shared<HalfConn>();
    (void)co_await q.Push(std::move(a));
    Error e = co_await q.Push(std::move(b));
    co_return e.Text();
  }());
  EXPECT_EQ(dup, "uploadQueue.reader already exists");
}

// Sends nothing and only counts how often it is closed. The counter lives outside, so it can be
// read after the manager has dropped the transport.
class CountingTransport final : public RoundTripper {
 public:
  explicit CountingTransport(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest) override { co_return Error::New("unused"); }
  void Close() override {
    ++*closed_;
  }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
};

TEST(XhttpReuse, HandsOutByTheLimits) {
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto made = std::make_shared<int>(0);
  // Resets both counters, so each block below starts from zero. The factory holds the counters by
  // value, because the manager keeps it after this lambda has returned.
  auto manager = [&](ReuseConfig rc) {
    *closed = 0;
    *made = 0;
    auto [m, err] = ReuseManager::New(rc, [closed, made] {
      ++*made;
      return std::make_shared<CountingTransport>(closed);
    });
    EXPECT_FALSE(err) << err.Text();
    return m;
  };
  {  // no limits: everything shares the first transport
    // Tunnels may differ while their entry is the same: entry() names the shared transport behind
    // them, and that is what the blocks compare.
    auto m = manager({});
    auto a = m->GetTransport(), b = m->GetTransport(), c = m->GetTransport();
    EXPECT_EQ(*made, 1);
    EXPECT_EQ(a->entry(), c->entry());
  }
  {  // two connections first, then the one with fewer tunnels, the first on a tie
    ReuseConfig rc;
    rc.MaxConnections = "2";
    auto m = manager(rc);
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_NE(a->entry(), b->entry());
    // Both transports carry one tunnel here, so the tie goes to the first. That makes it two
    // against one, and the next hand-out picks the second.
    auto c = m->GetTransport();
    EXPECT_EQ(c->entry(), a->entry());
    auto d = m->GetTransport();
    EXPECT_EQ(d->entry(), b->entry());
  }
  {  // concurrency 1: a second concurrent tunnel gets a new one; a freed one is reused
    ReuseConfig rc;
    rc.MaxConcurrency = "1";
    auto m = manager(rc);
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_NE(a->entry(), b->entry());
    auto first = a->entry();
    a->Close();
    // The second Close must not count again; otherwise the usage would fall to -1 and the limit
    // would let in one tunnel too many.
    a->Close();  // released once
    EXPECT_EQ(first->openUsage.load(), 0);
    auto c = m->GetTransport();
    EXPECT_EQ(c->entry(), first);
  }
  {  // one request per transport: closed with its tunnel
    ReuseConfig rc;
    // The hand-out itself uses up the single request, so the second tunnel needs a new transport.
    // Closing the first tunnel closes its transport, as it can't be handed out again, while the
    // other stays open: one close in all.
    rc.HMaxRequestTimes = "1";
    auto m = manager(rc);
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_NE(a->entry(), b->entry());
    a->Close();
    EXPECT_EQ(*closed, 1);
  }
  {  // reused once, then closed when idle
    ReuseConfig rc;
    // The limit counts reuses, not uses: the first hand-out is free and the second is the one
    // reuse, so the third gets a new transport. The worn-out transport closes only when its last
    // tunnel does, hence 0 after the first Close and 1 after the second.
    rc.CMaxReuseTimes = "1";
    auto m = manager(rc);
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_EQ(a->entry(), b->entry());
    auto c = m->GetTransport();
    EXPECT_NE(c->entry(), a->entry());
    a->Close();
    EXPECT_EQ(*closed, 0);
    b->Close();
    EXPECT_EQ(*closed, 1);
  }
  {  // age: an idle old transport goes at the next hand-out, a busy one stays
    ReuseConfig rc;
    rc.HMaxReusableSecs = "60";
    auto m = manager(rc);
    TimePoint now = Clock::now();
    // The manager's clock is replaced by a variable, so ageing past 60 seconds takes no real time.
    m->now = [&now] { return now; };
    auto a = m->GetTransport();
    auto b = m->GetTransport();
    EXPECT_EQ(a->entry(), b->entry());
    now += std::chrono::seconds(61);
    auto c = m->GetTransport();  // busy: still handed out
    EXPECT_EQ(c->entry(), a->entry());
    a->Close();
    b->Close();
    c->Close();
    // The old transport wasn't closed when its last tunnel ended but is cleared out by this
    // hand-out, which then makes a new one.
    auto d = m->GetTransport();
    EXPECT_NE(d->entry(), a->entry());
    EXPECT_EQ(*closed, 1);
  }
  ReuseConfig bad;
  bad.MaxConnections = "5-1";
  // The settings are parsed before anything is made, so a missing factory doesn't matter here. The
  // client passes the same error on unchanged.
  EXPECT_EQ(ReuseManager::New(bad, nullptr).err().Text(), "invalid max-connections: invalid range: 5-1");
  Config cfg;
  cfg.Reuse = bad;
  EXPECT_EQ(Client::NewClient(cfg, nullptr, nullptr, false).err().Text(), "invalid max-connections: invalid range: 5-1");
}

TEST(XhttpClient, ModesAndSettingsErrors) {
  struct Case {
    std::string mode;
    bool reality, download;
    std::string want;  // mode or error
  } cases[] = {
      {"", false, false, "packet-up"},
      {"", true, true, "stream-up"},
      {"", true, false, "stream-one"},
      {"Stream-One", false, false, "xhttp mode Stream-One is not implemented yet"},
  };
  // With no mode set, the choice depends on two facts: without reality it is packet-up, with
  // reality it is stream-one, or stream-up if downloads have a config of their own. Mode names are
  // case-sensitive, so "Stream-One" is refused.
  for (const auto& c : cases) {
    Config cfg;
    cfg.Mode = c.mode;
    if (c.download) cfg.DownloadConfig = std::make_shared<Config>();
    auto [client, err] = Client::NewClient(cfg, nullptr, nullptr, c.reality);
    // The client may be used only when there is no error, so the mode is read in that case alone.
    EXPECT_EQ(err ? err.Text() : client->Mode(), c.want);
  }
  Config reuse;
  // Reuse together with a separate download config needs two transport makers. Only the first is
  // given, and the error must come up at creation, not at the first connection.
  reuse.Reuse = ReuseConfig{};
  reuse.DownloadConfig = std::make_shared<Config>();
  EXPECT_EQ(Client::NewClient(reuse, [] { return RoundTripperPtr(); }, nullptr, false).err().Text(),
            "xhttp: download manager requires download transport maker");
  Config placement;
  placement.UplinkDataPlacement = "trailer";
  EXPECT_EQ(Client::NewClient(placement, nullptr, nullptr, false).err().Text(),
            "xhttp: unsupported uplink-data-placement trailer");
  // Client and server refuse the same placement with the same text, so a bad config fails alike on
  // either end.
  EXPECT_EQ(ServerHandler::NewServerHandler(placement, nullptr, nullptr).err().Text(),
            "xhttp: unsupported uplink-data-placement trailer");
  Config post;
  post.ScMaxEachPostBytes = "0";
  EXPECT_EQ(Client::NewClient(post, nullptr, nullptr, false).err().Text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
}

// Records the posts of a packet-up writer.
class PostRecorder final : public RoundTripper {
 public:
  struct Post {
    std::string path;
    std::size_t size;
    TimePoint at;
  };
  // Guards posts, since the writer's tasks append while the test thread reads.
  std::mutex mu;
  std::vector<Post> posts;
  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override {
    {
      std::lock_guard lk(mu);
      posts.push_back({r.req.url.Path, r.req.body.size(), Clock::now()});
    }
    RoundTripResponse resp;
    resp.status = 200;
    resp.statusText = "200 OK";
    // An empty body object, so the writer has something to read and close after the status.
    resp.body = std::make_shared<HalfConn>();
    co_return errors::Result<RoundTripResponse>{std::move(resp), {}};
  }
};

TEST(XhttpClient, PacketUpBatchesPosts) {
  auto rec = std::make_shared<PostRecorder>();
  Config cfg;
  cfg.Path = "/p";
  // Batches of at most 1000 bytes, one every 30 ms. 2500 bytes therefore make posts of 1000, 1000
  // and 500, numbered from 0 in the path after the session "s".
  auto writer = std::make_shared<PacketUpWriter>(Context::Background(), cfg, 1000, Range{30, 30}, "s", rec);
  const TimePoint start = Clock::now();
  std::string big(2500, 'z');
  IoResult w = RunTask(writer->Write(B(big)));
  EXPECT_FALSE(w.err());
  EXPECT_EQ(w.value(), big.size());
  // Write reports all bytes as taken once they are accepted, which may be before the last batch is
  // posted. The flush brings out the remaining 500 before the posts are counted.
  RunTask(writer->flush());
  std::lock_guard lk(rec->mu);
  ASSERT_EQ(rec->posts.size(), 3u);
  EXPECT_EQ(rec->posts[0].path, "/p/s/0");
  EXPECT_EQ(rec->posts[1].path, "/p/s/1");
  EXPECT_EQ(rec->posts[0].size, 1000u);
  EXPECT_EQ(rec->posts[2].size, 500u);
  // Each full batch waits for its timer.
  EXPECT_GE(rec->posts[0].at - start, std::chrono::milliseconds(25));
  EXPECT_GE(rec->posts[1].at - rec->posts[0].at, std::chrono::milliseconds(25));
}

// A post that never gets an answer, until its context ends.
class HangingTransport final : public RoundTripper {
 public:
  // Atomics, because the test thread polls them while the request runs elsewhere.
  std::atomic<bool> started{false}, aborted{false}, closed{false};
  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override {
    started = true;
    // Suspends until the request's context ends, so aborted can only become true if the writer
    // really cancels it. Without a cancel the post would hang for good.
    co_await r.ctx->Wait();
    aborted = true;
    co_return r.ctx->Err();
  }
  void Close() override {
    closed = true;
  }
};

TEST(XhttpClient, ClosingAbortsAHangingFinalPost) {
  auto t = std::make_shared<HangingTransport>();
  Config cfg;
  // Ten bytes don't fill a batch of 1000, and the interval is 10 seconds, longer than the whole
  // test. Any post seen here is therefore caused by Close.
  auto writer = std::make_shared<PacketUpWriter>(Context::Background(), cfg, 1000, Range{10000, 10000}, "s", t);
  std::string data(10, 'q');
  EXPECT_FALSE(RunTask(writer->Write(B(data))).err());
  const TimePoint start = Clock::now();
  writer->Close();
  // Close hands the final flush to a task: the batch is posted at once,
  // not after its interval, and given up after a second.
  while (!t->closed && Clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(t->started);
  EXPECT_TRUE(t->closed);
  // The lower limit shows that the post got its second to finish, the upper one that neither the
  // 10 second interval nor an endless wait held Close up. Both leave slack around one second.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  // The transport's Close and the cancelled request finish independently, so the request gets a
  // moment to resume and set its flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(t->aborted);
  // A closed writer must refuse new data, since no later flush would send it.
  EXPECT_TRUE(RunTask(writer->Write(B(data))).err());
}

TEST(XhttpClient, DeadlinesCloseTheTunnel) {
  auto t = std::make_shared<TunnelConn>();
  auto w = std::make_shared<WaitReadCloser>();
  // The tunnel is put together from an empty write side and a read side that has no body yet,
  // which is the state while the download's answer is still awaited.
  t->Setup(std::make_shared<HalfConn>(), w, {});
  (void)t->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
  // A deadline already in the past takes effect within the call: the read side is closed with the
  // net-closed error at once, with no timer to wait for.
  EXPECT_TRUE(w->err().Is(errors::NetClosed()));
  (void)t->SetDeadline(TimePoint{});
}

}  // namespace
}  // namespace ostrel::transport::xhttp
