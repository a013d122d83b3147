/*
 * Sends an HTTP/1 request on a connection of its own and returns the response with its body still
 * to be read. HttpRequest checks and normalises the input, then loops over redirects; for each hop
 * roundTrip dials through dialConn, adds TLS for https, gives the connection to a ConnResponse,
 * writes the request and reads the head. That object decodes the body as it is read, counts it
 * against the limit and closes the connection when the context ends, on Close or when destroyed.
 * The tunnel and the TLS client are process-wide and read afresh for each hop.
 */
#include "core/kernel/component/http/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::http {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Bounds how much of an unfinished size or trailer line may pile up before more is read.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr int kMaxRedirects = 10;
// Covers the handshake alone; dialing and the exchange afterwards run under the caller's context.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

atomic::TypedValue<constant::TunnelPtr> globalTunnel{constant::TunnelPtr{}};
tls::Option tlsOption(std::string serverName, const CAOption& o) {
  tls::Option opt;
  opt.TLSConfig = std::make_shared<tls::Config>();
  opt.TLSConfig->ServerName = std::move(serverName);
  opt.Fingerprint = o.Fingerprint;
  opt.ZeroTrust = o.ZeroTrust;
  opt.Certificate = o.Certificate;
  opt.PrivateKey = o.PrivateKey;
  return opt;
}

// Builds a configuration only to see whether the options are usable, so that a bad certificate
// setting fails before a connection is made.
Error checkTLS(const CAOption& o) { return tls::GetTLSConfig(tlsOption({}, o)).err(); }

Task<constant::DialResult> handshakeTLS(ContextPtr ctx, net::ConnPtr conn, std::string serverName, CAOption o) {
  auto [cfg, err] = tls::GetTLSConfig(tlsOption(std::move(serverName), o));
  if (err) co_return constant::DialResult{nullptr, err};
  tls::ClientResult r = co_await tls::Client(std::move(ctx), std::move(conn), std::move(cfg));
  if (r.err()) co_return constant::DialResult{nullptr, r.err()};
  co_return constant::DialResult{std::move(r.value()), {}};
}

std::mutex tlsMu;
TLSClient tlsClient{checkTLS, handshakeTLS};

// Hands out a copy, so the mutex is not held while a handshake is suspended.
TLSClient currentTLS() {
  std::lock_guard<std::mutex> g(tlsMu);
  return tlsClient;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  // One byte left gives two characters and two signs of padding: a becomes YQ==.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += '=';
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two more characters: in a%4 the sign is at 1 and 1 + 2 reaches the size 3,
    // so it fails.
    if (i + 2 >= in.size()) return false;
    int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h << 4 | l);
    i += 2;
  }
  return true;
}

// The parts of an absolute http or https URL that a request needs.
struct URL {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string user, password;
  std::string host;  // without brackets
  std::string port;  // empty: the scheme's
  std::string requestURI;  // path and query, "/" at least

  std::string hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) h += ":" + port;
    return h;
  }
  std::string address() const {
    std::string p = port.empty() ? (scheme == "https" ? "443" : "80") : port;
    // An IPv6 host gets its brackets back: ::1 under https without a port dials [::1]:443.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + p;
  }
  std::string text() const { return scheme + "://" + hostHeader() + requestURI; }
};

// Fills u, which must be newly made, since userinfo absent from raw leaves its fields as they are.
// Any scheme is accepted; HttpRequest restricts it afterwards.
Error parseURL(std::string_view raw, URL& u) {
  auto fail = [&](std::string_view why) { return Errorf("parse %q: %s", std::string(raw), std::string(why)); };
  // Rejects spaces and control bytes, as host and path go into the request head unescaped, where a
  // line break would start a new field.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return fail("invalid character in URL");
  auto colon = raw.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  u.scheme = lower(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon + 3);
  // The fragment is never sent, and cutting it first keeps its slashes or at signs out of the
  // splits below.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view pathq = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last at sign ends the userinfo and the first colon splits it: u:p@q@h gives user u,
  // password p@q and host h.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    auto c = ui.find(':');
    if (!unescape(ui.substr(0, c), u.user)) return fail("invalid userinfo");
    if (c != std::string_view::npos && !unescape(ui.substr(c + 1), u.password)) return fail("invalid userinfo");
  }
  std::string_view host = authority, port;
  // Brackets protect the colons of an IPv6 address: [::1]:8080 gives host ::1 and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    auto rb = authority.find(']');
    if (rb == std::string_view::npos) return fail("missing ']' in host");
    host = authority.substr(1, rb - 1);
    std::string_view after = authority.substr(rb + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port after host");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return fail(Sprintf("invalid port %q after host", std::string(":") + std::string(port)));
  // An empty port, as in h:, is accepted and means the scheme's default. Otherwise 65535 is the
  // largest value, and a number too long for unsigned is reported through ec.
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || v > 65535) return fail("invalid port");
  }
  u.host = std::string(host);
  u.port = std::string(port);
  if (pathq.empty()) u.requestURI = "/";
  else if (pathq.front() == '?') u.requestURI = "/" + std::string(pathq);
  else u.requestURI = std::string(pathq);
  return {};
}

// Resolves a Location header against the URL of the request it answered.
std::string resolveReference(const URL& base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  if (loc.substr(0, 2) == "//") return base.scheme + ":" + std::string(loc);
  std::string origin = base.scheme + "://" + base.hostHeader();
  if (!loc.empty() && loc.front() == '/') return origin + std::string(loc);
  // The query goes first, as it may hold slashes. From /a/b?x=/c, the reference d leads to /a/d.
  std::string path = base.requestURI.substr(0, base.requestURI.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + std::string(loc);
}

// An empty name fails. Header names go through this check too.
bool methodValid(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// A line break in a value would end the field and let the rest be read as another one.
bool headerValueValid(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool headerNameValid(std::string_view v) { return methodValid(v); }

// --- the connection ------------------------------------------------------

// Hands one end of an in-process pair to the routing engine as an inner
// connection for address; the other end is the request's connection.
Task<void> serveInner(constant::TunnelPtr tunnel, net::ConnPtr conn, constant::MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

Task<constant::DialResult> dialConn(ContextPtr ctx, std::string address, std::string specialProxy) {
  // With a tunnel set, the far end of the pipe is served by a task of its own and the near end
  // returned at once, so success here does not tell whether the target can be reached.
  if (constant::TunnelPtr tunnel = globalTunnel.Load()) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::INNER;
    m->DNSMode = constant::DNSMode::Normal;
    m->Process = "ostrel";
    m->SpecialProxy = specialProxy;
    // A true result is an error: an address the metadata cannot take goes to the dialer instead,
    // and specialProxy then has no effect.
    if (!m->SetRemoteAddress(address)) {
      auto [left, right] = deadline::Pipe();
      rt::Spawn(rt::NewStrand(), serveInner(tunnel, right, m), "http.inner");
      co_return constant::DialResult{left, {}};
    }
  }
  std::string network = "tcp";
  constant::DialResult d = co_await dialer::DialContext(ctx, network, address);
  co_return d;
}

// The response body over the connection that carried the head.
class ConnResponse final : public Response {
 public:
  // None has no body, Length and Chunked count down remaining, and UntilEOF ends when the peer
  // closes.
  enum class Mode { None, Length, Chunked, UntilEOF };

  ConnResponse(net::ConnPtr conn, ContextPtr ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {
    // The callback holds the connection weakly, so waiting for the context does not keep it alive.
    std::weak_ptr<net::Conn> weak = conn_;
    cb_ = ctx_->AfterFunc([weak] {
      if (auto c = weak.lock()) c->Close();
    });
  }
  ~ConnResponse() override { Close(); }

  void Close() override {
    // Close runs again from the destructor, so a second call must do nothing.
    if (closed_) return;
    closed_ = true;
    if (cb_) ctx_->Stop(cb_);
    conn_->Close();
  }

  // The most body bytes handed out; more is ErrBodyTooLarge.
  std::int64_t limit = kDefaultBodyLimit;
  std::int64_t delivered = 0;
  // Bytes already buffered after the head.
  std::vector<char> buf;
  std::size_t pos = 0;
  Mode mode = Mode::UntilEOF;
  std::uint64_t remaining = 0;  // Length: body bytes left; Chunked: of this chunk
  // True once a chunk size has been read; the next size line is then preceded by the line end that
  // closes the chunk's data.
  bool chunkStarted = false;
  bool done = false;

  // Reads more bytes from the connection into buf.
  Task<Error> fill() {
    // Space is reused only once everything is consumed; otherwise the new bytes join the unread
    // ones.
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    std::array<std::byte, 16384> tmp;
    IoResult r = co_await conn_->Read(tmp);
    // Bytes are kept even if an error came with them. A read with neither counts as the end of the
    // stream.
    if (r.value() > 0) {
      const char* p = reinterpret_cast<const char*>(tmp.data());
      buf.insert(buf.end(), p, p + r.value());
      co_return Error{};
    }
    co_return fixErr(r.err() ? r.err() : errors::EOF_());
  }

  // A closed connection because the scope ended reads as the scope's error.
  Error fixErr(const Error& e) const {
    if (Error c = ctx_->Err()) return c;
    return e;
  }

  // One line without its end; grows buf as needed.
  Task<Error> readLine(std::string& line, std::size_t max) {
    for (;;) {
      auto it = std::find(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.end(), '\n');
      if (it != buf.end()) {
        std::size_t end = static_cast<std::size_t>(it - buf.begin());
        line.assign(buf.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        co_return Error{};
      }
      if (buf.size() - pos > max) co_return Error::New("http: line too long");
      Error e = co_await fill();
      // The stream may not end inside a line, so a plain end of file becomes an unexpected one.
      if (e) co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
    }
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (closed_) co_return IoResult{0, Error::New("http: read on closed response body")};
    if (p.empty()) co_return IoResult{};
    for (;;) {
      if (done) co_return IoResult{0, errors::EOF_()};
      if (mode == Mode::None) {
        done = true;
        continue;
      }
      // Zero here means between chunks. After the first one, the line end behind the chunk's data
      // is read, and nothing may stand before it.
      if (mode == Mode::Chunked && remaining == 0) {
        std::string line;
        if (chunkStarted) {
          if (Error e = co_await readLine(line, kMaxChunkLine)) co_return IoResult{0, e};
          if (!line.empty()) co_return IoResult{0, Error::New("http: malformed chunked encoding")};
        }
        chunkStarted = true;
        if (Error e = co_await readLine(line, kMaxChunkLine)) co_return IoResult{0, e};
        // An extension after the semicolon is ignored: 1a;x=y gives 26.
        std::string_view sz = trim(std::string_view(line).substr(0, line.find(';')));
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
        // The number must fill the field, so 0x1a is refused at the x, and a size beyond 64 bits
        // fails through ec.
        if (sz.empty() || ec != std::errc() || ptr != sz.data() + sz.size())
          co_return IoResult{0, Error::New("http: malformed chunked encoding")};
        if (n == 0) {
          // Trailers up to the empty line.
          for (;;) {
            if (Error e = co_await readLine(line, kMaxChunkLine)) co_return IoResult{0, e};
            if (line.empty()) break;
          }
          done = true;
          continue;
        }
        remaining = n;
      }
      if (mode == Mode::Length && remaining == 0) {
        done = true;
        continue;
      }
      if (pos == buf.size()) {
        Error e = co_await fill();
        if (e) {
          // Only in this mode is a closed connection the normal end; with a length or chunks it
          // means a cut-off body.
          if (mode == Mode::UntilEOF && e.Is(errors::EOF_())) {
            done = true;
            continue;
          }
          co_return IoResult{0, e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e};
        }
      }
      std::size_t n = std::min(p.size(), buf.size() - pos);
      // Keeps the read inside the body or chunk: with 26 bytes remaining, 40 buffered and room for
      // 16, 16 are given and 10 remain.
      if (mode != Mode::UntilEOF) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining));
      // A byte past the limit is in hand: the body is longer than allowed.
      if (delivered + static_cast<std::int64_t>(n) > limit)
        co_return IoResult{0, Errorf("%w: more than %d bytes", ErrBodyTooLarge(), limit)};
      // Reached only when the total stays within limit; a body of exactly limit bytes passes.
      delivered += static_cast<std::int64_t>(n);
      std::memcpy(p.data(), buf.data() + pos, n);
      pos += n;
      if (mode != Mode::UntilEOF) remaining -= n;
      co_return IoResult{n, {}};
    }
  }

  // Public because roundTrip reads the head through it and then replaces it.
  net::ConnPtr conn_;

 private:
  ContextPtr ctx_;
  Context::CallbackId cb_ = 0;
  bool closed_ = false;
};

struct Request {
  std::string method;
  URL url;
  Header header;
  // No value and an empty string differ: the latter sends Content-Length 0 whatever the method.
  std::optional<std::string> body;
  std::string host;  // empty: the URL's
};

namespace th = transport::http;

th::RequestHead buildHead(const Request& req) {
  th::RequestHead h;
  h.method = req.method;
  h.target = req.url.requestURI;
  h.fields.Add("Host", req.host.empty() ? req.url.hostHeader() : req.host);
  for (const auto& [k, vs] : req.header) {
    // These four are left to this function, as a caller's copy could contradict the body and
    // connection in use. The comparison relies on HttpRequest having canonicalised the keys.
    if (k == "Host" || k == "Content-Length" || k == "Connection" || k == "Transfer-Encoding") continue;
    for (const auto& v : vs) h.fields.Add(k, v);
  }
  if (req.body) h.fields.Add("Content-Length", std::to_string(req.body->size()));
  else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") h.fields.Add("Content-Length", "0");
  // Each hop has its own connection, so it is never kept for another request.
  h.fields.Add("Connection", "close");
  return h;
}

Task<ResponseResult> roundTrip(ContextPtr ctx, Request req, std::string specialProxy, CAOption ca,
                               std::int64_t bodyLimit) {
  if (Error e = ctx->Err()) co_return ResponseResult{nullptr, e};
  std::string address = req.url.address();
  constant::DialResult d = co_await dialConn(ctx, address, specialProxy);
  if (d.err()) co_return ResponseResult{nullptr, d.err()};
  net::ConnPtr conn = d.value();
  if (req.url.scheme == "https") {
    TLSClient tls = currentTLS();
    auto [hctx, hcancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
    // The server name comes from the URL, even when WithHost sets another Host header.
    constant::DialResult t = co_await tls.Handshake(hctx, conn, req.url.host, ca);
    hcancel();
    if (t.err()) {
      conn->Close();
      co_return ResponseResult{nullptr, t.err()};
    }
    conn = t.value();
  }
  // Made before the first write, so the end of the context closes the connection during the
  // exchange, and each early return below closes it when resp is dropped.
  auto resp = std::make_shared<ConnResponse>(conn, ctx);
  resp->limit = bodyLimit;
  std::string head = th::WriteRequestHead(buildHead(req));
  if (req.body) head += *req.body;
  IoResult w = co_await conn->Write(std::as_bytes(std::span(head.data(), head.size())));
  if (w.err()) co_return ResponseResult{nullptr, resp->fixErr(w.err())};

  // The head; interim 1xx answers are skipped. A whole head of up to 64 KiB
  // is taken however its lines and fields are split.
  const th::Limits limits{kMaxHeadBytes, kMaxHeadBytes, kMaxHeadBytes};
  th::ResponseHead got;
  for (;;) {
    th::ReadResponseResult rr = co_await th::ReadResponse(resp->conn_, limits);
    if (rr.err) co_return ResponseResult{nullptr, resp->fixErr(rr.err.Is(errors::EOF_()) ? errors::UnexpectedEOF() : rr.err)};
    // Body reads must go through the connection that ReadResponse gives back, not the one passed
    // in.
    resp->conn_ = std::move(rr.conn);
    got = std::move(rr.head);
    // 101 is a final answer, not an interim one, so it ends the loop.
    if (got.code >= 100 && got.code < 200 && got.code != 101) continue;
    break;
  }
  resp->StatusCode = got.code;
  resp->Status = got.Status();
  for (const auto& [k, v] : got.fields.All()) resp->Headers[CanonicalHeaderKey(k)].push_back(v);
  // How the body is delimited.
  if (req.method == "HEAD" || resp->StatusCode == 204 || resp->StatusCode == 304 ||
      (resp->StatusCode >= 100 && resp->StatusCode < 200)) {
    // A HEAD answer may declare a length without sending those bytes, so its framing is not even
    // looked at.
    resp->mode = ConnResponse::Mode::None;
  } else {
    errors::Result<th::BodyFraming> framing = th::GetBodyFraming(got.fields);
    if (framing.err()) co_return ResponseResult{nullptr, framing.err()};
    if (framing.value().chunked) {
      resp->mode = ConnResponse::Mode::Chunked;
    } else if (framing.value().hasLength) {
      resp->mode = ConnResponse::Mode::Length;
      resp->remaining = framing.value().length;
      // ContentLength is signed and is capped for larger values; remaining keeps the full number.
      resp->ContentLength = framing.value().length > static_cast<std::uint64_t>(INT64_MAX)
                                ? INT64_MAX
                                : static_cast<std::int64_t>(framing.value().length);
    } else {
      resp->mode = ConnResponse::Mode::UntilEOF;
    }
  }
  co_return ResponseResult{resp, {}};
}

Error DeclaredTooLarge(std::int64_t declared, std::int64_t limit) {
  return Errorf("%w: %d bytes declared, more than %d", ErrBodyTooLarge(), declared, limit);
}

// The answer that will be handed over: a success that declares a body past
// the limit fails here, before a byte of it is read, and so does an encoded
// body nobody asked for (it would be taken for the content itself, and could
// decode to any size). Other statuses are the caller's to report; ReadAll
// still refuses a body declared past its limit.
ResponseResult checkFinal(ResponseResult r, std::int64_t limit, bool askedEncoding) {
  if (r.value()->StatusCode < 200 || r.value()->StatusCode >= 300) return r;
  std::string encoding = lower(r.value()->GetHeader("Content-Encoding"));
  if (!askedEncoding && !encoding.empty() && encoding != "identity") {
    r.value()->Close();
    return ResponseResult{nullptr, Errorf("http: the server sent a %s-encoded body, which was not asked for", encoding)};
  }
  // A body that declares nothing too large is still counted by ConnResponse::Read as it arrives.
  if (r.value()->ContentLength <= limit) return r;
  const std::int64_t declared = r.value()->ContentLength;
  r.value()->Close();
  return ResponseResult{nullptr, DeclaredTooLarge(declared, limit)};
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) { return transport::http::CanonicalKey(name); }

std::string Response::GetHeader(std::string_view name) const {
  auto it = Headers.find(CanonicalHeaderKey(name));
  // A missing field and an empty one look alike to the caller; of repeated fields the first is
  // returned.
  if (it == Headers.end() || it->second.empty()) return {};
  return it->second.front();
}

Option WithSpecialProxy(std::string name) {
  // HttpRequest applies the options in order, so a later one of the same kind wins.
  return [name = std::move(name)](Options& o) { o.specialProxy = name; };
}
Option WithCAOption(CAOption options) {
  return [options = std::move(options)](Options& o) { o.caOption = options; };
}
Option WithHost(std::string host) {
  return [host = std::move(host)](Options& o) { o.host = host; };
}
Option WithoutRedirects() {
  return [](Options& o) { o.noRedirects = true; };
}
Option WithBodyLimit(std::int64_t bytes) {
  // Zero or less selects the default limit; it does not lift the limit.
  return [bytes](Options& o) { o.bodyLimit = bytes > 0 ? bytes : kDefaultBodyLimit; };
}

std::string UA() { return constant::ReadSettings().GlobalUA; }
bool ETag() { return constant::ReadSettings().ETagSupport; }
Task<constant::DialResult> DialConn(ContextPtr ctx, std::string address, std::string specialProxy) {
  return dialConn(std::move(ctx), std::move(address), std::move(specialProxy));
}

void SetTunnel(constant::TunnelPtr tunnel) { globalTunnel.Store(std::move(tunnel)); }
constant::TunnelPtr GetTunnel() { return globalTunnel.Load(); }
void SetTLSClient(TLSClient client) {
  // Without a handshake both functions return to the built-in ones, even if Check was set.
  if (!client.Handshake) client = TLSClient{checkTLS, handshakeTLS};
  std::lock_guard<std::mutex> g(tlsMu);
  tlsClient = std::move(client);
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("response body too large");
  return e;
}

Task<ReadAllResult> ReadAll(ResponsePtr resp, std::int64_t limit) {
  ReadAllResult out;
  // Refuses by the declared length before reading. Here a limit of zero or less adds no cap of its
  // own.
  if (limit > 0 && resp->ContentLength > limit) {
    out.err() = DeclaredTooLarge(resp->ContentLength, limit);
    co_return out;
  }
  std::array<std::byte, 16384> tmp;
  for (;;) {
    IoResult r = co_await resp->Read(tmp);
    // Bytes are handled before the error, as one read may bring both.
    if (r.value() > 0) {
      if (limit > 0 && out.value().size() + r.value() > static_cast<std::uint64_t>(limit)) {
        out.value().clear();
        out.err() = Errorf("%w: more than %d bytes", ErrBodyTooLarge(), limit);
        co_return out;
      }
      out.value().append(reinterpret_cast<const char*>(tmp.data()), r.value());
    }
    if (r.err()) {
      // End of file is success. Other errors empty the value, so no partial body is mistaken for a
      // whole one.
      if (!r.err().Is(errors::EOF_())) {
        out.value().clear();
        out.err() = r.err();
      }
      co_return out;
    }
  }
}

Task<ResponseResult> HttpRequest(ContextPtr ctx, std::string url, std::string method, const Header* header,
                                 std::optional<std::string> body, std::vector<Option> options) {
  Options opt;
  for (const auto& o : options)
    if (o) o(opt);
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty()) method = "GET";

  Request req;
  req.method = method;
  if (Error e = parseURL(url, req.url)) co_return ResponseResult{nullptr, e};
  if (!methodValid(method)) co_return ResponseResult{nullptr, Errorf("net/http: invalid method %q", method)};
  if (req.url.scheme != "http" && req.url.scheme != "https")
    co_return ResponseResult{nullptr, Errorf("unsupported protocol scheme %q", req.url.scheme)};
  if (req.url.host.empty()) co_return ResponseResult{nullptr, Errorf("http: no Host in request URL")};
  req.body = std::move(body);
  if (!headerValueValid(opt.host)) co_return ResponseResult{nullptr, Errorf("http: invalid Host header")};
  req.host = opt.host;
  // Names are canonicalised while copying, so accept and Accept merge and the fixed names used
  // below are found. The caller's map is not touched after this.
  if (header) {
    for (const auto& [k, vs] : *header) {
      std::string key = CanonicalHeaderKey(k);
      if (!headerNameValid(key)) co_return ResponseResult{nullptr, Errorf("net/http: invalid header field name %q", k)};
      for (const auto& v : vs) {
        if (!headerValueValid(v))
          co_return ResponseResult{nullptr, Errorf("net/http: invalid header field value for %q", key)};
        req.header[key].push_back(v);
      }
    }
  }
  bool hasUA = false;
  // A User-Agent with only empty values counts as none and is replaced by the configured one, if
  // there is one.
  if (auto it = req.header.find("User-Agent"); it != req.header.end())
    hasUA = std::any_of(it->second.begin(), it->second.end(), [](const std::string& v) { return !v.empty(); });
  if (!hasUA) {
    req.header.erase("User-Agent");
    if (std::string ua = UA(); !ua.empty()) req.header["User-Agent"] = {ua};
  }

  TLSClient tls = currentTLS();
  // Checked for plain http as well, since a redirect may lead to https.
  if (tls.Check)
    if (Error e = tls.Check(opt.caOption)) co_return ResponseResult{nullptr, e};

  const bool askedEncoding = req.header.count("Accept-Encoding") > 0;
  for (int hop = 0;; ++hop) {
    // Userinfo in the URL replaces an Authorization field given by the caller.
    if (req.url.hasUser)
      req.header["Authorization"] = {"Basic " + base64(req.url.user + ":" + req.url.password)};
    // The request goes in by copy because the next hop still needs it.
    ResponseResult r = co_await roundTrip(ctx, req, opt.specialProxy, opt.caOption, opt.bodyLimit);
    if (r.err()) co_return r;
    // Other methods are not repeated at a new address; the caller gets the redirect answer itself.
    if (opt.noRedirects || !isRedirect(r.value()->StatusCode) || (req.method != "GET" && req.method != "HEAD"))
      co_return checkFinal(r, opt.bodyLimit, askedEncoding);
    std::string loc = r.value()->GetHeader("Location");
    if (loc.empty()) co_return checkFinal(r, opt.bodyLimit, askedEncoding);
    // At hop 9 the tenth request has been answered, so nine redirects are followed and the tenth
    // is an error.
    if (hop + 1 >= kMaxRedirects) {
      r.value()->Close();
      co_return ResponseResult{nullptr, Errorf("stopped after %d redirects", kMaxRedirects)};
    }
    // The body of a followed redirect is never read, so its connection is closed before the next
    // one is opened.
    r.value()->Close();
    URL next;
    if (Error e = parseURL(resolveReference(req.url, loc), next)) co_return ResponseResult{nullptr, e};
    if (next.scheme != "http" && next.scheme != "https")
      co_return ResponseResult{nullptr, Errorf("unsupported protocol scheme %q", next.scheme)};
    if (next.host != req.url.host) {
      // Credentials stay with the host they were meant for.
      req.header.erase("Authorization");
      req.header.erase("Cookie");
      req.host.clear();
    }
    // A Location without userinfo on the same host inherits it, so that the loop sets
    // Authorization again.
    if (!next.hasUser && next.host == req.url.host && req.url.hasUser) {
      next.hasUser = true;
      next.user = req.url.user;
      next.password = req.url.password;
    }
    // Comes last, because the comparisons above need the old URL.
    req.url = std::move(next);
  }
}

}  // namespace ostrel::http
