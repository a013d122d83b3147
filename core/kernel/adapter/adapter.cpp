/*
 * Measures how quickly a wrapped outbound adapter reaches a test URL and remembers the results. A
 * test parses the URL, dials through the adapter, adds TLS for https, times one or two HEAD
 * requests on that connection, and then records the outcome. Recording notifies a process-wide
 * hook and updates an overall alive flag and history plus a separate state for the tested URL.
 * Those histories are allocated on the first result, so the readers and the JSON output must cope
 * with their absence.
 */
#include "core/kernel/adapter/adapter.hpp"

#include <cctype>
#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outbound/http.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::adapter {

namespace {

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
// Read and replaced only under HookMu. Holding the function through a shared_ptr lets Record copy
// the pointer and make the call after unlocking.
std::shared_ptr<const DelayHookFunc>& HookSlot() {
  static std::shared_ptr<const DelayHookFunc> h;
  return h;
}

// Applies to each RoundTrip separately, so a unified test may use it twice; dialing is bounded
// only by the caller's context.
constexpr Duration kClientTimeout = std::chrono::seconds(30);
constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view kUserAgent = "http-client/1.1";

// Whole milliseconds; a success never reads as 0 (the failure mark) and a
// long one stays at the largest value instead of wrapping.
std::uint16_t DelayMs(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The cast truncates, so 12.9 ms reads as 12 and 0.4 ms would read as 0 without this floor.
  if (ms < 1) return 1;
  if (ms > 65535) return 65535;
  return static_cast<std::uint16_t>(ms);
}

struct Response {
  int status = 0;
  bool close = false;  // the server will close after this response
};

// One HEAD request and its response header on c.
Task<Error> RoundTrip(ContextPtr parent, net::ConnPtr c, net::BufReader& reader, const URL& u, Response& out) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kClientTimeout);
  auto done = net::SetupContextForConn(ctx, c);
  Error err;
  // No Connection: close is sent, so an HTTP/1.1 server may keep the connection open for a second
  // request. A HEAD response has no body, so the next response follows directly after this header.
  std::string req = "HEAD " + u.RequestURI + " HTTP/1.1\r\nHost: " + u.HostPort + "\r\nUser-Agent: " +
                    std::string(kUserAgent) + "\r\n\r\n";
  IoResult w = co_await c->Write(std::as_bytes(std::span(req)));
  if (w.err()) err = w.err();
  std::string head;
  if (!err) err = co_await outbound::ReadResponseHead(reader, head);
  // done gets err by address, so the result is tested only after this call; both done and cancel
  // run on success and failure alike.
  done(&err);
  cancel();
  if (err) co_return err;
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  std::size_t sp = line.find(' ');
  if (line.substr(0, 7) != "HTTP/1." || sp == std::string_view::npos)
    co_return Errorf("malformed HTTP response %q", line);
  // For "HTTP/1.1 204 No Content" sp is 8 and code is "204". A line ending right after the space
  // gives an empty code, which is rejected below.
  std::string_view code = line.substr(sp + 1, 3);
  auto r = std::from_chars(code.data(), code.data() + code.size(), out.status);
  if (r.ec != std::errc() || code.size() != 3) co_return Errorf("malformed HTTP status code %q", code);
  std::string lower = constant::ToLower(head);
  // The leading line break ties the match to the start of a header line, and lowercasing makes it
  // independent of the server's spelling. HTTP/1.0 is treated as closing whatever its headers say.
  out.close = lower.find("\r\nconnection: close") != std::string::npos || line.substr(0, 8) == "HTTP/1.0";
  co_return Error{};
}

// A response with an unexpected status still has no err and a real delay; only satisfied is false.
// On failure the defaults 0 and false remain.
struct TestOutcome {
  Error err;
  std::uint16_t delay = 0;
  bool satisfied = false;
};

Task<TestOutcome> RunTest(ContextPtr ctx, constant::ProxyAdapterPtr a, std::string url,
                          utils::IntRanges<std::uint16_t> expected, std::function<TimePoint()> now) {
  TestOutcome out;
  bool unified = constant::ReadSettings().UnifiedDelay;
  auto m = std::make_shared<constant::Metadata>();
  // Must come before ParseURL(url).value() below: success here means the same string has already
  // parsed.
  if (Error e = urlToMetadata(url, *m)) {
    out.err = e;
    co_return out;
  }
  URL u = ParseURL(url).value();
  // The clock starts before dialing, so a plain delay covers the dial, the TLS handshake and the
  // first request.
  TimePoint start = now();
  constant::DialResult d = co_await a->DialContext(ctx, m);
  if (d.err()) {
    out.err = d.err();
    co_return out;
  }
  net::ConnPtr c = d.value();
  if (u.Scheme == "https") {
    tls::Option opt;
    opt.TLSConfig = std::make_shared<tls::Config>();
    opt.TLSConfig->ServerName = u.Host;
    auto [cfg, cerr] = tls::GetTLSConfig(std::move(opt));
    if (cerr) {
      // c is not yet wrapped in TLS on these failure paths, so the dialed connection is the one to
      // close.
      d.value()->Close();
      out.err = cerr;
      co_return out;
    }
    auto [hctx, hcancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
    tls::ClientResult t = co_await tls::Client(hctx, c, cfg);
    hcancel();
    if (t.err()) {
      d.value()->Close();
      out.err = t.err();
      co_return out;
    }
    c = t.value();
  }
  // Both round trips share this reader, because bytes it has buffered beyond the first header
  // would be lost to a new one.
  net::BufReader reader(c);
  Response resp;
  if (Error e = co_await RoundTrip(ctx, c, reader, u, resp)) {
    c->Close();
    out.err = e;
    co_return out;
  }
  // Unified delay times only a second request on the open connection. If dial and TLS take 180 ms,
  // the first request 60 and the second 55, about 55 is reported instead of 295. If the second
  // request fails, the test still succeeds with the first status and the original start.
  if (unified) {
    TimePoint second = now();
    Response again;
    Error e;
    if (resp.close) e = Error::New("connection closed by the server after the first response");
    else e = co_await RoundTrip(ctx, c, reader, u, again);
    if (!e) {
      resp = again;
      start = second;
    } else if (url.rfind("http://", 0) == 0) {
      log::Errorln("%s failed to get the second response from %s: %v", a->Name(), url, e);
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
          "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
          "requests, using HTTP may result in failed tests.");
    }
  }
  c->Close();
  // An empty range list accepts any status.
  out.satisfied = expected.Len() == 0 || expected.Check(static_cast<std::uint16_t>(resp.status));
  out.delay = DelayMs(now() - start);
  co_return out;
}

}  // namespace

void SetDelayHook(DelayHookFunc hook) {
  std::lock_guard lk(HookMu());
  // An empty function is stored as a null pointer, so Record needs only a pointer test. A Record
  // that has already copied the old hook may still call it after this returns.
  HookSlot() = hook ? std::make_shared<const DelayHookFunc>(std::move(hook)) : nullptr;
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)), now_([] { return Clock::now(); }) {}

// The record was released from a unique_ptr in Delays, so this object owns it; deleting null is
// fine when no result ever arrived.
Proxy::~Proxy() { delete delays_.load(std::memory_order_acquire); }

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

// Creates the record on first use without a lock. When the exchange fails it writes the winner's
// pointer into d, which is returned while fresh frees the losing copy.
ProxyDelays& Proxy::Delays() {
  ProxyDelays* d = delays_.load(std::memory_order_acquire);
  if (d) return *d;
  auto fresh = std::make_unique<ProxyDelays>();
  // Two first results at once: one record wins, the other is dropped.
  if (delays_.compare_exchange_strong(d, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh.release();
  return *d;
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  if (const ProxyDelays* d = DelaysIfAny()) {
    auto [state, ok] = d->extra.Load(std::string(url));
    if (ok) return state->alive.Load();
  }
  // A URL without its own state falls back to the overall flag, which reflects the latest test of
  // any URL and ignores the status check.
  return alive_.Load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const {
  const ProxyDelays* d = DelaysIfAny();
  return d ? d->history.Copy() : std::vector<constant::DelayHistory>{};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  const ProxyDelays* d = DelaysIfAny();
  if (!d) return out;
  d->extra.Range([&](const std::string& url, const std::shared_ptr<InternalProxyState>& s) {
    // The flag and the history are read one after the other, so a concurrent Record can show a new
    // flag beside the older history.
    out[url] = constant::ProxyState{s->alive.Load(), s->history.Copy()};
    return true;
  });
  return out;
}

// Returns 0xffff when there is no usable delay: no results, an unknown URL, a dead state or a
// recorded 0. It thus compares as the slowest value.
std::uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  const ProxyDelays* d = DelaysIfAny();
  if (!d) return 0xffff;
  auto [state, ok] = d->extra.Load(std::string(url));
  if (ok && state->alive.Load()) {
    std::uint16_t delay = state->history.Last().Delay;
    if (delay != 0) return delay;
  }
  return 0xffff;
}

// Keeps two views of one result. With 204 expected, a 404 after 80 ms gives the hook and the
// overall history 80 and leaves the overall flag alive, while the URL's state becomes dead with
// delay 0.
void Proxy::Record(const std::string& url, Error err, std::uint16_t delay, bool satisfied) {
  std::shared_ptr<const DelayHookFunc> hook;
  {
    std::lock_guard lk(HookMu());
    hook = HookSlot();
  }
  // Called outside the lock, so a hook may itself call SetDelayHook without deadlocking on the
  // non-recursive mutex.
  if (hook) (*hook)(url, Name(), err ? 0 : delay);
  bool alive = !err;
  constant::DelayHistory rec{constant::WallClock::now(), static_cast<std::uint16_t>(alive ? delay : 0)};
  alive_.Store(alive);
  ProxyDelays& d = Delays();
  d.history.Put(rec);
  if (d.history.Len() > kDefaultHistoriesNum) d.history.Pop();

  auto [state, loaded] = d.extra.LoadOrStoreFn(url, [] { return std::make_shared<InternalProxyState>(); });
  state->alive.Store(alive && satisfied);
  // Must follow the overall Put, which keeps the measured delay even when the status was not
  // accepted.
  if (!satisfied) rec.Delay = 0;
  state->history.Put(rec);
  if (state->history.Len() > kDefaultHistoriesNum) state->history.Pop();
}

Task<constant::URLTestResult> Proxy::URLTest(ContextPtr ctx, std::string url,
                                             utils::IntRanges<std::uint16_t> expectedStatus) {
  // Keeps the proxy alive while the coroutine is suspended. It requires ownership by a shared_ptr,
  // as NewProxy provides; otherwise shared_from_this throws.
  auto self = shared_from_this();
  TestOutcome o = co_await RunTest(ctx, adapter_, url, std::move(expectedStatus), now_);
  Record(url, o.err, o.delay, o.satisfied);
  if (o.err) co_return constant::URLTestResult{0, o.err};
  co_return constant::URLTestResult{o.delay, {}};
}

errors::Result<std::string> Proxy::AsJSON() const {
  using OJ = nlohmann::ordered_json;
  auto [inner, e] = adapter_->AsJSON();
  if (e) return e;
  std::map<std::string, OJ> members;
  // With exceptions turned off, malformed text yields a discarded value that is not an object, so
  // the output then holds only the members set below.
  OJ parsed = OJ::parse(inner, nullptr, false);
  if (parsed.is_object())
    for (auto it = parsed.begin(); it != parsed.end(); ++it) members[it.key()] = it.value();
  OJ hist = OJ::array();
  for (const auto& h : DelayHistory()) hist.push_back(constant::ToJSON(h));
  OJ extra = OJ::object();
  for (const auto& [url, st] : ExtraDelayHistories()) extra[url] = constant::ToJSON(st);
  constant::ProxyInfo info = ProxyInfo();
  // Assigned after the adapter's own members, so these values win where a key appears in both.
  members["history"] = std::move(hist);
  members["extra"] = std::move(extra);
  members["alive"] = alive_.Load();
  members["name"] = Name();
  members["udp"] = SupportUDP();
  members["uot"] = SupportUOT();
  members["xudp"] = info.XUDP;
  members["tfo"] = info.TFO;
  members["mptcp"] = info.MPTCP;
  members["smux"] = info.SMUX;
  members["interface"] = info.Interface;
  members["routing-mark"] = info.RoutingMark;
  members["provider-name"] = info.ProviderName;
  members["dialer-proxy"] = info.DialerProxy;
  OJ j = OJ::object();
  // The std::map iterates in key order and ordered_json keeps insertion order, so the top-level
  // keys come out sorted.
  for (auto& [k, v] : members) j[k] = std::move(v);
  return {j.dump(), {}};
}

errors::Result<URL> ParseURL(std::string_view raw) {
  auto bad = [&](std::string_view why) { return errors::Result<URL>(Errorf("parse %q: %s", raw, why)); };
  URL out;
  std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  out.Scheme = constant::ToLower(raw.substr(0, colon));
  for (char ch : out.Scheme)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return bad("first path segment in URL cannot contain colon");
  std::string_view rest = raw.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return bad("missing host");
  rest.remove_prefix(2);
  std::size_t pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view tail = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  // Drops user information up to the last '@', so it reaches neither the dial address nor the Host
  // header.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.HostPort.assign(authority);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port after host");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port passes, so "host:" is treated like "host" and urlToMetadata picks the default.
  for (char ch : port)
    if (ch < '0' || ch > '9')
      return errors::Result<URL>(Errorf("parse %q: invalid port %q after host", raw, std::string(":") + std::string(port)));
  out.Host.assign(host);
  out.Port.assign(port);
  std::string_view path = tail.substr(0, tail.find('#'));
  // A request target must begin with a slash: "" becomes "/" and "?x=1" becomes "/?x=1". The
  // fragment was cut off above and is never sent.
  out.RequestURI = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return {std::move(out), {}};
}

Error urlToMetadata(std::string_view rawURL, constant::Metadata& out) {
  auto [u, e] = ParseURL(rawURL);
  if (e) return e;
  std::string port = u.Port;
  if (port.empty()) {
    // Only http and https have a default port; another scheme gets through only when the URL names
    // its port.
    if (u.Scheme == "http") port = "80";
    else if (u.Scheme == "https") port = "443";
    else return Errorf("%s scheme not Support", rawURL);
  }
  // ParseURL removed the brackets from an IPv6 host, so they are put back to keep its colons apart
  // from the port: "::1" with 443 becomes "[::1]:443".
  std::string hp = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]:" + port : u.Host + ":" + port;
  return out.SetRemoteAddress(hp);
}

}  // namespace ostrel::adapter
