/*
 * Serves HTTP proxy clients: Serve loops over the requests of one client connection, checks the
 * credentials, and then tunnels a CONNECT, hands an upgrade to handleUpgrade, or forwards the
 * request with Send and copies the answer back. Upstream streams come from DialThroughTunnel,
 * which gives one end of an in-memory pipe to the routing engine, or from a pool of idle ones kept
 * per client connection. ConnState is shared by Serve, Send and Watch, which peeks at the client
 * while an answer is pending. Only one of them may read the client at a time, so Serve waits for
 * the watcher before reading the next head.
 */
#include "core/kernel/listener/http/proxy.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/listener/http/message.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::http {

namespace {

constexpr std::size_t kCopyChunk = 32 * 1024;
// Counts the idle connections of one client over all hosts together, not per host.
constexpr std::size_t kMaxIdle = 100;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr std::size_t kMaxLine = 4096;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

Task<Error> WriteText(net::Conn& c, std::string_view s) {
  IoResult r = co_await c.Write(std::as_bytes(std::span(s.data(), s.size())));
  co_return r.err();
}

// One line without its line end (LF or CRLF).
Task<errors::Result<std::string>> ReadLine(net::BufferedConn& c) {
  std::string line;
  for (;;) {
    net::ByteResult b = co_await c.ReadByte();
    if (b.err()) co_return errors::Result<std::string>(std::move(line), b.err());
    char ch = static_cast<char>(b.value());
    if (ch == '\n') break;
    if (line.size() >= kMaxLine) co_return errors::Result<std::string>(std::move(line), ErrHeadTooLarge());
    line.push_back(ch);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return errors::Result<std::string>(std::move(line), Error());
}

std::string TrimLower(std::string s) {
  std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r\n");
  s = s.substr(a, b - a + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inside a body the end of the stream means a cut message, so a plain EOF must not reach callers
// that would read it as a normal end; other errors pass unchanged.
Error EofToUnexpected(const Error& e) { return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e; }

// Copies the next n bytes of src to dst through buf; the stream ending
// before them is "unexpected EOF".
Task<Error> CopyLength(net::BufferedConn& src, std::uint64_t n, net::Conn& dst, std::vector<std::byte>& buf) {
  std::uint64_t left = n;
  while (left > 0) {
    // Asking for no more than what is left keeps the bytes of the next message in src. For n =
    // 70000, full reads take 32768, 32768 and then 4464 bytes.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    IoResult r = co_await src.Read(std::span(buf.data(), want));
    if (r.value() > 0) {
      IoResult w = co_await dst.Write(std::span(buf.data(), r.value()));
      if (w.err()) co_return w.err();
      left -= r.value();
    }
    // Data can arrive together with an error, so the bytes are written and counted first; the
    // error matters only while some are still missing.
    if (r.err() && left > 0) co_return EofToUnexpected(r.err());
  }
  co_return Error();
}

// Copies one body framed as `in` from src to dst. A chunked body keeps its
// chunked form; the others go as they are.
Task<Error> CopyBody(net::BufferedConn& src, Framing in, net::Conn& dst) {
  std::vector<std::byte> buf(kCopyChunk);
  switch (in.kind) {
    case Framing::None: co_return Error();
    case Framing::Length: {
      co_return co_await CopyLength(src, in.length, dst, buf);
    }
    case Framing::UntilClose: {
      for (;;) {
        IoResult r = co_await src.Read(buf);
        if (r.value() > 0) {
          IoResult w = co_await dst.Write(std::span(buf.data(), r.value()));
          if (w.err()) co_return w.err();
        }
        if (r.err()) co_return r.err().Is(errors::EOF_()) ? Error() : r.err();
      }
    }
    case Framing::Chunked: {
      for (;;) {
        auto [line, lerr] = co_await ReadLine(src);
        if (lerr) co_return EofToUnexpected(lerr);
        auto [ch, e] = ParseChunkSize(line);
        if (e) co_return e;
        // The chunk line is written anew from the parsed size, which drops an extension: "1A;x=1"
        // is read as 26 and goes out as "1a".
        std::string head = Sprintf("%x\r\n", ch.size);
        if (Error e = co_await WriteText(dst, head)) co_return e;
        if (ch.size == 0) {
          // Trailers up to the blank line go through unchanged.
          std::size_t total = 0;
          for (;;) {
            auto [t, terr] = co_await ReadLine(src);
            if (terr) co_return EofToUnexpected(terr);
            total += t.size();
            if (total > kMaxHeadBytes) co_return ErrHeadTooLarge();
            std::string out = t + "\r\n";
            if (Error e = co_await WriteText(dst, out)) co_return e;
            if (t.empty()) co_return Error();
          }
        }
        if (Error e = co_await CopyLength(src, ch.size, dst, buf)) co_return e;
        auto [end, eerr] = co_await ReadLine(src);
        if (eerr) co_return EofToUnexpected(eerr);
        if (!end.empty()) co_return Error::Wrap("malformed HTTP chunk end", ErrMalformed());
        if (Error e = co_await WriteText(dst, "\r\n")) co_return e;
      }
    }
  }
  co_return Error();
}

// A connection handed to the routing engine through an in-memory pipe.
struct Upstream {
  net::BufferedConnPtr conn;
  Clock::time_point idleSince;
};

Task<void> RouteTcp(constant::TunnelPtr tunnel, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

// Opens a stream to target through the tunnel, as the client connection's.
errors::Result<net::BufferedConnPtr> DialThroughTunnel(const constant::TunnelPtr& tunnel, const net::Conn& client,
                                                         std::string_view address, const Additions& additions) {
  transport::socks5::Addr target = transport::socks5::ParseAddr(address);
  if (target.empty()) return {nullptr, transport::socks5::ErrAddressNotSupported()};
  // The engine gets end b as if it were an accepted client connection, and the caller uses end a.
  // Routing runs in its own task, so a returned connection does not mean that the target has been
  // reached.
  auto [a, b] = deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(target, client, b, additions);
  rt::Spawn(client.GetExecutor(), RouteTcp(tunnel, std::move(conn), std::move(metadata)), "http upstream");
  return {net::NewBufferedConn(a), {}};
}

// The per-connection client: a pool of idle upstream connections by host.
class Client {
 public:
  // Takes the connection returned last, which has been idle for the shortest time. Entries of 90
  // seconds or more are closed and dropped on the way; no timer does this, so an expired one stays
  // open until its key is asked for or the pool is closed.
  std::optional<Upstream> TakeIdle(const std::string& key) {
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      Upstream u = std::move(it->second.back());
      it->second.pop_back();
      --count_;
      if (Clock::now() - u.idleSince < kIdleTimeout) return u;
      u.conn->Close();
    }
    return std::nullopt;
  }
  // Takes over c: at the limit it is closed here, otherwise it is kept with the current time. The
  // caller must have read the previous response to its end, since leftover body bytes would be
  // taken for the next response head.
  void PutIdle(const std::string& key, net::BufferedConnPtr c) {
    if (count_ >= kMaxIdle) {
      c->Close();
      return;
    }
    idle_[key].push_back(Upstream{std::move(c), Clock::now()});
    ++count_;
  }
  void CloseIdleConnections() {
    for (auto& [k, list] : idle_)
      for (auto& u : list) u.conn->Close();
    idle_.clear();
    count_ = 0;
  }

 private:
  std::map<std::string, std::deque<Upstream>> idle_;
  std::size_t count_ = 0;
};

// What the coroutines of one client connection share. Watch holds its own reference, so the state
// outlives Serve while a peek is still pending.
struct ConnState {
  net::BufferedConnPtr conn;
  constant::TunnelPtr tunnel;
  std::shared_ptr<const Additions> additions;
  Client client;
  // The watcher of the request in flight, and the upstream it may abort.
  std::shared_ptr<net::detail::AsyncEvent> watcherDone;
  net::ConnPtr inflight;
  bool cancelled = false;
};

// Peeks one byte of the client connection once the request has been read:
// a client that went away aborts the upstream request.
Task<void> Watch(std::shared_ptr<ConnState> st, std::shared_ptr<net::detail::AsyncEvent> done) {
  // Peek leaves the byte in the buffer, so the start of a following request is not lost to
  // ReadHead.
  net::PeekResult pr = co_await st->conn->Peek(1);
  if (pr.err() && pr.value().empty()) {
    st->cancelled = true;
    if (st->inflight) st->inflight->Close();
  }
  done->Set();
}

void StartWatcher(const std::shared_ptr<ConnState>& st) {
  auto done = std::make_shared<net::detail::AsyncEvent>();
  st->watcherDone = done;
  rt::Spawn(st->conn->GetExecutor(), Watch(st, done), "http watcher");
}

Response LocalResponse(const Request& req, int code) {
  Response r;
  r.ProtoMajor = req.ProtoMajor;
  r.ProtoMinor = req.ProtoMinor;
  r.StatusCode = code;
  r.Status = StatusText(code);
  return r;
}

// An empty response means that the request is accepted; otherwise it is the refusal to send.
struct AuthResult {
  std::optional<Response> response;
  std::string user;
};

// Missing credentials give 407, which asks the client to send them; credentials that cannot be
// decoded or do not verify give 403. Without an authenticator every request is accepted, and the
// decoded user still goes into the inbound metadata.
AuthResult authenticate(const Request& req, const auth::Authenticator* authenticator) {
  std::string credential = parseBasicProxyAuthorization(req);
  if (credential.empty() && authenticator != nullptr) {
    Response r = LocalResponse(req, 407);
    r.Header.Set("Proxy-Authenticate", "Basic");
    return {r, ""};
  }
  auto [login, derr] = decodeBasicProxyAuthorization(credential);
  const std::string& user = login.user;
  if (authenticator == nullptr || (!derr && authenticator->Verify(user, login.pass))) {
    log::Debugln("Auth success from %s -> %s", req.RemoteAddr, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from %s", req.RemoteAddr);
  return {LocalResponse(req, 403), user};
}

// The host:port to dial. A URLHost that has a port is used as it is, "host" with scheme http
// becomes "host:80", and an IPv6 literal loses its brackets first, so that JoinHostPort is handed
// the bare address.
std::string DialKey(const Request& req) {
  if (net::SplitHostPort(req.URLHost).ok()) return req.URLHost;
  std::string host = req.URLHost;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, req.Scheme == "https" ? 443 : 80);
}

// The pool keeps https and http connections to one host:port apart.
std::string PoolKey(const Request& req) { return req.Scheme + "://" + DialKey(req); }

// The TLS layer of an https upstream: the kernel's roots and clock, the
// request's host as the name the certificate must carry.
Task<errors::Result<net::BufferedConnPtr>> HandshakeTLS(net::BufferedConnPtr raw, std::string key) {
  auto [hp, splitErr] = net::SplitHostPort(key);
  tls::Option opt;
  opt.TLSConfig = std::make_shared<tls::Config>();
  opt.TLSConfig->ServerName = splitErr ? key : hp.host;
  auto [cfg, err] = tls::GetTLSConfig(std::move(opt));
  if (err) {
    raw->Close();
    co_return errors::Result<net::BufferedConnPtr>(nullptr, err);
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTLSHandshakeTimeout);
  tls::ClientResult r = co_await tls::Client(ctx, raw, std::move(cfg));
  cancel();
  if (r.err()) {
    raw->Close();
    co_return errors::Result<net::BufferedConnPtr>(nullptr, r.err());
  }
  co_return errors::Result<net::BufferedConnPtr>(net::NewBufferedConn(r.value()), Error());
}

// A fresh upstream for the request: through the tunnel, inside TLS for https.
Task<errors::Result<net::BufferedConnPtr>> DialUpstream(std::shared_ptr<ConnState> st, const Request& req,
                                                          std::string key, Additions additions) {
  auto [c, err] = DialThroughTunnel(st->tunnel, *st->conn, key, additions);
  if (err || req.Scheme != "https") co_return errors::Result<net::BufferedConnPtr>(c, err);
  co_return co_await HandshakeTLS(std::move(c), std::move(key));
}

// Either err is set and the other two are empty, or response and upstream are both set and the
// caller has to close or pool the upstream.
struct RoundTrip {
  std::optional<Response> response;
  net::BufferedConnPtr upstream;  // the body is read from here
  Error err;
};

// Sends the request upstream (through a pooled connection when one is idle)
// and reads the response head. The request body is read from the client.
Task<RoundTrip> Send(std::shared_ptr<ConnState> st, Request& req, Additions additions) {
  RoundTrip out;
  if (req.Scheme != "http" && req.Scheme != "https") {
    out.err = Error::New("unsupported protocol scheme \"" + req.Scheme + "\"");
    co_return out;
  }
  std::string key = DialKey(req);
  std::string poolKey = PoolKey(req);
  // A pooled connection may have been closed by the server meanwhile; a
  // request that sent no body can then go again on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    net::BufferedConnPtr up;
    if (auto idle = st->client.TakeIdle(poolKey)) {
      up = idle->conn;
      reused = true;
    } else {
      auto [c, err] = co_await DialUpstream(st, req, key, additions);
      if (err) {
        out.err = err;
        co_return out;
      }
      up = c;
    }
    st->inflight = up;
    std::string head = WriteRequestHead(req, req.Body);
    Error werr = co_await WriteText(*up, head);
    // The body is streamed from the client and not kept, so it cannot be sent a second time; this
    // is why the retries below ask for Framing::None.
    if (!werr && req.Body.kind != Framing::None) werr = co_await CopyBody(*st->conn, req.Body, *up);
    // The watcher may start only when the client's body has been read, since both use the same
    // read side. On a second attempt the first watcher is still in place and acts on the new
    // connection through inflight.
    if (req.Body.kind == Framing::None || !werr) {
      if (!st->watcherDone) StartWatcher(st);
    }
    if (werr) {
      up->Close();
      if (reused && req.Body.kind == Framing::None && !st->cancelled) continue;
      out.err = werr;
      co_return out;
    }
    auto [rhead, rerr] = co_await ReadHead(*up, kMaxHeadBytes);
    if (rerr) {
      up->Close();
      // An empty head means that not one byte of an answer came, the usual sign of a stale pooled
      // connection. Once part of a head has arrived the server may have acted on the request, so
      // it is not sent twice.
      if (reused && rhead.empty() && req.Body.kind == Framing::None && !st->cancelled) continue;
      out.err = rerr;
      co_return out;
    }
    auto [resp, e] = ParseResponseHead(rhead, req.Method);
    if (e) {
      up->Close();
      out.err = e;
      co_return out;
    }
    out.response = std::move(resp);
    out.upstream = up;
    co_return out;
  }
  out.err = Error::New("http: upstream connection closed");
  co_return out;
}

// Takes over the client connection until its end; Serve returns right after it. It dials a
// connection of its own outside the pool, with port 80 when the host names none, and skips the
// hop-by-hop clean-up, because such headers carry the upgrade itself. When no usable answer comes,
// both sides are closed without a response.
Task<void> handleUpgrade(std::shared_ptr<ConnState> st, Request req, Additions additions) {
  removeProxyHeaders(req.Header);
  removeExtraHTTPHostPort(req);
  std::string target = req.Host;
  if (!net::SplitHostPort(target).ok()) target = net::JoinHostPort(target, 80);
  auto [up, err] = DialThroughTunnel(st->tunnel, *st->conn, target, additions);
  if (err) {
    st->conn->Close();
    co_return;
  }
  std::string head = WriteRequestHead(req, req.Body);
  Error werr = co_await WriteText(*up, head);
  if (!werr && req.Body.kind != Framing::None) werr = co_await CopyBody(*st->conn, req.Body, *up);
  errors::Result<std::string> rh;
  if (!werr) rh = co_await ReadHead(*up, kMaxHeadBytes);
  errors::Result<Response> parsed;
  if (!werr && !rh.err()) parsed = ParseResponseHead(rh.value(), req.Method);
  Response& resp = parsed.value();
  if (werr || rh.err() || parsed.err()) {
    up->Close();
    st->conn->Close();
    co_return;
  }
  removeProxyHeaders(resp.Header);
  if (resp.StatusCode == 101) {
    // The upgraded stream has no framing of its own.
    resp.Body.kind = Framing::None;
    std::string out = WriteResponseHead(resp);
    if (co_await WriteText(*st->conn, out)) {
      up->Close();
      st->conn->Close();
      co_return;
    }
    co_await net::Relay(st->conn, up);
    co_return;
  }
  resp.Close = true;
  std::string out = WriteResponseHead(resp);
  if (!co_await WriteText(*st->conn, out)) co_await CopyBody(*up, resp.Body, *st->conn);
  up->Close();
  st->conn->Close();
}

Task<void> Serve(std::shared_ptr<ConnState> st, auth::AuthStorePtr store) {
  auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  // Holds for the whole connection: after one accepted request later ones without credentials
  // pass, while wrong credentials still get their 403.
  bool authorized = authenticator == nullptr;
  std::string lastUser;
  for (;;) {
    // The watcher of the last request holds the reads until it has peeked.
    if (st->watcherDone) {
      co_await st->watcherDone->Wait();
      st->watcherDone.reset();
      // The watcher has taken the client's end: a read after it would wait
      // for data that never comes.
      if (st->cancelled) break;
    }
    st->inflight.reset();
    st->cancelled = false;
    auto [head, herr] = co_await ReadHead(*st->conn, kMaxHeadBytes);
    if (herr) break;
    auto [req, rerr] = ParseRequestHead(head);
    if (rerr) break;
    req.RemoteAddr = st->conn->RemoteAddr().String();
    bool keepAlive = TrimLower(req.Header.Get("Proxy-Connection")) == "keep-alive";

    AuthResult ar = authenticate(req, authenticator.get());
    if (!ar.response) authorized = true;
    if (authorized && ar.response && ar.response->StatusCode == 407) ar.response.reset();
    Additions additions = *st->additions;
    additions.push_back(inbound::WithInUser(ar.user));

    std::optional<Response> resp = std::move(ar.response);
    net::BufferedConnPtr upstream;
    if (authorized && !resp) {
      if (req.Method == "CONNECT") {
        std::string line = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.ProtoMajor, req.ProtoMinor, 200,
                                   "Connection established");
        if (co_await WriteText(*st->conn, line)) break;
        auto [conn, metadata] = inbound::NewHTTPS(req.URLHost, st->conn, additions);
        constant::TunnelPtr tunnel = st->tunnel;
        st.reset();
        co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
        co_return;
      }
      // The Host header takes precedence over the host in the URL; removeExtraHTTPHostPort then
      // stores it as the URL host too, so it also decides where Send dials.
      if (!req.Header.Get("Host").empty()) req.Host = req.Header.Get("Host");
      req.RequestURI.clear();
      if (isUpgradeRequest(req)) {
        co_await handleUpgrade(st, std::move(req), std::move(additions));
        co_return;
      }
      // Idle connections were dialled with the previous user's name in their metadata and may have
      // been routed by it, so another user must not get them.
      if (ar.user != lastUser) {
        st->client.CloseIdleConnections();
        lastUser = ar.user;
      }
      removeHopByHopHeaders(req.Header);
      removeExtraHTTPHostPort(req);
      if (req.Scheme.empty() || req.URLHost.empty()) {
        resp = LocalResponse(req, 400);
        // An unread body would be taken for the next request.
        if (req.Body.kind != Framing::None) keepAlive = false;
      } else {
        RoundTrip rt = co_await Send(st, req, std::move(additions));
        // A client that left during the round trip is treated like a failure even when a response
        // head came in time, so the upstream may be set here and has to be closed.
        if (rt.err || st->cancelled) {
          resp = LocalResponse(req, 502);
          if (rt.upstream) rt.upstream->Close();
        } else {
          resp = std::move(rt.response);
          upstream = rt.upstream;
          removeHopByHopHeaders(resp->Header);
        }
      }
    } else if (req.Body.kind != Framing::None) {
      keepAlive = false;
    }

    // Kept apart because resp->Close is changed next to describe the client side, while the
    // upstream may be pooled only if its own response did not ask for a close.
    bool upstreamClose = resp->Close;
    // A known length lets the client find the end of the body, so its connection can stay open
    // even though the upstream closes. With a chunked body (-1) or length 0 the upstream's wish is
    // kept.
    if (!keepAlive) resp->Close = true;
    else if (resp->ContentLength() > 0) resp->Close = false;
    if (resp->Body.kind == Framing::UntilClose) resp->Close = true;
    if (!resp->Close) {
      resp->Header.Set("Proxy-Connection", "keep-alive");
      resp->Header.Set("Connection", "keep-alive");
      resp->Header.Set("Keep-Alive", "timeout=4");
    }
    std::string out = WriteResponseHead(*resp);
    Error werr = co_await WriteText(*st->conn, out);
    if (!werr && upstream) werr = co_await CopyBody(*upstream, resp->Body, *st->conn);
    if (upstream) {
      // Only a body that was copied to its end leaves the connection at the start of a new
      // response.
      if (!werr && !upstreamClose && !st->cancelled) st->client.PutIdle(PoolKey(req), upstream);
      else upstream->Close();
    }
    if (werr || resp->Close) break;
  }
  if (st) {
    st->conn->Close();
    st->client.CloseIdleConnections();
  }
}

Task<void> handleConnTask(net::ConnPtr conn, inbound::HandlerContext ctx) {
  co_await HandleConn(std::move(conn), std::move(ctx.tunnel), std::move(ctx.store), std::move(ctx.additions));
}

}  // namespace

Task<errors::Result<std::string>> ReadHead(net::BufferedConn& c, std::size_t limit) {
  std::string head;
  for (;;) {
    // Takes all that is buffered at once, or else asks for a single byte, so the call never waits
    // for more than the peer has to send.
    std::size_t want = c.Buffered() > 0 ? c.Buffered() : 1;
    net::PeekResult pr = co_await c.Peek(want);
    if (pr.value().empty()) co_return errors::Result<std::string>(std::move(head), pr.err() ? pr.err() : errors::EOF_());
    // Look for the end across the previous piece's last bytes.
    std::size_t keep = std::min<std::size_t>(head.size(), 3);
    std::string window = head.substr(head.size() - keep);
    window.append(reinterpret_cast<const char*>(pr.value().data()), pr.value().size());
    std::size_t end = FindHeadEnd(window);
    // end counts from the start of the window, so the kept bytes are taken off. If head ends in CR
    // LF CR and the new piece starts with LF, keep is 3, end is 4 and one byte is taken.
    std::size_t take = end == std::string::npos ? pr.value().size() : end - keep;
    if (head.size() + take > limit) co_return errors::Result<std::string>(std::move(head), ErrHeadTooLarge());
    head.append(reinterpret_cast<const char*>(pr.value().data()), take);
    co_await c.Discard(take);
    if (end != std::string::npos) co_return errors::Result<std::string>(std::move(head), Error());
  }
}

Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      std::shared_ptr<const Additions> additions) {
  auto st = std::make_shared<ConnState>();
  st->conn = net::NewBufferedConn(std::move(conn));
  st->tunnel = std::move(tunnel);
  // Serve dereferences the list for each request, so a null one is replaced by an empty list.
  st->additions = additions ? std::move(additions) : std::make_shared<const Additions>();
  co_await Serve(std::move(st), std::move(store));
}

errors::Result<inbound::AuthListenerPtr> NewWithConfig(const settings::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         Additions additions) {
  return inbound::AuthListener::New(cfg, std::move(tunnel), std::move(additions), "DEFAULT-HTTP", &handleConnTask);
}

}  // namespace ostrel::listener::http
