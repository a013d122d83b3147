/*
 * Serves tunnel traffic over ordinary HTTP requests. ServeHTTP checks host, path and padding, then
 * picks one of four shapes: a streamed upload, a numbered packet upload, a session download, or
 * one request that carries both directions. Uploads of a session go into its UploadQueue, and the
 * download request builds the tunnel that reads from that queue and writes to its own response.
 * Requests with the same session id meet in the map guarded by the handler's mutex. A streaming
 * request must outlive its writers, so it waits for an end event, then closes, releases and
 * finishes the response in that order.
 */
#include "core/kernel/transport/xhttp/server.hpp"

#include <charconv>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/deadline/conn.hpp"
#include "core/kernel/transport/xhttp/client.hpp"
#include "core/kernel/transport/xhttp/padding.hpp"

namespace ostrel::transport::xhttp {
namespace {

namespace http = transport::http;
using http::detail::Notifier;

using detail::Lower;

// One request's body and response as a stream. Writes are serialised, and
// the request's handler waits for a write under way before it returns.
class HttpServerConn final : public HalfConn {
 public:
  // The writer is held as a bare pointer and belongs to the running request, so the handler must
  // call Release before it returns. The done event is shared with the coroutine that waits for the
  // stream's end.
  HttpServerConn(http::ResponseWriter& w, net::ConnPtr body, std::shared_ptr<net::detail::AsyncEvent> done)
      : w_(&w), body_(std::move(body)), done_(std::move(done)) {}

  // Takes the writing_ flag under the lock, then sends with the lock free, because a mutex must
  // not be held across a co_await. A second writer waits on wrote_ and checks closed_ again before
  // its turn. A failed chunk reports 0 bytes.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return IoResult{0, errors::ClosedPipe()};
        if (!writing_) {
          writing_ = true;
          break;
        }
      }
      co_await wrote_->Wait();
    }
    Error e = co_await w_->Chunk(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    wrote_->Notify();
    co_return IoResult{e ? 0 : p.size(), e};
  }
  // A download's writer is built without a body, so reading from it gives EOF at once.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!body_) co_return IoResult{0, errors::EOF_()};
    co_return co_await body_->Read(p);
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // Setting done_ wakes the request that waits in WaitEnd; the notify lets queued writers see
    // closed_ and leave with ClosedPipe.
    done_->Set();
    wrote_->Notify();
    // The body is left to the request's end: closing it here would cut the
    // response short.
  }
  // After Close: waits until no write uses the response any more; a write
  // stuck on a peer that reads nothing is ended with the connection.
  Task<void> Release() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!writing_) {
          // Set under the same lock that showed no writer, so a later Write returns before it
          // touches w_, even from a coroutine that outlives the request.
          closed_ = true;
          co_return;
        }
      }
      w_->Conn()->Close();
      co_await wrote_->Wait();
    }
  }

 private:
  http::ResponseWriter* w_;
  net::ConnPtr body_;
  std::shared_ptr<net::detail::AsyncEvent> done_;
  std::mutex mu_;
  bool closed_ = false;
  bool writing_ = false;
  std::shared_ptr<Notifier> wrote_ = std::make_shared<Notifier>();
};

// Takes both events by value, so the detached coroutine keeps them alive after the request has
// returned.
Task<void> SetWhenGone(std::shared_ptr<net::detail::AsyncEvent> gone, std::shared_ptr<net::detail::AsyncEvent> end) {
  co_await gone->Wait();
  end->Set();
}

// Ends the response; the request's own end is the client's to send, so
// that nothing of the response is cut short by a reset.
Task<void> Finish(http::ServerRequest&, http::ResponseWriter& w) { (void)co_await w.EndStream(); }

// Waits until the request ends (its client gone) or end is set.
Task<void> WaitEnd(http::ServerRequest& req, std::shared_ptr<net::detail::AsyncEvent> end) {
  // Two sources feed one event: the client going away, through the spawned watcher, and the
  // stream's own Close. Either one ends the wait.
  if (req.watchGone) {
    req.watchGone();
    rt::Spawn(rt::CurrentIoContext().get_executor(), SetWhenGone(req.gone, end), "xhttp request watch");
  }
  co_await end->Wait();
}

Task<void> Reply(http::ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Reply(status, text);
}

// Sends filler of random length down the upload's otherwise idle response. It holds the connection
// by shared_ptr and stops at the first failed write, which after Close is ClosedPipe; that can
// come up to one interval after the request has ended.
Task<void> KeepAlive(std::shared_ptr<HttpServerConn> conn, Range padding, Range interval) {
  for (;;) {
    // At least one byte is sent, even when the padding range yields 0.
    std::string x(static_cast<std::size_t>(std::max<std::int64_t>(1, padding.Rand())), 'X');
    IoResult w = co_await conn->Write(std::as_bytes(std::span(x.data(), x.size())));
    if (w.err()) co_return;
    co_await rt::Sleep(std::chrono::seconds(interval.Rand()));
  }
}

Task<void> RunConnHandler(ConnHandler h, net::ConnPtr c) { co_await h(std::move(c)); }

void StreamHeaders(const Config& c, http::Fields& h, bool sse) {
  h.Set("X-Accel-Buffering", "no");
  h.Set("Cache-Control", "no-store");
  if (sse && !c.NoSSEHeader) h.Set("Content-Type", "text/event-stream");
}

// The handler as a plain object, so no capturing lambda is a coroutine.
struct Bound {
  // Owning pointer: the handler lives as long as the HTTP server keeps this object.
  std::shared_ptr<ServerHandler> self;
  Task<void> operator()(http::ServerRequest& req, http::ResponseWriter& w) const {
    return ServerHandler::ServeHTTP(self, req, w);
  }
};

}  // namespace

// ---- UploadQueue -------------------------------------------------------

Task<Error> UploadQueue::Push(Packet p) {
  // Waits while the queue is over its limit, and starts over after each wake since the state may
  // have changed. The test is <=, so with a limit of 30 a push is taken at 30 held packets and
  // makes 31; the next one waits. A streamed reader skips the limit, and once it is set every
  // later push fails. A Seq that is still queued has its payload replaced.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return errors::ClosedPipe();
      if (reader_) co_return Error::New("uploadQueue.reader already exists");
      if (p.Reader) {
        reader_ = std::move(p.Reader);
        break;
      }
      if (static_cast<std::int64_t>(packets_.size()) <= maxPackets_) {
        packets_[p.Seq] = std::move(p.Payload);
        break;
      }
    }
    co_await popped_->Wait();
  }
  pushed_->Notify();
  co_return Error{};
}

// Delivers payloads in Seq order, whatever order they arrived in. With 0 = "abc" and 1 = "de",
// reads of two bytes give "ab", "c", "de": a read does not join two packets. Buffered bytes come
// first, then the streamed reader, then the end of the queue.
Task<IoResult> UploadQueue::Read(std::span<std::byte> p) {
  for (;;) {
    net::ConnPtr reader;
    {
      std::unique_lock lk(mu_);
      // A loop and not a single test, so that empty payloads are passed over instead of being
      // returned as a read of 0 bytes.
      while (bufAt_ >= buf_.size()) {
        auto it = packets_.find(nextSeq_);
        if (it == packets_.end()) break;
        buf_ = std::move(it->second);
        bufAt_ = 0;
        packets_.erase(it);
        ++nextSeq_;
        // Waiting pushers are woken with the lock free; the loop condition is evaluated afresh
        // once it is held again.
        lk.unlock();
        popped_->Notify();
        lk.lock();
      }
      if (bufAt_ < buf_.size()) {
        std::size_t n = std::min(p.size(), buf_.size() - bufAt_);
        std::memcpy(p.data(), buf_.data() + bufAt_, n);
        bufAt_ += n;
        co_return IoResult{n, {}};
      }
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        // EOF comes after the packets that follow on without a gap; those behind a missing number
        // are not delivered.
        co_return IoResult{0, errors::EOF_()};
      } else if (static_cast<std::int64_t>(packets_.size()) > maxPackets_) {
        // The next number is missing and the queue is over its limit, so Push would hold that very
        // packet back. Waiting could not end, hence the error.
        co_return IoResult{0, Error::New("packet queue is too large")};
      }
    }
    // Awaited outside the lock, through a local copy, so Push and Close can go on while the body
    // read is pending.
    if (reader) co_return co_await reader->Read(p);
    co_await pushed_->Wait();
  }
}

void UploadQueue::Close() {
  net::ConnPtr reader;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The reader is copied here and closed after the lock is released. For a streamed upload it is
    // that request's HttpServerConn, so closing it also ends the waiting upload request.
    reader = reader_;
  }
  pushed_->Notify();
  popped_->Notify();
  if (reader) reader->Close();
}

// ---- handler -----------------------------------------------------------

bool equalHost(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::string l = Lower(s);
    auto [hp, err] = net::SplitHostPort(l);
    return err ? l : hp.host;
  };
  return strip(a) == strip(b);
}

void WriteResponseHeader(const Config& c, http::Fields& out, std::string_view method, const http::Fields& request) {
  // One value placed in a cookie is enough to make browsers need credentials, and CORS does not
  // accept "*" together with credentials. That is why the origin is then fixed to the configured
  // host.
  const bool credentials = c.GetNormalizedSessionPlacement() == "cookie" || c.GetNormalizedSeqPlacement() == "cookie" ||
                           c.XPaddingPlacement == "cookie" || c.GetNormalizedUplinkDataPlacement() == "cookie";
  const std::string origin = request.Get("Origin");
  if (!credentials) {
    out.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  } else if (!c.Host.empty()) {
    // Credentials are allowed for our own origin only, never for whatever
    // origin a page claims.
    out.Set("Access-Control-Allow-Origin", "https://" + c.Host);
    out.Set("Access-Control-Allow-Credentials", "true");
    out.Set("Vary", "Origin");
  } else {
    // Without a configured host there is no origin to name, so the wildcard goes out without the
    // credentials header.
    out.Set("Access-Control-Allow-Origin", "*");
  }
  // A preflight gets back the method and headers it asked for, or "*" where it named none.
  if (method == "OPTIONS") {
    std::string m = request.Get("Access-Control-Request-Method"), h = request.Get("Access-Control-Request-Headers");
    out.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    out.Set("Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

// All ranges and the uplink placement are resolved before the handler is filled, so a bad setting
// gives an error and no handler. The config is moved last because the getters above still read it.
errors::Result<std::shared_ptr<ServerHandler>> ServerHandler::NewServerHandler(Config c, ConnHandler h,
                                                                               http::Handler fallback) {
  auto s = std::make_shared<ServerHandler>();
  auto [pad, e1] = c.GetNormalizedXPaddingBytes();
  if (e1) return e1;
  auto [post, e2] = c.GetNormalizedScMaxEachPostBytes();
  if (e2) return e2;
  auto [secs, e3] = c.GetNormalizedScStreamUpServerSecs();
  if (e3) return e3;
  auto [buffered, e4] = c.GetNormalizedScMaxBufferedPosts();
  if (e4) return e4;
  if (Error e = c.CheckUplinkDataPlacement()) return e;
  s->xPaddingBytes_ = pad;
  s->scMaxEachPostBytes_ = post;
  s->scStreamUpServerSecs_ = secs;
  s->scMaxBufferedPosts_ = buffered;
  s->config_ = std::move(c);
  s->connHandler_ = std::move(h);
  s->httpHandler_ = std::move(fallback);
  return {s, {}};
}

// shared_from_this needs a handler already owned by a shared_ptr, as NewServerHandler makes it.
http::Handler ServerHandler::AsHandler() { return Bound{shared_from_this()}; }

bool ServerHandler::StreamBody(const http::RequestHead& h) const {
  std::string_view target(h.target);
  return target.starts_with(config_.NormalizedPath());
}

std::size_t ServerHandler::Sessions() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void ServerHandler::Close() {
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> all;
  {
    std::lock_guard lk(mu_);
    // The map is emptied under the lock and the queues are closed outside it, so closing a queue
    // can't run into mu_.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->uploadQueue->Close();
}

// Lookup and insert share one lock, so an upload and a download arriving together get the same
// session. At the limit, known ids are still served; with 4096 held, a new id sets full and
// returns null. The caller must pass full as false, since it is not reset here.
std::shared_ptr<HttpSession> ServerHandler::upsertSession(const std::string& id, bool& full) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  if (sessions_.size() >= maxSessions) {
    full = true;
    return nullptr;
  }
  auto s = std::make_shared<HttpSession>();
  s->uploadQueue = std::make_shared<UploadQueue>(scMaxBufferedPosts_.Max);
  sessions_[id] = s;
  rt::Spawn(rt::CurrentIoContext().get_executor(), reaper(weak_from_this(), id, s), "xhttp session reaper");
  return s;
}

void ServerHandler::deleteSession(const std::string& id) {
  std::shared_ptr<HttpSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  // Closed after the erase and outside the lock. This ends the tunnel's reads and a streamed
  // upload; an unknown id is a no-op, so repeated calls do no harm.
  s->uploadQueue->Close();
}

// Drops a session whose download has not come within sessionTimeout. It holds the handler weakly,
// and gives up its strong reference before sleeping, so a pending timer doesn't keep the handler
// alive.
Task<void> ServerHandler::reaper(std::weak_ptr<ServerHandler> self, std::string id, std::shared_ptr<HttpSession> s) {
  Duration wait;
  {
    auto h = self.lock();
    if (!h) co_return;
    wait = h->sessionTimeout;
  }
  co_await rt::Sleep(wait);
  if (s->connected.IsSet()) co_return;
  auto h = self.lock();
  if (!h) co_return;
  {
    std::lock_guard lk(h->mu_);
    auto it = h->sessions_.find(id);
    // The id may have been deleted and taken by a newer session meanwhile; comparing pointers
    // spares that one.
    if (it == h->sessions_.end() || it->second != s) co_return;
  }
  h->deleteSession(id);
}

Task<void> ServerHandler::ServeHTTP(std::shared_ptr<ServerHandler> self, http::ServerRequest& req,
                                    http::ResponseWriter& w) {
  const Config& cfg = self->config_;
  const std::string base = cfg.NormalizedPath();
  // Paths outside the base go to the fallback if there is one; without it the next test answers
  // them with 404.
  if (self->httpHandler_ && !req.path.starts_with(base)) {
    co_await self->httpHandler_(req, w);
    co_return;
  }
  const std::string host = req.head.fields.Get("Host");
  if ((!cfg.Host.empty() && !equalHost(host, cfg.Host)) || !req.path.starts_with(base)) {
    co_await Reply(w, 404, "404 page not found");
    co_return;
  }
  const std::string& method = req.Method();
  // Set before the preflight and padding checks, so preflights and the later error replies carry
  // these headers too. A preflight is answered without valid padding.
  WriteResponseHeader(cfg, w.Headers(), method, req.head.fields);
  ApplyXPaddingToResponse(w.Headers(), self->xPaddingBytes_.Rand(), ResponsePadding(cfg));
  if (method == "OPTIONS") {
    (void)co_await w.Reply(200, "");
    co_return;
  }

  // The request is rebuilt in the Request form that the padding and metadata extractors take.
  Request r;
  r.method = method;
  r.url.Scheme = "https";
  r.url.Host = host;
  r.url.Path = req.path;
  r.url.RawQuery = req.query;
  r.header = req.head.fields;
  std::string padding = ExtractXPaddingFromRequest(cfg, r, cfg.XPaddingObfsMode);
  if (!IsPaddingValid(cfg, padding, self->xPaddingBytes_.Min, self->xPaddingBytes_.Max, cfg.XPaddingMethod)) {
    co_await Reply(w, 400, "invalid xpadding");
    co_return;
  }
  auto [session, seq] = cfg.ExtractMetaFromRequest(r, base);
  std::shared_ptr<HttpSession> s;
  if (!session.empty()) {
    bool full = false;
    // Whichever request of a session comes first, upload or download, creates it.
    s = self->upsertSession(session, full);
    if (full) {
      co_await Reply(w, 503, "too many sessions");
      co_return;
    }
  }
  const std::string mode = cfg.NormalizedMode();
  const bool allowStreamOne = mode == "auto" || mode == "stream-one" || mode == "stream-up";
  const bool allowStreamUpUpload = mode == "auto" || mode == "stream-up";
  const bool allowPacketUpUpload = mode == "auto" || mode == "packet-up";
  const bool allowSessionDownload = mode == "auto" || mode == "packet-up" || mode == "stream-up";
  const bool get = method == "GET";

  if (!get && s && seq.empty() && allowStreamUpUpload) {
    auto end = std::make_shared<net::detail::AsyncEvent>();
    auto conn = std::make_shared<HttpServerConn>(w, req.bodyStream, end);
    Packet upload;
    upload.Reader = conn;
    // Pushed before the response starts, while a refusal can still be sent as 409, for example
    // when the session already has a reader.
    Error pushErr = co_await s->uploadQueue->Push(std::move(upload));
    if (pushErr) {
      const std::string text = pushErr.Text();
      co_await Reply(w, 409, text);
      co_return;
    }
    StreamHeaders(cfg, w.Headers(), true);
    (void)co_await w.StartStream(200);
    // Keep-alive filler goes to clients that sent a Referer, and a maximum of 0 turns it off.
    if (!req.Header("Referer").empty() && self->scStreamUpServerSecs_.Max > 0)
      rt::Spawn(rt::CurrentIoContext().get_executor(),
                KeepAlive(conn, self->xPaddingBytes_, self->scStreamUpServerSecs_), "xhttp keep-alive");
    co_await WaitEnd(req, end);
    // Close refuses new writes, Release waits out the one under way, and after that Finish may end
    // the response.
    conn->Close();
    co_await conn->Release();
    co_await Finish(req, w);
    co_return;
  }

  if (!get && s && !seq.empty() && allowPacketUpUpload) {
    const std::int64_t max = self->scMaxEachPostBytes_.Max;
    const std::string placement = cfg.GetNormalizedUplinkDataPlacement();
    const std::string& key = cfg.UplinkDataKey;
    std::string payload;
    // "auto" reads headers, cookies and body in this order and appends what each holds.
    if (placement == "header" || placement == "auto") {
      std::string joined;
      // Pieces are numbered from 0 and the first absent one ends the list. They are joined before
      // decoding, because a cut may fall inside a base64 group.
      for (int i = 0;; ++i) {
        std::string v = req.head.fields.Get(key + "-" + std::to_string(i));
        if (v.empty()) break;
        joined += v;
      }
      auto [data, err] = RawURLDecode(joined);
      if (err) {
        co_await Reply(w, 400, "invalid base64 in header's payload");
        co_return;
      }
      payload += data;
    }
    if (placement == "cookie" || placement == "auto") {
      std::string joined;
      for (int i = 0;; ++i) {
        auto c = r.Cookies(key + "_" + std::to_string(i));
        if (c.empty()) break;
        joined += c.front();
      }
      auto [data, err] = RawURLDecode(joined);
      if (err) {
        co_await Reply(w, 400, "invalid base64 in cookies' payload");
        co_return;
      }
      payload += data;
    }
    if (placement == "body" || placement == "auto") {
      auto [f, ferr] = http::GetBodyFraming(req.head.fields);
      // A declared length over the limit is refused before any of the body is read.
      if (!ferr && f.hasLength && f.length > static_cast<std::uint64_t>(max)) {
        co_await Reply(w, 413, "body too large");
        co_return;
      }
      std::string body = req.body;
      if (req.bodyStream) {
        std::vector<std::byte> buf(16 * 1024);
        for (;;) {
          auto [n, err] = co_await req.bodyStream->Read(buf);
          // Keeps at most max + 1 bytes, enough to tell that the limit is passed. With max 10, 8
          // bytes held and 16 read, 3 are added; 11 is over 10, so reading stops and the size
          // check below answers 413. Bytes that arrive together with EOF are kept.
          body.append(reinterpret_cast<const char*>(buf.data()),
                      std::min<std::size_t>(n, static_cast<std::size_t>(max) + 1 - std::min<std::size_t>(body.size(), static_cast<std::size_t>(max) + 1)));
          if (err) {
            if (!err.Is(errors::EOF_())) {
              co_await Reply(w, 400, "failed to read body");
              co_return;
            }
            break;
          }
          if (body.size() > static_cast<std::size_t>(max)) break;
        }
      } else if (req.bodyErr) {
        co_await Reply(w, 400, "failed to read body");
        co_return;
      }
      payload += body;
    }
    // The limit applies to the sum of all placements, not to each by itself.
    if (static_cast<std::int64_t>(payload.size()) > max) {
      co_await Reply(w, 413, "body too large");
      co_return;
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
    // The whole text must be a number: "12a" stops before the "a", and a value beyond 64 bits sets
    // ec.
    if (ec != std::errc() || p != seq.data() + seq.size()) {
      co_await Reply(w, 400, "invalid xhttp seq");
      co_return;
    }
    // Noted before the payload is moved away.
    const bool empty = payload.empty();
    Packet packet;
    packet.Seq = n;
    packet.Payload = std::move(payload);
    // May wait for room in the queue, so the 200 is held back and slows a client that sends faster
    // than the tunnel reads.
    Error pushErr = co_await s->uploadQueue->Push(std::move(packet));
    if (pushErr) {
      const std::string text = pushErr.Text();
      co_await Reply(w, 500, text);
      co_return;
    }
    if (empty) w.Headers().Set("Cache-Control", "no-store");
    (void)co_await w.Reply(200, "");
    co_return;
  }

  if (get && s && seq.empty() && allowSessionDownload) {
    // Tells the reaper to leave this session alone.
    s->connected.Set();
    StreamHeaders(cfg, w.Headers(), true);
    (void)co_await w.StartStream(200);
    auto end = std::make_shared<net::detail::AsyncEvent>();
    auto writer = std::make_shared<HttpServerConn>(w, nullptr, end);
    auto tunnel = std::make_shared<TunnelConn>();
    tunnel->SetAddrs(req.local, req.remote);
    // The tunnel writes to this response and reads from the session's queue. The callback that
    // deletes the session holds the handler weakly, so a tunnel doesn't keep it alive.
    tunnel->Setup(writer, s->uploadQueue, [weak = std::weak_ptr<ServerHandler>(self), session = session] {
      if (auto h = weak.lock()) h->deleteSession(session);
    });
    // The tunnel handler runs detached while this request stays below in WaitEnd, since the
    // response it writes to belongs to the request.
    rt::Spawn(rt::CurrentIoContext().get_executor(), RunConnHandler(self->connHandler_, net::NewDeadlineConn(tunnel)),
              "xhttp tunnel");
    co_await WaitEnd(req, end);
    tunnel->Close();
    co_await writer->Release();
    co_await Finish(req, w);
    co_return;
  }

  // What is left for stream-one is a request other than GET, without session or seq, in a mode
  // that allows it; "stream-up" does as well.
  if (get || !session.empty() || !seq.empty() || !allowStreamOne) {
    co_await Reply(w, 404, "404 page not found");
    co_return;
  }

  // stream-one
  StreamHeaders(cfg, w.Headers(), false);
  (void)co_await w.StartStream(200);
  auto end = std::make_shared<net::detail::AsyncEvent>();
  auto conn = std::make_shared<HttpServerConn>(w, req.bodyStream, end);
  auto tunnel = std::make_shared<TunnelConn>();
  tunnel->SetAddrs(req.local, req.remote);
  // One connection serves both directions, the body for reading and the response for writing; with
  // no session there is nothing to delete.
  tunnel->Setup(conn, conn, {});
  rt::Spawn(rt::CurrentIoContext().get_executor(), RunConnHandler(self->connHandler_, net::NewDeadlineConn(tunnel)),
            "xhttp tunnel");
  co_await WaitEnd(req, end);
  tunnel->Close();
  co_await conn->Release();
  co_await Finish(req, w);
}

}  // namespace ostrel::transport::xhttp
