/*
 * Carries a two-way byte stream over HTTP requests or a WebSocket, behind an ordinary connection
 * handle. In stream and poll modes a GET first fetches a session token; then a pull loop turns GET
 * answers into received bytes while a push loop sends queued writes as numbered POST batches. Both
 * loops belong to one SplitConn, share its queues and its context, and keep it alive until it is
 * closed. WebSocket mode instead upgrades a single dialled connection and uses no session. Auto
 * mode tries stream briefly and falls back to poll.
 */
#include "core/kernel/transport/sudoku/httpmask/client.hpp"

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/http/websocket.hpp"
#include "core/kernel/transport/sudoku/httpmask/pipes.hpp"
#include "core/kernel/transport/sudoku/httpmask/server.hpp"
#include "core/kernel/transport/sudoku/table.hpp"

namespace ostrel::transport::sudoku::httpmask {
namespace {

namespace http = transport::http;
using namespace std::chrono_literals;

// Limit on payload bytes in one upload. In poll mode it counts bytes before base64, while
// kPollTextLimit bounds the encoded text.
constexpr std::size_t kBatchLimit = 512 * 1024;
constexpr std::size_t kPollTextLimit = 1024 * 1024;
constexpr std::size_t kPollPiece = 16384;
// Longest unfinished base64 line the poll pull accepts; complete lines are taken out before the
// check, so just the leftover tail is measured.
constexpr std::size_t kPollMaxLine = 65536;
// Counts retries after the first pull request, so 13 requests in a row may fail before the
// connection is closed.
constexpr int kMaxRetries = 12;
constexpr auto kUploadBound = 20s;
// Kept-alive connections for tunnel requests through front servers.
constexpr std::size_t kTunnelIdleConns = 32;
constexpr auto kTunnelIdleTimeout = 30s;

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" and "443" give "[::1]:443". The host must arrive without brackets.
std::string JoinHost(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

struct HTTPStatusError {
  int code = 0;
  std::string status;
};

// The text is for people: FlushWithRetry decides on a retry from lastStatus_, not from this
// message.
Error StatusErr(const std::string& status) {
  return Error::New(status.empty() ? std::string("bad status") : "bad status: " + status);
}

// Everything a session's requests need.
struct SessionInfo {
  xhttp::RoundTripperPtr transport;
  DialTarget target;
  std::string mode, pushURL, pullURL, finURL, closeURL;  // path?query below the host
  // Null means that requests go out without a token.
  TunnelAuthPtr auth;
  std::string pathRoot;
};

// The picks are drawn anew on each call, so two requests of one session can carry different
// User-Agent and Accept values.
void ApplyTunnelHeaders(http::Fields& h, const std::string& host, std::string_view mode) {
  MaskRand r;
  h.Set("User-Agent", std::string(r.Pick(kMaskUserAgents)));
  h.Set("Accept", std::string(r.Pick(kMaskAccepts)));
  h.Set("Accept-Language", std::string(r.Pick(kMaskAcceptLanguages)));
  h.Set("Accept-Encoding", std::string(r.Pick(kMaskAcceptEncodings)));
  h.Set("Cache-Control", "no-cache");
  h.Set("Pragma", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Host", host);
  h.Set("X-Sudoku-Tunnel", std::string(mode));
  h.Set("X-Sudoku-Version", "1");
}

// One tunnel request: address below the host ("/root/path?query"), the
// disguise headers and a fresh token for (mode, method, unrooted path).
Task<errors::Result<xhttp::RoundTripResponse>> Send(const SessionInfo& s, ContextPtr ctx, std::string method,
                                                     std::string address, std::string_view path, std::string body,
                                                     std::string_view contentType) {
  xhttp::RoundTripRequest rr;
  rr.ctx = ctx;
  rr.req.method = method;
  rr.req.url.Scheme = s.target.scheme;
  rr.req.url.Host = s.target.urlHost;
  rr.req.url.HasAuthority = true;
  auto q = address.find('?');
  // Without a query q is npos, and substr then takes the whole address as the path.
  rr.req.url.Path = address.substr(0, q);
  std::string query = q == std::string::npos ? "" : address.substr(q + 1);
  ApplyTunnelHeaders(rr.req.header, s.target.headerHost, s.mode);
  if (s.auth) {
    std::string token = s.auth->Token(s.mode, method, path, std::chrono::system_clock::now());
    rr.req.header.Set("Authorization", "Bearer " + token);
    // The query is taken apart and rebuilt so that a token already in it is replaced rather than
    // repeated. The same token travels in both the header and the query.
    auto [qv, qerr] = convert::ParseQuery(query);
    (void)qerr;
    qv.Del("auth");
    qv.Add("auth", token);
    query = qv.Encode();
  }
  rr.req.url.RawQuery = query;
  // A body passed with another method is ignored. An empty POST still sets hasBody, which the fin
  // and close requests rely on.
  if (method == "POST") {
    rr.req.hasBody = true;
    rr.req.body = std::move(body);
    if (!contentType.empty()) rr.req.header.Set("Content-Type", std::string(contentType));
  }
  co_return co_await s.transport->RoundTrip(std::move(rr));
}

// Reads until EOF or until limit bytes are held, then closes the body. Reaching the limit is not
// an error: the rest is dropped. A read error discards what was collected. With a limit of 4096
// and 4000 bytes held, the next read asks for at most 96.
Task<errors::Result<std::string>> ReadBody(net::ConnPtr body, std::size_t limit) {
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.size() < limit) {
    auto [n, err] = co_await body->Read(std::span(buf.data(), std::min(buf.size(), limit - out.size())));
    // The bytes are kept before the error is looked at, since a read may return its last bytes
    // together with EOF.
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err) {
      if (err.Is(errors::EOF_())) break;
      body->Close();
      co_return err;
    }
  }
  body->Close();
  co_return errors::Result<std::string>(std::move(out), Error{});
}

void CloseIdle(const xhttp::RoundTripperPtr& t) {
  // The pool keeps nothing afterwards, so a retry opens a fresh connection.
  if (t) t->Close();
}

// Waits d, unless the context ends first; false then.
Task<bool> Pause(const ContextPtr& ctx, Duration d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (ctx->Done()) co_return false;
    // Sleeping in slices of at most 50 ms lets a 250 ms pause notice a finished context early
    // instead of sitting out the whole wait.
    co_await rt::Sleep(std::min<Duration>(until - Clock::now(), 50ms));
  }
  co_return !ctx->Done();
}

// Asks for a session token and builds the session's URLs from it. Dial errors, retryable request
// or body errors and 5xx answers are tried again, for three requests in all (attempts 0, 1 and 2).
// Other statuses and a malformed 200 answer fail at once.
Task<errors::Result<SessionInfo>> DialSession(ContextPtr ctx, xhttp::RoundTripperPtr transport, DialTarget target,
                                              std::string mode, const TunnelDialOptions& o) {
  if (!transport) co_return Error::New("nil http client");
  SessionInfo s;
  s.transport = transport;
  s.target = target;
  s.mode = mode;
  s.auth = TunnelAuth::New(o.AuthKey);
  std::string address = JoinPathRoot(o.PathRoot, "/session");
  // The early payload is put into the address before the loop, so each retry sends the same one.
  if (o.EarlyHandshake && !o.EarlyHandshake->RequestPayload.empty())
    address += "?ed=" + Base64URL(o.EarlyHandshake->RequestPayload);
  for (int attempt = 0;; ++attempt) {
    auto [resp, err] = co_await Send(s, ctx, "GET", address, "/session", std::string(), "");
    Error failure;
    if (err) {
      if (attempt >= 2 || (!IsDialError(err) && !IsRetryableRequestError(err))) co_return err;
      failure = err;
    } else {
      auto [body, berr] = co_await ReadBody(resp.body, 4096);
      if (berr) {
        if (attempt >= 2 || !IsRetryableRequestError(berr)) co_return berr;
        failure = berr;
      } else if (resp.status == 200) {
        auto [ar, perr] = ParseAuthorizeResponse(body);
        if (perr) co_return Errorf("%s authorize failed: %q", mode, Trim(body));
        if (ar.token.empty()) co_return Errorf("%s authorize empty token", mode);
        if (o.EarlyHandshake && o.EarlyHandshake->HandleResponse && !ar.earlyPayload.empty()) {
          // The handler runs before the session is handed out, and its error ends the dial without
          // a retry. Success returns right after it, so one dial runs it at most once.
          if (Error e = co_await o.EarlyHandshake->HandleResponse(Bytes(ar.earlyPayload.begin(), ar.earlyPayload.end())))
            co_return e;
        }
        // The token becomes the first query parameter of the push and pull URLs, which is why
        // later parts (fin, close, ack, seq) are joined with "&".
        std::string tq = "?token=" + convert::QueryEscape(ar.token);
        s.pushURL = JoinPathRoot(o.PathRoot, "/api/v1/upload") + tq;
        s.pullURL = JoinPathRoot(o.PathRoot, "/stream") + tq;
        s.finURL = s.pushURL + "&fin=1";
        s.closeURL = s.pushURL + "&close=1";
        co_return errors::Result<SessionInfo>(std::move(s), Error{});
      } else if (resp.status >= 500 && attempt < 2) {
        failure = Errorf("%s authorize bad status: %s (%s)", mode, resp.statusText, Trim(body));
      } else {
        co_return Errorf("%s authorize bad status: %s (%s)", mode, resp.statusText, Trim(body));
      }
    }
    CloseIdle(transport);
    // If the context ends during the pause, the caller gets the failure that caused the retry,
    // which says more than a bare cancellation.
    if (!co_await Pause(ctx, 25ms)) co_return failure;
  }
}

// Tells the server that the upload side or the whole session is over, ignoring failures. The
// session is taken by value because this can outlive the connection that spawned it.
Task<void> BestEffortFinish(SessionInfo s, std::string address) {
  if (!s.transport || address.empty() || s.target.headerHost.empty()) co_return;
  // The connection's own context is already cancelled when a close is sent, so the request needs
  // an independent one; five seconds bound it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto [resp, err] = co_await Send(s, ctx, "POST", address, "/api/v1/upload", std::string(), "");
  if (!err) (void)co_await ReadBody(resp.body, 4096);
  cancel();
}

// An early-handshake wrapper wins if it exists and is ready (a missing Ready counts as ready);
// otherwise Upgrade runs, and without either the connection is returned as it is. A null result
// from a hook means "keep c". On error c is left open, and closing it is the caller's job.
Task<errors::Result<net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, const TunnelDialOptions& o) {
  if (o.EarlyHandshake && o.EarlyHandshake->WrapConn && (!o.EarlyHandshake->Ready || o.EarlyHandshake->Ready())) {
    auto [w, err] = o.EarlyHandshake->WrapConn(c);
    if (err) co_return err;
    co_return errors::Result<net::ConnPtr>(w ? w : c, Error{});
  }
  if (o.Upgrade) {
    auto [w, err] = co_await o.Upgrade(c);
    if (err) co_return err;
    co_return errors::Result<net::ConnPtr>(w ? w : c, Error{});
  }
  co_return errors::Result<net::ConnPtr>(c, Error{});
}

// The time bound of one pull, counted only while the pull waits for bytes:
// handing bytes on does not count, and every byte that arrives starts it
// again. So a pull that is delivering is never cut (its server ends it
// first): with a server that does not keep what it wrote until the next
// pull's acknowledgement, a cut loses what is still on the way.
class PullWatch {
 public:
  // Armed at once, so the wait for the response headers counts against the bound too.
  PullWatch(Duration bound, CancelFunc cancel) : bound_(bound), cancel_(std::move(cancel)) { Arm(); }
  // Waiting for bytes from now on.
  void Arm() {
    std::lock_guard lk(mu_);
    deadline_ = Clock::now() + bound_;
    waiting_ = true;
  }
  // Handing bytes on.
  void Hold() {
    std::lock_guard lk(mu_);
    waiting_ = false;
  }
  // Lets PullLoop tell a pull ended by its own time bound from one that failed.
  bool Cut() const {
    std::lock_guard lk(mu_);
    return cut_;
  }

  // Holds the watch weakly and locks it just for each check, so the task ends by itself once the
  // pull has dropped its watch, at the latest one sleep later.
  static Task<void> Run(std::weak_ptr<PullWatch> weak) {
    for (;;) {
      Duration wait{};
      CancelFunc cancel;
      {
        auto w = weak.lock();
        if (!w) co_return;
        // Declared after w, so the mutex is released before the watch can be destroyed, even if w
        // has become the last reference.
        std::lock_guard lk(w->mu_);
        const auto now = Clock::now();
        if (w->waiting_ && now >= w->deadline_) {
          w->cut_ = true;
          // Copied out and called after the lock is gone, so that code woken by the cancellation
          // can take mu_.
          cancel = w->cancel_;
        } else {
          // Sleeping a full bound while held cannot miss a deadline. With a bound of 30 s, held at
          // 0 and armed again at 5, the deadline is 35: the task wakes at 30, sees 5 s left and
          // sleeps again.
          wait = w->waiting_ ? w->deadline_ - now : w->bound_;
        }
      }
      if (cancel) {
        cancel();
        co_return;
      }
      co_await rt::Sleep(wait);
    }
  }

 private:
  const Duration bound_;
  const CancelFunc cancel_;
  mutable std::mutex mu_;
  TimePoint deadline_;
  bool waiting_ = true, cut_ = false;
};

// The stream-split ("stream") and poll ("poll") connections.
class SplitConn final : public QueuedConn {
 public:
  SplitConn(SessionInfo s, bool poll, Duration pullBound) : s_(std::move(s)), poll_(poll) {
    pullBound_ = PullBoundOr(pullBound, poll);
    // Built on the background context and not on the dial's, so the tunnel lives on after the
    // dialling context is cancelled or times out.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~SplitConn() override { cancel_(); }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist.
  // Each loop holds a strong reference, so the object stays alive until both have returned.
  void Start() {
    auto self = std::static_pointer_cast<SplitConn>(shared_from_this());
    auto ex = rt::NextIoContext().get_executor();
    rt::Spawn(ex, PullLoop(self), "sudoku tunnel pull");
    rt::Spawn(ex, PushLoop(self), "sudoku tunnel push");
  }

  void Close() override {
    CloseWithError(errors::ClosedPipe());
  }

  void CloseWithError(Error e) {
    // The queues are closed before the context is cancelled, so a loop woken by the cancellation
    // finds the connection closed and does not report its cancelled request as a new failure.
    CloseWithErrorQueued(std::move(e));
    cancel_();
    rt::Spawn(rt::NextIoContext().get_executor(), BestEffortFinish(s_, s_.closeURL), "sudoku tunnel close");
  }

 private:
  const char* Kind() const { return poll_ ? "poll" : "stream"; }

  // Hands one block to the reader, waiting if the queue makes it wait; false means the queue takes
  // no more and the pull loop must stop.
  Task<bool> Deliver(std::string_view data) {
    Bytes block(data.begin(), data.end());
    const bool pushed = co_await rx_.Push(std::move(block));
    if (!pushed) co_return false;
    // Counted after the push succeeded, since this number is sent as the acknowledgement: counting
    // earlier would confirm bytes the reader never got. In poll mode these are decoded bytes.
    received_ += data.size();
    co_return true;
  }

  // Runs one GET after another and feeds their bodies to the reader in order. An ended body leads
  // to the next pull, while a refused status, bad data or a read error that cannot be retried
  // closes the connection.
  static Task<void> PullLoop(std::shared_ptr<SplitConn> self) {
    int attempt = 0;
    Duration backoff = 10ms;
    std::vector<std::byte> buf(32768);
    const auto ex = co_await asio::this_coro::executor;
    while (!self->IsClosed()) {
      // Each pull gets its own child context, so the watch can end a single request while ctx_
      // still ends them all.
      auto [rctx, cancel] = Context::WithCancel(self->ctx_);
      auto watch = std::make_shared<PullWatch>(self->pullBound_, cancel);
      auto watchTask = PullWatch::Run(watch);
      rt::Spawn(ex, std::move(watchTask), "sudoku tunnel pull watch");
      // Each pull says how much of the downlink has arrived, so a server
      // that keeps what it wrote sends again what a broken pull lost.
      std::string address = self->s_.pullURL + "&ack=" + std::to_string(self->received_);
      auto [resp, err] = co_await Send(self->s_, rctx, "GET", address, "/stream", std::string(), "");
      if (err) {
        cancel();
        // The pauses double from 10 ms up to 250 ms: 10, 20, 40, 80, 160 and then seven times 250,
        // about 2 s over the 12 retries.
        if ((IsDialError(err) || IsRetryableRequestError(err)) && attempt < kMaxRetries && !self->ctx_->Done()) {
          CloseIdle(self->s_.transport);
          if (!co_await Pause(self->ctx_, backoff)) co_return;
          ++attempt;
          backoff = std::min<Duration>(backoff * 2, 250ms);
          continue;
        }
        if (!self->IsClosed()) self->CloseWithError(Errorf("%s pull request failed: %w", self->Kind(), err));
        co_return;
      }
      attempt = 0;
      backoff = 10ms;
      // Overload and server errors are passing conditions here. They do not add up: each such
      // answer sets attempt to 1, so pulling goes on until the connection closes or something else
      // fails.
      if (resp.status == 408 || resp.status == 429 || resp.status >= 500) {
        (void)co_await ReadBody(resp.body, 4096);
        cancel();
        CloseIdle(self->s_.transport);
        if (!co_await Pause(self->ctx_, 10ms)) co_return;
        attempt = 1;
        backoff = 20ms;
        continue;
      }
      if (resp.status == 410) {
        // The server's side has ended the downlink: a normal end.
        resp.body->Close();
        cancel();
        self->CloseWithError(errors::EOF_());
        co_return;
      }
      if (resp.status != 200) {
        resp.body->Close();
        cancel();
        self->CloseWithError(Errorf("%s pull bad status: %s", self->Kind(), resp.statusText));
        co_return;
      }
      bool got = false;
      Error rerr;
      std::string line;
      for (;;) {
        watch->Arm();
        auto [n, e] = co_await resp.body->Read(buf);
        watch->Hold();
        std::string_view v(reinterpret_cast<const char*>(buf.data()), n);
        if (n > 0 && !self->poll_) {
          got = true;
          if (!co_await self->Deliver(v)) {
            resp.body->Close();
            co_return;
          }
        } else if (n > 0) {
          // Poll answers are base64 lines that may be cut anywhere between reads. After
          // "QUJD\nREV" the first line yields "ABC" and "REV" waits for more. A tail still without
          // a newline when the body ends is not decoded or counted in received_, so the next ack
          // does not claim it.
          line.append(v);
          std::size_t start = 0;
          for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n', start)) {
            std::string_view l(line.data() + start, nl - start);
            start = nl + 1;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (l.empty()) continue;
            std::string piece;
            if (Error de = convert::Base64Decode(l, true, piece)) {
              resp.body->Close();
              self->CloseWithError(Errorf("poll pull decode failed: %w", de));
              co_return;
            }
            got = true;
            if (!co_await self->Deliver(piece)) {
              resp.body->Close();
              co_return;
            }
          }
          // Erased after the loop, because the line views point into this string.
          line.erase(0, start);
          if (line.size() >= kPollMaxLine) {
            e = Error::New("bufio.Scanner: token too long");
            rerr = e;
            break;
          }
        }
        if (e) {
          rerr = e;
          break;
        }
      }
      resp.body->Close();
      // A pull that waited a whole bound for nothing ends like any other.
      const bool bound = watch->Cut() && !self->ctx_->Done();
      cancel();
      if (self->IsClosed()) co_return;
      // EOF, a truncated body and retryable errors just lead to the next pull, whose ack tells how
      // far the downlink got. Other errors are final unless the watch caused them.
      if (!bound && !rerr.Is(errors::EOF_()) && !rerr.Is(errors::UnexpectedEOF()) && !IsRetryableRequestError(rerr)) {
        self->CloseWithError(self->poll_ ? Errorf("poll pull scan failed: %w", rerr)
                                         : Errorf("stream pull read failed: %w", rerr));
        co_return;
      }
      // Keeps a server that answers stream pulls with empty bodies from being asked in a tight
      // loop.
      if (!self->poll_ && !got && !co_await Pause(self->ctx_, 25ms)) co_return;
    }
  }

  struct Batch {
    // The request body exactly as sent: raw bytes in stream mode, base64 lines in poll mode.
    std::string bytes;
    // Payload bytes before encoding, kept up in poll mode only.
    std::size_t data = 0;
    // Its number, kept across resends: the server takes each number once, so
    // a batch delivered whose answer was lost is not written twice.
    std::uint64_t seq = 0;
  };

  Task<Error> FlushBatch(Batch& b) {
    if (b.bytes.empty()) co_return Error{};
    // Zero means "not numbered yet", so numbers start at 1. A retry finds the number already set
    // and reuses it.
    if (b.seq == 0) b.seq = ++pushSeq_;
    const std::string url = s_.pushURL + "&seq=" + std::to_string(b.seq);
    auto [rctx, cancel] = Context::WithTimeout(ctx_, kUploadBound);
    // The body is passed as a copy, which leaves the batch whole for a resend.
    auto [resp, err] = co_await Send(s_, rctx, "POST", url, "/api/v1/upload", b.bytes,
                                     poll_ ? "text/plain" : "application/octet-stream");
    if (err) {
      cancel();
      co_return err;
    }
    (void)co_await ReadBody(resp.body, 4096);
    cancel();
    if (resp.status != 200) {
      // Set when an answer came back with a bad status; it stays 0 when the request itself failed,
      // and FlushWithRetry picks its rule by that.
      lastStatus_ = resp.status;
      co_return StatusErr(resp.statusText);
    }
    // Emptied after a 200 and at no other point, so a failed upload leaves the bytes and the
    // number in place.
    b.bytes.clear();
    b.data = 0;
    b.seq = 0;
    co_return Error{};
  }

  // Resends the same batch until it is accepted, up to 13 times in all. Later data waits
  // meanwhile, which keeps uploads in order.
  Task<Error> FlushWithRetry(Batch& b) {
    Duration backoff = 10ms;
    for (int attempt = 0;; ++attempt) {
      // Cleared before each try, or the status of an earlier answer would decide about a later
      // connection error.
      lastStatus_ = 0;
      Error e = co_await FlushBatch(b);
      if (!e) co_return e;
      bool retry = lastStatus_ ? (lastStatus_ == 408 || lastStatus_ == 429 || lastStatus_ >= 500)
                               : (IsDialError(e) || IsRetryableRequestError(e));
      if (!retry || attempt > 11 || ctx_->Done()) co_return e;
      CloseIdle(s_.transport);
      if (!co_await Pause(ctx_, backoff)) co_return errors::ClosedPipe();
      backoff = std::min<Duration>(backoff * 2, 250ms);
    }
  }

  // Appends one entry, flushing on the way where the limits say so.
  Task<Error> Append(Batch& b, const Bytes& e, bool final) {
    if (e.empty()) co_return Error{};
    if (!poll_) {
      // Flushes first when the entry would overflow the batch: with 500 KiB held, a 20 KiB entry
      // starts a new one. An entry larger than the limit still goes out whole, in a batch of its
      // own.
      if (b.bytes.size() + e.size() > kBatchLimit)
        if (Error err = co_await FlushWithRetry(b)) co_return err;
      b.bytes.append(e.begin(), e.end());
      if (!final && b.bytes.size() >= kBatchLimit) co_return co_await FlushWithRetry(b);
      co_return Error{};
    }
    // Each piece becomes a complete base64 line that can be decoded alone. An entry of 40000 bytes
    // gives pieces of 16384, 16384 and 7232.
    for (std::size_t off = 0; off < e.size(); off += kPollPiece) {
      std::size_t n = std::min(kPollPiece, e.size() - off);
      // Length of padded base64: 16384 bytes become 21848 characters, and 1 byte becomes 4.
      std::size_t enc = 4 * ((n + 2) / 3);
      // Full pieces reach the data limit first, 32 of them making about 700 kB of text. One-byte
      // entries cost 5 characters each with the newline, so there the text limit strikes first,
      // after some 209 thousand entries.
      if (b.data + n > kBatchLimit || b.bytes.size() + enc + 1 > kPollTextLimit)
        if (Error err = co_await FlushWithRetry(b)) co_return err;
      b.bytes += convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(e.data()) + off, n));
      b.bytes += '\n';
      b.data += n;
    }
    if (!final && b.data >= kBatchLimit) co_return co_await FlushWithRetry(b);
    co_return Error{};
  }

  // Gathers queued writes and uploads them when a batch is full or the tick passes, so small
  // writes share a request. It is the one place that sends data batches, one at a time.
  static Task<void> PushLoop(std::shared_ptr<SplitConn> self) {
    const Duration flush = self->poll_ ? Duration(50ms) : Duration(25ms);
    Batch b;
    TimePoint tick = Clock::now() + flush;
    for (;;) {
      // No item means one of three things, told apart below: the connection is closed, the write
      // side is closed, or the tick has come.
      auto item = co_await self->tx_.Pop(tick);
      Error err;
      if (item) {
        err = co_await self->Append(b, *item, false);
        // With steady traffic Pop may keep returning items and not time out, so the tick is
        // checked here as well.
        if (!err && Clock::now() >= tick) {
          err = co_await self->FlushWithRetry(b);
          tick = Clock::now() + flush;
        }
      } else if (self->IsClosed()) {
        // A full close drops the unsent batch. This test stands before the one for a closed write
        // side, which still sends it.
        co_return;
      } else if (self->tx_.Closed()) {
        // CloseWrite: what was queued is taken already; send it and "fin".
        (void)co_await self->FlushWithRetry(b);
        // Sent after the last batch has been tried, so the end mark does not overtake data. The
        // pull loop keeps running, and the downlink stays open.
        co_await BestEffortFinish(self->s_, self->s_.finURL);
        co_return;
      } else {
        // On an idle tick the batch is empty and no request is made.
        err = co_await self->FlushWithRetry(b);
        tick = Clock::now() + flush;
      }
      if (err) {
        if (!self->IsClosed()) self->CloseWithError(Errorf("%s push flush failed: %w", self->Kind(), err));
        co_return;
      }
    }
  }

  SessionInfo s_;
  bool poll_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  // Status of the latest refused upload, or 0; used by the push side alone.
  int lastStatus_ = 0;
  std::uint64_t pushSeq_ = 0;
  Duration pullBound_;
  std::uint64_t received_ = 0;  // downlink bytes delivered; the pull loop's own
};

// The caller's handle: the loops keep the connection alive, so letting go
// of the last handle closes it.
class SplitHandle final : public net::ConnWrapper<SplitHandle>, public net::HalfCloser {
 public:
  using ConnWrapper::ConnWrapper;
  // Without this the loops' own references would keep the connection and its requests going after
  // the caller has let go.
  ~SplitHandle() override { Inner()->Close(); }
  // The cast holds because DialSplit, where handles are made, wraps a SplitConn.
  Error CloseWrite() override { return static_cast<SplitConn&>(*Inner()).CloseWrite(); }
};

Task<errors::Result<net::ConnPtr>> DialSplit(ContextPtr ctx, xhttp::RoundTripperPtr transport, DialTarget target,
                                             bool poll, TunnelDialOptions o) {
  auto [s, err] = co_await DialSession(ctx, transport, target, poll ? "poll" : "stream", o);
  if (err) co_return err;
  auto sc = std::make_shared<SplitConn>(std::move(s), poll, o.PullBound);
  // The loops must run before the early handshake or upgrade below, which may already read and
  // write through the connection.
  sc->Start();
  net::ConnPtr c = std::make_shared<SplitHandle>(sc);
  auto [w, werr] = co_await ApplyEarlyHandshakeOrUpgrade(c, o);
  if (werr) {
    // Closing the handle ends both loops and sends the close request, so a failed upgrade leaves
    // no session running.
    c->Close();
    co_return werr;
  }
  co_return errors::Result<net::ConnPtr>(w, Error{});
}

// Checks the options and prepares a transport without connecting; the dial happens when a request
// needs a connection.
errors::Result<std::pair<xhttp::RoundTripperPtr, DialTarget>> BuildTransport(std::string_view server,
                                                                             const TunnelDialOptions& o) {
  if (!o.DialContext) return Error::New("httpmask: DialContext is nil");
  auto [t, err] = NormalizeHTTPDialTarget(server, o.TLSEnabled, o.HostOverride);
  if (err) return err;
  // Never send in the clear what was meant to travel inside TLS.
  if (t.scheme == "https" && !o.WrapTLS) return Error::New("httpmask: no TLS client");
  DialContextFunc dial = o.DialContext;
  std::string address = t.dialAddress;
  // Connections go to dialAddress whatever host the request URL names, which is how a host
  // override can differ from the server reached.
  xhttp::DialRawFunc raw = [dial, address](ContextPtr ctx) { return dial(ctx, address); };
  const xhttp::H1Pool pool{kTunnelIdleConns, kTunnelIdleTimeout};
  // Over TLS HTTP/2 is offered; a front server that takes it carries every
  // request of the client on one connection.
  auto transport = t.scheme == "https" ? xhttp::NewNegotiatingTransport(std::move(raw), o.WrapTLS, pool)
                                       : xhttp::NewH1Transport(std::move(raw), nullptr, pool);
  return errors::Result<std::pair<xhttp::RoundTripperPtr, DialTarget>>({transport, t}, Error{});
}

// Builds a transport of its own for each dial, so tunnels opened this way share no connections,
// unlike those of a TunnelClient.
Task<errors::Result<net::ConnPtr>> DialMode(ContextPtr ctx, std::string server, TunnelDialOptions o, bool poll) {
  auto [bt, err] = BuildTransport(server, o);
  if (err) co_return err;
  co_return co_await DialSplit(ctx, bt.first, bt.second, poll, std::move(o));
}

// Every header of the 101 answer named X-Sudoku-Early goes to the handler.
Task<Error> HandleEarlyHeader(const http::ResponseHead& h, const TunnelDialOptions& o) {
  if (!o.EarlyHandshake || !o.EarlyHandshake->HandleResponse) co_return Error{};
  for (const auto& [k, v] : h.fields.All()) {
    // Header names are compared in lower case because HTTP treats them without regard to case.
    if (Lower(k) != "x-sudoku-early") continue;
    std::string early;
    if (!DecodeBase64URL(Trim(v), early)) co_return Error::New("illegal base64 data in X-Sudoku-Early");
    if (Error e = co_await o.EarlyHandshake->HandleResponse(Bytes(early.begin(), early.end()))) co_return e;
  }
  co_return Error{};
}

// Builds the layers in order: raw connection, TLS for wss, WebSocket upgrade, early answers, then
// the caller's wrapper. On failure the outermost layer made so far is closed.
Task<errors::Result<net::ConnPtr>> DialWS(ContextPtr ctx, std::string server, TunnelDialOptions o) {
  if (!o.DialContext) co_return Error::New("httpmask: DialContext is nil");
  auto [t, terr] = NormalizeWSDialTarget(server, o.TLSEnabled, o.HostOverride);
  if (terr) co_return terr;
  auto auth = TunnelAuth::New(o.AuthKey);
  convert::QueryValues q;
  if (o.EarlyHandshake && !o.EarlyHandshake->RequestPayload.empty())
    q.Add("ed", Base64URL(o.EarlyHandshake->RequestPayload));
  http::ws::ClientOptions wo;
  // CanonicalHeaderHost knows the default ports of http and https, so ws and wss are mapped to
  // those names first.
  wo.host = CanonicalHeaderHost(t.urlHost, t.scheme == "wss" ? "https" : "http");
  MaskRand r;
  wo.headers.Set("User-Agent", std::string(r.Pick(kMaskUserAgents)));
  wo.headers.Set("Accept", std::string(r.Pick(kMaskAccepts)));
  wo.headers.Set("Accept-Language", std::string(r.Pick(kMaskAcceptLanguages)));
  wo.headers.Set("Accept-Encoding", std::string(r.Pick(kMaskAcceptEncodings)));
  wo.headers.Set("Cache-Control", "no-cache");
  wo.headers.Set("Pragma", "no-cache");
  wo.headers.Set("X-Sudoku-Tunnel", "ws");
  wo.headers.Set("X-Sudoku-Version", "1");
  if (auth) {
    // The token covers "/ws" without the path root, while the request path below includes the
    // root.
    std::string token = auth->Token("ws", "GET", "/ws", std::chrono::system_clock::now());
    wo.headers.Set("Authorization", "Bearer " + token);
    q.Add("auth", token);
  }
  wo.path = JoinPathRoot(o.PathRoot, "/ws");
  if (!q.Empty()) wo.path += "?" + q.Encode();
  auto [raw, derr] = co_await o.DialContext(ctx, t.dialAddress);
  if (derr) co_return derr;
  net::ConnPtr conn = raw;
  if (t.scheme == "wss") {
    if (!o.WrapTLS) {
      raw->Close();
      co_return Error::New("httpmask: no TLS client");
    }
    auto [tc, err] = co_await o.WrapTLS(ctx, raw, false);
    if (err) {
      raw->Close();
      co_return err;
    }
    conn = tc;
  }
  auto hs = co_await http::ws::ClientHandshake(conn, wo);
  if (hs.err) {
    conn->Close();
    co_return hs.err;
  }
  if (Error e = co_await HandleEarlyHeader(hs.response, o)) {
    hs.conn->Close();
    co_return e;
  }
  auto [w, werr] = co_await ApplyEarlyHandshakeOrUpgrade(hs.conn, o);
  if (werr) {
    hs.conn->Close();
    co_return werr;
  }
  co_return errors::Result<net::ConnPtr>(w, Error{});
}

}  // namespace

// Splits the address dialled from the name presented. For server "entry:8443" with override
// "front:443" over TLS, it dials "entry:443", the URL names "front:443" and the Host header is
// "front". The override's port replaces the port that is dialled too.
errors::Result<DialTarget> NormalizeHTTPDialTarget(std::string_view server, bool tls, std::string_view hostOverride) {
  auto [hp, err] = net::SplitHostPort(server);
  if (err) return Errorf("invalid server address %q: %w", std::string(server), err);
  DialTarget t;
  t.scheme = tls ? "https" : "http";
  std::string port = hp.port;
  std::string presented = hp.host;
  if (!hostOverride.empty()) {
    auto [oh, oerr] = net::SplitHostPort(hostOverride);
    if (!oerr) {
      if (!oh.port.empty()) port = oh.port;
      presented = oh.host.empty() ? std::string(hostOverride) : oh.host;
    } else {
      // An override that does not split into host and port is taken as a bare host, and the
      // server's port stays in force.
      presented = std::string(hostOverride);
    }
  }
  t.urlHost = JoinHost(presented, port);
  t.dialAddress = JoinHost(hp.host, port);
  t.serverName = TrimPortForHost(presented);
  t.headerHost = CanonicalHeaderHost(t.urlHost, t.scheme);
  return errors::Result<DialTarget>(std::move(t), Error{});
}

// Accepts either a plain host with optional port or a ws or wss URL. The URL's scheme overrides
// the tls flag, and of its remaining parts just the host is used.
errors::Result<DialTarget> NormalizeWSDialTarget(std::string_view server, bool tls, std::string_view hostOverride) {
  std::string a = Trim(server);
  std::string scheme = tls ? "wss" : "ws";
  std::string hostport = a;
  if (a.find("://") != std::string::npos) {
    auto [u, err] = convert::ParseURL(a);
    std::string sc = Lower(Trim(u.Scheme));
    if (!err && (sc == "ws" || sc == "wss")) {
      scheme = sc;
      hostport = u.Host;
    }
  }
  std::string withPort = hostport;
  if (auto [hp, err] = net::SplitHostPort(hostport); err) {
    // A missing port is filled in only when there is no colon at all: "front" becomes "front:443"
    // for wss. An address with a colon that does not split is refused instead of guessed at.
    if (hostport.find(':') != std::string::npos)
      return Errorf("invalid server address %q: %w", std::string(server), err);
    withPort = hostport + (scheme == "wss" ? ":443" : ":80");
  }
  auto [t, err] = NormalizeHTTPDialTarget(withPort, scheme == "wss", hostOverride);
  if (err) return err;
  // Restored after the call, which works with http and https and needs them to drop the default
  // port from the Host header.
  t.scheme = scheme;
  return errors::Result<DialTarget>(std::move(t), Error{});
}

// Drops the port when it is the scheme's default and puts the brackets back around IPv6:
// "[::1]:443" under https gives "[::1]", while "front:8443" stays. Input that does not split is
// returned unchanged.
std::string CanonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto [hp, err] = net::SplitHostPort(urlHost);
  if (err) return std::string(urlHost);
  if ((scheme == "http" && hp.port == "80") || (scheme == "https" && hp.port == "443"))
    return hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
  return std::string(urlHost);
}

// Looks through the whole chain of wrapped errors and goes by their wording, so changing the "dial
// " or "connect " prefix of an error changes what gets retried.
bool IsDialError(const Error& e) {
  for (Error c = e; c; c = c.Unwrap()) {
    const std::string& t = c.Text();
    if (t.starts_with("dial ") || t.starts_with("connect ") || t.find("connection refused") != std::string::npos)
      return true;
  }
  return false;
}

bool IsRetryableRequestError(const Error& e) {
  if (!e) return false;
  // Tested before anything else, because a passed deadline could otherwise count as a timeout in
  // the last line and be retried after the caller's time is up.
  if (e.Is(errors::Canceled()) || e.Is(errors::ContextDeadline())) return false;
  if (e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF()) || e.Is(errors::ClosedPipe())) return true;
  std::string t = Lower(e.Text());
  for (std::string_view s : {"server closed idle connection", "connection reset by peer", "broken pipe",
                             "use of closed network connection"})
    if (t.find(s) != std::string::npos) return true;
  return errors::IsTimeout(e);
}

// Server, TLS and host override are fixed here. Options passed to DialTunnel later still choose
// the mode, path root, key and handshake, but not where or how to connect.
errors::Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string_view server, const TunnelDialOptions& o) {
  auto [bt, err] = BuildTransport(server, o);
  if (err) return err;
  auto c = std::make_shared<TunnelClient>();
  c->transport = bt.first;
  c->target = bt.second;
  return errors::Result<std::shared_ptr<TunnelClient>>(c, Error{});
}

void TunnelClient::CloseIdleConnections() { CloseIdle(transport); }

Task<errors::Result<net::ConnPtr>> TunnelClient::DialTunnel(ContextPtr ctx, TunnelDialOptions o) {
  if (!transport) co_return Error::New("nil tunnel client");
  std::string mode = NormalizeTunnelMode(o.Mode);
  if (mode == "legacy") co_return Error::New("legacy mode does not use http tunnel");
  // A WebSocket takes over its connection for good, so the shared transport has nothing to offer
  // it.
  if (mode == "ws") co_return Error::New("ws mode does not support TunnelClient reuse");
  if (mode != "auto") co_return co_await DialSplit(ctx, transport, target, mode == "poll", std::move(o));
  // The stream attempt gets three seconds of the caller's time; the poll attempt then runs under
  // the caller's own context.
  auto [sctx, scancel] = Context::WithTimeout(ctx, 3s);
  auto [c, serr] = co_await DialSplit(sctx, transport, target, false, o);
  // Does not harm a tunnel that was opened, since its loops run on a context of their own.
  scancel();
  if (!serr) co_return errors::Result<net::ConnPtr>(c, Error{});
  auto [p, perr] = co_await DialSplit(ctx, transport, target, true, std::move(o));
  if (perr) co_return Errorf("auto tunnel failed: stream: %v; poll: %w", serr.Text(), perr);
  co_return errors::Result<net::ConnPtr>(p, Error{});
}

// One-off form of the client's dial: it also handles ws mode, and in auto mode each attempt builds
// a fresh transport.
Task<errors::Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string server, TunnelDialOptions o) {
  std::string mode = NormalizeTunnelMode(o.Mode);
  if (mode == "legacy") co_return Error::New("legacy mode does not use http tunnel");
  if (mode == "ws") co_return co_await DialWS(ctx, std::move(server), std::move(o));
  if (mode != "auto") co_return co_await DialMode(ctx, std::move(server), std::move(o), mode == "poll");
  auto [sctx, scancel] = Context::WithTimeout(ctx, 3s);
  auto [c, serr] = co_await DialMode(sctx, server, o, false);
  scancel();
  if (!serr) co_return errors::Result<net::ConnPtr>(c, Error{});
  auto [p, perr] = co_await DialMode(ctx, server, std::move(o), true);
  // Both texts are reported, but just the poll error is wrapped, so tests on the error's kind see
  // that one.
  if (perr) co_return Errorf("auto tunnel failed: stream: %v; poll: %w", serr.Text(), perr);
  co_return errors::Result<net::ConnPtr>(p, Error{});
}

}  // namespace ostrel::transport::sudoku::httpmask
