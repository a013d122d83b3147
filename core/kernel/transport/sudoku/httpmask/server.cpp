/*
 * Takes a fresh connection, reads enough of it to tell a tunnel request from other traffic, and
 * then hands the bytes back for replay, finishes the exchange itself, or returns a tunnel
 * connection to the caller. A tunnel lives on one exchange (a WebSocket or a streaming POST) or is
 * split over many requests that share a session found by token. For a split tunnel, one request
 * first creates the session; uploads then write into its half pipe and downloads read from it,
 * while the caller holds the other end. The session map is guarded by mu_, the undelivered
 * downlink bytes by a lock of their own. A rejection may replay the request, so it must come
 * before anything is written to the connection or read from the body.
 */
#include "core/kernel/transport/sudoku/httpmask/server.hpp"

#include <charconv>
#include <cstring>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/websocket.hpp"
#include "core/kernel/transport/http/body.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/http/websocket.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "core/kernel/transport/sudoku/table.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::sudoku::httpmask {

namespace http = transport::http;

// Goes out before the first chunk, and its last empty line ends the head. What follows must be
// chunk-framed, with a zero-size chunk as the regular end.
const std::string_view kTunnelResponseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

namespace {

// Covers the first four bytes and the whole head together: it is set once and not renewed per
// read, so a slow trickle of bytes does not extend it.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
// Applies to each decoded piece of an upload. A half pipe write waits until the other end has read
// it, so without this bound a stalled reader would hold the upload request open.
constexpr auto kUploadWriteTimeout = std::chrono::seconds(30);
// Shortest sleep between two idle checks. A session 1 ms short of its limit is looked at again
// after 50 ms, which keeps the reaper from spinning on tiny waits.
constexpr auto kReapFloor = std::chrono::milliseconds(50);

std::string Upper(std::string_view s) {
  std::string o = Trim(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// Strips the whole run of trailing CR and LF, so a bare LF line ending works as well as CRLF. The
// result borrows from the caller's data.
std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Task<Error> WriteAll(net::Conn& c, std::string_view s) {
  auto r = co_await c.Write(std::as_bytes(std::span(s.data(), s.size())));
  co_return r.err();
}

// Frames data as one HTTP chunk with its size in hex: 16 bytes of data get the size line "10".
// Empty data would give "0" and two line ends, which closes the whole body, so callers must not
// pass an empty piece as data.
std::string Chunk(std::string_view data) {
  char size[20];
  auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  std::string out(size, p);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// Reads at most limit bytes of a body; EOF ends it normally.
Task<errors::Result<std::string>> ReadUpTo(net::Conn& body, std::size_t limit) {
  std::string out;
  std::vector<std::byte> buf(32 * 1024);
  while (out.size() < limit) {
    // Caps the request so that out never exceeds limit. Reaching the limit is not reported; a
    // caller that must detect a larger body asks for one byte more than it accepts.
    std::size_t want = std::min(buf.size(), limit - out.size());
    auto [n, err] = co_await body.Read(std::span(buf.data(), want));
    // Appended before the error is looked at, because a read may return its last bytes together
    // with EOF.
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err) {
      if (err.Is(errors::EOF_())) break;
      co_return err;
    }
  }
  co_return errors::Result<std::string>(std::move(out), Error{});
}

// Connection is a comma-separated list, so each element is compared on its own: "keep-alive,
// Upgrade" matches at the second one. Upgrade has to be exactly "websocket", ignoring case and
// outer spaces.
bool LooksLikeWebSocketUpgrade(const RequestHeader& h) {
  if (Lower(Trim(h.Get("upgrade"))) != "websocket") return false;
  std::string_view c = h.headers.count("connection") ? std::string_view(h.headers.at("connection")) : "";
  while (true) {
    auto comma = c.find(',');
    if (Lower(Trim(c.substr(0, comma))) == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    c.remove_prefix(comma + 1);
  }
}

// A full-duplex tunnel on one exchange: the request body up, chunks down.
class BodyDuplexConn final : public net::ConnWrapper<BodyDuplexConn> {
 public:
  BodyDuplexConn(net::ConnPtr c, net::ConnPtr body) : ConnWrapper(std::move(c)), body_(std::move(body)) {}
  Task<IoResult> Read(std::span<std::byte> p) override { return body_->Read(p); }
  // Sends one chunk per call but reports the payload size, not the framed size: 3 bytes go out as
  // 8 and count as 3. On failure it reports 0, even if part of the chunk has left.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    // An empty chunk would be read by the client as the end of the downlink.
    if (p.empty()) co_return IoResult{0, {}};
    std::string c = Chunk(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    if (Error e = co_await WriteAll(*Inner(), c)) co_return IoResult{0, e};
    co_return IoResult{p.size(), {}};
  }
  // The exchange makes repeated calls harmless, so the closing chunk is sent once. Close cannot
  // await that write, so the work moves to a spawned task.
  void Close() override {
    if (!closing_.exchange(true)) rt::Spawn(Inner()->GetExecutor(), finish(Inner()), "sudoku tunnel body close");
  }

 private:
  // Static and given its own reference to the connection, so it can outlive the wrapper that
  // started it. The write deadline keeps a client that stopped reading from delaying the close for
  // long.
  static Task<void> finish(net::ConnPtr c) {
    (void)c->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
    (void)co_await WriteAll(*c, "0\r\n\r\n");
    c->Close();
  }
  net::ConnPtr body_;
  std::atomic<bool> closing_{false};
};

}  // namespace

// Parses from the start of data on every call and resets out, so the caller just appends what it
// read and calls again. In the Done state, consumed is the offset behind the empty line, where the
// body begins. The limits are tested on unfinished input too, so a head without line ends cannot
// grow without bound.
HeadParse ParseTunnelRequestHead(std::string_view data, RequestHeader& out) {
  out = {};
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // Uses >= where the complete line below uses >: the missing newline would still add one byte
      // and put the line over the limit.
      if (data.size() - pos >= kMaxHeadLine) return {HeadState::Bad, 0, Error::New("bufio: buffer full")};
      if (data.size() > kMaxHeadBytes) return {HeadState::Bad, 0, Error::New("http header too large")};
      return {HeadState::NeedMore, 0, {}};
    }
    std::string_view line = data.substr(pos, nl + 1 - pos);
    if (line.size() > kMaxHeadLine) return {HeadState::Bad, 0, Error::New("bufio: buffer full")};
    if (nl + 1 > kMaxHeadBytes) return {HeadState::Bad, 0, Error::New("http header too large")};
    pos = nl + 1;
    std::string_view t = TrimLineEnd(line);
    if (first) {
      // Splits at the first two spaces: "GET /a HTTP/1.1" gives method "GET" and target "/a".
      // Whatever follows the second space becomes proto and is not checked here.
      auto a = t.find(' ');
      auto b = a == std::string_view::npos ? a : t.find(' ', a + 1);
      if (b == std::string_view::npos) return {HeadState::Bad, 0, Error::New("invalid request line")};
      out.method = std::string(t.substr(0, a));
      out.target = std::string(t.substr(a + 1, b - a - 1));
      out.proto = std::string(t.substr(b + 1));
      first = false;
      continue;
    }
    if (t.empty()) return {HeadState::Done, pos, {}};
    auto colon = t.find(':');
    // Lines without a colon, or with an empty name, are skipped and do not fail the head.
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(Trim(t.substr(0, colon)));
    if (name.empty()) continue;
    // Names are stored in lower case, which is why lookups use lower case keys. emplace does not
    // overwrite, so the first of several equal names counts.
    out.headers.emplace(std::move(name), Trim(t.substr(colon + 1)));
  }
}

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget t;
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    auto [u, err] = convert::ParseURL(target);
    if (err || u.Scheme.empty()) return std::nullopt;
    t.path = u.Path.empty() ? "/" : u.Path;
    rest = {};
    auto q = target.find('?');
    if (q != std::string_view::npos) rest = target.substr(q);
  } else {
    // The query is split off before decoding, so an escaped "%3F" in the path stays part of the
    // path.
    auto q = rest.find('?');
    auto [p, perr] = convert::Unescape(rest.substr(0, q), false);
    if (perr) return std::nullopt;
    t.path = p;
    rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  }
  if (rest.starts_with("?")) {
    rest.remove_prefix(1);
    auto hash = rest.find('#');
    auto [qv, qerr] = convert::ParseQuery(rest.substr(0, hash));
    (void)qerr;  // undecodable pairs are dropped, the rest kept
    // Only these keys are kept. A new query parameter has to be added here before handlers can see
    // it.
    for (std::string_view k : {"ack", "auth", "close", "ed", "fin", "seq", "token"})
      if (qv.Has(k)) t.query.emplace(std::string(k), qv.Get(k));
  }
  return t;
}

// An optional decimal query value; false when it is there but no number.
static bool QueryNumber(const RequestTarget& t, const std::string& key, std::optional<std::uint64_t>& out) {
  if (!t.Has(key)) return true;
  const std::string v = t.Query(key);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Demands that the whole value is used: "12x", "-1", an empty value and a number beyond 64 bits
  // are all refused.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return false;
  out = n;
  return true;
}

std::string SimpleHTTPResponse(int code, std::string_view body) {
  // Trimmed and filled in before the length is computed, so Content-Length matches what is sent.
  // An empty body is replaced by the reason phrase.
  std::string b(TrimLineEnd(body));
  std::string reason(http::ReasonPhrase(code));
  if (b.empty()) b = reason;
  return Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                 code, reason, static_cast<int>(b.size()), b);
}

std::string TokenHTTPResponse(std::string_view token, std::span<const std::uint8_t> early) {
  std::string body = "token=" + std::string(token);
  // The early handshake reply takes a second line of the body, which is left out when there is
  // none.
  if (!early.empty()) body += "\ned=" + Base64URL(early);
  return Sprintf(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      static_cast<int>(body.size()), body);
}

// The base is initialised before the members, so it copies c and buf before they are moved into
// raw_ and recorded_.
ReplayConn::ReplayConn(net::ConnPtr c, Bytes buf, bool rejected)
    : ConnWrapper(std::make_shared<PreBufferedConn>(c, buf)), raw_(std::move(c)), recorded_(std::move(buf)),
      rejected_(rejected) {}

// Goes to the raw connection, not to the buffered layer above it. If that connection has no half
// close, this does nothing and still reports success.
Error ReplayConn::CloseWrite() {
  if (auto* h = dynamic_cast<net::HalfCloser*>(raw_.get())) return h->CloseWrite();
  return {};
}

// Ignores case and outer spaces. An empty or unknown mode becomes "legacy", in which HandleConn
// refuses every recognised tunnel request.
std::string NormalizeTunnelMode(std::string_view mode) {
  std::string m = Lower(Trim(mode));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

// Zero or negative durations fall back to 10 s for a pull's read and 120 s for session idleness; a
// non-positive session limit keeps the member's default. The server must be owned by a shared_ptr,
// since session reapers take a weak reference from it.
std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions o) {
  auto s = std::shared_ptr<TunnelServer>(new TunnelServer());
  s->mode_ = NormalizeTunnelMode(o.Mode);
  s->pathRoot_ = NormalizePathRoot(o.PathRoot);
  s->passThroughOnReject_ = o.PassThroughOnReject;
  s->auth_ = TunnelAuth::New(o.AuthKey, o.AuthSkew);
  s->pullReadTimeout_ = o.PullReadTimeout > Duration::zero() ? o.PullReadTimeout : std::chrono::seconds(10);
  s->pullBound_ = o.PullBound;
  s->sessionTTL_ = o.SessionTTL > Duration::zero() ? o.SessionTTL : std::chrono::seconds(120);
  s->early_ = std::move(o.EarlyHandshake);
  if (o.MaxSessions > 0) s->maxSessions_ = o.MaxSessions;
  return s;
}

std::size_t TunnelServer::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

struct TunnelServer::Req {
  net::ConnPtr conn;
  RequestHeader head;
  std::string raw;       // the head as read
  std::string buffered;  // read behind the head
  // The header wins over the "auth" query value, which is used when the header is missing or
  // blank.
  std::string AuthValue(const RequestTarget& t) const {
    std::string v = head.Get("authorization");
    return Trim(v).empty() ? t.Query("auth") : v;
  }
};

Task<HandleResult> TunnelServer::HandleConn(net::ConnPtr conn) {
  if (!conn) co_return HandleResult{HandleOutcome::Done, nullptr, Error::New("nil conn")};
  (void)conn->SetReadDeadline(Clock::now() + kHeadTimeout);
  std::string data;
  std::vector<std::byte> buf(4096);
  while (data.size() < 4) {
    // Asks only for what is missing to four bytes, so a protocol that is not HTTP has no more than
    // that taken from it before it is passed on.
    auto [n, err] = co_await conn->Read(std::span(buf.data(), 4 - data.size()));
    data.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err && data.size() < 4) {
      (void)conn->SetReadDeadline({});
      // With nothing received there is nothing to replay, so the error is returned. One to three
      // bytes are still passed through.
      if (data.empty()) co_return HandleResult{HandleOutcome::Done, nullptr, err};
      co_return HandleResult{HandleOutcome::PassThrough, std::make_shared<ReplayConn>(conn, ToBytes(data)), {}};
    }
  }
  if (!LooksLikeHTTPRequestStart(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), 4))) {
    (void)conn->SetReadDeadline({});
    co_return HandleResult{HandleOutcome::PassThrough, std::make_shared<ReplayConn>(conn, ToBytes(data)), {}};
  }
  Req r;
  r.conn = conn;
  HeadParse hp;
  for (;;) {
    hp = ParseTunnelRequestHead(data, r.head);
    if (hp.state != HeadState::NeedMore) break;
    auto [n, err] = co_await conn->Read(buf);
    data.append(reinterpret_cast<const char*>(buf.data()), n);
    // An error that comes with data is not acted on yet: the data may complete the head, and if it
    // does not, the loop reads again.
    if (err && n == 0) {
      hp = {HeadState::Bad, 0, err};
      break;
    }
  }
  (void)conn->SetReadDeadline({});
  // A malformed, oversized or timed-out head is passed on with the bytes read so far, and unlike
  // in reject() the connection is not marked as rejected.
  if (hp.state != HeadState::Done)
    co_return HandleResult{HandleOutcome::PassThrough, std::make_shared<ReplayConn>(conn, ToBytes(data)), {}};
  r.raw = data.substr(0, hp.consumed);
  r.buffered = data.substr(hp.consumed);

  std::string kind = Lower(Trim(r.head.Get("x-sudoku-tunnel")));
  // Without the tunnel header, the kind is found by testing the auth value against both session
  // modes. It is accepted only when exactly one of them matches; otherwise the request passes
  // through. A WebSocket tunnel is not detected this way and needs the header.
  if (kind.empty() && auth_) {
    if (auto t = ParseRequestTarget(r.head.target)) {
      auto stripped = StripPathRoot(pathRoot_, t->path);
      if (stripped && IsMaskPath(*stripped)) {
        auto value = r.AuthValue(*t);
        bool s = VerifyTunnelAuth(auth_, value, "stream", r.head.method, *stripped);
        bool p = VerifyTunnelAuth(auth_, value, "poll", r.head.method, *stripped);
        if (s && !p) kind = "stream";
        else if (p && !s) kind = "poll";
      }
    }
  }
  if (kind.empty())
    co_return HandleResult{HandleOutcome::PassThrough, std::make_shared<ReplayConn>(conn, ToBytes(data)), {}};
  bool known = kind == "stream" || kind == "poll" || kind == "ws";
  // A server in "auto" mode takes all three kinds, any other mode just its own: with "poll"
  // configured, a "stream" request is rejected.
  if (mode_ == "legacy" || !known || (mode_ != "auto" && mode_ != kind)) co_return co_await reject(r, 404, "not found");
  if (kind == "ws") co_return co_await handleWS(r);
  co_return co_await handleSession(r, kind);
}

Task<HandleResult> TunnelServer::answer(net::ConnPtr c, int code, std::string_view text) {
  (void)c->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  (void)co_await WriteAll(*c, SimpleHTTPResponse(code, text));
  c->Close();
  co_return HandleResult{HandleOutcome::Done, nullptr, {}};
}

// With pass-through on, the replayed bytes are the head and what was read behind it. That is
// complete only while no body reader has used the connection and nothing was written to it.
Task<HandleResult> TunnelServer::reject(Req& r, int code, std::string_view text) {
  if (passThroughOnReject_)
    co_return HandleResult{HandleOutcome::PassThrough,
                           std::make_shared<ReplayConn>(r.conn, ToBytes(r.raw + r.buffered), true), {}};
  co_return co_await answer(r.conn, code, text);
}

// Chunked framing takes precedence over Content-Length, and with neither the body runs until the
// peer closes. Returns null if the length is not a plain non-negative number; the signed type lets
// "-5" parse and then be refused.
net::ConnPtr TunnelServer::bodyReader(Req& r) {
  http::BodyFraming f;
  bool untilClose = false;
  if (Lower(r.head.Get("transfer-encoding")).find("chunked") != std::string::npos) {
    f.chunked = true;
  } else if (r.head.headers.count("content-length")) {
    std::string v = Trim(r.head.Get("content-length"));
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return nullptr;
    f.hasLength = true;
    f.length = static_cast<std::uint64_t>(n);
  } else {
    untilClose = true;
  }
  auto link = std::make_shared<http::BufferedConn>(r.conn);
  // The body may have started in the same read as the head; without these bytes its beginning
  // would be lost.
  link->buf = r.buffered;
  return std::make_shared<http::BodyConn>(link, f, untilClose);
}

Task<HandleResult> TunnelServer::handleSession(Req& r, const std::string& kind) {
  auto t = ParseRequestTarget(r.head.target);
  if (!t) co_return co_await reject(r, 400, "bad request");
  auto stripped = StripPathRoot(pathRoot_, t->path);
  if (!stripped || !IsMaskPath(*stripped)) co_return co_await reject(r, 404, "not found");
  // Checked before any token is looked at. A failure gets the same answer as an unknown path, so
  // the two cannot be told apart.
  if (!VerifyTunnelAuth(auth_, r.AuthValue(*t), kind, r.head.method, *stripped))
    co_return co_await reject(r, 404, "not found");
  const std::string method = Upper(r.head.method);
  const bool hasToken = t->Has("token");
  const std::string token = t->Query("token");
  if (method == "GET") {
    if (*stripped == "/session" && !hasToken) {
      std::string early;
      if (std::string ed = Trim(t->Query("ed")); !ed.empty() && !DecodeBase64URL(ed, early))
        co_return co_await reject(r, 400, "bad request");
      co_return co_await sessionAuthorize(r, early);
    }
    if (*stripped == "/stream" && hasToken) {
      // Done here because pull() answers an unknown token itself. With pass-through on, the
      // request has to be rejected while it can still be replayed.
      if (passThroughOnReject_ && !sessionHas(token)) co_return co_await reject(r, 404, "not found");
      std::optional<std::uint64_t> ack;
      if (!QueryNumber(*t, "ack", ack)) co_return co_await reject(r, 400, "bad request");
      co_return co_await pull(r, kind, token, ack);
    }
    co_return co_await reject(r, 400, "bad request");
  }
  if (method == "POST") {
    if (*stripped == "/api/v1/upload" && hasToken) {
      if (passThroughOnReject_ && !sessionHas(token)) co_return co_await reject(r, 404, "not found");
      // Control requests are handled before seq and the body are examined. They are answered 200
      // for an unknown token too, so repeating one does no harm.
      if (t->Query("close") == "1") {
        sessionClose(token);
        co_return co_await answer(r.conn, 200, "");
      }
      if (t->Query("fin") == "1") {
        sessionCloseWrite(token);
        co_return co_await answer(r.conn, 200, "");
      }
      std::optional<std::uint64_t> seq;
      if (!QueryNumber(*t, "seq", seq)) co_return co_await reject(r, 400, "bad request");
      co_return co_await push(r, kind, token, seq);
    }
    if (kind == "stream") {
      // The head goes out before the request body is read, so both directions can run at once.
      // After that no error status can be sent, and an invalid length can only close the
      // connection.
      if (Error e = co_await WriteAll(*r.conn, kTunnelResponseHead)) {
        r.conn->Close();
        co_return HandleResult{HandleOutcome::Done, nullptr, e};
      }
      auto body = bodyReader(r);
      if (!body) {
        r.conn->Close();
        co_return HandleResult{HandleOutcome::Done, nullptr, Error::New("invalid content-length")};
      }
      co_return HandleResult{HandleOutcome::StartTunnel, std::make_shared<BodyDuplexConn>(r.conn, body), {}};
    }
  }
  co_return co_await reject(r, 400, "bad request");
}

Task<HandleResult> TunnelServer::sessionAuthorize(Req& r, const std::string& early) {
  Bytes raw(16);
  tls13::RandomBytes(raw);
  std::string token = Base64URL(raw);
  // Bounded: a flood of session requests cannot pile up pipes and reapers.
  if (Sessions() >= maxSessions_) co_return co_await answer(r.conn, 503, "");
  // The caller gets the Sudoku end, and the session keeps the HTTP end for uploads and downloads.
  auto [sudokuEnd, httpEnd] = NewHalfPipe();
  sudokuEnd->SetAddrs(r.conn->LocalAddr(), r.conn->RemoteAddr());
  net::ConnPtr sudokuSide = sudokuEnd;
  Bytes response;
  if (!early.empty() && early_ && early_->Prepare) {
    auto [prep, err] = co_await early_->Prepare(ToBytes(early));
    // Both ends are closed on failure, and no session has been registered at this point.
    if (err) {
      sudokuEnd->Close();
      httpEnd->Close();
      if (passThroughOnReject_)
        co_return HandleResult{HandleOutcome::PassThrough, std::make_shared<ReplayConn>(r.conn, Bytes{}, true), {}};
      co_return co_await answer(r.conn, 404, "not found");
    }
    response = prep.ResponsePayload;
    if (prep.WrapConn) {
      auto [wrapped, werr] = prep.WrapConn(sudokuSide);
      if (werr) {
        sudokuEnd->Close();
        httpEnd->Close();
        co_return co_await answer(r.conn, 500, "internal error");
      }
      // WrapConn may return null, which leaves the pipe end itself in use.
      sudokuSide = WrapEarlyHandshakeConn(wrapped ? wrapped : sudokuSide, prep.UserHash);
    }
  }
  auto s = std::make_shared<Session>();
  s->conn = httpEnd;
  s->lastActive = Clock::now();
  {
    std::lock_guard lk(mu_);
    // Registered before the token is sent, because the client may use it on another connection as
    // soon as it arrives.
    sessions_[token] = s;
  }
  rt::Spawn(r.conn->GetExecutor(), reapLater(weak_from_this(), token, sessionTTL_), "sudoku tunnel reaper");
  (void)r.conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  (void)co_await WriteAll(*r.conn, TokenHTTPResponse(token, response));
  // This exchange ends here while the tunnel goes on through the pipe. If the client never
  // received the token, the session stays idle and the reaper closes it.
  r.conn->Close();
  co_return HandleResult{HandleOutcome::StartTunnel, sudokuSide, {}};
}

// Sleeps for just the idle time that is left. With a ttl of 120 s and last activity at 50 s, it
// wakes at 120 s, finds 70 s of idleness and sleeps 50 s more.
Task<void> TunnelServer::reapLater(std::weak_ptr<TunnelServer> weak, std::string token, Duration ttl) {
  Duration wait = ttl;
  for (;;) {
    co_await rt::Sleep(wait);
    // Locked only after the sleep, so a waiting reaper does not keep the server alive.
    auto self = weak.lock();
    if (!self) co_return;
    SessionPtr dead;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->sessions_.find(token);
      if (it == self->sessions_.end()) co_return;
      Duration idle = Clock::now() - it->second->lastActive;
      if (idle >= ttl) {
        dead = it->second;
        self->sessions_.erase(it);
      } else {
        wait = std::max<Duration>(ttl - idle, kReapFloor);
      }
    }
    if (dead) {
      // Closed after mu_ is released, so waking the pipe's users does not happen under the map
      // lock.
      dead->conn->Close();
      co_return;
    }
  }
}

// Also counts as activity and postpones the reaper. A pull calls it once at its start, so bytes
// moved later in that pull do not renew the time.
TunnelServer::SessionPtr TunnelServer::sessionGet(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second->lastActive = Clock::now();
  return it->second;
}

// Does not renew the idle time. The session can vanish right after this returns, so push() and
// pull() look it up again and handle a miss.
bool TunnelServer::sessionHas(const std::string& token) {
  std::lock_guard lk(mu_);
  return sessions_.count(token) != 0;
}

// The entry is removed first, so new requests no longer find the session. Requests that already
// hold it keep the object alive and see their pipe operations fail.
void TunnelServer::sessionClose(const std::string& token) {
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->conn->Close();
}

// The Sudoku side reads EOF after this, while the downlink and the session entry remain, so pulls
// can still fetch the rest.
void TunnelServer::sessionCloseWrite(const std::string& token) {
  if (auto s = sessionGet(token)) (void)s->conn->CloseWrite();
}

Task<HandleResult> TunnelServer::push(Req& r, const std::string& kind, const std::string& token,
                                      std::optional<std::uint64_t> seq) {
  auto s = sessionGet(token);
  if (!s) co_return co_await answer(r.conn, 403, "forbidden");
  auto body = bodyReader(r);
  if (!body) co_return co_await answer(r.conn, 400, "bad request");
  const bool poll = kind == "poll";
  // In stream mode one byte beyond the limit is allowed in, so that a body of exactly
  // kMaxUploadBytes passes and a larger one is answered 413.
  auto [data, err] = co_await ReadUpTo(*body, poll ? kMaxUploadBytes : kMaxUploadBytes + 1);
  if (err) co_return co_await answer(r.conn, 400, "bad request");
  if (!poll && data.size() > kMaxUploadBytes) co_return co_await answer(r.conn, 413, "too large");
  std::vector<std::string> pieces;
  bool badLine = false;
  if (!poll) {
    if (!data.empty()) pieces.push_back(std::move(data));
  } else {
    std::string_view v = data;
    // A poll body carries one Base64 block per line. Blank lines are skipped, and the blocks keep
    // their order.
    while (!v.empty()) {
      auto nl = v.find('\n');
      std::string line = Trim(v.substr(0, nl));
      v = nl == std::string_view::npos ? std::string_view() : v.substr(nl + 1);
      if (line.empty()) continue;
      std::string piece;
      if (convert::Base64Decode(line, true, piece)) {
        badLine = true;  // the lines before it are still delivered
        break;
      }
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
  }
  if (seq) {
    // Taken once the whole body is in: a copy, or one overtaken by a newer
    // batch, is answered as delivered and not written again.
    std::uint64_t taken = s->pushSeq.load();
    do {
      // If 4 was the last number taken, batch 5 is taken and written, and a second copy of 5 meets
      // 5 <= 5 and is just answered. A failed exchange reloads taken, so this test runs again
      // against the newer value. Requests without seq skip the check and are always written.
      if (*seq <= taken) co_return co_await answer(r.conn, badLine ? 400 : 200, badLine ? "bad request" : "");
    } while (!s->pushSeq.compare_exchange_weak(taken, *seq));
  }
  for (auto& p : pieces) {
    (void)s->conn->SetWriteDeadline(Clock::now() + kUploadWriteTimeout);
    // Returns once the Sudoku end has read the piece, so a 200 means the data was consumed and not
    // merely queued.
    auto w = co_await s->conn->Write(std::as_bytes(std::span(p.data(), p.size())));
    (void)s->conn->SetWriteDeadline({});
    if (w.err()) {
      // Part of the batch may have been delivered, and the byte stream cannot continue over a gap,
      // so the session ends.
      sessionClose(token);
      co_return co_await answer(r.conn, 410, "gone");
    }
  }
  co_return co_await answer(r.conn, badLine ? 400 : 200, badLine ? "bad request" : "");
}

Task<HandleResult> TunnelServer::pull(Req& r, const std::string& kind, const std::string& token,
                                      std::optional<std::uint64_t> ack) {
  const bool poll = kind == "poll";
  // Ends before the client's own bound could cut it: for a client that does
  // not acknowledge, a cut response loses what was written into it and not
  // read yet.
  const TimePoint end = Clock::now() + ServerPullLifetime(PullBoundOr(pullBound_, poll));
  auto s = sessionGet(token);
  if (!s) co_return co_await answer(r.conn, 403, "forbidden");
  // A client that left stops the pull at the first failed write; what it
  // took from the session waits for the next pull.
  const std::uint64_t gen = ++s->pullGen;
  (void)s->conn->SetReadDeadline(Clock::now() - std::chrono::seconds(1));  // wakes an older pull
  // Lets one pull at a time read from the session. The expired deadline set above makes the older
  // pull's read return, so that it gives up the lock.
  auto guard = co_await s->pullMu.Scoped();
  bool drained = false, badAck = false;
  {
    std::lock_guard lk(s->pendingMu);
    if (ack) {
      // What the client has is gone for good; the rest is sent again.
      const std::uint64_t base = s->pendingEnd - s->pending.size();
      // pendingEnd counts the bytes ever read from the session. With 100 bytes pending and an end
      // of 1000, base is 900: an ack of 950 drops the first 50, while 899 or 1001 is invalid and
      // closes the session.
      if (*ack < base || *ack > s->pendingEnd) badAck = true;
      else s->pending.erase(s->pending.begin(), s->pending.begin() + static_cast<std::ptrdiff_t>(*ack - base));
    }
    // Evaluated after the ack is applied, since that may have removed the last pending bytes.
    drained = s->downDone.load() && s->pending.empty();
  }
  if (badAck) {
    sessionClose(token);
    co_return co_await answer(r.conn, 400, "bad request");
  }
  // Without this the client could not tell the end of the downlink from a
  // quiet one and would pull forever.
  if (drained) {
    sessionClose(token);
    co_return co_await answer(r.conn, 410, "gone");
  }
  // Follows the checks above because a status can no longer be chosen once this head is out.
  if (Error e = co_await WriteAll(*r.conn, kTunnelResponseHead)) {
    r.conn->Close();
    co_return HandleResult{HandleOutcome::Done, nullptr, e};
  }
  auto send = [&](std::string_view raw) -> std::string {
    // Poll data becomes a Base64 line inside the chunk: "abc" is sent as "YWJj" and a newline, a
    // chunk of 5 bytes. Stream data is sent raw.
    return Chunk(poll ? convert::Base64Encode(raw) + "\n" : std::string(raw));
  };
  // Everything read from the session goes through pending: written from
  // there, and dropped once written (or, for an acknowledging client, once
  // acknowledged by a later pull).
  bool gone = false, stop = false;
  std::size_t sent = 0;  // of pending, by this pull
  std::vector<std::byte> buf(32 * 1024);
  // The generation is tested on each round, so a retired pull also stops while it still has data
  // to send.
  while (!gone && gen == s->pullGen.load() && Clock::now() < end) {
    std::string piece;
    {
      std::lock_guard lk(s->pendingMu);
      if (sent < s->pending.size()) {
        const std::size_t n = std::min(buf.size(), s->pending.size() - sent);
        // Copied out so that the lock is not held across the network write.
        piece.assign(reinterpret_cast<const char*>(s->pending.data()) + sent, n);
      }
    }
    if (!piece.empty()) {
      if (co_await WriteAll(*r.conn, send(piece))) {
        gone = true;
      } else if (ack) {
        // For an acknowledging client just the position moves and the bytes stay for a possible
        // resend. Otherwise they are erased from the front and sent stays 0.
        sent += piece.size();
      } else {
        std::lock_guard lk(s->pendingMu);
        s->pending.erase(s->pending.begin(), s->pending.begin() + static_cast<std::ptrdiff_t>(piece.size()));
      }
      continue;
    }
    // Reached when this pull has nothing left to send, so bytes that arrived along with an error
    // go out before it stops. The limit bounds what is kept for a client that has not acknowledged
    // yet.
    if (stop || sent >= kMaxUnackedBytes) break;
    (void)s->conn->SetReadDeadline(std::min(Clock::now() + pullReadTimeout_, end));
    auto [n, err] = co_await s->conn->Read(buf);
    if (n > 0) {
      std::lock_guard lk(s->pendingMu);
      auto* d = reinterpret_cast<const std::uint8_t*>(buf.data());
      s->pending.insert(s->pending.end(), d, d + n);
      s->pendingEnd += n;
    }
    if (err) {
      stop = true;
      // Must precede the timeout test: a newer pull interrupts this one through an expired
      // deadline, which would otherwise look like a quiet session.
      if (gen != s->pullGen.load()) {
        gone = true;  // retired by a newer pull
      } else if (errors::IsTimeout(err)) {
        // Gives the poll client an empty line, so a quiet pull still has a body.
        if (poll) (void)co_await WriteAll(*r.conn, Chunk("\n"));
      } else if (err.Is(errors::EOF_()) || err.Is(errors::ClosedPipe())) {
        // The session is kept for now, because the client may still have to fetch or acknowledge
        // the rest. A later pull that finds nothing pending answers 410.
        s->downDone = true;
      } else {
        sessionClose(token);
      }
    }
  }
  // Just the newest pull resets the deadline; a retired one would undo what its successor has set.
  if (gen == s->pullGen.load()) (void)s->conn->SetReadDeadline({});
  else gone = true;  // retired by a newer pull
  // The closing chunk marks a regular end. After a failed write or a takeover it is left out, so
  // the client sees the response as cut.
  if (!gone) {
    (void)r.conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
    (void)co_await WriteAll(*r.conn, "0\r\n\r\n");
  }
  r.conn->Close();
  co_return HandleResult{HandleOutcome::Done, nullptr, {}};
}

Task<HandleResult> TunnelServer::handleWS(Req& r) {
  auto t = ParseRequestTarget(r.head.target);
  if (!t) co_return co_await reject(r, 400, "bad request");
  auto stripped = StripPathRoot(pathRoot_, t->path);
  if (!stripped || *stripped != "/ws") co_return co_await reject(r, 404, "not found");
  if (Upper(r.head.method) != "GET") co_return co_await reject(r, 400, "bad request");
  if (!LooksLikeWebSocketUpgrade(r.head)) co_return co_await reject(r, 400, "bad request");
  if (!VerifyTunnelAuth(auth_, r.AuthValue(*t), "ws", r.head.method, "/ws"))
    co_return co_await reject(r, 404, "not found");
  std::string early;
  if (std::string ed = Trim(t->Query("ed")); !ed.empty() && !DecodeBase64URL(ed, early))
    co_return co_await reject(r, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prep;
  if (!early.empty() && early_ && early_->Prepare) {
    auto [p, err] = co_await early_->Prepare(ToBytes(early));
    if (err) co_return co_await reject(r, 404, "not found");
    prep = std::move(p);
  }
  // From here on the refusal is always a direct 400, whereas the checks above may pass the request
  // through.
  std::string key = Trim(r.head.Get("sec-websocket-key"));
  if (key.empty() || Trim(r.head.Get("sec-websocket-version")) != "13") {
    (void)co_await WriteAll(*r.conn, SimpleHTTPResponse(400, "bad request"));
    r.conn->Close();
    co_return HandleResult{HandleOutcome::Done, nullptr, {}};
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + net::GetWebSocketSecAccept(key) + "\r\n";
  // The early handshake reply travels as a header, because a 101 response has no body and frames
  // start right after the head.
  if (prep && !prep->ResponsePayload.empty()) resp += "X-Sudoku-Early: " + Base64URL(prep->ResponsePayload) + "\r\n";
  resp += "\r\n";
  if (co_await WriteAll(*r.conn, resp)) {
    r.conn->Close();
    co_return HandleResult{HandleOutcome::Done, nullptr, {}};
  }
  // The client may have sent frames directly behind its request; they are already in r.buffered
  // and must be read before the connection.
  auto ws = std::make_shared<http::ws::FramedConn>(std::make_shared<ReplayConn>(r.conn, ToBytes(r.buffered)), false);
  if (prep && prep->WrapConn) {
    auto [wrapped, err] = prep->WrapConn(ws);
    if (err) {
      ws->Close();
      co_return HandleResult{HandleOutcome::Done, nullptr, {}};
    }
    // A null result from WrapConn keeps the framed connection as it is.
    co_return HandleResult{HandleOutcome::StartTunnel, WrapEarlyHandshakeConn(wrapped ? wrapped : ws, prep->UserHash),
                           {}};
  }
  co_return HandleResult{HandleOutcome::StartTunnel, ws, {}};
}

}  // namespace ostrel::transport::sudoku::httpmask
