/*
 * Carries HTTP requests over connections it dials itself and returns the response head with a body
 * that can be read while the upload is still running. HTTP/1.1 gives each request a connection and
 * keeps finished ones in a pool; HTTP/2 and HTTP/3 open streams on one shared session. In either
 * case a request gets its connection, reports it through gotConn, ties it to the context, sends
 * the head, leaves a streamed upload to a spawned task and waits for the response head. A
 * negotiating variant lets the first handshake choose between the two. Mutexes are released before
 * each co_await.
 */
#include "core/kernel/transport/xhttp/transport.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/alpn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/http/body.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/http/h3.hpp"

namespace ostrel::transport::xhttp {
namespace {

namespace http = transport::http;
namespace h2 = transport::http::h2;

// Only a view: the string behind it has to stay alive until the awaited write has finished.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

using detail::Lower;

// Builds the request target, with "/" for an empty path: path "/t" and query "x=1" give "/t?x=1".
std::string Target(const Request& req) {
  std::string t = req.url.Path.empty() ? "/" : req.url.Path;
  if (!req.url.RawQuery.empty()) t += "?" + req.url.RawQuery;
  return t;
}

// A Host header set by the caller wins over the host of the URL, so the name sent may differ from
// the address dialled.
std::string Authority(const Request& req) {
  std::string host = req.header.Get("Host");
  return host.empty() ? req.url.Host : host;
}

// A connection's cancel hook on a context, dropped once the request is over.
class CancelHook {
 public:
  CancelHook(const ContextPtr& ctx, std::function<void()> fn) : ctx_(ctx) {
    if (ctx_) id_ = ctx_->AfterFunc(std::move(fn));
  }
  ~CancelHook() { Release(); }
  // Can be called again without harm, as the first call drops the context. After it, cancelling
  // the context no longer runs the callback, which matters once the connection serves another
  // request.
  void Release() {
    if (ctx_ && id_) ctx_->Stop(id_);
    ctx_.reset();
  }

 private:
  ContextPtr ctx_;
  Context::CallbackId id_ = 0;
};

// ---- HTTP/1.1 ----------------------------------------------------------

using H1LinkPtr = http::BufferedConnPtr;

// Streams a body as chunks; the last chunk ends it. A failed read ends the
// connection, since the request cannot be completed any more.
Task<void> CopyChunked(net::ConnPtr from, H1LinkPtr link) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto [n, err] = co_await from->Read(buf);
    // An empty read must not become a chunk, because a chunk of size 0 ends the body.
    if (n > 0) {
      char size[20];
      // The size line is hexadecimal: 32768 bytes are announced as "8000". A 64-bit count has at
      // most 16 such digits, so 20 characters suffice and the error code can be ignored.
      auto [p, ec] = std::to_chars(size, size + sizeof size, n, 16);
      (void)ec;
      std::string frame(size, p);
      frame += "\r\n";
      frame.append(reinterpret_cast<const char*>(buf.data()), n);
      frame += "\r\n";
      IoResult w = co_await link->conn->Write(Bytes(frame));
      if (w.err()) {
        // With the connection broken nobody will read the source any more; closing it lets its
        // writer notice instead of waiting.
        from->Close();
        co_return;
      }
    }
    if (err) {
      if (err.Is(errors::EOF_())) (void)co_await link->conn->Write(Bytes("0\r\n\r\n"));
      else link->conn->Close();
      co_return;
    }
  }
}

class H1Transport final : public RoundTripper, public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialRawFunc dial, WrapTLSFunc wrap, H1Pool pool)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), pool_(pool) {}

  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override {
    // Prefers a pooled connection and dials only if there is none. A pooled link keeps its read
    // buffer along with the connection.
    H1LinkPtr link = takeIdle();
    if (!link) {
      auto [conn, err] = co_await dialTLS(dial_, wrap_, r.ctx, false);
      if (err) co_return err;
      link = std::make_shared<http::BufferedConn>(std::move(conn));
    }
    if (r.gotConn) r.gotConn(link->conn->LocalAddr(), link->conn->RemoteAddr());
    // HTTP/1.1 carries one request at a time, so cancelling closes the whole connection. The hook
    // is shared with the body's onDone below; on an early return the last reference goes and the
    // callback is removed.
    auto hook = std::make_shared<CancelHook>(r.ctx, [c = link->conn] { c->Close(); });

    http::RequestHead head;
    head.method = r.req.method;
    head.target = Target(r.req);
    head.fields.Add("Host", Authority(r.req));
    // Host and the framing headers are dropped from the caller's set because this method writes
    // its own; a second, differing length would leave the server unsure where the body ends.
    for (const auto& [k, v] : r.req.header.All())
      if (Lower(k) != "host" && Lower(k) != "content-length" && Lower(k) != "transfer-encoding") head.fields.Add(k, v);
    const bool stream = r.bodyStream != nullptr;
    if (stream) head.fields.Add("Transfer-Encoding", "chunked");
    else if (r.req.hasBody) head.fields.Add("Content-Length", std::to_string(r.req.body.size()));
    std::string out = http::WriteRequestHead(head);
    // A body of known size goes out in the same write as the head, while a streamed one follows in
    // chunks.
    if (!stream && r.req.hasBody) out += r.req.body;
    if (auto w = co_await link->conn->Write(Bytes(out)); w.err()) {
      link->conn->Close();
      co_return w.err();
    }
    // Spawned and not awaited, since the response may start long before the upload ends. The task
    // holds the link, so the connection object outlives this call.
    if (stream) rt::Spawn(link->conn->GetExecutor(), CopyChunked(r.bodyStream, link), "xhttp h1 upload");

    http::ResponseHead resp;
    for (;;) {
      auto pr = http::ParseResponseHead(link->buf, resp);
      if (pr.state == http::ParseState::Bad) {
        link->conn->Close();
        co_return pr.err;
      }
      if (pr.state == http::ParseState::Done) {
        // Removes just the head. Bytes behind it already belong to the body, or to the next head
        // after an interim response, and stay in the buffer.
        link->buf.erase(0, pr.consumed);
        // Interim answers such as 100 Continue are skipped. The loop parses again before it reads,
        // since the final head may already be in the buffer.
        if (resp.code >= 100 && resp.code < 200) {
          resp = {};
          continue;
        }
        break;
      }
      if (Error e = co_await link->More()) {
        link->conn->Close();
        // The connection ended before a complete head, so a plain end of file is turned into an
        // unexpected one; otherwise the caller could take it for a normal end.
        co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
      }
    }
    auto [framing, ferr] = http::GetBodyFraming(resp.fields);
    if (ferr) {
      link->conn->Close();
      co_return ferr;
    }
    // These responses have no body, whatever their headers say. Without clearing the framing, a
    // HEAD answer with Content-Length 500 would make the reader wait for 500 bytes that never
    // come.
    const bool noBody = r.req.method == "HEAD" || resp.code == 204 || resp.code == 304;
    if (noBody) framing = {};
    const bool untilClose = !noBody && !framing.chunked && !framing.hasLength;
    // A connection with a streamed upload is not reused, as that upload may still be writing when
    // the response ends. A response without length or chunks ends only with its connection, so
    // there is nothing left to reuse either.
    const bool reusable = !stream && !untilClose && Lower(resp.fields.Get("Connection")) != "close";
    std::function<void()> onDone = [hook] { hook->Release(); };
    // The hook goes first, or a late cancel of this request would close the connection under the
    // next one. The weak pointer keeps an unread body from holding the transport alive.
    if (reusable) onDone = [w = weak_from_this(), link, hook] {
      hook->Release();
      if (auto self = w.lock()) self->putIdle(link);
    };
    RoundTripResponse rr;
    rr.status = resp.code;
    rr.statusText = resp.Status();
    rr.header = std::move(resp.fields);
    rr.body = std::make_shared<http::BodyConn>(link, framing, untilClose, std::move(onDone));
    co_return errors::Result<RoundTripResponse>{std::move(rr), {}};
  }

  void Close() override {
    std::vector<std::pair<H1LinkPtr, TimePoint>> idle;
    {
      std::lock_guard lk(mu_);
      // Pooled connections are closed here, while those still in use are left alone; the flag
      // makes putIdle close them when they come back.
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& [l, since] : idle) l->conn->Close();
  }

  // Dials and, if a wrapper is given, wraps the connection, with h2 passed on to it. The other
  // transports use it too. Both functions are taken by reference, so they have to outlive the
  // awaited call.
  static Task<errors::Result<net::ConnPtr>> dialTLS(const DialRawFunc& dial, const WrapTLSFunc& wrap, ContextPtr ctx,
                                                    bool h2) {
    auto [raw, err] = co_await dial(ctx);
    if (err) co_return err;
    if (!wrap) co_return errors::Result<net::ConnPtr>{raw, {}};
    auto [conn, werr] = co_await wrap(ctx, raw, h2);
    if (werr) {
      // The wrapper returned no connection to own the raw one, so it is closed here.
      raw->Close();
      co_return werr;
    }
    co_return errors::Result<net::ConnPtr>{conn, {}};
  }

 private:
  // The most recently used idle connection; those idle for too long are
  // closed on the way.
  H1LinkPtr takeIdle() {
    std::vector<H1LinkPtr> stale;
    H1LinkPtr l;
    {
      std::lock_guard lk(mu_);
      const TimePoint now = Clock::now();
      // Works from the back, where the latest entries are. With idle times of 50, 20 and 5 s from
      // front to back and a limit of 30 s, the 5 s link is taken and the 50 s one stays until a
      // later call reaches it.
      while (!idle_.empty()) {
        auto [link, since] = std::move(idle_.back());
        idle_.pop_back();
        if (now - since > pool_.idleTimeout) {
          stale.push_back(std::move(link));
          continue;
        }
        l = std::move(link);
        break;
      }
    }
    for (auto& s : stale) s->conn->Close();
    return l;
  }
  void putIdle(H1LinkPtr l) {
    std::lock_guard lk(mu_);
    // A closed transport or a full pool closes the link instead of keeping it, so a maxIdle of 0
    // turns reuse off.
    if (closed_ || idle_.size() >= pool_.maxIdle) {
      l->conn->Close();
      return;
    }
    idle_.emplace_back(std::move(l), Clock::now());
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  H1Pool pool_;
  std::mutex mu_;
  bool closed_ = false;
  // Each link with the time it was put back, oldest in front. Guarded by mu_, as is closed_.
  std::vector<std::pair<H1LinkPtr, TimePoint>> idle_;
};

// ---- HTTP/2 ------------------------------------------------------------

// A response body on its stream; Close resets what is unfinished.
class H2Body final : public net::ConnWrapper<H2Body> {
 public:
  H2Body(h2::StreamPtr s, std::shared_ptr<CancelHook> hook) : ConnWrapper(s), hook_(std::move(hook)) {}
  // The body is for reading only; the upload reaches the stream through the tasks below.
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, errors::ClosedPipe()}; }
  void Close() override {
    // The body is the hook's only owner by now, so this removes the cancel callback before the
    // stream is closed.
    hook_.reset();
    conn_->Close();
  }

 private:
  std::shared_ptr<CancelHook> hook_;
};

// Copies a streamed body into an HTTP/2 stream and ends our half.
Task<void> CopyToStream(net::ConnPtr from, h2::StreamPtr to) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto [n, err] = co_await from->Read(buf);
    if (n > 0) {
      IoResult w = co_await to->Write(std::span(buf.data(), n));
      if (w.err()) {
        from->Close();
        co_return;
      }
    }
    if (err) {
      // CloseWrite ends just our half, so the response can still be read. After any other error
      // the whole stream is closed, because the request cannot be completed, but the session and
      // its other streams go on.
      if (err.Is(errors::EOF_())) (void)to->CloseWrite();
      else to->Close();
      co_return;
    }
  }
}

// Takes the body by value, since the task may outlive the request it came from. A failed write is
// not reported here; RoundTrip waits on the same stream for the response.
Task<void> WriteAndEnd(h2::StreamPtr to, std::string body) {
  IoResult w = co_await to->Write(Bytes(body));
  if (!w.err()) (void)to->CloseWrite();
}

class H2Transport final : public RoundTripper, public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(DialRawFunc dial, WrapTLSFunc wrap, Duration ping, Duration idle)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), ping_(ping), idle_(idle) {}
  // HTTP/3: the same streams over QUIC connections.
  explicit H2Transport(DialQUICFunc quic) : quic_(std::move(quic)) {}

  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override {
    auto [session, local, remote, err] = co_await obtain(r.ctx);
    if (err) co_return err;
    if (r.gotConn) r.gotConn(local, remote);
    h2::HeaderList head = {
        {":method", r.req.method},
        {":scheme", r.req.url.Scheme.empty() ? "https" : r.req.url.Scheme},
        {":authority", Authority(r.req)},
        {":path", Target(r.req)},
    };
    // HTTP/2 wants lower-case field names and forbids headers that concern a single connection.
    // Host is left out because :authority already carries it.
    for (const auto& [k, v] : r.req.header.All()) {
      std::string name = Lower(k);
      if (name == "host" || name == "connection" || name == "transfer-encoding" || name == "keep-alive" ||
          name == "content-length")
        continue;
      head.push_back({std::move(name), v});
    }
    const bool stream = r.bodyStream != nullptr;
    if (!stream && r.req.hasBody) head.push_back({"content-length", std::to_string(r.req.body.size())});
    // Without a body, or with an empty one, the header block ends the stream itself. A streamed
    // body never does so, as its length is unknown at this point.
    const bool end = !stream && (!r.req.hasBody || r.req.body.empty());
    auto [st, oerr] = session->Open(std::move(head), end);
    if (oerr) co_return oerr;
    // Cancelling closes this one stream; other requests on the session carry on, unlike over
    // HTTP/1.1.
    auto hook = std::make_shared<CancelHook>(r.ctx, [st = st] { st->Close(); });
    if (stream) rt::Spawn(st->GetExecutor(), CopyToStream(r.bodyStream, st), "xhttp h2 upload");
    else if (!end) rt::Spawn(st->GetExecutor(), WriteAndEnd(st, std::move(r.req.body)), "xhttp h2 post");
    auto [resp, rerr] = co_await st->Response();
    if (rerr) {
      st->Close();
      co_return rerr;
    }
    RoundTripResponse rr;
    for (const auto& f : resp) {
      if (f.name == ":status") rr.status = std::atoi(f.value.c_str());
      else if (!f.name.starts_with(':')) rr.header.Add(http::CanonicalKey(f.name), f.value);
    }
    rr.statusText = std::to_string(rr.status);
    // 404 becomes "404 Not Found"; a code without a known phrase stays a bare number.
    if (auto reason = http::ReasonPhrase(rr.status); !reason.empty()) rr.statusText += " " + std::string(reason);
    rr.body = std::make_shared<H2Body>(st, std::move(hook));
    co_return errors::Result<RoundTripResponse>{std::move(rr), {}};
  }

  void Close() override {
    h2::SessionPtr s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s = std::move(session_);
    }
    if (s) s->Close();
  }

 private:
  struct Obtained {
    h2::SessionPtr session;
    net::Addr local, remote;
    Error err;
  };
  // Returns the shared session while it is usable and otherwise dials a new one. The lock is not
  // held while dialling, so the state has to be checked again afterwards.
  Task<Obtained> obtain(ContextPtr ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Obtained{nullptr, {}, {}, errors::NetClosed()};
      if (session_ && session_->Usable()) co_return Obtained{session_, local_, remote_, {}};
    }
    h2::SessionPtr s;
    net::Addr local, remote;
    if (quic_) {
      auto [qc, qerr] = co_await quic_(ctx);
      if (qerr) co_return Obtained{nullptr, {}, {}, qerr};
      auto [hs, herr] = co_await transport::http3::NewStreamClient(qc);
      if (herr) {
        (void)qc->CloseWithError(0x100, "");
        co_return Obtained{nullptr, {}, {}, herr};
      }
      s = hs;
      local = qc->LocalAddr();
      remote = qc->RemoteAddr();
    } else {
      auto [conn, err] = co_await H1Transport::dialTLS(dial_, wrap_, ctx, true);
      if (err) co_return Obtained{nullptr, {}, {}, err};
      h2::Options o;
      // A negative ping is passed on as zero, zero selects the default and a positive value is
      // used as it is.
      o.pingIdle = ping_ < Duration::zero() ? Duration{} : ping_ == Duration::zero() ? kDefaultH2Ping : ping_;
      o.idleClose = idle_;
      s = h2::NewClient(conn, o);
      local = conn->LocalAddr();
      remote = conn->RemoteAddr();
    }
    h2::SessionPtr old;
    {
      std::lock_guard lk(mu_);
      // Close may have run during the dial; the new session is not stored yet, so it has to be
      // closed here.
      if (closed_) {
        s->Close();
        co_return Obtained{nullptr, {}, {}, errors::NetClosed()};
      }
      // Two first requests may race; the later connection wins, the
      // earlier one ends with its streams.
      if (session_ && session_->Usable() && session_->ActiveStreams() > 0) {
        Obtained keep{session_, local_, remote_, {}};
        s->Close();
        co_return keep;
      }
      old = std::move(session_);
      session_ = s;
      local_ = local;
      remote_ = remote;
    }
    if (old) old->Close();
    co_return Obtained{s, local, remote, {}};
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  DialQUICFunc quic_;
  Duration ping_{};
  Duration idle_{};
  std::mutex mu_;
  bool closed_ = false;
  h2::SessionPtr session_;
  // Addresses of the connection under session_, replaced together with it under mu_.
  net::Addr local_, remote_;
};

// Decides the protocol on the first connection's handshake; that connection
// serves the first request of the chosen transport. Later connections of the
// HTTP/1.1 pool offer http/1.1 alone.
class NegotiatingTransport final : public RoundTripper {
 public:
  NegotiatingTransport(DialRawFunc dial, WrapTLSFunc wrap, H1Pool pool)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), pool_(pool) {}

  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest r) override {
    RoundTripperPtr inner = chosen();
    if (!inner) {
      // Passing true for h2 lets the handshake settle on either protocol. Several first requests
      // may get here at once, each with a connection of its own.
      auto [conn, err] = co_await H1Transport::dialTLS(dial_, wrap_, r.ctx, true);
      if (err) co_return err;
      inner = choose(conn);
      if (!inner) co_return errors::NetClosed();
    }
    co_return co_await inner->RoundTrip(std::move(r));
  }

  void Close() override {
    RoundTripperPtr inner;
    std::vector<net::ConnPtr> spare;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      inner = inner_;
      spare.swap(slot_->conns);
    }
    for (auto& c : spare) c->Close();
    if (inner) inner->Close();
  }

 private:
  // Connections left over from handshakes. It is shared with the inner transport's dial function,
  // which can thus use it without a reference to the outer transport.
  struct Slot {
    std::mutex mu;
    std::vector<net::ConnPtr> conns;
  };

  RoundTripperPtr chosen() {
    std::lock_guard lk(mu_);
    return inner_;
  }

  RoundTripperPtr choose(const net::ConnPtr& conn) {
    // A connection that cannot report a negotiated protocol, such as a plain one, is treated as
    // HTTP/1.1.
    const auto* alpn = dynamic_cast<const net::AlpnReporter*>(conn.get());
    const bool h2 = alpn && alpn->NegotiatedProtocol() == "h2";
    std::lock_guard lk(mu_);
    if (closed_) {
      conn->Close();
      return nullptr;
    }
    {
      std::lock_guard sl(slot_->mu);
      // Stored before the inner transport runs, because that transport dials for its first request
      // and then finds this connection here.
      slot_->conns.push_back(conn);
    }
    if (inner_) return inner_;
    // The inner transports take a connection left by the handshake first.
    DialRawFunc dial = [slot = slot_, d = dial_, w = wrap_, h2](ContextPtr ctx) -> Task<errors::Result<net::ConnPtr>> {
      return Take(slot, d, w, std::move(ctx), h2);
    };
    // No wrapper is passed on: Take returns connections that are already wrapped, and a second
    // wrap would put one handshake inside another.
    if (h2) inner_ = NewH2Transport(std::move(dial), nullptr, Duration{});
    else inner_ = NewH1Transport(std::move(dial), nullptr, pool_);
    return inner_;
  }

  static Task<errors::Result<net::ConnPtr>> Take(std::shared_ptr<Slot> slot, DialRawFunc dial, WrapTLSFunc wrap,
                                                 ContextPtr ctx, bool h2) {
    {
      std::lock_guard lk(slot->mu);
      if (!slot->conns.empty()) {
        net::ConnPtr c = std::move(slot->conns.back());
        slot->conns.pop_back();
        co_return errors::Result<net::ConnPtr>{c, {}};
      }
    }
    co_return co_await H1Transport::dialTLS(dial, wrap, ctx, h2);
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  H1Pool pool_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::mutex mu_;
  bool closed_ = false;
  RoundTripperPtr inner_;
};

// Stands in where a transport cannot be built, so the factory needs no error result of its own and
// the request reports the reason.
class FailingTransport final : public RoundTripper {
 public:
  explicit FailingTransport(Error e) : err_(std::move(e)) {}
  Task<errors::Result<RoundTripResponse>> RoundTrip(RoundTripRequest) override { co_return err_; }

 private:
  Error err_;
};

}  // namespace

RoundTripperPtr NewH1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, H1Pool pool) {
  return std::make_shared<H1Transport>(std::move(dialRaw), std::move(wrapTLS), pool);
}

RoundTripperPtr NewH2Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, Duration ping, Duration idle) {
  return std::make_shared<H2Transport>(std::move(dialRaw), std::move(wrapTLS), ping, idle);
}

RoundTripperPtr NewNegotiatingTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, H1Pool pool) {
  return std::make_shared<NegotiatingTransport>(std::move(dialRaw), std::move(wrapTLS), pool);
}

RoundTripperPtr NewH3Transport(DialQUICFunc dialQUIC) { return std::make_shared<H2Transport>(std::move(dialQUIC)); }

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, H3Maker h3, std::vector<std::string> alpn,
                             Duration keepAlive) {
  // Only a list with exactly one entry selects HTTP/3 or HTTP/1.1. An empty list, or "h2" together
  // with "http/1.1", ends up with HTTP/2 at the bottom.
  if (alpn.size() == 1 && alpn[0] == "h3") {
    if (!h3) return std::make_shared<FailingTransport>(Error::New("xhttp: HTTP/3 is not available"));
    return h3(keepAlive < Duration::zero() ? keepAlive : keepAlive == Duration::zero() ? kDefaultH3KeepAlive : keepAlive);
  }
  if (alpn.size() == 1 && alpn[0] == "http/1.1") return NewH1Transport(std::move(dialRaw), std::move(wrapTLS));
  return NewH2Transport(std::move(dialRaw), std::move(wrapTLS), keepAlive);
}

// Reads a body to its end, throws the data away and closes it on success and failure alike. A
// normal end of file comes back as an empty error.
Task<Error> Drain(net::ConnPtr body) {
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto [n, err] = co_await body->Read(buf);
    (void)n;
    if (err) {
      body->Close();
      co_return err.Is(errors::EOF_()) ? Error{} : err;
    }
  }
}

}  // namespace ostrel::transport::xhttp
