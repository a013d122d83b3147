/*
 * Carries DNS queries over HTTP as GET requests with the packed message in the URL. DoHClient
 * keeps one transport in client_, guarded by clientMu_: ExchangeContext takes it from getClient,
 * which has createClient build it if needed, sends through exchangeHTTPS, and has resetClient
 * replace it after failures. createClient tries the registered HTTP/3 factory when "h3" is among
 * the versions and otherwise, or when that fails, uses TcpTransport if a TCP version is allowed.
 * TcpTransport shares one HTTP/2 session or parks HTTP/1.1 connections, with mu_ over that state
 * and dialMu_ letting one request dial at a time.
 */
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/quic/connection.hpp"
#include "core/kernel/transport/quic/tls.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"

namespace ostrel::dns {

errors::Result<tls::ConfigPtr> upstreamTLSConfig(const std::string& serverName, bool skipCertVerify,
                                                   std::vector<std::string> alpn);

namespace {

namespace h1 = transport::http;
namespace h2 = transport::http::h2;

// Bounds one attempt, not the query: a first try and two retries may take 15 seconds, plus the
// time to build new transports.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kClientLockLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxIdleH1 = 2;
constexpr std::size_t kTicketsKept = 10;

// Held only to store or copy the factory, never while it runs.
std::mutex h3Mu;
DoHH3Factory h3Factory;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

Error bodyTooLarge() {
  // A single shared value, so that exchangeHTTPS can recognise it with Is and word the error as a
  // reading failure.
  static const Error e = Error::New("response body too large");
  return e;
}

// The caller's context ending wins over whatever the broken I/O reported.
Error ctxOr(const ContextPtr& ctx, Error e) {
  if (Error c = ctx->Err()) return c;
  return e;
}

// Gives running requests up to 100 waits of 100 ms, some 10 seconds, and then closes the session
// whether or not they finished.
Task<void> closeWhenDrained(h2::SessionPtr s) {
  for (int i = 0; i < 100 && s->Usable() && s->ActiveStreams() > 0; ++i) co_await rt::Sleep(std::chrono::milliseconds(100));
  s->Close();
}

// HTTP/1.1 and HTTP/2 over TCP (and TLS for "https"): one HTTP/2 session
// shared by all requests, or up to two kept-alive HTTP/1.1 connections.
class TcpTransport final : public DoHTransport, public std::enable_shared_from_this<TcpTransport> {
 public:
  TcpTransport(std::string scheme, std::string host, std::string port, std::shared_ptr<tunnel::DNSDialer> dialer,
               tls::ConfigPtr cfg)
      : scheme_(std::move(scheme)), host_(std::move(host)), port_(std::move(port)), dialer_(std::move(dialer)),
        cfg_(std::move(cfg)) {}
  ~TcpTransport() override { Close(); }

  Task<DoHResponse> RoundTrip(ContextPtr ctx, std::string target, std::size_t limit) override {
    // The coroutine holds its own reference, so the transport outlives a DoHClient that drops it
    // in the middle of a request. This needs the object to be owned by a shared_ptr.
    return roundTrip(shared_from_this(), std::move(ctx), std::move(target), limit);
  }

  // Leaves the transport usable: closed_ stays false and the next request dials anew. The HTTP/2
  // session is taken away from new requests at once, while its open streams get time to finish.
  void CloseIdleConnections() override {
    std::deque<net::ConnPtr> idle;
    h2::SessionPtr s;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
      s = std::move(h2_);
    }
    for (auto& c : idle) c->Close();
    if (s) rt::Spawn(rt::NewStrand(), closeWhenDrained(s), "doh.drain");
  }

  void Close() override {
    std::deque<net::ConnPtr> idle;
    h2::SessionPtr s;
    {
      std::lock_guard lk(mu_);
      // From here on new requests fail and viaH1 no longer parks its connection. An HTTP/1.1
      // connection in use isn't in idle_, so viaH1 closes it when done.
      closed_ = true;
      idle.swap(idle_);
      s = std::move(h2_);
    }
    for (auto& c : idle) c->Close();
    if (s) s->Close();
  }

 private:
  struct Dialed {
    net::ConnPtr conn;
    bool h2 = false;
    Error err;
  };

  std::string authority() const { return net::JoinHostPort(host_, port_); }

  // Without a TLS config the connection is plain and HTTP/1.1. With one, the protocol negotiated
  // in the handshake decides; anything but "h2", including none, means HTTP/1.1.
  Task<Dialed> dial(ContextPtr ctx) {
    constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", net::JoinHostPort(host_, port_));
    if (d.err()) co_return Dialed{nullptr, false, d.err()};
    if (!cfg_) co_return Dialed{d.value(), false, {}};
    tls::ClientResult r = co_await tls::Client(ctx, d.value(), cfg_);
    if (r.err()) {
      // The TLS layer failed to come up, so the TCP connection below has to be closed here.
      d.value()->Close();
      co_return Dialed{nullptr, false, r.err()};
    }
    co_return Dialed{r.value(), r.value()->NegotiatedProtocol() == "h2", {}};
  }

  static Task<DoHResponse> roundTrip(std::shared_ptr<TcpTransport> self, ContextPtr ctx, std::string target,
                                     std::size_t limit) {
    h2::SessionPtr s;
    net::ConnPtr c;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return DoHResponse{0, {}, errors::NetClosed()};
      if (self->h2_ && self->h2_->Usable()) s = self->h2_;
      else if (!self->idle_.empty()) {
        // The connection parked last has been idle for the shortest time.
        c = self->idle_.back();
        self->idle_.pop_back();
      }
    }
    if (!s && !c) {
      // Concurrent first requests wait for one connection: with HTTP/2 they
      // all share it.
      co_await self->dialMu_.Lock();
      {
        std::lock_guard lk(self->mu_);
        // The request that held dialMu_ before may have left a session. If it got an HTTP/1.1
        // connection instead, it uses that itself and this request dials its own.
        if (self->h2_ && self->h2_->Usable()) s = self->h2_;
      }
      if (!s) {
        Dialed d = co_await self->dial(ctx);
        if (d.err) {
          // No guard object releases dialMu_, so an exit added between Lock and the end of this
          // block needs its own Unlock, or later dials hang.
          self->dialMu_.Unlock();
          co_return DoHResponse{0, {}, d.err};
        }
        if (d.h2) {
          h2::Options o;
          // A PING after 30 quiet seconds finds dead connections early.
          o.pingIdle = std::chrono::seconds(30);
          s = h2::NewClient(d.conn, o);
          std::lock_guard lk(self->mu_);
          self->h2_ = s;
        } else {
          c = d.conn;
        }
      }
      // Released before the request is sent: only dialing is serialised, not the exchanges.
      self->dialMu_.Unlock();
    }
    if (s) co_return co_await self->viaH2(ctx, s, std::move(target), limit);
    co_return co_await self->viaH1(ctx, c, std::move(target), limit);
  }

  Task<DoHResponse> viaH2(ContextPtr ctx, h2::SessionPtr s, std::string target, std::size_t limit) {
    h2::HeaderList req = {{":method", "GET"}, {":scheme", scheme_}, {":authority", authority()}, {":path", target},
                          {"accept", "application/dns-message"}};
    auto [st, err] = s->Open(std::move(req), true);
    if (err) co_return DoHResponse{0, {}, err};
    // The callback holds no ownership, and it closes just this stream, so other requests on the
    // session go on when this one's context ends.
    std::weak_ptr<h2::Stream> weak = st;
    auto cb = ctx->AfterFunc([weak] {
      if (auto p = weak.lock()) p->Close();
    });
    DoHResponse out;
    auto [head, herr] = co_await st->Response();
    if (herr) {
      out.err = ctxOr(ctx, herr);
    } else {
      std::string status = h2::Find(head, ":status");
      std::from_chars(status.data(), status.data() + status.size(), out.status);
      // No length is passed, so the body runs to the end of the stream.
      out.err = co_await readBody(*st, limit, out.body, std::nullopt);
      if (out.err) out.err = ctxOr(ctx, out.err);
    }
    ctx->Stop(cb);
    st->Close();
    co_return out;
  }

  // One exchange on a connection that no other request holds. When the context ends the whole
  // connection is closed, as HTTP/1.1 has no way to give up a single request.
  Task<DoHResponse> viaH1(ContextPtr ctx, net::ConnPtr conn, std::string target, std::size_t limit) {
    h1::RequestHead req;
    req.method = "GET";
    req.target = target;
    req.fields.Add("Host", authority());
    req.fields.Add("Accept", "application/dns-message");
    std::string text = h1::WriteRequestHead(req);
    std::weak_ptr<net::Conn> weak = conn;
    auto cb = ctx->AfterFunc([weak] {
      if (auto p = weak.lock()) p->Close();
    });
    DoHResponse out;
    bool reusable = false;
    IoResult w = co_await conn->Write(std::as_bytes(std::span(text.data(), text.size())));
    if (w.err()) {
      out.err = ctxOr(ctx, w.err());
    } else {
      h1::ReadResponseResult r = co_await h1::ReadResponse(conn);
      if (r.err) {
        out.err = ctxOr(ctx, r.err);
      } else {
        // The body must be read from the connection that ReadResponse hands back, which is also
        // the one parked later.
        conn = r.conn;
        out.status = r.head.code;
        auto [framing, ferr] = h1::GetBodyFraming(r.head.fields);
        out.err = ferr;
        if (!out.err && framing.chunked) {
          out.err = co_await readChunked(*conn, limit, out.body);
          if (out.err) out.err = ctxOr(ctx, out.err);
          // The connection is at the message's end only when all went well.
          reusable = !out.err && r.head.proto == "HTTP/1.1" && !equalsClose(r.head.fields.Get("Connection"));
        } else if (!out.err) {
          std::optional<std::uint64_t> len;
          if (framing.hasLength) len = framing.length;
          out.err = co_await readBody(*conn, limit, out.body, len);
          if (out.err) out.err = ctxOr(ctx, out.err);
          // Without a length the body ends only when the peer closes, so such a connection can't
          // serve again.
          reusable = !out.err && framing.hasLength && r.head.proto == "HTTP/1.1" &&
                     !equalsClose(r.head.fields.Get("Connection"));
        }
      }
    }
    // Must come before parking: otherwise the end of this context could close a connection that
    // another request has taken since.
    ctx->Stop(cb);
    if (reusable) {
      std::lock_guard lk(mu_);
      // With two parked already, or the transport closed, conn stays set and is closed below;
      // nulling it marks it as handed over.
      if (!closed_ && idle_.size() < kMaxIdleH1) {
        idle_.push_back(conn);
        conn = nullptr;
      }
    }
    if (conn) conn->Close();
    co_return out;
  }

  static bool equalsClose(std::string v) {
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return v == "close";
  }

  // A chunked body, refusing more than limit bytes; trailers are skipped.
  static Task<Error> readChunked(net::Conn& c, std::size_t limit, std::string& body) {
    // buf holds bytes read but not yet used, and pos is where the unparsed part starts. One read
    // may bring several chunks or only part of a size line.
    std::string buf;
    std::size_t pos = 0;
    std::array<std::byte, 4096> tmp;
    for (;;) {
      std::size_t nl = buf.find("\r\n", pos);
      if (nl == std::string::npos) {
        // Keeps a peer that never ends its size line from growing the buffer without bound.
        if (buf.size() - pos > 1024) co_return Error::New("http: malformed chunked encoding");
        IoResult r = co_await c.Read(tmp);
        buf.append(reinterpret_cast<const char*>(tmp.data()), r.value());
        // Received bytes are used before an error is looked at. A stream that ends here is cut
        // short, so a plain EOF becomes an unexpected one.
        if (r.value() == 0) co_return r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
        continue;
      }
      std::string_view line = std::string_view(buf).substr(pos, nl - pos);
      // Drops chunk extensions: "1a;x=y" leaves "1a", a chunk of 26 bytes.
      line = line.substr(0, line.find(';'));
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
      // The digits must fill the line; a size too big for size_t also ends here, through ec.
      if (line.empty() || ec != std::errc() || p != line.data() + line.size())
        co_return Error::New("http: malformed chunked encoding");
      if (n == 0) {
        // Trailer lines up to the blank one.
        pos = nl + 2;
        for (;;) {
          std::size_t end = buf.find("\r\n", pos);
          if (end == std::string::npos) {
            if (buf.size() - pos > 4096) co_return Error::New("http: malformed chunked encoding");
            IoResult r = co_await c.Read(tmp);
            buf.append(reinterpret_cast<const char*>(tmp.data()), r.value());
            if (r.value() == 0) co_return r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
            continue;
          }
          // An empty line ends the trailers and with them the message.
          if (end == pos) co_return Error{};
          pos = end + 2;
        }
      }
      // n is tested alone first because the sum could wrap: with 10 bytes in body, an n of 2^64 -
      // 5 would add up to 5 and pass.
      if (n > limit || body.size() + n > limit) co_return bodyTooLarge();
      // Waits for size line, data and closing CRLF: for "5", CRLF, "hello", CRLF, nl is 1 and 10
      // bytes are needed.
      while (buf.size() < nl + 2 + n + 2) {
        IoResult r = co_await c.Read(tmp);
        buf.append(reinterpret_cast<const char*>(tmp.data()), r.value());
        if (r.value() == 0) co_return r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err();
      }
      if (buf.compare(nl + 2 + n, 2, "\r\n") != 0) co_return Error::New("http: malformed chunked encoding");
      body.append(buf, nl + 2, n);
      pos = nl + 2 + n + 2;
      // Used bytes are dropped after each chunk, so the buffer doesn't grow with the body.
      buf.erase(0, pos);
      pos = 0;
    }
  }

  // The body to its end (or its length), refusing more than limit bytes.
  static Task<Error> readBody(net::Conn& c, std::size_t limit, std::string& body, std::optional<std::uint64_t> len) {
    // A declared length over the limit is refused before anything is read.
    if (len && *len > limit) co_return bodyTooLarge();
    std::array<std::byte, 8192> buf;
    while (!len || body.size() < *len) {
      std::size_t want = buf.size();
      // Never asks for more than the declared rest, so no bytes past this message are taken from a
      // connection that may be reused.
      if (len) want = std::min<std::uint64_t>(want, *len - body.size());
      IoResult r = co_await c.Read(std::span(buf.data(), want));
      // Checked before appending, so body never exceeds limit, even when no length was declared.
      if (body.size() + r.value() > limit) co_return bodyTooLarge();
      body.append(reinterpret_cast<const char*>(buf.data()), r.value());
      if (r.err()) {
        // Without a length EOF is the normal end; with one it means the body was cut short.
        if (r.err().Is(errors::EOF_())) co_return len ? errors::UnexpectedEOF() : Error{};
        co_return r.err();
      }
    }
    co_return Error{};
  }

  std::string scheme_, host_, port_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  // Null for plain "http".
  tls::ConfigPtr cfg_;
  // Held across the awaits of a dial, so it has to be an async mutex; mu_ is a plain one and must
  // not be held over a co_await.
  queue::AsyncMutex dialMu_;
  std::mutex mu_;
  bool closed_ = false;
  h2::SessionPtr h2_;
  std::deque<net::ConnPtr> idle_;
};

// Swaps the two characters that have a meaning of their own in URLs: the bytes FB FF encode to
// "+/8" and become "-_8".
std::string base64URL(const std::vector<std::uint8_t>& wire) {
  std::string s = convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()), false);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

}  // namespace

// The factory is looked up each time a transport is built, so one already in use isn't affected.
void RegisterDoHH3(DoHH3Factory f) {
  std::lock_guard lk(h3Mu);
  h3Factory = std::move(f);
}

DoHClient::DoHClient(std::string url, std::shared_ptr<tunnel::DNSDialer> dialer, std::vector<std::string> httpVersions,
                     bool skipCertVerify)
    : url_(std::move(url)),
      httpVersions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skipCertVerify),
      clientMu_(std::make_unique<queue::AsyncMutex>()),
      tickets_(transport::quic::NewTicketCache(kTicketsKept)) {
  addr_ = url_;
  std::string_view rest = url_;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme_ = std::string(rest.substr(0, p));
    rest.remove_prefix(p + 3);
  }
  // For user@host/q?x=1 the authority is user@host, cut to host below, and path_ becomes /q.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  std::string_view after = rest.substr(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto [hp, splitErr] = net::SplitHostPort(authority);
  std::string host = std::move(hp.host), port = std::move(hp.port);
  // Taken as an authority without a port: all of it is the host, a bracketed IPv6 literal loses
  // its brackets, and the scheme gives the port.
  if (splitErr) {
    host = std::string(authority);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = scheme_ == "http" ? "80" : "443";
  }
  host_ = std::move(host);
  port_ = std::move(port);
  // The configured query gives way to the dns parameter.
  path_ = std::string(after.substr(0, after.find('?')));
  if (path_.empty()) path_ = "/";
}

std::shared_ptr<transport::quic::TicketCache> DoHClient::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  return tickets_;
}

void DoHClient::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  // A new cache instead of an emptied one: a transport built earlier keeps the old tickets, the
  // next one starts with none and so with a full handshake.
  tickets_ = transport::quic::NewTicketCache(kTicketsKept);
}

DoHClient::~DoHClient() {
  if (client_) client_->Close();
}

void DoHClient::ResetConnection() {
  DoHTransportPtr old;
  // This isn't a coroutine and can't wait. When the lock is taken, for instance while a transport
  // is being built, nothing is reset.
  if (clientMu_->TryLock()) {
    old = std::move(client_);
    clientMu_->Unlock();
  }
  if (old) {
    // The order matters for TcpTransport: this call hands the HTTP/2 session over to be drained,
    // whereas Close alone would cut its running requests.
    old->CloseIdleConnections();
    old->Close();
  }
}

// Both callers hold clientMu_ meanwhile, so no two transports are built at once for the same
// client.
Task<errors::Result<DoHTransportPtr>> DoHClient::createClient(ContextPtr ctx) {
  if (scheme_ == "http") {
    co_return errors::Result<DoHTransportPtr>{std::make_shared<TcpTransport>("http", host_, port_, dialer_, nullptr),
                                                Error{}};
  }
  // "h3" is left out, as it can't be negotiated over TCP. An empty list therefore means that
  // HTTP/3 is the only choice.
  std::vector<std::string> tcpAlpn;
  for (const auto& v : httpVersions_)
    if (v == "http/1.1" || v == "h2") tcpAlpn.push_back(v);
  auto [cfg, err] = upstreamTLSConfig(host_, skipCertVerify_, tcpAlpn);
  if (err) co_return errors::Result<DoHTransportPtr>{nullptr, Errorf("[%s] initializing http transport: %w", url_, err)};
  Error h3err;
  if (has(httpVersions_, "h3")) {
    DoHH3Factory f;
    {
      std::lock_guard lk(h3Mu);
      f = h3Factory;
    }
    if (!f) {
      h3err = Error::New("HTTP/3 is not available in this build");
    } else {
      // A copy, because cfg keeps its own protocol list for the TCP handshake.
      auto h3cfg = std::make_shared<tls::Config>(*cfg);
      h3cfg->NextProtos = {"h3"};
      // A named value: g++ 12 mishandles a braced temporary inside co_await.
      auto earlyRejected = [weak = weak_from_this()] {
        // The transport keeps this callback and the client keeps the transport; a strong reference
        // here would be a cycle that frees neither.
        if (auto self = weak.lock()) self->resetQUICConfig();
      };
      DoHH3Params params{host_, port_, dialer_, h3cfg, cfg, tcpAlpn.empty(), url_, getQUICConfig(), earlyRejected};
      auto [t, e] = co_await f(ctx, std::move(params));
      if (!e) {
        log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", url_);
        co_return errors::Result<DoHTransportPtr>{t, Error{}};
      }
      // Not fatal yet: the reason is only logged when a TCP version can take over.
      h3err = e;
    }
  }
  log::Debugln("[%s] using HTTP/2 for this upstream: %v", url_, h3err ? h3err.Text() : std::string("<nil>"));
  if (tcpAlpn.empty()) {
    co_return errors::Result<DoHTransportPtr>{
        nullptr, Errorf("[%s] initializing http transport: %w", url_,
                        Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"))};
  }
  co_return errors::Result<DoHTransportPtr>{std::make_shared<TcpTransport>("https", host_, port_, dialer_, cfg),
                                              Error{}};
}

Task<DoHClient::ClientResult> DoHClient::getClient(ContextPtr ctx) {
  // Taken before the lock, so that the time spent queued behind other queries counts.
  TimePoint start = Clock::now();
  co_await clientMu_->Lock();
  ClientResult out;
  if (client_) {
    out.client = client_;
    // Tells ExchangeContext that the transport was used before and may have gone stale. A ready
    // client is taken however long the wait was.
    out.existing = true;
  } else if (Clock::now() - start > kClientLockLimit) {
    out.err = Errorf("timeout exceeded: %s", std::to_string(
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
                                                 "ms");
  } else {
    log::Debugln("%s", "creating a new http client");
    auto [c, err] = co_await createClient(ctx);
    // Null after a failure, so the next query tries to build one again.
    client_ = c;
    out.client = c;
    out.err = err;
  }
  clientMu_->Unlock();
  co_return out;
}

// Replaces whatever client_ holds by then, under the lock that getClient takes, so queries
// arriving meanwhile wait for the new transport.
Task<errors::Result<DoHTransportPtr>> DoHClient::resetClient(ContextPtr ctx, Error cause) {
  co_await clientMu_->Lock();
  if (client_) {
    client_->CloseIdleConnections();
    client_->Close();
    client_ = nullptr;
  }
  log::Debugln("re-creating the http client due to %v", cause.Text());
  auto [c, err] = co_await createClient(ctx);
  client_ = c;
  clientMu_->Unlock();
  co_return errors::Result<DoHTransportPtr>{c, err};
}

Task<MsgResult> DoHClient::exchangeHTTPS(ContextPtr ctx, DoHTransportPtr client, const dnsmsg::Msg& m) {
  std::vector<std::uint8_t> wire;
  if (Error e = m.Pack(wire)) co_return MsgResult{{}, Errorf("packing message: %w", e)};
  std::string target = path_ + "?dns=" + base64URL(wire);
  std::string requestURL = scheme_ + "://" + net::JoinHostPort(host_, port_) + target;
  // The attempt ends after 5 seconds or with the caller's context, whichever comes first.
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  DoHResponse r = co_await client->RoundTrip(rctx, target, kBodyLimit);
  cancel();
  if (r.err) {
    if (r.err.Is(bodyTooLarge())) co_return MsgResult{{}, Errorf("reading %s: %w", requestURL, r.err)};
    co_return MsgResult{{}, Errorf("requesting %s: %w", requestURL, r.err)};
  }
  if (r.status != 200) co_return MsgResult{{}, Errorf("expected status %d, got %d from %s", 200, r.status, requestURL)};
  dnsmsg::Msg reply;
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
  if (Error e = reply.Unpack(body))
    co_return MsgResult{{}, Errorf("unpacking response from %s: body is %s: %w", requestURL, r.body, e)};
  // The query went out with id 0, so the server has to echo 0.
  if (reply.id != m.id) co_return MsgResult{std::move(reply), dnsmsg::ErrIdMismatch()};
  if (Error e = CheckReplyQuestion(m, reply)) co_return MsgResult{{}, e};
  co_return MsgResult{std::move(reply), {}};
}

Task<MsgResult> DoHClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  const std::uint16_t id = m.id;
  // Equal questions then give equal URLs, which HTTP caches can answer; the caller's id is put
  // back into the reply at the end.
  m.id = 0;
  ClientResult c = co_await getClient(ctx);
  if (c.err) co_return MsgResult{{}, Errorf("failed to init http client: %w", c.err)};
  MsgResult res = co_await exchangeHTTPS(ctx, c.client, m);
  auto shouldRetry = [](const Error& e) { return errors::IsTimeout(e) || transport::quic::IsRetryableClose(e); };
  // Only a transport that existed before is worth a retry, since a timeout on a new one isn't due
  // to staleness. Each of the two retries runs on a newly built transport.
  for (int retries = 0; c.existing && res.err() && shouldRetry(res.err()) && !ctx->Err() && retries < 2; ++retries) {
    auto [fresh, err] = co_await resetClient(ctx, res.err());
    if (err) co_return MsgResult{{}, Errorf("failed to reset http client: %w", err)};
    res = co_await exchangeHTTPS(ctx, fresh, m);
  }
  // Whatever failure is left, a bad status included, the transport is rebuilt for later queries.
  // This query still fails, with both errors in its text.
  if (res.err() && !ctx->Err()) {
    auto [fresh, err] = co_await resetClient(ctx, res.err());
    res = MsgResult{{}, Errorf("%w (resErr:%v)", res.err(), err ? err.Text() : std::string("<nil>"))};
  }
  if (!res.err()) res.value().id = id;
  co_return res;
}

ClientPtr NewDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                       const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                       const std::string& proxyName) {
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  // Replaces the list instead of adding to it: there is then no race against TLS and no fallback
  // to TCP, unlike with preferH3.
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") versions = {"h3"};
  auto skip = params.find("skip-cert-verify");
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName);
  return std::make_shared<DoHClient>(url, std::move(dialer), std::move(versions),
                                     skip != params.end() && skip->second == "true");
}

}  // namespace ostrel::dns
