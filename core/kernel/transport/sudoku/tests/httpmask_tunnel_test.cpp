// The HTTP mask tunnels end to end inside one process: our tunnel server in
// front of the Sudoku server handshake, our client in each mode, an echo
// behind; and the session table's bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/clock.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/sudoku/early.hpp"
#include "core/kernel/transport/xhttp/transport.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::sudoku {
namespace {

using testing::RunTask;
using namespace std::chrono_literals;

ProtocolConfig Config(bool server, const std::string& mode) {
  ProtocolConfig c;
  c.Key = "tunnel test key";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.HTTPMaskMode = mode;
  c.HandshakeTimeoutSeconds = 5;
  auto seed = server ? ServerAEADSeed(c.Key) : ClientAEADSeed(c.Key);
  auto [tables, err] = server ? NewServerTablesWithCustomPatterns(seed, "prefer_entropy", "", {})
                              : NewTablesWithCustomPatterns(seed, "prefer_entropy", "", {});
  EXPECT_FALSE(err) << err.Text();
  c.Table = tables.at(0);
  if (!server) c.TargetAddress = "example.com:80";
  return c;
}

// Accepts until closed: the tunnel server, the handshake, then an echo of
// the session's bytes.
struct EchoServer {
  net::ListenerPtr ln;
  std::shared_ptr<HTTPMaskTunnelServer> tunnels;
  std::atomic<int> sessions{0};
  int port = 0;
  std::string download;  // sent to each tunnel instead of an echo, then closed
};

Task<void> Serve(std::shared_ptr<EchoServer> s, net::ConnPtr c) {
  auto w = co_await s->tunnels->WrapConn(c);
  if (w.handled) co_return;
  auto hs = co_await ServerHandshake(w.conn, w.cfg);
  if (hs.err) {
    w.conn->Close();
    co_return;
  }
  auto [sess, err] = co_await ReadServerSession(hs.conn, hs.meta);
  if (err) {
    hs.conn->Close();
    co_return;
  }
  ++s->sessions;
  if (!s->download.empty()) {
    (void)co_await sess.Conn->Write(std::as_bytes(std::span(s->download.data(), s->download.size())));
    sess.Conn->Close();
    co_return;
  }
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto [n, rerr] = co_await sess.Conn->Read(buf);
    if (n > 0 && (co_await sess.Conn->Write(std::span(buf.data(), n))).err()) break;
    if (rerr) break;
  }
  sess.Conn->Close();
}

Task<void> AcceptLoop(std::shared_ptr<EchoServer> s) {
  for (;;) {
    auto [c, err] = co_await s->ln->Accept();
    if (err) co_return;
    rt::Spawn(c->GetExecutor(), Serve(s, c), "test tunnel serve");
  }
}

std::shared_ptr<EchoServer> StartEcho(const std::string& mode) {
  auto s = std::make_shared<EchoServer>();
  auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  s->ln = ln;
  s->port = ln->LocalAddr().Port();
  s->tunnels = std::make_shared<HTTPMaskTunnelServer>(Config(true, mode), false);
  rt::Spawn(rt::NextIoContext().get_executor(), AcceptLoop(s), "test tunnel accept");
  return s;
}

Task<errors::Result<net::ConnPtr>> DialLoopback(ContextPtr, std::string address) {
  auto [hp, err] = net::SplitHostPort(address);
  if (err) co_return err;
  auto d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address(hp.host),
                                                         static_cast<std::uint16_t>(std::stoi(hp.port))));
  if (d.err()) co_return d.err();
  co_return errors::Result<net::ConnPtr>(d.value(), Error{});
}

Task<errors::Result<net::ConnPtr>> InBand(net::ConnPtr c, ProtocolConfig cfg) {
  cfg.DisableHTTPMask = true;
  co_return co_await ClientHandshake(std::move(c), cfg);
}

// Counts the pull requests written through it; with cutAfter, breaks the
// connection of the first pull once that many bytes came back, dropping
// the last read as if it had been lost on the way.
class PullCounter final : public net::ConnWrapper<PullCounter> {
 public:
  PullCounter(net::ConnPtr c, std::shared_ptr<std::atomic<int>> n, std::size_t cutAfter)
      : ConnWrapper(std::move(c)), n_(std::move(n)), cutAfter_(cutAfter) {}
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (std::string_view(reinterpret_cast<const char*>(p.data()), p.size()).starts_with("GET /stream?") &&
        ++*n_ == 1 && cutAfter_ > 0)
      cutting_ = true;
    return Inner()->Write(p);
  }
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await Inner()->Read(p);
    if (cutting_ && (readSince_ += r.value()) >= cutAfter_) {
      cutting_ = false;
      Inner()->Close();
      co_return IoResult{0, errors::ClosedPipe()};
    }
    co_return r;
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
  std::size_t cutAfter_;
  bool cutting_ = false;
  std::size_t readSince_ = 0;
};

// A tunnel without the early handshake, carrying the in-band one; pulls are
// counted when asked, and the first one broken after cutAfter bytes.
Task<errors::Result<net::ConnPtr>> DialInBand(int port, ProtocolConfig cfg, Duration pullBound,
                                              std::shared_ptr<std::atomic<int>> pulls = nullptr,
                                              std::size_t cutAfter = 0) {
  httpmask::DialContextFunc dial = [pulls, cutAfter](ContextPtr ctx,
                                                     std::string a) -> Task<errors::Result<net::ConnPtr>> {
    auto [c, err] = co_await DialLoopback(std::move(ctx), std::move(a));
    if (err || !pulls) co_return errors::Result<net::ConnPtr>(c, err);
    co_return errors::Result<net::ConnPtr>(std::make_shared<PullCounter>(c, pulls, cutAfter), Error{});
  };
  auto [o, oerr] = co_await TunnelDialOptionsFor(cfg, dial, httpmask::UpgradeFunc(), xhttp::WrapTLSFunc());
  if (oerr) co_return oerr;
  o.PullBound = pullBound;
  auto [c, err] = co_await httpmask::DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(port), o);
  if (err) co_return err;
  co_return co_await InBand(c, cfg);
}

struct EchoOut {
  Error err;
  std::string got;
};

// The time between two pieces of an echo, moved on the kernel clock.
struct Gap {
  const rt::testing::DrivenClock* clock = nullptr;
  Duration each{};
};

// Dials, names the target, sends payload and reads it back; with pieces,
// in that many writes spaced by gap, each read back before the next.
Task<EchoOut> EchoThrough(int port, ProtocolConfig cfg, std::string payload, bool early, Duration pullBound = {},
                          int pieces = 1, Gap gap = {}) {
  EchoOut out;
  httpmask::DialContextFunc dial = [](ContextPtr ctx, std::string a) { return DialLoopback(std::move(ctx), std::move(a)); };
  httpmask::UpgradeFunc up;
  if (early) up = [cfg](net::ConnPtr c) { return InBand(std::move(c), cfg); };
  net::ConnPtr conn;
  if (early) {
    auto [c, err] = co_await DialHTTPMaskTunnel(Context::Background(), "127.0.0.1:" + std::to_string(port), cfg, dial, up);
    if (err) co_return EchoOut{err, {}};
    conn = c;
  } else {
    auto [c, err] = co_await DialInBand(port, cfg, pullBound);
    if (err) co_return EchoOut{err, {}};
    conn = c;
  }
  auto [addr, aerr] = EncodeAddress(cfg.TargetAddress);
  if (Error e = co_await WriteKIPMessage(*conn, kKipOpenTCP, addr)) co_return EchoOut{e, {}};
  std::string got;
  const std::size_t step = payload.size() / static_cast<std::size_t>(pieces);
  for (int i = 0; i < pieces; ++i) {
    std::size_t off = step * static_cast<std::size_t>(i);
    std::size_t n = i + 1 == pieces ? payload.size() - off : step;
    auto w = co_await conn->Write(std::as_bytes(std::span(payload.data() + off, n)));
    if (w.err()) co_return EchoOut{w.err(), got};
    auto r = co_await testing::ReadN(conn, n);
    got += r.data;
    if (r.err) co_return EchoOut{r.err, got};
    if (gap.clock) gap.clock->Advance(gap.each);
  }
  conn->Close();
  co_return EchoOut{Error(), got};
}

TEST(HTTPMaskTunnel, EveryModeEchoesWithAndWithoutEarlyHandshake) {
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + (i >> 9));
  struct Case {
    std::string server, client;
    bool early;
  } cases[] = {{"stream", "stream", true}, {"poll", "poll", true},  {"ws", "ws", true},     {"auto", "auto", true},
               {"stream", "stream", false}, {"poll", "poll", false}, {"ws", "ws", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " <- " + c.client + (c.early ? " early" : " in-band"));
    auto s = StartEcho(c.server);
    auto out = RunTask(EchoThrough(s->port, Config(false, c.client), payload, c.early));
    EXPECT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.got == payload) << out.got.size();
    s->ln->Close();
  }
}

TEST(HTTPMaskTunnel, ADownloadLongerThanOnePullBoundEndsThatPullNormally) {
  rt::testing::DrivenClock clock;
  std::string payload(200000, 'd');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    auto s = StartEcho(mode);
    s->tunnels->Server()->SetPullBoundForTest(1s);
    // Data keeps flowing for about 2 s of the clock; each pull is bounded at 1 s.
    auto out = RunTask(EchoThrough(s->port, Config(false, mode), payload, false, 1s, 30, Gap{&clock, 60ms}));
    EXPECT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.got == payload) << out.got.size();
    s->ln->Close();
  }
}

// Lets d pass on the kernel clock in steps of step, each seen by the
// tunnels' timers before the next.
Task<void> LetPass(const rt::testing::DrivenClock& clock, Duration d, Duration step) {
  for (Duration passed{}; passed < d; passed += step) {
    clock.Advance(step);
    co_await rt::Sleep(5ms);
  }
}

// Reads to the end, a quarter of a pull bound of the clock passing with
// each read; after the first MiB it stops reading for longer than a whole
// pull bound, so the server's writes wait on the client. The clock moves
// in quarter bounds only, so a pull caught between two reads is never cut.
Task<EchoOut> DownloadThrough(const rt::testing::DrivenClock& clock, int port, ProtocolConfig cfg,
                              Duration pullBound, std::shared_ptr<std::atomic<int>> pulls,
                              std::size_t cutAfter = 0) {
  auto [conn, err] = co_await DialInBand(port, cfg, pullBound, pulls, cutAfter);
  if (err) co_return EchoOut{err, {}};
  auto [addr, aerr] = EncodeAddress(cfg.TargetAddress);
  if (Error e = co_await WriteKIPMessage(*conn, kKipOpenTCP, addr)) co_return EchoOut{e, {}};
  EchoOut out;
  bool paused = false;
  for (;;) {
    auto r = co_await testing::ReadN(conn, 256 * 1024);
    out.got += r.data;
    if (r.err) {
      if (!r.err.Is(errors::EOF_())) out.err = r.err;
      break;
    }
    if (!paused && out.got.size() >= (1u << 20)) {
      paused = true;
      co_await rt::Sleep(25ms);  // the server's writes back up meanwhile
      co_await LetPass(clock, pullBound + pullBound / 2, pullBound / 4);
    }
    co_await rt::Sleep(25ms);
    clock.Advance(pullBound / 4);
  }
  conn->Close();
  co_return out;
}

// Every byte of want arrived once, in order, and the download ended cleanly.
void ExpectDownloaded(const EchoOut& out, const std::string& want) {
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.got.size(), want.size());
  auto diff = std::mismatch(out.got.begin(), out.got.end(), want.begin(), want.end());
  EXPECT_TRUE(diff.first == out.got.end()) << "first difference at " << (diff.first - out.got.begin());
}

// Pulls bounded at 1 s on both sides, so the server ends each after 0.75 s:
// a few MiB span several pulls, and every byte arrives once, in order. A
// server that keeps its pull open far longer than the client's bound (as a
// peer that never ends one early would) is not cut while it delivers.
TEST(HTTPMaskTunnel, AMultiMegabyteDownloadOverSeveralShortPullsArrivesByteForByte) {
  rt::testing::DrivenClock clock;
  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + (i >> 13));
  struct Case {
    std::string mode;
    Duration serverBound;
    int minPulls;
  } cases[] = {{"stream", 1s, 3}, {"poll", 1s, 3}, {"stream", 120s, 1}, {"poll", 120s, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.minPulls > 1 ? " short" : " long") + " server pulls");
    auto s = StartEcho(c.mode);
    s->download = payload;
    s->tunnels->Server()->SetPullBoundForTest(c.serverBound);
    auto pulls = std::make_shared<std::atomic<int>>(0);
    auto out = RunTask(DownloadThrough(clock, s->port, Config(false, c.mode), 1s, pulls));
    ExpectDownloaded(out, payload);
    EXPECT_GE(pulls->load(), c.minPulls);
    s->ln->Close();
  }
}

// A pull whose connection breaks in the middle of a download: each pull
// tells the server how much has arrived, and the server sends again what
// the broken one lost.
TEST(HTTPMaskTunnel, APullBrokenMidTransferLosesNothing) {
  rt::testing::DrivenClock clock;
  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 17 + (i >> 11));
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    auto s = StartEcho(mode);
    s->download = payload;
    auto pulls = std::make_shared<std::atomic<int>>(0);
    auto out = RunTask(DownloadThrough(clock, s->port, Config(false, mode), 1s, pulls, 300 * 1024));
    ExpectDownloaded(out, payload);
    EXPECT_GE(pulls->load(), 2);
    s->ln->Close();
  }
}

// The session table on its own: raw requests against a tunnel server.
struct TableServer {
  net::ListenerPtr ln;
  httpmask::TunnelServerPtr ts;
  std::mutex mu;
  std::vector<net::ConnPtr> tunnels;  // the Sudoku ends, kept open
  std::atomic<int> done{0};
  int port = 0;
  bool echo = false;  // echo each tunnel instead of keeping it
};

Task<void> ServeTable(std::shared_ptr<TableServer> s, net::ConnPtr c) {
  auto r = co_await s->ts->HandleConn(c);
  if (r.outcome == httpmask::HandleOutcome::StartTunnel && s->echo) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto [n, err] = co_await r.conn->Read(buf);
      if (n > 0 && (co_await r.conn->Write(std::span(buf.data(), n))).err()) break;
      if (err) break;
    }
    r.conn->Close();
  } else if (r.outcome == httpmask::HandleOutcome::StartTunnel) {
    std::lock_guard lk(s->mu);
    s->tunnels.push_back(r.conn);
  }
  ++s->done;
}

Task<void> AcceptTable(std::shared_ptr<TableServer> s) {
  for (;;) {
    auto [c, err] = co_await s->ln->Accept();
    if (err) co_return;
    rt::Spawn(c->GetExecutor(), ServeTable(s, c), "test table serve");
  }
}

std::shared_ptr<TableServer> StartTable(httpmask::TunnelServerOptions o, bool echo = false) {
  auto s = std::make_shared<TableServer>();
  s->echo = echo;
  auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  s->ln = ln;
  s->port = ln->LocalAddr().Port();
  s->ts = httpmask::TunnelServer::New(std::move(o));
  rt::Spawn(rt::NextIoContext().get_executor(), AcceptTable(s), "test table accept");
  return s;
}

// One raw request; the answer up to its end, or up to limit bytes (or
// what came within the given time).
Task<std::string> Raw(int port, std::string req, std::size_t limit = 1 << 20, Duration within = {}) {
  auto [c, err] = co_await DialLoopback(Context::Background(), "127.0.0.1:" + std::to_string(port));
  if (err) co_return "dial failed";
  if (within > Duration::zero()) (void)c->SetReadDeadline(Clock::now() + within);
  (void)co_await c->Write(std::as_bytes(std::span(req.data(), req.size())));
  auto r = co_await testing::ReadN(c, limit);
  c->Close();
  co_return r.data;
}

std::string SessionRequest() { return "GET /session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\n\r\n"; }

TEST(HTTPMaskTunnel, SessionsAreBoundedInNumberAndIdleLifetime) {
  rt::testing::DrivenClock clock;
  httpmask::TunnelServerOptions o;
  o.Mode = "stream";
  o.MaxSessions = 2;
  o.SessionTTL = 60s;
  auto s = StartTable(o);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RunTask(Raw(s->port, SessionRequest())).rfind("HTTP/1.1 200 OK", 0), 0u);
  std::string full = RunTask(Raw(s->port, SessionRequest()));
  EXPECT_EQ(full.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << full;
  EXPECT_EQ(s->ts->Sessions(), 2u);
  clock.Advance(o.SessionTTL);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s->ts->Sessions() == 0u; })) << s->ts->Sessions();
  EXPECT_EQ(RunTask(Raw(s->port, SessionRequest())).rfind("HTTP/1.1 200 OK", 0), 0u);
  // Modes and kinds the server does not serve.
  std::string poll = "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  EXPECT_NE(RunTask(Raw(s->port, poll)).find("404 Not Found"), std::string::npos);
  std::string grpc = "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: grpc\r\n\r\n";
  EXPECT_NE(RunTask(Raw(s->port, grpc)).find("\r\n\r\nnot found"), std::string::npos);
  std::string stray = "GET /session?token=x HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
  EXPECT_NE(RunTask(Raw(s->port, stray)).find("400 Bad Request"), std::string::npos);
  s->ln->Close();
}

// Big-endian 32-bit counters from 0 into c until a write fails.
Task<void> CounterWriter(net::ConnPtr c) {
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t be = htonl(i);
    if ((co_await c->Write(std::as_bytes(std::span(&be, 1)))).err()) co_return;
  }
}

// The data of the chunks of a raw chunked answer, up to a cut one.
std::string ChunkedData(const std::string& answer) {
  std::string data;
  auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return data;
  for (std::size_t p = body + 4; p < answer.size();) {
    auto eol = answer.find("\r\n", p);
    if (eol == std::string::npos) break;
    std::size_t n = std::stoul(answer.substr(p, eol - p), nullptr, 16);
    if (n == 0 || eol + 2 + n > answer.size()) break;
    data += answer.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  return data;
}

std::uint32_t FirstCounter(const std::string& data) {
  std::uint32_t v = 0;
  if (data.size() >= 4) std::memcpy(&v, data.data(), 4);
  return ntohl(v);
}

// data is the counters from first on, without a gap.
void ExpectCountersFrom(const std::string& data, std::uint32_t first) {
  for (std::size_t p = 0; p + 4 <= data.size(); p += 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + p, 4);
    ASSERT_EQ(ntohl(v), first + p / 4) << "at " << p;
  }
}

TEST(HTTPMaskTunnel, UploadLimitAndAPullWhoseClientLeft) {
  httpmask::TunnelServerOptions o;
  o.Mode = "stream";
  auto s = StartTable(o);
  std::string answer = RunTask(Raw(s->port, SessionRequest()));
  auto at = answer.find("token=");
  ASSERT_NE(at, std::string::npos) << answer;
  std::string token = answer.substr(at + 6, 22);
  net::ConnPtr sudokuSide;
  for (int i = 0; i < 100 && !sudokuSide; ++i) {
    {
      std::lock_guard lk(s->mu);
      if (!s->tunnels.empty()) sudokuSide = s->tunnels[0];
    }
    if (!sudokuSide) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sudokuSide);
  auto upload = [&](std::size_t n) {
    return RunTask(Raw(s->port, "POST /api/v1/upload?token=" + token +
                                    " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: " + std::to_string(n) +
                                    "\r\n\r\n" + std::string(n, 'u')));
  };
  EXPECT_NE(upload((1 << 20) + 1).find("413 Request Entity Too Large"), std::string::npos);
  // The Sudoku side reads the exact-limit upload while it is written.
  auto reader = [](net::ConnPtr c) -> Task<std::size_t> {
    auto r = co_await testing::ReadN(c, 1 << 20);
    co_return r.data.size();
  };
  auto got = std::async(std::launch::async, [&] { return RunTask(reader(sudokuSide)); });
  EXPECT_NE(upload(1 << 20).find("200 OK"), std::string::npos);
  EXPECT_EQ(got.get(), std::size_t(1) << 20);

  // Counters written into the downlink; a pull reads some and leaves.
  rt::Spawn(rt::NextIoContext().get_executor(), CounterWriter(sudokuSide), "test downlink");
  std::string pull = "GET /stream?token=" + token + " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
  // The session request and both uploads are counted once their handlers
  // end, which may be after their answers arrived.
  for (int i = 0; i < 100 && s->done.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  int before = s->done.load();
  ASSERT_EQ(before, 3);
  EXPECT_EQ(RunTask(Raw(s->port, pull, 4096)).rfind("HTTP/1.1 200 OK", 0), 0u);
  // The pull stops at its first failed write instead of draining the session.
  for (int i = 0; i < 100 && s->done.load() == before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->done.load(), before + 1);
  // The next pull goes on where the session's data is, without a gap.
  std::string data = ChunkedData(RunTask(Raw(s->port, pull, 70000)));
  ASSERT_GE(data.size(), 4096u);
  ExpectCountersFrom(data, FirstCounter(data));
  sudokuSide->Close();
  s->ln->Close();
}


// Takes the Sudoku end of the next session the table server opened.
net::ConnPtr TakeTunnel(TableServer& s) {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(s.mu);
      if (!s.tunnels.empty()) {
        auto c = s.tunnels.front();
        s.tunnels.erase(s.tunnels.begin());
        return c;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

std::string TokenOf(const std::string& answer) {
  auto at = answer.find("token=");
  return at == std::string::npos ? std::string() : answer.substr(at + 6, 22);
}

// An acknowledging client's pull starts where its acknowledgement says; an
// acknowledgement of more than was sent ends the session.
TEST(HTTPMaskTunnel, APullSendsAgainWhatItsAcknowledgementLeavesOut) {
  httpmask::TunnelServerOptions o;
  o.Mode = "stream";
  auto s = StartTable(o);
  std::string token = TokenOf(RunTask(Raw(s->port, SessionRequest())));
  ASSERT_EQ(token.size(), 22u);
  auto side = TakeTunnel(*s);
  ASSERT_TRUE(side);
  rt::Spawn(rt::NextIoContext().get_executor(), CounterWriter(side), "test downlink");
  auto pull = [&](const std::string& ack, std::size_t limit) {
    return RunTask(Raw(s->port, "GET /stream?token=" + token + "&ack=" + ack + " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n",
                       limit));
  };
  EXPECT_NE(pull("x1", 4096).find("400 Bad Request"), std::string::npos);
  std::string first = ChunkedData(pull("0", 4096));
  ASSERT_GE(first.size(), 400u);
  ExpectCountersFrom(first, 0);
  // Only 400 bytes arrived: the next pull starts with the 101st counter.
  std::string again = ChunkedData(pull("400", 70000));
  ASSERT_GE(again.size(), 4096u);
  ExpectCountersFrom(again, 100);
  EXPECT_NE(pull("99999999999", 4096).find("400 Bad Request"), std::string::npos);
  EXPECT_EQ(s->ts->Sessions(), 0u);
  side->Close();
  s->ln->Close();
}

// A batch sent again under its number (its answer was lost) is answered
// but not written twice; one without a number is written as it comes.
TEST(HTTPMaskTunnel, AnUploadSentAgainUnderItsNumberIsWrittenOnce) {
  httpmask::TunnelServerOptions o;
  o.Mode = "poll";
  auto s = StartTable(o);
  std::string token = TokenOf(RunTask(Raw(s->port, "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n")));
  ASSERT_EQ(token.size(), 22u);
  auto side = TakeTunnel(*s);
  ASSERT_TRUE(side);
  auto upload = [&](const std::string& query, const std::string& body) {
    return RunTask(Raw(s->port, "POST /api/v1/upload?token=" + token + query +
                                    " HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
  };
  auto reader = [](net::ConnPtr c, std::size_t n) -> Task<testing::ReadOut> { co_return co_await testing::ReadN(c, n); };
  auto got = std::async(std::launch::async, [&] { return RunTask(reader(side, 12)); });
  for (const auto& [query, body] : std::vector<std::pair<std::string, std::string>>{
           {"&seq=1", "YWJj\n"}, {"&seq=1", "YWJj\n"}, {"&seq=2", "ZGVm\n"}, {"&seq=1", "YWJj\n"}, {"", "Z2hp\n"},
           {"&seq=3", "amts\n"}}) {
    EXPECT_NE(upload(query, body).find("200 OK"), std::string::npos) << query;
  }
  EXPECT_EQ(got.get().data, "abcdefghijkl");
  EXPECT_NE(upload("&seq=x", "YWJj\n").find("400 Bad Request"), std::string::npos);
  side->Close();
  s->ln->Close();
}

TEST(HTTPMaskTunnel, PollLinesFinAndTheFullDuplexStream) {
  httpmask::TunnelServerOptions o;
  o.Mode = "auto";
  auto s = StartTable(o);
  std::string poll = "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  std::string token = TokenOf(RunTask(Raw(s->port, poll)));
  ASSERT_EQ(token.size(), 22u);
  auto side = TakeTunnel(*s);
  ASSERT_TRUE(side);
  auto reader = [](net::ConnPtr c, std::size_t n) -> Task<testing::ReadOut> { co_return co_await testing::ReadN(c, n); };
  // Two good lines, then one that is no base64: those before it arrive.
  auto got = std::async(std::launch::async, [&] { return RunTask(reader(side, 6)); });
  std::string body = "aGVs\r\n\n" + std::string("bG8h\n") + "!!!\n";
  std::string upload = "POST /api/v1/upload?token=" + token + " HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_NE(RunTask(Raw(s->port, upload)).find("400 Bad Request"), std::string::npos);
  EXPECT_EQ(got.get().data, "hello!");
  // "fin" ends the uplink only: the Sudoku side reads EOF.
  std::string fin = "POST /api/v1/upload?token=" + token + "&fin=1 HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  EXPECT_NE(RunTask(Raw(s->port, fin)).find("200 OK"), std::string::npos);
  auto eof = RunTask(reader(side, 1));
  EXPECT_TRUE(eof.err.Is(errors::EOF_())) << eof.err.Text();
  EXPECT_EQ(s->ts->Sessions(), 1u);
  std::string close = "POST /api/v1/upload?token=" + token + "&close=1&fin=1 HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  EXPECT_NE(RunTask(Raw(s->port, close)).find("200 OK"), std::string::npos);
  EXPECT_EQ(s->ts->Sessions(), 0u);

  // A POST to another mask path is a tunnel on its own exchange.
  auto run = [](int port) -> Task<std::string> {
    auto [c, err] = co_await DialLoopback(Context::Background(), "127.0.0.1:" + std::to_string(port));
    if (err) co_return "dial failed";
    std::string head = "POST /v2/events HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    (void)co_await c->Write(std::as_bytes(std::span(head.data(), head.size())));
    auto r = co_await testing::ReadN(c, httpmask::kTunnelResponseHead.size() + 10);
    c->Close();
    co_return r.data;
  };
  std::thread echo([&] {
    auto d = TakeTunnel(*s);
    if (!d) return;
    auto in = RunTask(reader(d, 5));
    auto back = [](net::ConnPtr c, std::string m) -> Task<void> {
      (void)co_await c->Write(std::as_bytes(std::span(m.data(), m.size())));
    };
    RunTask(back(d, in.data));
  });
  std::string duplex = RunTask(run(s->port));
  echo.join();
  EXPECT_EQ(duplex, std::string(httpmask::kTunnelResponseHead) + "5\r\nhello\r\n");
  s->ln->Close();
}

// A pull whose data never stops, read to its end by a client whose bound
// is bound: a read deadline at the bound. The clock moves on by step for
// each 16 KiB that arrives, up to a little before the server's time for the
// pull is over; then the writer turns to the letter 'l', and once that data
// arrived on the pull the clock goes on, to halfway between the server's
// time and the client's bound.
struct BusyPullOut {
  std::string got;
  bool lateDataArrived = false;
};

Task<BusyPullOut> ReadBusyPull(const rt::testing::DrivenClock& clock, int port, std::string req, Duration bound,
                               std::atomic<char>& letter, std::string lateMark) {
  // The server is to end the pull a quarter of the bound early.
  const Duration step = 2s, serverTime = bound - bound / 4;
  const Duration late = serverTime - 2 * step, stopAt = serverTime + (bound - serverTime) / 2;
  BusyPullOut out;
  const TimePoint start = Clock::now();
  auto [c, err] = co_await DialLoopback(Context::Background(), "127.0.0.1:" + std::to_string(port));
  if (err) co_return out;
  (void)c->SetReadDeadline(start + bound);
  (void)co_await c->Write(std::as_bytes(std::span(req.data(), req.size())));
  std::vector<std::byte> buf(64 * 1024);
  std::size_t nextStep = buf.size() / 4, lateFrom = std::string::npos;
  for (;;) {
    auto [n, rerr] = co_await c->Read(buf);
    out.got.append(reinterpret_cast<const char*>(buf.data()), n);
    if (rerr) break;
    const Duration passed = Clock::now() - start;
    if (lateFrom == std::string::npos && passed + step > late) {
      letter.store('l');
      lateFrom = out.got.size();
    }
    if (lateFrom != std::string::npos && !out.lateDataArrived)
      out.lateDataArrived = out.got.find(lateMark, lateFrom) != std::string::npos;
    const bool mayMove = lateFrom == std::string::npos || (out.lateDataArrived && passed + step <= stopAt);
    if (mayMove && out.got.size() >= nextStep) {
      clock.Advance(step);
      nextStep = out.got.size() + buf.size() / 4;
    }
  }
  c->Close();
  co_return out;
}

// Data flowing all the time does not keep a pull open: the server ends it
// itself, with its end of body, a quarter of the clients' bound early. Data
// written shortly before that time still comes on the pull, so it was not
// ended much earlier; and a pull the server kept past the client's bound
// would be cut by the client's deadline, without its end of body.
TEST(HTTPMaskTunnel, TheServerEndsABusyPullBeforeTheClientsBound) {
  rt::testing::DrivenClock clock;
  const Duration bound = 80s;
  httpmask::TunnelServerOptions o;
  o.Mode = "auto";
  o.PullBound = bound;
  auto s = StartTable(o);
  auto writer = [](net::ConnPtr c, std::shared_ptr<std::atomic<char>> letter) -> Task<void> {
    for (;;) {
      std::string piece(16 * 1024, letter->load());
      if ((co_await c->Write(std::as_bytes(std::span(piece.data(), piece.size())))).err()) co_return;
      co_await rt::Sleep(5ms);
    }
  };
  for (std::string kind : {"stream", "poll"}) {
    SCOPED_TRACE(kind);
    std::string token = TokenOf(RunTask(Raw(s->port, "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: " + kind + "\r\n\r\n")));
    ASSERT_EQ(token.size(), 22u);
    auto side = TakeTunnel(*s);
    ASSERT_TRUE(side);
    auto letter = std::make_shared<std::atomic<char>>('w');
    rt::Spawn(rt::NextIoContext().get_executor(), writer(side, letter), "test downlink");
    // Eight of the letter, or six of them as base64 lines on a poll.
    const std::string lateMark = kind == "poll" ? "bGxsbGxs" : "llllllll";
    auto out = RunTask(ReadBusyPull(
        clock, s->port, "GET /stream?token=" + token + " HTTP/1.1\r\nX-Sudoku-Tunnel: " + kind + "\r\n\r\n", bound,
        *letter, lateMark));
    EXPECT_EQ(out.got.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(out.got.ends_with("\r\n0\r\n\r\n")) << out.got.size();
    EXPECT_TRUE(out.lateDataArrived) << "the pull ended before the last seconds of the server's time";
    EXPECT_GT(out.got.size(), 64u * 1024);
    side->Close();
  }
  s->ln->Close();
}

TEST(HTTPMaskTunnel, LettingGoOfATunnelClosesItsSession) {
  httpmask::TunnelServerOptions o;
  o.Mode = "auto";
  auto s = StartTable(o);
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    httpmask::TunnelDialOptions d;
    d.Mode = mode;
    d.DialContext = [](ContextPtr ctx, std::string a) { return DialLoopback(std::move(ctx), std::move(a)); };
    auto c = RunTask(httpmask::DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(s->port), d));
    ASSERT_FALSE(c.err()) << c.err().Text();
    EXPECT_EQ(s->ts->Sessions(), 1u);
    c.value().reset();  // no Close: the last handle going is enough
    for (int i = 0; i < 200 && s->ts->Sessions() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s->ts->Sessions(), 0u);
  }
  s->ln->Close();
}

// python3-websockets as the tunnel's client: binary messages of several
// sizes come back whole, and a ping is answered.
// A keep-alive HTTP/1.1 server, standing in for a front server: requests
// are answered a round of kRound at a time, once the whole round has come,
// so that requests sent together each need a connection of their own.
constexpr int kRound = 40;

struct KeepAliveServer {
  net::ListenerPtr ln;
  std::atomic<int> accepted{0};
  std::atomic<int> requests{0};
  int port = 0;
};

Task<void> ServeKeepAlive(std::shared_ptr<KeepAliveServer> s, net::ConnPtr c) {
  std::string in;
  std::vector<std::byte> buf(4096);
  for (;;) {
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto [n, err] = co_await c->Read(buf);
      in.append(reinterpret_cast<const char*>(buf.data()), n);
      if (err) co_return;
    }
    in.erase(0, in.find("\r\n\r\n") + 4);
    const int roundEnd = (s->requests++ / kRound + 1) * kRound;
    for (int i = 0; i < 10000 && s->requests.load() < roundEnd; ++i) co_await rt::Sleep(1ms);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if ((co_await c->Write(std::as_bytes(std::span(answer)))).err()) co_return;
  }
}

Task<void> AcceptKeepAlive(std::shared_ptr<KeepAliveServer> s) {
  for (;;) {
    auto [c, err] = co_await s->ln->Accept();
    if (err) co_return;
    ++s->accepted;
    rt::Spawn(c->GetExecutor(), ServeKeepAlive(s, c), "test keep-alive serve");
  }
}

Task<Error> OneRequest(xhttp::RoundTripperPtr t, std::string host) {
  xhttp::RoundTripRequest r;
  r.req.url.Host = host;
  r.req.url.Path = "/";
  r.ctx = Context::Background();
  auto resp = co_await t->RoundTrip(std::move(r));
  if (resp.err()) co_return resp.err();
  co_return co_await xhttp::Drain(resp.value().body);
}

TEST(HTTPMaskTunnel, TheSharedClientKeepsThirtyTwoIdleConnections) {
  auto s = std::make_shared<KeepAliveServer>();
  auto [ln, lerr] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(lerr);
  s->ln = ln;
  s->port = ln->LocalAddr().Port();
  rt::Spawn(rt::NextIoContext().get_executor(), AcceptKeepAlive(s), "test keep-alive accept");
  httpmask::TunnelDialOptions o;
  o.Mode = "stream";
  o.DialContext = [](ContextPtr ctx, std::string a) { return DialLoopback(std::move(ctx), std::move(a)); };
  const std::string host = "127.0.0.1:" + std::to_string(s->port);
  auto [client, err] = httpmask::TunnelClient::New(host, o);
  ASSERT_FALSE(err) << err.Text();
  // 40 requests at once, twice: the second round finds the 32 connections
  // the first one left idle and opens 8 more.
  auto round = [&] {
    std::vector<std::future<Error>> all;
    for (int i = 0; i < kRound; ++i)
      all.push_back(std::async(std::launch::async, [&] { return RunTask(OneRequest(client->transport, host)); }));
    for (auto& f : all) {
      Error e = f.get();
      EXPECT_FALSE(e) << e.Text();
    }
  };
  round();
  EXPECT_EQ(s->accepted.load(), 40);
  round();
  EXPECT_EQ(s->accepted.load(), 48);
  client->CloseIdleConnections();
  client->transport->Close();
  s->ln->Close();
}

TEST(HTTPMaskTunnel, WebSocketTunnelServesPythonWebsockets) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-websockets is not installed";
  httpmask::TunnelServerOptions o;
  o.Mode = "ws";
  o.PathRoot = "edge";
  auto s = StartTable(o, true);
  testsupport::TempDir tmp("sudoku-pyws");
  std::string script = tmp.Write("client.py", R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], extra_headers={"X-Sudoku-Tunnel": "ws"}, max_size=None) as ws:
        for n in (1, 125, 126, 65536, 300000):
            m = bytes((i * 7) & 255 for i in range(n))
            await ws.send(m)
            got = b""
            while len(got) < n:
                got += await ws.recv()
            assert got == m, n
        pong = await ws.ping()
        await asyncio.wait_for(pong, 5)
    print("ok")
asyncio.run(main())
)");
  std::string cmd = "/usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(s->port) + "/edge/ws > " +
                    tmp.Join("out") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(tmp.Join("out"));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out, "ok\n");
  s->ln->Close();
}

}  // namespace
}  // namespace ostrel::transport::sudoku
