// The HTTP mask pieces on their own: path roots, the legacy head, tunnel
// tokens, the authorize answer, the tunnel request head with its limits,
// the fixed answers, dial targets, the half pipe and the early handshake.
#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/sudoku/early.hpp"
#include "core/kernel/transport/sudoku/httpmask/pipes.hpp"

namespace ostrel::transport::sudoku::httpmask {
namespace {

using testing::RunTask;
using namespace std::chrono_literals;

// Roots and paths are normalised before they meet: "/api/" and "api" both act as "api", and blanks
// around a root are dropped. A root with an inner slash such as "a/b" counts as no root at all, so
// "/ws" comes back alone.
TEST(HTTPMaskPath, RootsJoinAndStrip) {
  struct Join {
    std::string root, path, want;
  } joins[] = {{"/api/", "/ws", "/api/ws"}, {"", "/ws", "/ws"}, {"a/b", "/ws", "/ws"},
               {"api", "ws", "/api/ws"},    {"api", "", "/api"}, {" -x_ ", "/s", "/-x_/s"}};
  for (const auto& j : joins) EXPECT_EQ(JoinPathRoot(j.root, j.path), j.want) << j.root << " " << j.path;
  // Stripping needs a whole path segment: "/apix/stream" does not lie under "api", and the bare
  // root "/api" has nothing left to route, so both give nullopt. An empty root lets the path
  // through unchanged.
  struct Strip {
    std::string root, path;
    std::optional<std::string> want;
  } strips[] = {{"api", "/api/stream", "/stream"}, {"api", "/api", std::nullopt},
                {"api", "/apix/stream", std::nullopt}, {"", "/any/thing", "/any/thing"}};
  for (const auto& s : strips) EXPECT_EQ(StripPathRoot(s.root, s.path), s.want) << s.root << " " << s.path;
  EXPECT_EQ(TrimPortForHost("example.com:8443"), "example.com");
  // The brackets go together with the port, leaving a bare IPv6 address.
  EXPECT_EQ(TrimPortForHost("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(TrimPortForHost("example.com"), "example.com");
  EXPECT_EQ(NormalizeTunnelMode(" STREAM "), "stream");
  EXPECT_EQ(NormalizeTunnelMode("WS"), "ws");
  // Unknown modes fall back to "legacy" instead of failing, so a misspelt mode is not reported
  // here.
  for (std::string m : {"", "legacy", "grpc"}) EXPECT_EQ(NormalizeTunnelMode(m), "legacy");
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The heads are random, so 200 are drawn to reach both shapes: those with a Content-Length and
// those with an Origin. The second half feeds fixed heads to ConsumeHeader and checks how far it
// reads and how it fails.
TEST(HTTPMaskLegacy, HeadsAreWellFormedAndConsumed) {
  MaskRand r;
  int uploads = 0;
  for (int i = 0; i < 200; ++i) {
    std::string h = RandomRequestHeader("example.com:443", "edge", r);
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    EXPECT_NE(h.find("Host: example.com:443\r\n"), std::string::npos);
    // Host keeps the port as given, but a URL built from the host must leave out 443, the default
    // for https.
    EXPECT_EQ(h.find("https://example.com:443"), std::string::npos);
    EXPECT_TRUE(h.starts_with("POST /edge/") || h.starts_with("GET /edge/")) << h;
    if (auto at = h.find("Content-Length: "); at != std::string::npos) {
      ++uploads;
      // "Content-Length: " is 16 characters long, so at + 16 is the first digit; stol stops at the
      // "\r" after the number.
      long n = std::stol(h.substr(at + 16));
      EXPECT_GE(n, 4096);
      EXPECT_LE(n, 10485760);
    } else {
      EXPECT_NE(h.find("Origin: https://example.com\r\n"), std::string::npos);
    }
  }
  // More than half of the draws must carry a Content-Length. This is a bound on a random mix, so a
  // change to the odds in the generator can break it.
  EXPECT_GT(uploads, 100);

  struct Case {
    std::string input;
    // All bytes taken so far, including the four handed in up front, on failure too. A bad method
    // stops after its first line, so the closing blank line is not in it. In the overlong case 5 +
    // 4091 = 4096 bytes come back, one full buffer.
    std::string consumed;
    std::string err;
  } cases[] = {
      {"POST /a HTTP/1.1\nHost: x\n\nREST", "POST /a HTTP/1.1\nHost: x\n\n", ""},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nsudoku", "GET / HTTP/1.1\r\nA: b\r\n\r\n", ""},
      {"CONNECT x:1 HTTP/1.1\r\n\r\n", "CONNECT x:1 HTTP/1.1\r\n", "invalid method or garbage: CONNECT x:1 HTTP/1.1"},
      {"DELETEX / HTTP/1.1\r\n\r\n", "DELETEX / HTTP/1.1\r\n", "invalid method or garbage: DELETEX / HTTP/1.1"},
      {"GET /" + std::string(5000, 'a'), "GET /" + std::string(4091, 'a'), "bufio: buffer full"},
      {"GET / HTTP/1.1\r\nHost", "GET / HTTP/1.1\r\nHost", "EOF"},
  };
  for (const auto& c : cases) {
    auto run = [](std::string in) -> Task<ConsumeResult> {
      // The first four bytes go in as already read and the rest comes from the connection, as
      // after a protocol probe. Each input therefore needs at least four characters, or substr
      // throws.
      auto conn = std::make_shared<testing::ScriptConn>(std::vector<std::string>{in.substr(4)});
      co_return co_await ConsumeHeader(*conn, B(in.substr(0, 4)));
    };
    auto out = RunTask(run(c.input));
    EXPECT_EQ(std::string(out.consumed.begin(), out.consumed.end()), c.consumed);
    EXPECT_EQ(out.err.Text(), c.err) << c.input.substr(0, 20);
  }
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("CONN")));
  // Four bytes are enough to tell, so a longer method is matched by its start: "DELE" passes here,
  // and "DELETEX" above is only refused once its whole line is read. Fewer than four bytes or
  // lower case never match.
  EXPECT_TRUE(LooksLikeHTTPRequestStart(B("DELE")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("GET")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(B("get ")));
}

TEST(HTTPMaskAuth, TokensBindModeMethodPathAndTime) {
  auto a = TunnelAuth::New("  secret  ");
  ASSERT_TRUE(a);
  // A key that is blank after trimming gives no auth object at all.
  EXPECT_FALSE(TunnelAuth::New(" \t"));
  auto now = std::chrono::system_clock::now();
  auto tok = a->Token("stream", "GET", "/session", now);
  EXPECT_EQ(tok.size(), 32u);
  struct Case {
    std::string value, mode, method, path;
    // How far the checking clock is ahead of the token's time; negative means the token comes from
    // the future. The window is 60 s both ways with the edge included: 60 passes, 61 does not.
    std::chrono::seconds age;
    bool ok;
  } cases[] = {
      {tok, "stream", "GET", "/session", 60s, true},
      {tok, "stream", "GET", "/session", 61s, false},
      {tok, "stream", "GET", "/session", -60s, true},
      {tok, "stream", "GET", "/session", -61s, false},
      {"bEaReR " + tok, "stream", "GET", "/session", 0s, true},
      {"Bearer    ", "stream", "GET", "/session", 0s, false},
      {tok, "stream", " get ", "/session", 0s, true},
      {tok, "stream", "POST", "/session", 0s, false},
      {tok, "poll", "GET", "/session", 0s, false},
      {tok, "stream", "GET", "/edge/session", 0s, false},
      {tok.substr(0, 31), "stream", "GET", "/session", 0s, false},
      {tok + "AA", "stream", "GET", "/session", 0s, false},
      {"", "stream", "GET", "/session", 0s, false},
  };
  // Token and check both start from the same now, which keeps the 60 and 61 second edges exact
  // however slowly the test runs.
  for (const auto& c : cases)
    EXPECT_EQ(a->Verify(c.value, c.mode, c.method, c.path, now + c.age), c.ok) << c.value << " " << c.age.count();
  // An empty method is signed as GET.
  EXPECT_EQ(a->Sign("stream", "", "/x", 5), a->Sign("stream", "GET", "/x", 5));
  // With no auth object, authentication is off and whatever value was sent is accepted.
  EXPECT_TRUE(VerifyTunnelAuth(nullptr, "anything", "stream", "GET", "/x"));

  struct Body {
    std::string body, token, early, err;
  } bodies[] = {
      {"token=" + std::string(22, 'A') + "\r", std::string(22, 'A'), "", ""},
      {"token=abc\ned=" + Base64URL(std::string_view("hi")), "abc", "hi", ""},
      {"token=abc\ned=", "abc", "", ""},
      {"token=!", "", "", "empty token"},
      {"nothing", "", "", "missing token"},
      {"token=abc\ned=a+b", "", "", "decode early authorize payload failed: illegal base64 data"},
  };
  for (const auto& b : bodies) {
    // A failed parse returns an empty result: in the last case "abc" was a good token, but the "+"
    // in ed, which is outside the URL-safe base64 alphabet, discards it too.
    auto [r, err] = ParseAuthorizeResponse(b.body);
    EXPECT_EQ(err.Text(), b.err) << b.body;
    EXPECT_EQ(r.token, b.token);
    EXPECT_EQ(r.earlyPayload, b.early);
  }
}

TEST(HTTPMaskExchange, RequestHeadLimitsAndAnswers) {
  RequestHeader h;
  auto p = ParseTunnelRequestHead("GET /x?y HTTP/1.1\r\nX-Sudoku-Tunnel:  Stream \r\nno colon\r\n: empty\r\n"
                                  "x-sudoku-tunnel: poll\r\n\r\nbody",
                                  h);
  ASSERT_EQ(p.state, HeadState::Done);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/x?y");
  // The first of two equal names wins, whatever their case. The value is trimmed but keeps its own
  // case, so "Stream" stays as sent. Lines without a colon or without a name are skipped, which
  // leaves one header.
  EXPECT_EQ(h.Get("x-sudoku-tunnel"), "Stream");
  EXPECT_EQ(h.headers.size(), 1u);
  // The count stops after the blank line, so the caller can find the start of the body there.
  EXPECT_EQ(p.consumed, std::string_view("GET /x?y HTTP/1.1\r\nX-Sudoku-Tunnel:  Stream \r\nno colon\r\n: empty\r\n"
                                         "x-sudoku-tunnel: poll\r\n\r\n")
                            .size());
  // Builds a head of exactly total bytes out of lines shorter than the 4096-byte line limit, so
  // that only the total can be refused. For 32768: 16 bytes of request line, eight A lines of 4002
  // make 32032, rest is 734 for the B line, and the last CRLF takes 2.
  auto head = [](std::size_t total) {
    std::string s = "GET / HTTP/1.1\r\n";
    while (s.size() + 4002 + 2 <= total) s += "A: " + std::string(3997, 'a') + "\r\n";
    std::size_t rest = total - s.size() - 2;
    // The name, colon, blank and CRLF take 5 bytes; a rest of 1 to 4 could not be filled and would
    // leave the head short.
    if (rest >= 5) s += "B: " + std::string(rest - 5, 'b') + "\r\n";
    return s + "\r\n";
  };
  // The limit is inclusive: 32768 bytes still parse, one more does not.
  EXPECT_EQ(ParseTunnelRequestHead(head(32768), h).state, HeadState::Done);
  EXPECT_EQ(ParseTunnelRequestHead(head(32769), h).err.Text(), "http header too large");
  // A line that overflows the buffer is an error even before its end has arrived, instead of
  // NeedMore, so a peer cannot make the parser wait for ever.
  EXPECT_EQ(ParseTunnelRequestHead("GET /" + std::string(4100, 'a'), h).err.Text(), "bufio: buffer full");
  EXPECT_EQ(ParseTunnelRequestHead("GET /only\r\n\r\n", h).err.Text(), "invalid request line");
  EXPECT_EQ(ParseTunnelRequestHead("GET / HTTP/1.1\r\nHost: x\r\n", h).state, HeadState::NeedMore);

  // An empty body is replaced by the status text, so the length is 2.
  EXPECT_EQ(SimpleHTTPResponse(200, ""),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  EXPECT_EQ(SimpleHTTPResponse(413, "too large\r\n"),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\ntoo large");
  std::string tr = TokenHTTPResponse(std::string(22, 't'), {});
  // "token=" is 6 characters and the token 22, which makes 28: no newline follows the token.
  EXPECT_NE(tr.find("Content-Length: 28\r\n"), std::string::npos);
  EXPECT_TRUE(tr.ends_with("\r\n\r\ntoken=" + std::string(22, 't')));
  EXPECT_EQ(kTunnelResponseHead.size(), 177u);

  auto t = ParseRequestTarget("/api/v1/upload?token=a%2Bb&close=1&fin=true&zz=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/v1/upload");
  EXPECT_EQ(t->Query("token"), "a+b");
  EXPECT_EQ(t->Query("close"), "1");
  // Query values are decoded but not read as booleans: "true" does not become "1".
  EXPECT_NE(t->Query("fin"), "1");
  auto abs = ParseRequestTarget("http://h:1/ws?ed=x");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/ws");
  EXPECT_EQ(abs->Query("ed"), "x");
}

TEST(HTTPMaskClient, DialTargets) {
  struct Case {
    std::string server;
    bool tls;
    // A port in the override also replaces the one dialled: 8443 becomes 443, while the address
    // stays that of the server. An override without a port keeps 8080. The Host header drops the
    // scheme's default port, and the server name has neither port nor brackets.
    std::string override_, urlHost, headerHost, dial, serverName;
  } cases[] = {
      {"192.0.2.1:8443", true, "h.example:443", "h.example:443", "h.example", "192.0.2.1:443", "h.example"},
      {"192.0.2.1:8080", false, "h.example", "h.example:8080", "h.example:8080", "192.0.2.1:8080", "h.example"},
      {"[2001:db8::1]:80", false, "", "[2001:db8::1]:80", "[2001:db8::1]", "[2001:db8::1]:80", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto [t, err] = NormalizeHTTPDialTarget(c.server, c.tls, c.override_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(t.urlHost, c.urlHost);
    EXPECT_EQ(t.headerHost, c.headerHost);
    EXPECT_EQ(t.dialAddress, c.dial);
    EXPECT_EQ(t.serverName, c.serverName);
  }
  EXPECT_EQ(NormalizeHTTPDialTarget("192.0.2.1", false, "").err().Text(),
            "invalid server address \"192.0.2.1\": address 192.0.2.1: missing port in address");
  auto [w, werr] = NormalizeWSDialTarget("192.0.2.1", true, "");
  ASSERT_FALSE(werr);
  EXPECT_EQ(w.scheme, "wss");
  // Unlike the HTTP form above, a WebSocket target may omit its port and gets the scheme's
  // default.
  EXPECT_EQ(w.urlHost, "192.0.2.1:443");
  EXPECT_EQ(CanonicalHeaderHost(w.urlHost, "https"), "192.0.2.1");
  auto [x, xerr] = NormalizeWSDialTarget("ws://192.0.2.1:8080/path", true, "");
  ASSERT_FALSE(xerr);
  // A scheme written in the address wins over the tls argument, which is true here.
  EXPECT_EQ(x.scheme, "ws");
  EXPECT_EQ(CanonicalHeaderHost(x.urlHost, "http"), "192.0.2.1:8080");
  EXPECT_TRUE(NormalizeWSDialTarget("2001:db8::1", false, "").err().Text().starts_with("invalid server address"));
  TunnelClient none;
  EXPECT_EQ(RunTask(none.DialTunnel(Context::Background(), {})).err().Text(), "nil tunnel client");
  TunnelDialOptions o;
  o.Mode = "legacy";
  // The mode is checked before the dial function: neither is usable here, yet the mode is what
  // gets reported.
  EXPECT_EQ(RunTask(DialTunnel(Context::Background(), "127.0.0.1:1", o)).err().Text(),
            "legacy mode does not use http tunnel");
  o.Mode = "stream";
  EXPECT_EQ(RunTask(DialTunnel(Context::Background(), "127.0.0.1:1", o)).err().Text(), "httpmask: DialContext is nil");
}

TEST(HTTPMaskPipe, HalfPipeDirectionsCloseOnTheirOwn) {
  auto run = []() -> Task<void> {
    auto [a, b] = NewHalfPipe();
    EXPECT_EQ(a->LocalAddr().String(), "pipe");
    EXPECT_EQ(b->RemoteAddr().String(), "pipe");
    // A write returns only once the other end has read all of it.
    std::string msg(100, 'm');
    // Connection and message are taken by value because the spawned task outlives this call; its
    // frame must own what the write still reads from.
    auto writer = [](std::shared_ptr<HalfPipeConn> w, std::string m) -> Task<IoResult> {
      co_return co_await w->Write(std::as_bytes(std::span(m.data(), m.size())));
    };
    // Spawned, not awaited: the write ends only after the reads below, so awaiting it here would
    // never return. The wrapper drops the result, since Spawn is given a Task<void>.
    rt::Spawn(co_await asio::this_coro::executor,
              [](Task<IoResult> t) -> Task<void> { (void)co_await std::move(t); }(writer(a, msg)), "test");
    std::vector<std::byte> buf(40);
    std::vector<std::size_t> sizes;
    // A short read marks the end of the message. This works as 100 is no multiple of 40; after a
    // last full read the loop would wait for data that never comes.
    while (sizes.empty() || sizes.back() == 40) {
      auto [n, err] = co_await b->Read(buf);
      EXPECT_FALSE(err);
      sizes.push_back(n);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 20}));
    (void)a->CloseWrite();
    auto [n, err] = co_await b->Read(buf);
    EXPECT_TRUE(err.Is(errors::EOF_())) << err.Text();
    // The other direction still works.
    rt::Spawn(co_await asio::this_coro::executor,
              [](Task<IoResult> t) -> Task<void> { (void)co_await std::move(t); }(writer(b, "back")), "test");
    auto r = co_await testing::ReadN(a, 4);
    EXPECT_EQ(r.data, "back");
    b->CloseRead();
    auto w = co_await a->Write(std::as_bytes(std::span(msg.data(), 4)));
    EXPECT_TRUE(w.err().Is(errors::ClosedPipe())) << w.err().Text();
    (void)a->SetReadDeadline(Clock::now() - 1s);
    // The deadline has already passed, and b can still write, so the read ends in a timeout and
    // not in EOF.
    auto t = co_await a->Read(buf);
    EXPECT_TRUE(errors::IsTimeout(t.err())) << t.err().Text();
  };
  RunTask(run());
}

ProtocolConfig EarlyConfig(bool server, const std::vector<std::string>& patterns = {}) {
  ProtocolConfig c;
  c.Key = "early key";
  c.AEADMethod = "aes-128-gcm";
  c.PaddingMin = 5;
  c.PaddingMax = 15;
  c.EnablePureDownlink = false;
  // Both sides start from the same key but derive their seed and tables through their own
  // functions; mixing them up would break the handshake.
  auto seed = server ? ServerAEADSeed(c.Key) : ClientAEADSeed(c.Key);
  auto [tables, err] = server ? NewServerTablesWithCustomPatterns(seed, "prefer_entropy", "", patterns)
                              : NewTablesWithCustomPatterns(seed, "prefer_entropy", "", patterns);
  EXPECT_FALSE(err) << err.Text();
  // One table goes into Table, several into Tables. The test below indexes Tables[1], so it has to
  // pass two patterns.
  if (tables.size() == 1) c.Table = tables[0];
  else c.Tables = tables;
  return c;
}

TEST(SudokuEarly, HellosInMemoryAndTheirFailures) {
  auto run = []() -> Task<void> {
    auto ccfg = EarlyConfig(false, {"xpxvvpvv", "vvpxxpvv"});
    auto scfg = EarlyConfig(true, {"xpxvvpvv", "vvpxxpvv"});
    std::string cseed = ClientAEADSeed(ccfg.Key), sseed = ServerAEADSeed(scfg.Key);
    // Encoded with the second table: the first attempt fails, the second wins.
    ClientTablePick pick{ccfg.Tables[1], ccfg.Tables[1]->Hint(), true};
    auto [cs, cerr] = co_await NewEarlyClientState(ccfg, cseed, pick);
    EXPECT_FALSE(cerr) << cerr.Text();
    int allowed = 0;
    // Lets the first call through and refuses later ones, counting them all. It stands in for a
    // replay filter and ignores which user or nonce it is asked about.
    ReplayAllowFunc allow = [&allowed](const std::string&, const std::array<std::uint8_t, 16>&, auto) {
      return allowed++ == 0;
    };
    auto [ss, serr] = co_await ProcessEarlyClientPayload(scfg, sseed, allow, scfg.Tables, EarlyRequestPayload(*cs));
    EXPECT_FALSE(serr) << serr.Text();
    // The same request again is a replay; the first table's failure is the
    // one reported.
    auto again = co_await ProcessEarlyClientPayload(scfg, sseed, allow, scfg.Tables, EarlyRequestPayload(*cs));
    EXPECT_TRUE(again.err());
    // Two payloads against two tables, yet two calls: the filter is asked only once a table has
    // decoded the request, so failed attempts do not use up a nonce.
    EXPECT_EQ(allowed, 2);
    auto empty = co_await ProcessEarlyClientPayload(scfg, sseed, allow, scfg.Tables, Bytes());
    EXPECT_EQ(empty.err().Text(), "empty early payload");
    auto none = co_await ProcessEarlyClientPayload(scfg, sseed, allow, std::vector<TablePtr>(), B("x"));
    EXPECT_EQ(none.err().Text(), "no tables configured");
    auto wrongSeed = co_await ProcessEarlyClientPayload(scfg, "other", nullptr, scfg.Tables, EarlyRequestPayload(*cs));
    EXPECT_TRUE(wrongSeed.err());

    // The request itself is no server hello.
    Error self = co_await ProcessEarlyResponse(cs, EarlyRequestPayload(*cs));
    EXPECT_TRUE(self.Text().starts_with("read early server hello failed: ")) << self.Text();
    // Another client's answer carries another nonce.
    auto other = co_await NewEarlyClientState(ccfg, cseed, pick);
    EXPECT_FALSE(other.err());
    auto os = co_await ProcessEarlyClientPayload(scfg, sseed, nullptr, scfg.Tables, EarlyRequestPayload(*other.value()));
    EXPECT_FALSE(os.err()) << os.err().Text();
    Error mismatch = co_await ProcessEarlyResponse(cs, EarlyResponsePayload(*os.value()));
    EXPECT_EQ(mismatch.Text(), "early handshake nonce mismatch");
    // A refused answer neither completes the state nor spoils it: the same cs finishes below with
    // the right one.
    EXPECT_FALSE(EarlyReady(cs));
    auto pair = co_await testing::MakePair();
    EXPECT_EQ(WrapEarlyClientConn(cs, pair.client).err().Text(), "early handshake not completed");
    Error nil = co_await ProcessEarlyResponse(nullptr, Bytes());
    EXPECT_EQ(nil.Text(), "nil client state");

    // Completed: both ends wrap the stream, and the session message passes.
    Error done = co_await ProcessEarlyResponse(cs, EarlyResponsePayload(*ss));
    EXPECT_FALSE(done) << done.Text();
    EXPECT_TRUE(EarlyReady(cs));
    auto [cc, ccerr] = WrapEarlyClientConn(cs, pair.client);
    auto [sc, scerr] = WrapEarlyServerConn(ss, pair.server);
    EXPECT_FALSE(ccerr || scerr);
    auto [addr, adderr] = EncodeAddress("example.com:443");
    Error werr = co_await WriteKIPMessage(*cc, kKipOpenTCP, addr);
    EXPECT_FALSE(werr);
    // The session reader gets the user hash from the early exchange, as no handshake ran on the
    // connection itself.
    HandshakeMeta meta{EarlyUserHash(*ss)};
    auto [sess, rerr] = co_await ReadServerSession(sc, meta);
    EXPECT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(sess.Target, "example.com:443");
    EXPECT_EQ(EarlyUserHash(*ss), HexString(KipUserHashFromKey("early key")));
    pair.client->Close();
    pair.server->Close();
  };
  RunTask(run());
}

}  // namespace
}  // namespace ostrel::transport::sudoku::httpmask
