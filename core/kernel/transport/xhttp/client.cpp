/*
 * Builds a two-way connection from HTTP requests. NewClient settles the mode, checks the settings
 * and prepares the transport makers; Dial then starts the download request in its own task and
 * waits until that request has a connection or has failed. On success Dial joins a writer that
 * suits the mode with a reader that receives the response body later, so the caller can write
 * before the response arrives. The tasks share their state through shared pointers because they
 * outlive Dial. Tunnel contexts derive from the client's context, so cancelling that one reaches
 * the tunnels too.
 */
#include "core/kernel/transport/xhttp/client.hpp"

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/transport/xhttp/browser.hpp"
#include "core/kernel/transport/xhttp/padding.hpp"

namespace ostrel::transport::xhttp {
namespace {

namespace http = transport::http;

// The download transport when it is the upload one: closing it closes
// nothing, so both directions share one connection.
class OnlyRoundTripper final : public RoundTripper {
 public:
  explicit OnlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override { return t_->RoundTrip(std::move(r)); }

 private:
  // Shares ownership, so the upload transport stays alive while a download still uses it.
  RoundTripperPtr t_;
};

void CloseTransport(const RoundTripperPtr& t) {
  // A stream-one tunnel has no download transport, so null is a normal argument here.
  if (t) t->Close();
}

// The format needs exactly one %s, which receives the status text.
Error StatusError(std::string_view format, const std::string& status) {
  return Error::New(Sprintf(RuntimeFormat{format}, status));
}

// Everything one tunnel's dial holds.
struct Tunnel {
  RoundTripperPtr upload, download;
  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<TunnelConn> conn = std::make_shared<TunnelConn>();
  std::shared_ptr<WaitReadCloser> reader = std::make_shared<WaitReadCloser>();
  // Set when the download gets its connection and again when its request ends, so Dial wakes in
  // either case.
  std::shared_ptr<net::detail::AsyncEvent> connected = std::make_shared<net::detail::AsyncEvent>();
  // Tells the two wake-ups apart: true means that a connection was obtained.
  std::shared_ptr<std::atomic<bool>> raised = std::make_shared<std::atomic<bool>>(false);
};

struct DownloadRule {
  bool anyOK;  // 200 to 299, else exactly 200
  // The download task reads this view after Dial may have returned, so it has to point to static
  // text such as a literal.
  std::string_view statusError;
};

// Sends the request and settles the reader with either a body or an error. Its arguments are taken
// by value because the task may run on after Dial's frame is gone.
Task<void> RunDownload(RoundTripperPtr t, RoundTripRequest r, std::shared_ptr<WaitReadCloser> reader,
                       std::shared_ptr<net::detail::AsyncEvent> connected, DownloadRule rule) {
  auto [resp, err] = co_await t->RoundTrip(std::move(r));
  if (err) {
    reader->setup(nullptr, err);
  } else if (rule.anyOK ? (resp.status >= 200 && resp.status < 300) : resp.status == 200) {
    reader->setup(resp.body, {});
  } else {
    // Nobody will read the body of a refused response, so it is closed here and the reader gets
    // the status as its error.
    resp.body->Close();
    reader->setup(nullptr, StatusError(rule.statusError, resp.statusText));
  }
  // Comes after setup because Dial, when it wakes without a connection, reads the reason from the
  // reader at once.
  connected->Set();
}

// The writing end of the stream-up pipe. When the upload request fails,
// the pipe closes with that failure, and the writer's writes report it.
class StreamUpWriter final : public HalfConn {
 public:
  explicit StreamUpWriter(net::ConnPtr pipe) : pipe_(std::move(pipe)) {}

  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (Error e = failure()) co_return IoResult{0, e};
    IoResult w = co_await pipe_->Write(p);
    // A write waiting in the pipe also fails when CloseWithError closes it. Looking again replaces
    // the pipe's own error with the reason for the failure and keeps the count of bytes already
    // taken.
    if (w.err())
      if (Error e = failure()) co_return IoResult{w.value(), e};
    co_return w;
  }
  void Close() override { pipe_->Close(); }

  // Stores the reason before closing the pipe, so a writer woken by the close finds it. The first
  // error is kept, and the lock is released before the pipe is touched.
  void CloseWithError(Error e) {
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = std::move(e);
    }
    pipe_->Close();
  }

 private:
  Error failure() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  net::ConnPtr pipe_;
  mutable std::mutex mu_;
  Error err_;
};

// Runs the upload request beside the tunnel. A transport error or a status outside 200 to 299 is
// passed to the writer; after a good status the response body is read and its outcome ignored.
Task<void> RunStreamUpUpload(RoundTripperPtr t, RoundTripRequest r, std::shared_ptr<StreamUpWriter> writer) {
  // Taken before r is moved away, since the failure paths have to close this end as well.
  net::ConnPtr body = r.bodyStream;
  auto [resp, err] = co_await t->RoundTrip(std::move(r));
  if (err) {
    // The writer's end goes first, so that the error is on record before closing the reading end
    // can disturb a pending write.
    writer->CloseWithError(err);
    body->Close();
    co_return;
  }
  if (resp.status < 200 || resp.status >= 300) {
    resp.body->Close();
    writer->CloseWithError(StatusError("xhttp stream-up upload bad status: %s", resp.statusText));
    body->Close();
    co_return;
  }
  (void)co_await Drain(resp.body);
}

}  // namespace

// Encodes with the standard alphabet, then swaps its two characters that have a meaning in URLs:
// the bytes FB FF give "+/8" and so "-_8".
std::string RawURLEncode(std::string_view in) {
  std::string s = convert::Base64Encode(in, false);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

errors::Result<std::string> RawURLDecode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    // The standard alphabet's own characters and padding are refused; otherwise "+" and "-" would
    // decode to the same data.
    if (c == '+' || c == '/' || c == '=') return Error::New("illegal base64 data");
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  std::string out;
  if (Error e = convert::Base64Decode(s, false, out)) return e;
  return {std::move(out), {}};
}

http::Fields GetRequestHeader(const Config& c) {
  http::Fields h;
  // The configured fields go in first, since the next call takes the browser keyword from
  // User-Agent and leaves several fields alone when they are already set.
  for (const auto& [k, v] : c.Headers) h.Set(http::CanonicalKey(k), v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

namespace {
// Cuts the encoded text, not the payload, so the pieces must be joined in order before decoding.
// An empty payload gives no pieces.
std::vector<std::string> Pieces(std::string_view payload, const Range& chunk) {
  std::vector<std::string> out;
  std::string enc = RawURLEncode(payload);
  std::string_view rest(enc);
  while (!rest.empty()) {
    // A new length is drawn for each piece, and the floor of 1 guarantees that the loop advances.
    // With a fixed length of 3, a 6-byte payload encodes to 8 characters and gives pieces of 3, 3
    // and 2.
    std::size_t n = std::min<std::size_t>(rest.size(), static_cast<std::size_t>(std::max<std::int64_t>(1, chunk.Rand())));
    out.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}
}  // namespace

errors::Result<http::Fields> GetRequestHeaderWithPayload(const Config& c, std::string_view payload, const Range& chunk) {
  http::Fields h = GetRequestHeader(c);
  auto pieces = Pieces(payload, chunk);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    h.Set(http::CanonicalKey(c.UplinkDataKey + "-" + std::to_string(i)), std::move(pieces[i]));
  return {std::move(h), {}};
}

std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(const Config& c, std::string_view payload,
                                                                              const Range& chunk) {
  std::vector<std::pair<std::string, std::string>> out;
  auto pieces = Pieces(payload, chunk);
  for (std::size_t i = 0; i < pieces.size(); ++i) out.emplace_back(c.UplinkDataKey + "_" + std::to_string(i), std::move(pieces[i]));
  return out;
}

Request NewRequestTo(const Config& c, std::string method) {
  Request r;
  r.method = std::move(method);
  r.url.Scheme = "https";
  r.url.HasAuthority = true;
  r.url.Host = c.Host;
  // The normalized path ends in a slash, so a session in the path can be appended directly.
  r.url.Path = c.NormalizedPath();
  return r;
}

namespace {
// Draws a new padding length per request. Both callers run this before they add the session and
// sequence number, so the URL text passed on does not contain them.
Error ApplyRequestPadding(const Config& c, Request& req) {
  auto [pad, err] = c.GetNormalizedXPaddingBytes();
  if (err) return err;
  ApplyXPaddingToRequest(req, pad.Rand(), RequestPadding(c, req.URLText()));
  return {};
}
}  // namespace

Error FillStreamRequest(const Config& c, Request& req, std::string_view session) {
  // Assigning replaces the whole field set, so this has to precede the padding, the metadata and
  // the content type.
  req.header = GetRequestHeader(c);
  if (Error e = ApplyRequestPadding(c, req)) return e;
  c.ApplyMetaToRequest(req, session, "");
  // Depends on the caller having set hasBody beforehand; the GET download leaves it unset and gets
  // no content type.
  if (req.hasBody && !c.NoGRPCHeader) req.header.Set("Content-Type", "application/grpc");
  return {};
}

Error FillPacketRequest(const Config& c, Request& req, std::string_view session, std::string_view seq,
                        std::string payload) {
  // Cookie and header placement move the payload out of the body; the other values, "auto" among
  // them, use the body.
  const std::string placement = c.GetNormalizedUplinkDataPlacement();
  if (placement == "cookie" || placement == "header") {
    auto [chunk, err] = c.GetNormalizedUplinkChunkSize();
    if (err) return err;
    req.hasBody = true;  // an empty body with its length
    req.body.clear();
    if (placement == "cookie") {
      req.header = GetRequestHeader(c);
      // Cookies are added after the header assignment above, which would otherwise wipe them.
      for (const auto& [k, v] : GetRequestCookiesWithPayload(c, payload, chunk)) req.AddCookie(k, v);
    } else {
      req.header = GetRequestHeaderWithPayload(c, payload, chunk).value();
    }
  } else {
    req.header = GetRequestHeader(c);
    req.hasBody = true;
    req.body = std::move(payload);
  }
  // Computed after the payload has been placed: zero for cookie and header placement, the payload
  // size for the body.
  req.contentLength = static_cast<std::int64_t>(req.body.size());
  if (Error e = ApplyRequestPadding(c, req)) return e;
  c.ApplyMetaToRequest(req, session, seq);
  return {};
}

// ---- PacketUpWriter ----------------------------------------------------

PacketUpWriter::PacketUpWriter(const ContextPtr& parent, Config cfg, std::int64_t maxPost, Range interval,
                               std::string session, RoundTripperPtr transport)
    : cfg_(std::move(cfg)), maxPost_(std::max<std::int64_t>(1, maxPost)), interval_(interval),
      session_(std::move(session)), transport_(std::move(transport)),
      cond_(std::make_shared<http::detail::Notifier>()) {
  // A child context lets this writer abort its own posts without touching the parent.
  auto [c, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

std::shared_ptr<PacketUpWriter> PacketUpWriter::self() {
  // Requires the writer to be owned by a shared_ptr. The tasks hold the result, which keeps the
  // writer alive until they finish.
  return std::static_pointer_cast<PacketUpWriter>(shared_from_this());
}

// Copies into the batch and returns before the data is posted, so a failed post shows up in a
// later write or in one that is still waiting. With a limit of 1000 and an empty batch, a write of
// 2500 bytes stores 1000, waits for that post, stores 1000, waits again, stores 500 and returns
// with those 500 still pending.
Task<IoResult> PacketUpWriter::Write(std::span<const std::byte> p) {
  std::size_t off = 0;
  while (off < p.size()) {
    {
      std::unique_lock lk(mu_);
      if (flushErr_) co_return IoResult{0, flushErr_};
      if (closed_) co_return IoResult{0, errors::ClosedPipe()};
      // No bytes are accepted during a post, so its failure is seen before more data piles up. The
      // limit is at least 1, which guarantees progress once the batch is empty.
      if (!flushing_ && static_cast<std::int64_t>(buf_.size()) < maxPost_) {
        if (!timerRunning_) {
          timerRunning_ = true;
          // The number ties the timer to this batch, so that a timer whose batch has already been
          // taken can be recognized.
          const std::uint64_t gen = ++timerGen_;
          rt::Spawn(rt::CurrentIoContext().get_executor(),
                    timerTask(self(), gen, std::chrono::milliseconds(interval_.Rand())), "xhttp packet-up timer");
        }
        std::size_t take = std::min(p.size() - off, static_cast<std::size_t>(maxPost_) - buf_.size());
        buf_.append(reinterpret_cast<const char*>(p.data() + off), take);
        off += take;
        continue;
      }
    }
    // Waits outside the block above so that the mutex is not held across the suspension.
    co_await cond_->Wait();
  }
  co_return IoResult{p.size(), {}};
}

Task<void> PacketUpWriter::timerTask(std::shared_ptr<PacketUpWriter> self, std::uint64_t gen, Duration d) {
  co_await rt::Sleep(d);
  co_await self->flush(gen);
}

Task<void> PacketUpWriter::flush(std::uint64_t timerGen) {
  // Posts never overlap: a forced flush waits for the one under way.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Zero means a forced flush. A timer's flush gives up if its batch is gone: timer 1 is
      // running, a forced flush raises timerGen_ to 2, and when timer 1 wakes it finds 1 != 2 and
      // returns.
      if (timerGen != 0 && (!timerRunning_ || timerGen != timerGen_)) co_return;
      if (!flushing_) break;
    }
    co_await cond_->Wait();
  }
  std::string batch;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    timerRunning_ = false;
    ++timerGen_;
    // An empty batch takes no sequence number, so the numbering has no gaps. Waiters are still
    // notified, because the timer state has changed.
    if (flushErr_ || buf_.empty()) {
      cond_->Notify();
      co_return;
    }
    flushing_ = true;
    // The batch and its number are taken under one lock, so the numbers follow the order of the
    // bytes.
    batch.swap(buf_);
    seq = seq_++;
  }
  // Passes a copy, so that the storage of batch is still here to be handed back to buf_ below.
  Error e = co_await post(batch, seq);
  {
    std::lock_guard lk(mu_);
    flushing_ = false;
    if (e && !flushErr_) flushErr_ = e;
    if (buf_.empty()) {
      batch.clear();
      buf_.swap(batch);  // the storage serves the next batch
    }
  }
  cond_->Notify();
}

Task<Error> PacketUpWriter::post(std::string batch, std::uint64_t seq) {
  Request req = NewRequestTo(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
  if (Error e = FillPacketRequest(cfg_, req, session_, std::to_string(seq), std::move(batch))) co_return e;
  RoundTripRequest r;
  r.req = std::move(req);
  r.ctx = ctx_;
  auto [resp, err] = co_await transport_->RoundTrip(std::move(r));
  if (err) co_return err;
  // The body is read to its end even for a bad status. The result is ignored because the status
  // alone decides whether the post succeeded.
  Error derr = co_await Drain(resp.body);
  (void)derr;
  if (resp.status != 200) co_return StatusError("xhttp packet-up bad status: %s", resp.statusText);
  co_return Error{};
}

Task<void> PacketUpWriter::closeTask(std::shared_ptr<PacketUpWriter> self) {
  auto done = std::make_shared<net::detail::AsyncEvent>();
  // The lambda takes parameters instead of captures: they are copied into the coroutine frame,
  // while captures would die with the temporary lambda.
  rt::Spawn(rt::CurrentIoContext().get_executor(),
            [](std::shared_ptr<PacketUpWriter> w, std::shared_ptr<net::detail::AsyncEvent> d) -> Task<void> {
              co_await w->flush();
              d->Set();
            }(self, done),
            "xhttp packet-up final flush");
  // Whichever task finishes first releases the wait below. The other one still holds the event and
  // may set it later without effect.
  rt::Spawn(rt::CurrentIoContext().get_executor(),
            [](std::shared_ptr<net::detail::AsyncEvent> d) -> Task<void> {
              co_await rt::Sleep(std::chrono::seconds(1));
              d->Set();
            }(done),
            "xhttp packet-up close timer");
  co_await done->Wait();
  // Comes after the wait so that the last batch gets its chance; a post still running after the
  // second is then aborted.
  self->cancel_();
  CloseTransport(self->transport_);
}

void PacketUpWriter::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set before the notification, so that a waiting Write wakes, sees it and returns the
    // closed-pipe error. A second Close returns early and starts no second task.
    closed_ = true;
  }
  cond_->Notify();
  rt::Spawn(rt::CurrentIoContext().get_executor(), closeTask(self()), "xhttp packet-up close");
}

// ---- Client ------------------------------------------------------------

errors::Result<std::shared_ptr<Client>> Client::NewClient(Config cfg, TransportMaker makeTransport,
                                                          TransportMaker makeDownloadTransport, bool reality) {
  std::string mode = cfg.Mode.empty() ? "auto" : cfg.Mode;
  // Without reality, "auto" means packet-up. With it, a separate download configuration needs two
  // requests and gives stream-up, and otherwise one request is enough.
  if (mode == "auto") mode = !reality ? "packet-up" : cfg.DownloadConfig ? "stream-up" : "stream-one";
  if (mode != "stream-one" && mode != "stream-up" && mode != "packet-up")
    return Error::New(Sprintf("xhttp mode %s is not implemented yet", mode));
  std::shared_ptr<Client> c(new Client());
  c->mode_ = mode;
  // The settings are parsed once here, so a bad value fails the construction and not a later dial.
  auto [post, e1] = cfg.GetNormalizedScMaxEachPostBytes();
  if (e1) return e1;
  auto [interval, e2] = cfg.GetNormalizedScMinPostsIntervalMs();
  if (e2) return e2;
  auto [gen, e3] = cfg.GetGenerateSessionID();
  if (e3) return e3;
  if (Error e = cfg.CheckUplinkDataPlacement()) return e;
  c->scMaxEachPostBytes_ = post;
  c->scMinPostsIntervalMs_ = interval;
  c->generateSessionID_ = std::move(gen);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->ctx_ = std::move(ctx);
  c->cancel_ = std::move(cancel);
  c->makeTransport_ = std::move(makeTransport);
  c->makeDownloadTransport_ = std::move(makeDownloadTransport);
  if (cfg.Reuse) {
    auto [up, err] = ReuseManager::New(cfg.Reuse, c->makeTransport_);
    if (err) return err;
    c->uploadManager_ = up;
    // From here on the maker takes transports from the manager, which was given the original maker
    // just above. The lambda holds the manager and not the client, which avoids an ownership
    // cycle.
    c->makeTransport_ = [up = up] { return RoundTripperPtr(up->GetTransport()); };
    if (cfg.DownloadConfig) {
      if (!c->makeDownloadTransport_) return Error::New("xhttp: download manager requires download transport maker");
      // A download configuration without reuse settings of its own shares
      // the upload's.
      auto [down, derr] = ReuseManager::New(cfg.DownloadConfig->Reuse ? cfg.DownloadConfig->Reuse : cfg.Reuse,
                                            c->makeDownloadTransport_);
      if (derr) return derr;
      c->downloadManager_ = down;
      c->makeDownloadTransport_ = [down = down] { return RoundTripperPtr(down->GetTransport()); };
    }
  }
  // Moved last because the checks above still read cfg.
  c->cfg_ = std::move(cfg);
  return {c, {}};
}

Client::~Client() {
  // The cancel function is still empty when NewClient returns early with an error and drops the
  // half-built client.
  if (cancel_) cancel_();
}

void Client::Close() {
  if (cancel_) cancel_();
  if (uploadManager_) uploadManager_->Close();
  if (downloadManager_) downloadManager_->Close();
}

Task<errors::Result<net::ConnPtr>> Client::Dial(ContextPtr dialCtx) {
  if (mode_ != "stream-one" && mode_ != "stream-up" && mode_ != "packet-up")
    co_return Error::New(Sprintf("xhttp mode %s is not implemented yet", mode_));
  Tunnel t;
  t.upload = makeTransport_();
  if (mode_ != "stream-one")
    t.download = makeDownloadTransport_ ? makeDownloadTransport_() : std::make_shared<OnlyRoundTripper>(t.upload);
  auto [tctx, tcancel] = Context::WithCancel(ctx_);
  t.ctx = tctx;
  t.cancel = tcancel;
  // The tunnel hangs on the client's context, and the dial context is linked by a callback alone,
  // so that the link can be cut once the connection stands.
  Context::CallbackId link = dialCtx ? dialCtx->AfterFunc(tcancel) : 0;
  auto unlink = [&] {
    if (dialCtx && link) dialCtx->Stop(link);
  };
  // Shared exit for failures: undoes the link, closes what has been opened and cancels the tunnel.
  // The pipe end is null in packet-up mode, which has no pipe.
  auto fail = [&](Error e, const net::ConnPtr& pipeEnd) {
    unlink();
    if (pipeEnd) pipeEnd->Close();
    CloseTransport(t.upload);
    CloseTransport(t.download);
    t.cancel();
    return errors::Result<net::ConnPtr>(std::move(e));
  };

  const Config& downCfg = cfg_.DownloadConfig ? *cfg_.DownloadConfig : cfg_;
  // The session is what ties separate upload and download requests together; stream-one has a
  // single request and leaves it empty.
  const std::string session = mode_ == "stream-one" ? std::string() : generateSessionID_();
  RoundTripRequest down;
  down.ctx = t.ctx;
  down.gotConn = [conn = t.conn, raised = t.raised, connected = t.connected](const net::Addr& l, const net::Addr& r) {
    conn->SetAddrs(l, r);
    // The exchange makes repeated calls raise the event once. The addresses are set before it, so
    // they are in place when Dial wakes.
    if (!raised->exchange(true)) connected->Set();
  };
  std::shared_ptr<deadline::PipeEnd> pipeReader, pipeWriter;
  DownloadRule rule{false, ""};
  if (mode_ == "stream-one") {
    std::tie(pipeReader, pipeWriter) = deadline::Pipe();
    down.req = NewRequestTo(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
    down.req.hasBody = true;
    down.bodyStream = pipeReader;
    if (Error e = FillStreamRequest(cfg_, down.req, "")) co_return fail(e, pipeReader);
    rule = {true, "xhttp stream-one bad status: %s"};
  } else {
    down.req = NewRequestTo(downCfg, "GET");
    if (Error e = FillStreamRequest(downCfg, down.req, session)) co_return fail(e, nullptr);
    rule = {false, mode_ == "stream-up" ? "xhttp stream-up download bad status: %s"
                                        : "xhttp packet-up download bad status: %s"};
  }
  RoundTripRequest upload;
  if (mode_ == "stream-up") {
    std::tie(pipeReader, pipeWriter) = deadline::Pipe();
    upload.req = NewRequestTo(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
    upload.req.hasBody = true;
    upload.bodyStream = pipeReader;
    upload.ctx = t.ctx;
    if (Error e = FillStreamRequest(cfg_, upload.req, session)) co_return fail(e, pipeReader);
  }

  RoundTripperPtr downT = mode_ == "stream-one" ? t.upload : t.download;
  rt::Spawn(rt::CurrentIoContext().get_executor(), RunDownload(downT, std::move(down), t.reader, t.connected, rule),
            "xhttp download");
  co_await t.connected->Wait();
  // Waking without a connection means that the request has ended, and the reader already holds its
  // error.
  if (!t.raised->load()) co_return fail(t.reader->err(), pipeReader);
  // From here the dial context may expire without ending the tunnel.
  unlink();

  if (mode_ == "stream-one") {
    // The lambda copies the shared pointers it needs, since t disappears with this frame.
    t.conn->Setup(pipeWriter, t.reader, [pr = pipeReader, up = t.upload, cancel = t.cancel] {
      pr->Close();
      CloseTransport(up);
      cancel();
    });
  } else if (mode_ == "stream-up") {
    auto writer = std::make_shared<StreamUpWriter>(pipeWriter);
    rt::Spawn(rt::CurrentIoContext().get_executor(), RunStreamUpUpload(t.upload, std::move(upload), writer),
              "xhttp stream-up upload");
    t.conn->Setup(writer, t.reader, [pr = pipeReader, up = t.upload, dn = t.download, cancel = t.cancel] {
      pr->Close();
      CloseTransport(up);
      CloseTransport(dn);
      cancel();
    });
  } else {
    // Hangs on the client's context and not on the tunnel's, so cancelling the tunnel does not cut
    // off the writer's final flush. The writer also closes the upload transport itself, which is
    // why the lambda below leaves it out. The post size is drawn once per tunnel, the interval
    // once per batch.
    auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, scMaxEachPostBytes_.Rand(), scMinPostsIntervalMs_,
                                                   session, t.upload);
    t.conn->Setup(writer, t.reader, [dn = t.download, cancel = t.cancel] {
      CloseTransport(dn);
      cancel();
    });
  }
  co_return errors::Result<net::ConnPtr>{t.conn, {}};
}

}  // namespace ostrel::transport::xhttp
