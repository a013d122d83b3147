/*
 * Wraps a connection so that a byte stream travels inside a WebSocket, an HTTP/2 request or a
 * plain HTTP/1.1 exchange. The functions at the end build the wrappers, but much of the handshake
 * waits for use: early data dials at the first write, HTTP/2 opens its request at the first read
 * or write, and plain HTTP puts its head before the first payload. Handshake failures can
 * therefore surface from Read or Write. Once a response head is parsed, reads go through the
 * reader the parser returned.
 */
#include "core/kernel/transport/http/carriers.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <random>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/constant/version.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/http/websocket.hpp"

namespace ostrel::transport::http {


namespace {

// n must not be 0, since a remainder by zero is undefined; callers test for an empty list first.
// One generator per thread needs no lock.
std::size_t pick(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<std::size_t>(gen() % n);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits behind it is kept as it stands: "a%2Fb+c%" gives "a/b c%".
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) << 4 | hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, std::string_view keep, bool spacePlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: isalnum is undefined for most negative values, and c >> 4
  // must stay within 0 to 15 to index hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spacePlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Leaves out untouched on failure. The limit is tested before the sign is applied, so the accepted
// range is -2147483647 to 2147483647.
bool decimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || v > INT32_MAX) return false;
  out = static_cast<int>(s.front() == '-' ? -v : v);
  return true;
}

// --- WebSocket -------------------------------------------------------------

// The response is checked at the first read.
class FastOpenConn final : public net::ConnWrapper<FastOpenConn> {
 public:
  using ConnWrapper::ConnWrapper;
  // The first call consumes the response head; later data comes from reader_. checked_ is set
  // before the wait, so the head is parsed at most once and a failure repeats on later reads.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!checked_) {
      checked_ = true;
      http::ReadResponseResult r = co_await http::ReadResponse(conn_);
      if (!r.err && (r.head.code != 101 || !equalFold(r.head.fields.Get("Connection"), "upgrade") ||
                     !equalFold(r.head.fields.Get("Upgrade"), "websocket")))
        r.err = Errorf("unexpected status: %s", r.head.Status());
      err_ = r.err;
      if (!r.err) reader_ = r.conn;
    }
    if (err_) co_return IoResult{0, err_};
    co_return co_await reader_->Read(p);
  }

 private:
  static bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  bool checked_ = false;
  Error err_;
  net::ConnPtr reader_;
};

// The TLS step, when wanted, comes first so that the request and its early data travel inside it;
// cur is then the layer to write to and to close.
Task<ConnResult> wsDial(ContextPtr ctx, net::ConnPtr conn, WebsocketConfig c, std::string early) {
  net::ConnPtr cur = conn;
  if (c.TLS) {
    if (!c.TLSHandshake) co_return ConnResult{nullptr, Error::New("websocket: TLS asked for without a TLS step")};
    ConnResult t = co_await c.TLSHandshake(ctx, conn);
    if (t.err) co_return t;
    cur = t.conn;
  }
  ws::ClientOptions o;
  o.host = c.Host;
  o.path = c.Path;
  o.headers = c.Headers;
  o.userAgent = std::string(constant::DefaultUserAgent);
  o.earlyData = std::move(early);
  o.earlyDataHeader = c.EarlyDataHeaderName;
  o.rawUpgrade = c.V2rayHttpUpgrade;
  o.checkAccept = c.CheckAccept;
  // Cancelling ctx closes the connection, which breaks off a handshake waiting on it. The weak
  // pointer keeps the callback from holding the connection alive.
  std::weak_ptr<net::Conn> weak = cur;
  auto cb = ctx->AfterFunc([weak] {
    if (auto p = weak.lock()) p->Close();
  });
  ConnResult out;
  // Fast open returns once the request is written, saving the wait for the answer.
  if (c.V2rayHttpUpgrade && c.V2rayHttpUpgradeFastOpen) {
    std::string req = ws::BuildClientRequest(o, "");
    IoResult w = co_await cur->Write(std::as_bytes(std::span(req.data(), req.size())));
    if (w.err()) out.err = w.err();
    else out.conn = std::make_shared<FastOpenConn>(cur);
  } else {
    ws::HandshakeResult r = co_await ws::ClientHandshake(cur, o);
    out.conn = r.conn;
    out.err = r.err;
  }
  // Deregistered before the result is handed over, so that a later cancel of ctx does not close a
  // connection in use. After a cancel, the context's error replaces the one caused by the close.
  ctx->Stop(cb);
  if (out.err && ctx->Err()) out.err = ctx->Err();
  co_return out;
}

// Dialled at the first write, whose first bytes ride in the handshake.
class EarlyDataConn final : public net::Conn, public net::EarlyHandshake {
 public:
  // The dial happens in a later Write, perhaps after the creating call's context has ended, so it
  // gets its own context, cancelled by Close and the destructor.
  EarlyDataConn(net::ConnPtr under, WebsocketConfig c) : under_(std::move(under)), cfg_(std::move(c)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~EarlyDataConn() override { cancel_(); }

  bool NeedHandshake() const override { return !dialed_.load(); }

  // With 3000 bytes and a MaxEarlyData of 2048, 2048 ride in the handshake and 952 follow as an
  // ordinary write. If that second write fails, the returned count still includes the 2048.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (ctx_->Err()) co_return IoResult{0, errors::ClosedPipe()};
    if (dialed_.load()) co_return co_await ws_->Write(p);
    // The cast relies on a positive MaxEarlyData, which StreamWebsocketConn checks before building
    // this class.
    std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(cfg_.MaxEarlyData));
    ConnResult r = co_await wsDial(ctx_, under_, cfg_, ws::EncodeEarlyData(p.subspan(0, n)));
    if (r.err) {
      // Close also sets ready_, without which a Read waiting for the dial would hang after this
      // failure.
      Close();
      co_return IoResult{0, Errorf("failed to dial WebSocket: %w", r.err)};
    }
    // ws_ must be in place before dialed_ turns true, because other methods dereference it once
    // they see the flag. ready_ comes last because a woken Read tests that flag.
    ws_ = r.conn;
    dialed_.store(true);
    ready_.Set();
    if (n < p.size()) {
      IoResult w = co_await ws_->Write(p.subspan(n));
      co_return IoResult{w.err() ? n + w.value() : p.size(), w.err()};
    }
    co_return IoResult{p.size(), {}};
  }

  // Blocks until the first Write has dialled or Close has run; a flag still false after the wait
  // means there is no WebSocket to read.
  Task<IoResult> Read(std::span<std::byte> p) override {
    co_await ready_.Wait();
    if (!dialed_.load()) co_return IoResult{0, errors::ClosedPipe()};
    co_return co_await ws_->Read(p);
  }

  void Close() override {
    cancel_();
    ready_.Set();
    if (dialed_.load()) ws_->Close();
    else under_->Close();
  }
  net::Addr LocalAddr() const override { return dialed_.load() ? ws_->LocalAddr() : under_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return dialed_.load() ? ws_->RemoteAddr() : under_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return dialed_.load() ? ws_->SetReadDeadline(t) : Error{}; }
  Error SetWriteDeadline(TimePoint t) override { return dialed_.load() ? ws_->SetWriteDeadline(t) : Error{}; }
  Executor GetExecutor() const override { return under_->GetExecutor(); }
  NetObject* Upstream() const override { return dialed_.load() ? ws_.get() : under_.get(); }

 private:
  net::ConnPtr under_;
  WebsocketConfig cfg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  net::ConnPtr ws_;
  std::atomic<bool> dialed_{false};
  net::detail::AsyncEvent ready_;
};

// --- HTTP/2 ------------------------------------------------------------------

class H2Conn final : public net::Conn {
 public:
  H2Conn(net::ConnPtr under, h2::SessionPtr s, H2Config c) : under_(std::move(under)), s_(std::move(s)), cfg_(std::move(c)) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (Error e = co_await establish()) co_return IoResult{0, e};
    co_return co_await stream_->Read(p);
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (Error e = co_await establish()) co_return IoResult{0, e};
    co_return co_await stream_->Write(p);
  }
  void Close() override {
    // stream_ is null until ready_ is set, so a connection closed before use has no stream to end.
    if (ready_.load()) (void)stream_->CloseWrite();
    under_->Close();
    s_->Close();
  }
  net::Addr LocalAddr() const override { return under_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return under_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return under_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return under_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return under_->GetExecutor(); }
  NetObject* Upstream() const override { return under_.get(); }

 private:
  // Opens the one PUT whose request and response bodies form the two directions. If Read and Write
  // arrive together, one does the work under the lock and the other then finds ready_ or err_ set.
  // A failure stays in err_, so later calls return it without another attempt.
  Task<Error> establish() {
    if (ready_.load()) co_return Error{};
    co_await mu_.Lock();
    if (!ready_.load() && !err_) {
      std::string host = cfg_.Hosts.empty() ? std::string() : cfg_.Hosts[pick(cfg_.Hosts.size())];
      h2::HeaderList req = {{":method", "PUT"},
                            {":scheme", "https"},
                            {":authority", host},
                            {":path", cfg_.Path.empty() ? "/" : cfg_.Path},
                            {"accept-encoding", "identity"},
                            {"user-agent", std::string(constant::DefaultUserAgent)}};
      auto [st, err] = s_->Open(std::move(req), false);
      if (err) {
        err_ = err;
      } else {
        // No payload is sent before the response head arrives, so the server must answer without
        // waiting for body data.
        auto [head, herr] = co_await st->Response();
        std::string status = h2::Find(head, ":status");
        if (herr) err_ = herr;
        // An error page is not the tunnel's downlink.
        else if (status.size() != 3 || status[0] != '2') err_ = Errorf("unexpected status: %s", status);
        if (err_) st->Close();
        else {
          // Assigned before the flag, since the check at the top lets callers use stream_ without
          // taking mu_.
          stream_ = st;
          ready_.store(true);
        }
      }
    }
    mu_.Unlock();
    co_return err_;
  }

  net::ConnPtr under_;
  h2::SessionPtr s_;
  H2Config cfg_;
  queue::AsyncMutex mu_;
  std::atomic<bool> ready_{false};
  Error err_;
  h2::StreamPtr stream_;
};

// --- HTTP obfuscation --------------------------------------------------------

class HttpConn final : public net::ConnWrapper<HttpConn> {
 public:
  HttpConn(net::ConnPtr conn, HTTPConfig c) : ConnWrapper(std::move(conn)), cfg_(std::move(c)) {}

  // The first payload becomes the body of one request, with Content-Length covering just those
  // bytes; later writes follow raw. The returned count leaves out the head, which the caller did
  // not supply.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (sent_) co_return co_await conn_->Write(p);
    std::string path = cfg_.Path.empty() ? "/" : cfg_.Path[pick(cfg_.Path.size())];
    std::string host = cfg_.Host;
    std::string ua = std::string(constant::DefaultUserAgent);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, values] : cfg_.Headers) {
      if (values.empty()) continue;
      std::string key = http::CanonicalKey(name);
      const std::string& v = values[pick(values.size())];
      // Configured Host and User-Agent values replace the defaults instead of appearing twice;
      // Content-Length is dropped because it is computed from p.
      if (key == "Host") host = v;
      else if (key == "User-Agent") ua = v;
      else if (key != "Content-Length") fields.emplace_back(key, v);
    }
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A configured path "a b" becomes "/a%20b"; the listed separators pass unescaped.
    std::string target = escape(path.empty() || path.front() != '/' ? "/" + path : path, "/-._~!$&'()*+,;=:@", false);
    std::string head = (cfg_.Method.empty() ? std::string("GET") : cfg_.Method) + " " + target + " HTTP/1.1\r\nHost: " +
                       host + "\r\nUser-Agent: " + ua + "\r\nContent-Length: " + std::to_string(p.size()) + "\r\n";
    for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
    head += "\r\n";
    head.append(reinterpret_cast<const char*>(p.data()), p.size());
    IoResult w = co_await conn_->Write(std::as_bytes(std::span(head.data(), head.size())));
    if (w.err()) co_return IoResult{0, w.err()};
    sent_ = true;
    co_return IoResult{p.size(), {}};
  }

  // Strips the response head on the first read, whatever its status, so the caller sees what
  // follows it.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!reader_) {
      http::ReadResponseResult r = co_await http::ReadResponse(conn_);
      if (r.err) co_return IoResult{0, r.err};
      reader_ = r.conn;
    }
    co_return co_await reader_->Read(p);
  }

 private:
  HTTPConfig cfg_;
  bool sent_ = false;
  net::ConnPtr reader_;
};

}  // namespace

// Moves an "ed" query parameter into the early-data settings: "/ws?ed=2048&b=2&a=1" gives
// MaxEarlyData 2048 and Path "/ws?a=1&b=2". Without a valid number for ed, the config stays as it
// is.
void ApplyEarlyDataFromPath(WebsocketConfig& c) {
  auto q = c.Path.find('?');
  if (q == std::string::npos) return;
  std::string base = c.Path.substr(0, q);
  std::string query = c.Path.substr(q + 1);
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view piece = std::string_view(query).substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      params.emplace_back(queryUnescape(piece.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : queryUnescape(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  // If ed is repeated, the first value counts and all of them are removed below.
  auto ed = std::find_if(params.begin(), params.end(), [](const auto& kv) { return kv.first == "ed"; });
  int n = 0;
  if (ed == params.end() || !decimal(ed->second, n)) return;
  c.MaxEarlyData = n;
  c.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  std::erase_if(params, [](const auto& kv) { return kv.first == "ed"; });
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [k, v] : params) {
    if (!encoded.empty()) encoded += '&';
    encoded += escape(k, "-_.~", true) + "=" + escape(v, "-_.~", true);
  }
  c.Path = encoded.empty() ? base : base + "?" + encoded;
}

// The path is parsed first because it can set MaxEarlyData. With a positive limit nothing is sent
// here and ctx goes unused; otherwise the dial runs before this returns.
Task<ConnResult> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn, WebsocketConfig c) {
  ApplyEarlyDataFromPath(c);
  if (c.MaxEarlyData > 0) co_return ConnResult{std::make_shared<EarlyDataConn>(std::move(conn), std::move(c)), {}};
  co_return co_await wsDial(std::move(ctx), std::move(conn), std::move(c), "");
}

// req is held by reference across the wait, so the caller must keep it alive until the task ends.
Task<ConnResult> StreamUpgradedWebsocketConn(net::ConnPtr conn, const http::RequestHead& req) {
  ws::HandshakeResult r = co_await ws::ServerUpgrade(std::move(conn), req);
  co_return ConnResult{r.conn, r.err};
}

// The session is created before conn is moved into the wrapper, as both need it. No request is
// opened yet, so a refusal shows at the first Read or Write.
Task<ConnResult> StreamH2Conn(ContextPtr ctx, net::ConnPtr conn, H2Config c) {
  if (Error e = ctx->Err()) co_return ConnResult{nullptr, e};
  h2::SessionPtr s = h2::NewClient(conn);
  co_return ConnResult{std::make_shared<H2Conn>(std::move(conn), std::move(s), std::move(c)), {}};
}

// Sends nothing itself; the request head goes out with the first Write.
net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig c) { return std::make_shared<HttpConn>(std::move(conn), std::move(c)); }

}  // namespace ostrel::transport::http
