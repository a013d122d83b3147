/*
 * Runs an HTTP server that hands HTTP/1.1 requests and HTTP/2 streams to one handler in the same
 * request form. Serve accepts connections and gives each its own connTask, which wraps the
 * connection if asked to and picks ServeConn, a loop over one connection's requests, or serveH2,
 * whose session calls serveStream for a stream. The handler answers through a ResponseWriter, and
 * a request it neither answers nor takes over gets an empty 200. The connection sets, the listener
 * and the closed flag are shared under mu_, which is how Drain and Close find what to end while
 * the tasks run.
 */
#include "core/kernel/transport/http/server.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/http/body.hpp"

namespace ostrel::transport::http {
namespace {

// A view without a copy: the string must live until the awaited write is done, which is why
// callers keep it in a local of the coroutine.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

// The casts matter because std::tolower is undefined for negative values, which a plain char may
// hold.
bool LowerEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the connection through one buffer that outlives each request, so
// bytes of a pipelined request are kept.
class Reader {
 public:
  // link must stay declared before buf, since buf refers into the object that link owns. link is
  // shared so that a BodyConn or a watch can use the same buffer.
  explicit Reader(net::ConnPtr conn) : link(std::make_shared<BufferedConn>(std::move(conn))), buf(link->buf) {}
  BufferedConnPtr link;
  std::string& buf;

  Task<Error> More() { return link->More(); }

  // A line ending in CRLF (without it) from the front of buf.
  Task<Error> Line(std::string& out, std::size_t max) {
    for (;;) {
      auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        out = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        co_return Error{};
      }
      // Reached only while no CRLF is buffered, so it bounds what piles up during the wait: with
      // max 2, two bytes still wait for more and three are an error.
      if (buf.size() > max) co_return Error::New("http: line too long");
      if (Error e = co_await More()) co_return e;
    }
  }

  // Up to n bytes appended to out, the rest of n read and dropped once out
  // holds limit bytes.
  Task<Error> Exact(std::uint64_t n, std::string& out, std::size_t limit) {
    while (n > 0) {
      if (buf.empty()) {
        if (Error e = co_await More()) co_return e;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
      // Bytes past the limit are still taken off buf. With n 10, 6 bytes buffered, 3 in out and
      // limit 5, take is 6, keep is 2 and 4 bytes remain to be read; the next rounds keep none.
      std::size_t keep = out.size() < limit ? std::min(take, limit - out.size()) : 0;
      out.append(buf, 0, keep);
      buf.erase(0, take);
      n -= take;
    }
    co_return Error{};
  }
};

// The body into req.body, at most limit + 1 bytes kept.
Task<void> ReadBody(Reader& r, ServerRequest& req, std::size_t limit) {
  auto [f, e] = GetBodyFraming(req.head.fields);
  if (e) {
    req.bodyErr = e;
    co_return;
  }
  const std::size_t keep = limit + 1;
  if (f.hasLength) {
    if (f.length > keep) {
      // Read what fits the limit; the rest is never read.
      req.bodyTooLarge = true;
      req.bodyErr = co_await r.Exact(keep, req.body, keep);
      co_return;
    }
    req.bodyErr = co_await r.Exact(f.length, req.body, keep);
    co_return;
  }
  // Neither a length nor chunks means the request has no body, and what follows in buf is the next
  // request.
  if (!f.chunked) co_return;
  for (;;) {
    std::string line;
    if (Error e = co_await r.Line(line, 4096)) {
      req.bodyErr = e;
      co_return;
    }
    std::uint64_t size = 0;
    std::string_view hex(line);
    // Cuts off chunk extensions: "1a;x=y" leaves "1a", a size of 26. Without a ";" the whole line
    // stays.
    hex = hex.substr(0, hex.find(';'));
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    // The entire text must be one hex number that fits 64 bits; a trailing space or an overflow is
    // an error too.
    if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) {
      req.bodyErr = Error::New("http: bad chunk size");
      co_return;
    }
    if (size == 0) break;
    if (req.body.size() + size > keep) {
      req.bodyTooLarge = true;
      co_await r.Exact(keep - req.body.size(), req.body, keep);
      co_return;
    }
    if (Error e = co_await r.Exact(size, req.body, keep)) {
      req.bodyErr = e;
      co_return;
    }
    std::string crlf;
    // The data must be followed directly by CRLF, so the line read here has to be empty; any text
    // in it means the chunk was longer than its stated size.
    if (Error e = co_await r.Line(crlf, 2); e || !crlf.empty()) {
      req.bodyErr = e ? e : Error::New("http: bad chunk end");
      co_return;
    }
  }
  // Trailer fields up to the blank line.
  for (;;) {
    std::string line;
    if (Error e = co_await r.Line(line, 8192)) {
      req.bodyErr = e;
      co_return;
    }
    // Trailers are dropped but must be consumed, or a pipelined request would not start at the
    // front of buf.
    if (line.empty()) break;
  }
}

Task<void> WatchStream(h2::StreamPtr st, std::shared_ptr<net::detail::AsyncEvent> gone) {
  co_await st->Closed();
  gone->Set();
}

// Reads what follows a streamed request until the connection ends: the
// client has nothing more to send on it, so only its end matters.
Task<void> WatchLink(BufferedConnPtr link, std::shared_ptr<net::detail::AsyncEvent> gone) {
  while (!gone->IsSet()) {
    // The bytes are not wanted, and clearing before each read keeps the buffer from growing for as
    // long as the client stays.
    link->buf.clear();
    if (Error e = co_await link->More()) break;
  }
  gone->Set();
}

}  // namespace

// On a bad escape out keeps its old content.
bool Unescape(std::string_view in, std::string& out, bool plusAsSpace) {
  auto r = convert::Unescape(in, plusAsSpace);
  if (r.err()) return false;
  out = std::move(r).value();
  return true;
}

std::string ServerRequest::Query(std::string_view name) const {
  std::string_view q(query);
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would never end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = part.find('=');
    std::string key;
    // Keys are compared after decoding, so "%61=1" matches "a". A key that does not decode is
    // skipped, while a bad value of the matching key ends the search with an empty result.
    if (!Unescape(part.substr(0, eq), key, true) || key != name) continue;
    std::string value;
    if (eq == std::string_view::npos) return {};
    if (!Unescape(part.substr(eq + 1), value, true)) return {};
    return value;
  }
  return {};
}

// Tells a parameter without a value from an absent one: for "a&b=1" this is true for "a", where
// Query returns an empty string.
bool ServerRequest::HasQuery(std::string_view name) const {
  std::string_view q(query);
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    std::string key;
    if (Unescape(part.substr(0, part.find('=')), key, true) && key == name) return true;
  }
  return false;
}

// HTTP/2 requires pseudo-fields before the others and field names in lower case, hence ":status"
// first and the conversion below.
h2::HeaderList ResponseWriter::StreamHead(int status) const {
  h2::HeaderList head{{":status", std::to_string(status)}};
  for (const auto& [k, v] : headers_.All()) {
    std::string name = k;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Connection-specific fields do not exist in HTTP/2.
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
    head.push_back({std::move(name), v});
  }
  return head;
}

// Acts only on an HTTP/2 reply begun with StartStream, as Reply ends its stream itself and
// ServeConn closes an HTTP/1.1 connection after a chunked reply. The result is ignored, also when
// EndStream has already closed this side.
Task<void> ResponseWriter::Finish() {
  if (stream_ && streaming_) {
    if (auto* hc = dynamic_cast<net::HalfCloser*>(stream_.get())) (void)hc->CloseWrite();
  }
  co_return;
}

Task<Error> ResponseWriter::Reply(int status, std::string_view body) {
  if (started_ || hijacked_) co_return Error::New("http: reply already written");
  // Set before anything is written, so a reply whose write fails still counts as started and no
  // second head can follow it.
  started_ = true;
  status_ = status;
  if (stream_) {
    h2::HeaderList head = StreamHead(status);
    if (status == 204 || status == 304) body = {};
    head.push_back({"content-length", std::to_string(body.size())});
    // An empty body lets the head end the stream, so neither a write nor CloseWrite follows.
    if (Error e = stream_->Respond(std::move(head), body.empty())) co_return e;
    if (body.empty()) co_return Error{};
    auto [n, err] = co_await stream_->Write(Bytes(body));
    (void)n;
    if (!err) err = stream_->CloseWrite();
    co_return err;
  }
  ResponseHead h;
  h.code = status;
  h.fields = headers_;
  if (status != 204 && status != 304) h.fields.Set("Content-Length", std::to_string(body.size()));
  else body = {};
  std::string out = WriteResponseHead(h);
  out.append(body);
  auto [n, err] = co_await conn_->Write(Bytes(out));
  (void)n;
  co_return err;
}

Task<Error> ResponseWriter::StartStream(int status) {
  if (started_ || hijacked_) co_return Error::New("http: reply already written");
  started_ = true;
  streaming_ = true;
  status_ = status;
  // Runs before the head goes out: it reaches Server::streaming, which marks the connection for
  // Drain, or closes it if the server has already stopped.
  if (onStream) onStream();
  if (stream_) co_return stream_->Respond(StreamHead(status), false);
  ResponseHead h;
  h.code = status;
  h.fields = headers_;
  h.fields.Set("Transfer-Encoding", "chunked");
  std::string out = WriteResponseHead(h);
  auto [n, err] = co_await conn_->Write(Bytes(out));
  (void)n;
  co_return err;
}

Task<Error> ResponseWriter::Chunk(std::string_view data) {
  if (!streaming_) co_return Error::New("http: not a stream");
  // An empty chunk would be written with size 0, which is the end marker of a chunked body.
  if (data.empty()) co_return Error{};
  if (stream_) {
    auto [n, err] = co_await stream_->Write(Bytes(data));
    (void)n;
    co_return err;
  }
  // A 64-bit size needs at most 16 hex digits, so to_chars cannot run out of room. For 26 bytes
  // the chunk is "1a", CRLF, the data and CRLF.
  char size[20];
  auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  std::string out(size, p);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
  auto [n, err] = co_await conn_->Write(Bytes(out));
  (void)n;
  co_return err;
}

Task<Error> ResponseWriter::EndStream() {
  // A second call, or one on a reply that is not a stream, does nothing, so the end marker is
  // written only once.
  if (!streaming_ || ended_) co_return Error{};
  ended_ = true;
  if (stream_) co_return stream_->CloseWrite();
  auto [n, err] = co_await conn_->Write(Bytes("0\r\n\r\n"));
  (void)n;
  co_return err;
}

net::ConnPtr ResponseWriter::Hijack() {
  // Blocks later replies and makes ServeConn return without closing the connection.
  hijacked_ = true;
  return conn_;
}

void Server::track(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  // A connection that arrives after the stop was not seen by Close or Drain, so it is closed here.
  if (closed_) {
    c->Close();
    return;
  }
  conns_.insert(c);
}

void Server::untrack(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
  busy_.erase(c);
}

bool Server::retrack(const net::ConnPtr& raw, const net::ConnPtr& wrapped) {
  std::lock_guard lk(mu_);
  // Nothing to erase means that the server stopped during the wrap. Erasing and inserting under
  // one lock leaves no moment in which a stop could miss the connection.
  if (conns_.erase(raw) == 0) return false;
  conns_.insert(wrapped);
  return true;
}

bool Server::enter(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  if (closed_ && !conns_.contains(c)) return false;
  // false marks a request whose reply is not a stream, the one state that Drain spares.
  busy_[c] = false;
  return true;
}

void Server::streaming(const net::ConnPtr& c) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      busy_[c] = true;
      return;
    }
    // The server stopped while this request was being handled. Drain had spared it, but a stream
    // may have no end, so it is closed now.
    conns_.erase(c);
    busy_.erase(c);
  }
  c->Close();
}

bool Server::leave(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  busy_.erase(c);
  if (!closed_) return true;
  conns_.erase(c);
  return false;
}

void Server::Drain() {
  net::ListenerPtr l;
  std::vector<net::ConnPtr> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    l = std::move(listener_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto b = busy_.find(*it);
      // Spares only a request with an ordinary reply; its connection stays in conns_ until leave
      // returns false and ServeConn closes it.
      if (b != busy_.end() && !b->second) {
        ++it;
        continue;
      }
      idle.push_back(*it);
      if (b != busy_.end()) busy_.erase(b);
      it = conns_.erase(it);
    }
  }
  // Closed after the lock is released, so tasks that end because of it can take mu_ in untrack.
  if (l) l->Close();
  for (const auto& c : idle) c->Close();
}

bool Server::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Server::Close() {
  net::ListenerPtr l;
  std::unordered_set<net::ConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    l = std::move(listener_);
    // Takes every tracked connection, amid a request or not, unlike Drain.
    conns.swap(conns_);
    busy_.clear();
  }
  if (l) l->Close();
  for (const auto& c : conns) c->Close();
}

Task<void> Server::connTask(std::shared_ptr<Server> self, net::ConnPtr conn) {
  net::ConnPtr raw = conn;
  // Tracked before the wrap, so that a stop during a handshake closes the raw connection.
  self->track(raw);
  if (self->wrap) {
    auto [wrapped, err] = co_await self->wrap(conn);
    if (err || !wrapped) {
      self->untrack(raw);
      raw->Close();
      co_return;
    }
    conn = std::move(wrapped);
    if (!self->retrack(raw, conn)) {
      conn->Close();
      co_return;
    }
  }
  if (self->isH2 && self->isH2(conn)) {
    co_await self->serveH2(conn);
  } else {
    co_await self->ServeConn(conn);
  }
  self->untrack(conn);
}

namespace {
// The session's handler: a plain object, so no capturing lambda becomes a
// coroutine.
struct StreamHandler {
  // Keeps the server alive for as long as the session holds its handler.
  std::shared_ptr<Server> server;
  Task<void> operator()(h2::StreamPtr st) const;
};
}  // namespace

Task<void> Server::serveStream(std::shared_ptr<Server> self, h2::StreamPtr st) {
  ServerRequest req;
  req.remote = st->RemoteAddr();
  req.local = st->LocalAddr();
  for (const auto& f : st->Request()) {
    if (f.name == ":method") req.head.method = f.value;
    else if (f.name == ":path") req.head.target = f.value;
    else if (f.name == ":authority") req.head.fields.Add("Host", f.value);
    else if (!f.name.empty() && f.name[0] != ':') req.head.fields.Add(CanonicalKey(f.name), f.value);
  }
  req.head.proto = "HTTP/2.0";
  auto q = req.head.target.find('?');
  req.path = req.head.target.substr(0, q);
  if (q != std::string::npos) req.query = req.head.target.substr(q + 1);
  if (req.path.empty()) req.path = "/";
  const std::size_t keep = self->options_.maxBody + 1;
  std::byte buf[16 * 1024];
  // A set bodyErr also skips the streaming choice and the read loop below.
  if (self->readBody && !self->readBody(req.head)) req.bodyErr = Error::New("http: request body not read");
  if (!req.bodyErr && self->streamBody && self->streamBody(req.head)) {
    req.bodyStream = st;
    req.gone = std::make_shared<net::detail::AsyncEvent>();
    req.watchGone = [st, gone = req.gone] { rt::Spawn(st->GetExecutor(), WatchStream(st, gone), "http stream watch"); };
  }
  while (!req.bodyErr && !req.bodyStream) {
    auto [n, err] = co_await st->Read(buf);
    // Bytes are handled before the error because one read may return both.
    if (n > 0) {
      // With maxBody 10, keep is 11: after 8 bytes a read of 5 has room for 3, the body reaches 11
      // and counts as too large.
      std::size_t room = keep > req.body.size() ? keep - req.body.size() : 0;
      req.body.append(reinterpret_cast<const char*>(buf), std::min(n, room));
      if (req.body.size() >= keep) {
        req.bodyTooLarge = true;
        break;
      }
    }
    if (err) {
      if (!err.Is(errors::EOF_())) req.bodyErr = err;
      break;
    }
  }
  ResponseWriter w(st);
  co_await self->handler_(req, w);
  if (!w.Started()) co_await w.Reply(200, "");
  co_await w.Finish();
}

Task<void> StreamHandler::operator()(h2::StreamPtr st) const { return Server::serveStream(server, std::move(st)); }

Task<void> Server::ServeOne(std::shared_ptr<Server> self, net::ConnPtr conn, bool h2) {
  self->track(conn);
  if (h2) co_await self->serveH2(conn);
  else co_await self->ServeConn(conn);
  self->untrack(conn);
}

Task<void> Server::serveH2(net::ConnPtr conn) {
  h2::SessionPtr session = h2::NewServer(conn, StreamHandler{shared_from_this()});
  (void)co_await session->Wait();
}

Task<Error> Server::Serve(net::ListenerPtr listener) {
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that stores the listener, so either Close finds the listener or this
    // call sees the stop.
    if (closed_) {
      listener->Close();
      co_return Error{};
    }
    listener_ = listener;
  }
  for (;;) {
    auto [conn, err] = co_await listener->Accept();
    if (err) {
      if (Closed()) co_return Error{};
      co_return err;
    }
    rt::Spawn(conn->GetExecutor(), connTask(shared_from_this(), conn), "http server connection");
  }
}

Task<void> Server::ServeConn(net::ConnPtr conn) {
  Reader r(conn);
  for (;;) {
    ServerRequest req;
    req.remote = conn->RemoteAddr();
    req.local = conn->LocalAddr();
    ParseResult pr;
    for (;;) {
      // Parses before reading, so a pipelined request already in buf is served without waiting for
      // the client.
      pr = ParseRequestHead(r.buf, req.head, options_.head);
      if (pr.state != ParseState::NeedMore) break;
      if (Error e = co_await r.More()) {
        conn->Close();
        co_return;
      }
    }
    if (pr.state == ParseState::Bad) {
      ResponseWriter w(conn);
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.Headers().Set("Connection", "close");
      co_await w.Reply(400, "400 Bad Request");
      conn->Close();
      co_return;
    }
    // Removes the head only; the first body bytes may already be in buf and stay at its front.
    r.buf.erase(0, pr.consumed);
    if (!enter(conn)) {
      conn->Close();
      co_return;
    }
    const std::string& target = req.head.target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (req.path.empty()) req.path = "/";
    std::shared_ptr<BodyConn> stream;
    if (readBody && !readBody(req.head)) {
      // The body stays unread, so the connection cannot go on.
      req.bodyErr = Error::New("http: request body not read");
    } else if (streamBody && streamBody(req.head)) {
      auto [f, e] = GetBodyFraming(req.head.fields);
      if (e) {
        req.bodyErr = e;
      } else {
        // The watch starts when asked for and the body has ended, so it
        // never takes body bytes.
        auto gone = req.gone = std::make_shared<net::detail::AsyncEvent>();
        // Two events can come in either order, and the later one starts the watch: asked first
        // gives (true, false), and the end of the body then finds the first flag set.
        auto state = std::make_shared<std::pair<bool, bool>>(false, false);  // asked, body ended
        auto start = [link = r.link, gone] { rt::Spawn(link->conn->GetExecutor(), WatchLink(link, gone), "http watch"); };
        req.bodyStream = stream = std::make_shared<BodyConn>(r.link, f, false, [state, start] {
          state->second = true;
          if (state->first) start();
        });
        if (stream->Done()) state->second = true;
        req.watchGone = [state, start] {
          if (state->first) return;
          state->first = true;
          if (state->second) start();
        };
      }
    } else {
      co_await ReadBody(r, req, options_.maxBody);
    }

    bool close = req.bodyTooLarge || req.bodyErr || LowerEquals(req.head.fields.Get("Connection"), "close") ||
                 req.head.proto == "HTTP/1.0";
    ResponseWriter w(conn);
    // Set before the handler runs, since the handler may send the head itself.
    if (close) w.Headers().Set("Connection", "close");
    w.onStream = [self = shared_from_this(), conn] { self->streaming(conn); };
    co_await handler_(req, w);
    // The request is over: a watch on its client that never saw the body
    // end would otherwise wait, and hold the request's state, forever.
    if (req.gone) req.gone->Set();
    if (w.Hijacked()) {
      (void)leave(conn);
      co_return;
    }
    // A body the handler left unread cannot be skipped safely.
    if (stream && !stream->Done()) close = true;
    if (!w.Started()) {
      Error e = co_await w.Reply(200, "");
      if (e) close = true;
    }
    if (w.Streaming()) {
      // A stream ends only when its writes fail.
      conn->Close();
      co_return;
    }
    // Called once the reply is out, as until then the busy entry is what keeps Drain from closing
    // the connection.
    if (!leave(conn)) close = true;
    if (close) {
      conn->Close();
      co_return;
    }
  }
}

}  // namespace ostrel::transport::http
