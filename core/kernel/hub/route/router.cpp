/*
 * Decides what happens to each request of the control interface and sends the replies. Router
 * builds one State, and Dispatch takes each request through the Host check, preflight, CORS
 * headers, the DNS-over-HTTPS and /ui branches, the Origin check and the route table, where the
 * secret is asked for. BodyGate makes the secret decision earlier, from the request head alone, so
 * its rules must match those of Dispatch. The rest encodes JSON replies and runs streams:
 * StreamSink opens a WebSocket or chunked reply and shares a Watch with a spawned reader, which
 * notices when the client leaves.
 */
#include <algorithm>
#include <sstream>
#include <cctype>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/websocket.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/transport/http/websocket.hpp"

namespace ostrel::hub::route {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and empty text gives one empty part. At the
// last part pos is npos and the length is huge, which substr cuts down to the end.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" binds one segment
  // Dispatch asks for the secret only where this is set; add() in Table sets it on each entry.
  bool secret = true;
  RouteFn fn = nullptr;
};

// The routes in table order; the first match wins.
std::vector<Route> Table(bool isDebug) {
  std::vector<Route> r;
  // Turns "/proxies/{name}/delay" into "proxies", "{name}", "delay". The root gets no segments at
  // all, because Split would give one empty segment for it while Dispatch passes none.
  auto add = [&r](std::string m, std::string_view path, RouteFn fn) {
    std::vector<std::string> segs;
    if (path != "/") segs = Split(path.substr(1), '/');
    r.push_back({std::move(m), std::move(segs), true, fn});
  };
  add("GET", "/", hello);
  add("GET", "/logs", getLogs);
  add("GET", "/traffic", traffic);
  add("GET", "/memory", memory);
  add("GET", "/version", version);
  add("GET", "/configs", getConfigs);
  add("PUT", "/configs", updateConfigs);
  add("PATCH", "/configs", patchConfigs);
  add("POST", "/configs/geo", updateGeoDatabases);
  add("GET", "/proxies", getProxies);
  add("GET", "/proxies/{name}", getProxy);
  add("GET", "/proxies/{name}/delay", getProxyDelay);
  add("PUT", "/proxies/{name}", updateProxy);
  add("DELETE", "/proxies/{name}", unfixedProxy);
  add("GET", "/group", getGroups);
  add("GET", "/group/{name}", getGroup);
  add("GET", "/group/{name}/delay", getGroupDelay);
  add("GET", "/rules", getRules);
  add("PATCH", "/rules/disable", disableRules);
  add("GET", "/connections", getConnections);
  add("DELETE", "/connections", closeAllConnections);
  add("DELETE", "/connections/{id}", closeConnection);
  add("GET", "/providers/proxies", getProviders);
  add("GET", "/providers/proxies/{providerName}", getProvider);
  add("PUT", "/providers/proxies/{providerName}", updateProvider);
  // Must stay above the {providerName}/{name} entry, which has as many segments and would
  // otherwise take "healthcheck" for an outbound name.
  add("GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider);
  add("GET", "/providers/proxies/{providerName}/{name}", getProviderProxy);
  add("GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProviderProxyDelay);
  add("GET", "/providers/rules", getRuleProviders);
  add("PUT", "/providers/rules/{name}", updateRuleProvider);
  add("POST", "/cache/fakeip/flush", flushFakeIPPool);
  add("POST", "/cache/dns/flush", flushDnsCache);
  add("GET", "/dns/query", queryDNS);
  add("GET", "/storage/{key}", getStorage);
  add("PUT", "/storage/{key}", setStorage);
  add("DELETE", "/storage/{key}", deleteStorage);
  add("POST", "/restart", restart);
  add("POST", "/upgrade", upgradeCore);
  add("POST", "/upgrade/ui", updateUI);
  add("POST", "/upgrade/geo", updateGeoDatabases);
  if (isDebug) add("PUT", "/debug/gc", debugGC);
  return r;
}

// The segment counts must agree, so a parameter never spans a slash. Values are bound still
// percent-encoded; Ctx::Param decodes them, which lets a name hold an encoded slash. params is
// written only on a full match.
bool Match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params) {
  if (r.segments.size() != segs.size()) return false;
  std::map<std::string, std::string> p;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& pat = r.segments[i];
    // Longer than two characters, so a bare "{}" is compared as plain text.
    if (pat.size() > 2 && pat.front() == '{' && pat.back() == '}') {
      // A parameter needs a value: "/proxies//delay" does not match "/proxies/{name}/delay".
      if (segs[i].empty()) return false;
      p[pat.substr(1, pat.size() - 2)] = segs[i];
    } else if (pat != segs[i]) {
      return false;
    }
  }
  params = std::move(p);
  return true;
}

// Exact entries, or patterns with one "*".
bool OriginListed(const std::vector<std::string>& allowed, const std::string& origin) {
  std::string o = Lower(origin);
  for (const auto& a : allowed) {
    std::string p = Lower(a);
    if (p == "*") return true;
    auto star = p.find('*');
    // Exactly one star makes a pattern; an entry with two or more is compared as literal text
    // below.
    if (star != std::string::npos && p.find('*', star + 1) == std::string::npos) {
      std::string pre = p.substr(0, star), post = p.substr(star + 1);
      if (o.size() >= pre.size() + post.size() && o.starts_with(pre) && o.ends_with(post)) return true;
    } else if (p == o) {
      return true;
    }
  }
  return false;
}

// An empty list means that nothing was configured and counts as "*". Only NewState asks, and only
// when there is a secret.
bool AllowsAll(const std::vector<std::string>& allowed) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
}

// HEAD is not in the list, so CorsHeaders gives such a request no allow header.
bool MethodAllowed(const std::string& m) {
  static const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::string u = Upper(m);
  return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* k) { return u == k; });
}

bool HeaderAllowed(const std::string& name) {
  std::string l = Lower(name);
  return l == "content-type" || l == "authorization" || l == "origin";
}

// Built once by NewState and then shared as const by all requests, so reading it needs no lock.
struct State {
  bool isDebug = false;
  std::string secret;
  // Takes effect only when it begins with "/"; any other text is ignored by Dispatch and Gate.
  std::string doh;
  Cors cors;
  std::vector<Route> routes;
  // Without a secret only the origins the configuration names reach the
  // routes; the "*" that stands when nothing is configured does not count,
  // so that no web page the user opens can drive the kernel.
  bool anyOrigin = false;
  // What OriginAdmitted and HostAdmitted match against; without a secret it has no plain "*"
  // entry.
  std::vector<std::string> origins;
};

State NewState(bool isDebug, std::string secret, std::string doh, Cors cors) {
  State s;
  s.isDebug = isDebug;
  s.secret = std::move(secret);
  s.doh = std::move(doh);
  s.cors = std::move(cors);
  s.routes = Table(isDebug);
  // With a secret and no origins configured, anyOrigin is true. Without a secret, the list {"*"}
  // leaves origins empty and anyOrigin false, so only a local origin passes.
  if (!s.secret.empty()) {
    s.anyOrigin = AllowsAll(s.cors.AllowOrigins);
    s.origins = s.cors.AllowOrigins;
  } else {
    std::copy_if(s.cors.AllowOrigins.begin(), s.cors.AllowOrigins.end(), std::back_inserter(s.origins),
                 [](const std::string& o) { return o != "*"; });
  }
  return s;
}

// The port of a Host value: empty, or at most five digits up to 65535.
bool PortText(std::string_view port) {
  if (port.empty()) return true;
  // Checked before the conversion, so stoul gets one to five digits and can neither overflow nor
  // throw. "65535" passes and "65536" does not.
  if (port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// "localhost" or a loopback address, brackets taken off.
bool LoopbackName(std::string name) {
  // Turns "[::1]" into "::1", the form make_address reads.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name == "localhost") return true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(name, ec);
  return !ec && ip.is_loopback();
}

// A page served by this server under a host that names the machine by
// address (or localhost): the built-in web interface. A host name could be
// re-pointed at the machine by its owner, so it does not count. The page
// may call the server under another loopback name on the same port (opened
// as http://localhost:PORT or http://[::1]:PORT, it calls 127.0.0.1:PORT).
bool SameLocalOrigin(const h::ServerRequest& req, const std::string& origin) {
  const std::string host = Lower(req.Header("Host"));
  if (host.empty()) return false;
  const std::string o = Lower(origin);
  auto [hp, err] = net::SplitHostPort(host);
  // A Host without a port makes the split fail; the whole value is then the name.
  const std::string name = err ? host : hp.host;
  // Same authority on both sides: here the answer is final, and any address will do, not just a
  // loopback one.
  if (o == "http://" + host || o == "https://" + host) {
    if (name == "localhost") return true;
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(name, ec);
    // True if the name parsed as an IP address; a DNS name ends here with false.
    return !ec;
  }
  std::string_view authority = o;
  if (authority.starts_with("http://")) {
    authority.remove_prefix(7);
  } else if (authority.starts_with("https://")) {
    authority.remove_prefix(8);
  } else {
    return false;
  }
  auto [op, oerr] = net::SplitHostPort(authority);
  // An origin or Host without an explicit port is refused, as there would be nothing to compare.
  if (err || oerr || op.port.empty() || op.port != hp.port) return false;
  return LoopbackName(op.host) && LoopbackName(name);
}

// Without a secret, a page on a name that its owner re-pointed at this
// machine (DNS rebinding) would be served as if it were local, Origin or
// not: only an address, localhost or a name the configured origins list
// may be the Host. A request without one is refused like one with an empty
// Host; the Unix socket, which no page can reach, passes. The whole value
// counts: one Host field,
// not empty, and a port of digits only, so "127.0.0.1:80.evil.example" or
// "127.0.0.1:80, evil.example" is no loopback address.
bool HostAdmitted(const State& s, const h::ServerRequest& req) {
  if (!s.secret.empty() || !req.local.IsIp()) return true;
  const auto& f = req.head.fields;
  const auto values = f.Values("Host");
  // Zero fields and repeated fields are both refused, so no later step has to choose between
  // values.
  if (values.size() != 1) return false;
  const std::string host = Lower(values.front());
  if (host.empty()) return false;
  auto [hp, err] = net::SplitHostPort(host);
  if (!err && !PortText(hp.port)) return false;
  // If the split failed, the whole value must hold as a name, so odd text fails the address test
  // and is left to the origin list.
  std::string name = err ? host : hp.host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name == "localhost") return true;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(name, ec);
  if (!ec) return true;
  for (const char* scheme : {"http://", "https://"}) {
    if (OriginListed(s.origins, scheme + host) || OriginListed(s.origins, scheme + name)) return true;
  }
  return false;
}

// The local-page exception applies only without a secret; with one, the configured list alone
// decides.
bool OriginAdmitted(const State& s, const h::ServerRequest& req, const std::string& origin) {
  if (s.anyOrigin || OriginListed(s.origins, origin)) return true;
  return s.secret.empty() && SameLocalOrigin(req, origin);
}

// Answers a preflight itself; true when it did.
Task<bool> Preflight(const State& s, Ctx& c) {
  const auto& f = c.req.head.fields;
  // An OPTIONS request that lacks either header is no preflight and goes on through Dispatch like
  // any other.
  if (c.req.Method() != "OPTIONS" || !f.Has("Origin") || f.Get("Access-Control-Request-Method").empty())
    co_return false;
  auto& out = c.w.Headers();
  // The reply depends on these request headers, so a cache must not reuse it for a request with
  // other values.
  out.Add("Vary", "Origin");
  out.Add("Vary", "Access-Control-Request-Method");
  out.Add("Vary", "Access-Control-Request-Headers");
  std::string origin = f.Get("Origin");
  std::string method = f.Get("Access-Control-Request-Method");
  std::vector<std::string> reqHeaders;
  for (const auto& v : f.Values("Access-Control-Request-Headers"))
    for (auto& part : Split(v, ',')) {
      std::string t = Trim(part);
      if (!t.empty()) reqHeaders.push_back(t);
    }
  // The origin, the method and each requested header must pass. "content-type, x-foo" fails
  // because of "x-foo".
  bool ok = OriginAdmitted(s, c.req, origin) && MethodAllowed(method) &&
            std::all_of(reqHeaders.begin(), reqHeaders.end(), HeaderAllowed);
  if (ok) {
    // With a fixed list the caller's own origin is echoed, since the header can name just one
    // origin.
    out.Set("Access-Control-Allow-Origin", s.anyOrigin ? "*" : origin);
    out.Set("Access-Control-Allow-Methods", Upper(method));
    if (!reqHeaders.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < reqHeaders.size(); ++i) joined += (i ? ", " : "") + reqHeaders[i];
      out.Set("Access-Control-Allow-Headers", joined);
    }
    if (f.Get("Access-Control-Request-Private-Network") == "true" && s.cors.AllowPrivateNetwork)
      out.Set("Access-Control-Allow-Private-Network", "true");
    out.Set("Access-Control-Max-Age", "300");
  }
  // The status is 200 either way; a refusal shows only in the missing allow headers, which makes
  // the browser hold back the real request.
  co_await c.w.Reply(200, "");
  co_return true;
}

// Only sets headers and refuses nothing; Dispatch turns a disallowed origin away later. Vary is
// added even when there is no Origin, because the reply to a request with one could differ.
void CorsHeaders(const State& s, Ctx& c) {
  const auto& f = c.req.head.fields;
  c.w.Headers().Add("Vary", "Origin");
  if (!f.Has("Origin")) return;
  std::string origin = f.Get("Origin");
  if (OriginAdmitted(s, c.req, origin) && MethodAllowed(c.req.Method()))
    c.w.Headers().Set("Access-Control-Allow-Origin", s.anyOrigin ? "*" : origin);
}

// An empty secret admits everyone. Otherwise the header must read "Bearer", one space and the
// secret; the word is case-sensitive and all that follows the first space is compared.
bool AuthenticatedRequest(const std::string& secret, const h::ServerRequest& req) {
  if (secret.empty()) return true;
  // Browser scripts cannot set an Authorization header on a WebSocket, so the token may come in
  // the query. A token that is present decides alone; an empty one falls back to the header.
  if (req.Header("Upgrade") == "websocket") {
    std::string token = req.Query("token");
    if (!token.empty()) return safeEqual(token, secret);
  }
  std::string auth = req.Header("Authorization");
  auto sp = auth.find(' ');
  if (sp == std::string::npos) return false;
  return auth.substr(0, sp) == "Bearer" && safeEqual(auth.substr(sp + 1), secret);
}

bool Authenticated(const State& s, const Ctx& c) { return AuthenticatedRequest(s.secret, c.req); }

// Only the head exists at this stage, so a bare ServerRequest is filled with the path and query
// that AuthenticatedRequest looks at.
struct Gate {
  std::string secret, doh;
  bool operator()(const h::RequestHead& head) const {
    h::ServerRequest req;
    req.head = head;
    auto q = head.target.find('?');
    req.path = head.target.substr(0, q);
    if (q != std::string::npos) req.query = head.target.substr(q + 1);
    // The same path test as in Dispatch. If the two drifted apart, a DNS-over-HTTPS request could
    // reach its handler without its body.
    if (!doh.empty() && doh.front() == '/' && (req.path == doh || req.path.starts_with(doh + "/"))) return true;
    return AuthenticatedRequest(secret, req);
  }
};

// Takes the State pointer by value: the coroutine's own copy keeps the State alive until the reply
// is done, even if the handler object is replaced meanwhile.
Task<void> Dispatch(std::shared_ptr<const State> s, h::ServerRequest& req, h::ResponseWriter& w) {
  Ctx c{req, w, {}, nullptr};
  const std::string& path = req.path;
  // With "/dq" configured, "/dq" and "/dq/x" match but "/dqx" does not. Such requests skip the
  // Host check and never reach the Origin or secret checks below.
  const bool doh = !s->doh.empty() && s->doh.front() == '/' && (path == s->doh || path.starts_with(s->doh + "/"));
  if (!doh && !HostAdmitted(*s, req)) {
    co_await ReplyError(c, 403, kHostNotAllowed);
    co_return;
  }
  const bool answered = co_await Preflight(*s, c);
  if (answered) co_return;
  // Set before the branches below, so that an admitted page can read their error replies too.
  CorsHeaders(*s, c);
  if (doh) {
    co_await dohHandler(c);
    co_return;
  }
  // UIPath() is read on each request, so a changed folder counts at once. This branch comes before
  // the secret check, as a browser opening a page sends no bearer header.
  if (!UIPath().empty() && (path == "/ui" || path.starts_with("/ui/"))) {
    if (req.Method() != "GET" && req.Method() != "HEAD") {
      co_await ReplyPlain(c, 405, "");
      co_return;
    }
    if (path == "/ui") {
      // Without the final slash, relative links in the page would resolve against "/" instead of
      // "/ui/".
      w.Headers().Set("Location", "/ui/");
      co_await w.Reply(307, "");
      co_return;
    }
    co_await serveUI(c);
    co_return;
  }
  // Browsers send an Origin with every cross-site call that could change
  // something, and with every WebSocket; a request without one comes from
  // a program the user runs.
  if (req.head.fields.Has("Origin") && !OriginAdmitted(*s, req, req.Header("Origin"))) {
    co_await ReplyError(c, 403, kOriginNotAllowed);
    co_return;
  }
  // Takes GET only; a PUT to /debug/gc falls through to the table, where it has its own entry.
  if (s->isDebug && (path == "/debug" || path.starts_with("/debug/")) && req.Method() == "GET") {
    if (!Authenticated(*s, c)) {
      co_await ReplyError(c, 401, kUnauthorized);
      co_return;
    }
    co_await debugPages(c);
    co_return;
  }
  std::string p = path;
  // One trailing slash is forgiven: "/proxies/" is handled as "/proxies".
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::vector<std::string> segs;
  if (p != "/") segs = Split(std::string_view(p).substr(1), '/');
  std::vector<std::string> allow;
  for (const auto& r : s->routes) {
    std::map<std::string, std::string> params;
    if (!Match(r, segs, params)) continue;
    // The path fits but the method does not. The search goes on, since a later entry may have the
    // right method, and the methods seen are kept for the Allow header: POST on /configs collects
    // GET, PUT and PATCH.
    if (r.method != req.Method()) {
      if (std::find(allow.begin(), allow.end(), r.method) == allow.end()) allow.push_back(r.method);
      continue;
    }
    // Asked only once path and method fit, so an unknown path gets a 404 without the secret.
    if (r.secret && !Authenticated(*s, c)) {
      co_await ReplyError(c, 401, kUnauthorized);
      co_return;
    }
    c.params = std::move(params);
    co_await r.fn(c);
    co_return;
  }
  if (!allow.empty()) {
    for (const auto& m : allow) w.Headers().Add("Allow", m);
    co_await w.Reply(405, "");
    co_return;
  }
  co_await ReplyPlain(c, 404, "404 page not found\n");
}

// The handler object: a plain function coroutine over shared state, so no
// capturing lambda becomes a coroutine.
struct RouterFn {
  std::shared_ptr<const State> s;
  Task<void> operator()(h::ServerRequest& req, h::ResponseWriter& w) const { return Dispatch(s, req, w); }
};

}  // namespace

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not show how many leading bytes were right. Texts of different length return at once.
bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::function<bool(const h::RequestHead&)> BodyGate(std::string secret, std::string dohServer) {
  return Gate{std::move(secret), std::move(dohServer)};
}

h::Handler Router(bool isDebug, std::string secret, std::string dohServer, Cors cors) {
  auto s = std::make_shared<State>(NewState(isDebug, std::move(secret), std::move(dohServer), std::move(cors)));
  return RouterFn{std::move(s)};
}

// --- shared reply forms ----------------------------------------------------

std::string Ctx::Param(const std::string& name) const {
  // An unknown name gives empty text. A value with a broken percent escape is returned as it came.
  auto it = params.find(name);
  if (it == params.end()) return {};
  std::string out;
  if (!h::Unescape(it->second, out, false)) return it->second;
  return out;
}

std::string EncodeJSON(const Json& j) {
  // Invalid UTF-8 is replaced instead of throwing, so an odd name cannot make the reply fail.
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char ch : raw) {
    switch (ch) {
      // In JSON these three characters can occur only inside strings, so replacing them by escapes
      // anywhere keeps the text valid and its meaning unchanged.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  out += '\n';
  return out;
}

Task<void> ReplyJSON(Ctx& c, int status, const Json& j) {
  std::string body, failure;
  try {
    body = EncodeJSON(j);
  } catch (const std::exception& e) {
    // A coroutine may not co_await inside a catch block, so the message is kept and the 500 is
    // sent after it.
    failure = e.what();
  }
  if (!failure.empty()) {
    co_await ReplyPlain(c, 500, failure);
    co_return;
  }
  c.w.Headers().Set("Content-Type", "application/json");
  co_await c.w.Reply(status, body);
}

Task<void> ReplyError(Ctx& c, int status, std::string_view message) {
  Json j = Json::object();
  j["message"] = std::string(message);
  co_await ReplyJSON(c, status, j);
}

Task<void> ReplyNoContent(Ctx& c) { co_await c.w.Reply(204, ""); }

Task<void> ReplyPlain(Ctx& c, int status, std::string_view text) {
  c.w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  c.w.Headers().Set("X-Content-Type-Options", "nosniff");
  co_await c.w.Reply(status, text);
}

bool ReadJSONBody(const Ctx& c, Json& out) {
  // False for a body that could not be read, is empty or is not JSON. The caller sends the error
  // reply and still has to check the type of the value.
  if (c.req.bodyErr) return false;
  // Stream extraction reads one value and leaves whatever follows it.
  try {
    std::istringstream in(c.req.body);
    in >> out;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// --- WebSocket --------------------------------------------------------------

bool IsWebSocket(const Ctx& c) { return c.req.Header("Upgrade") == "websocket"; }

// Checks the handshake, takes the connection over from the HTTP server and writes the 101 itself.
// Null means the caller has nothing left to do: either an error reply was sent or the connection
// failed and was closed.
Task<net::ConnPtr> wsUpgrade(Ctx& c) {
  const auto& f = c.req.head.fields;
  int status = 0;
  std::string msg;
  std::string conn = f.Get("Connection");
  if (c.req.Method() != "GET") {
    status = 405, msg = "handshake error: bad HTTP request method";
  } else if (c.req.head.proto != "HTTP/1.1") {
    status = 505, msg = "handshake error: bad HTTP protocol version";
  } else if (f.Get("Host").empty()) {
    status = 400, msg = "handshake error: bad Host header";
  } else if (Lower(f.Get("Upgrade")) != "websocket") {
    status = 400, msg = "handshake error: bad Upgrade header";
  } else if (conn != "Upgrade" && Lower(conn).find("upgrade") == std::string::npos) {
    status = 400, msg = "handshake error: bad Connection header";
  } else if (f.Get("Sec-WebSocket-Key").size() != 24) {
    status = 400, msg = "handshake error: bad Sec-WebSocket-Key header";
  } else if (f.Get("Sec-WebSocket-Version") != "13") {
    msg = "handshake error: bad Sec-WebSocket-Version header";
    status = 400;
    // A client that names another version gets 426 and the version to use; one that names none
    // gets a plain 400.
    if (f.Has("Sec-WebSocket-Version")) {
      status = 426;
      c.w.Headers().Set("Sec-WebSocket-Version", "13");
    }
  }
  if (status != 0) {
    c.w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    co_await c.w.Reply(status, msg);
    co_return nullptr;
  }
  // From here the HTTP writer is out of play, so the 101 reply is put together as raw text.
  net::ConnPtr raw = c.w.Hijack();
  (void)raw->SetDeadline(TimePoint{});
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      net::GetWebSocketSecAccept(f.Get("Sec-WebSocket-Key")) + "\r\nUpgrade: websocket\r\n\r\n";
  auto [n, err] = co_await raw->Write(std::as_bytes(std::span<const char>(out.data(), out.size())));
  (void)n;
  if (err) {
    raw->Close();
    co_return nullptr;
  }
  co_return raw;
}

// The first byte is the final-fragment bit plus the opcode. The mask bit stays clear, as a server
// must not mask. A length of 300 gives 126, 0x01, 0x2c; 70000 gives 127 and eight bytes ending in
// 01 11 70, high byte first.
std::string wsFrameHeader(std::uint8_t opcode, std::size_t length) {
  std::string hdr;
  hdr.push_back(static_cast<char>(0x80 | opcode));
  if (length <= 125) {
    hdr.push_back(static_cast<char>(length));
  } else if (length <= 65535) {
    hdr.push_back(static_cast<char>(126));
    hdr.push_back(static_cast<char>(length >> 8));
    hdr.push_back(static_cast<char>(length & 0xff));
  } else {
    hdr.push_back(static_cast<char>(127));
    // Widened to 64 bits first, because a shift by 56 would be undefined on a 32-bit size_t.
    for (int i = 7; i >= 0; --i) hdr.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xff));
  }
  return hdr;
}

// Header and payload go out as two writes, so another writer could slip between them; on a shared
// connection go through Watch::Frame, which holds the lock over both.
Task<Error> wsWriteServerMessage(const net::ConnPtr& conn, std::uint8_t opcode, std::string_view payload) {
  std::string hdr = wsFrameHeader(opcode, payload.size());
  auto [n1, e1] = co_await conn->Write(std::as_bytes(std::span<const char>(hdr.data(), hdr.size())));
  (void)n1;
  if (e1) co_return e1;
  if (payload.empty()) co_return Error{};
  auto [n2, e2] = co_await conn->Write(std::as_bytes(std::span<const char>(payload.data(), payload.size())));
  (void)n2;
  co_return e2;
}

// What the stream and the reader of the client's frames share. Both run on
// the stream's executor, so only the writes need a lock (a pong must not
// land inside a data frame).
struct StreamSink::Watch {
  net::ConnPtr conn;
  bool chunked = false;  // a chunked reply: the conn is only read for its end
  // Held for a whole frame, header and payload.
  queue::AsyncMutex writeMu;
  bool gone = false;
  // Points into the frame of StreamSink::Wait, which clears it on the way out; there is room for
  // one Wait at a time.
  Timer* wait = nullptr;  // the Wait in progress
  std::function<void()> onGone;

  Task<Error> Frame(std::uint8_t opcode, std::string_view payload) {
    auto guard = co_await writeMu.Scoped();
    // Nothing follows our close frame.
    if (gone) co_return errors::NetClosed();
    co_return co_await wsWriteServerMessage(conn, opcode, payload);
  }

  // Runs its work once, however often it is called. gone is set before the timer is cancelled, so
  // the woken Wait sees it, and the callback is moved out before the call, so it cannot run twice.
  void Leave() {
    if (gone) return;
    gone = true;
    if (wait) wait->cancel();
    if (auto f = std::move(onGone)) f();
  }
};

namespace {

// Fills buf up to at least want bytes; false on a read error or the end.
Task<bool> ReadAtLeast(const net::ConnPtr& conn, std::vector<std::byte>& buf, std::size_t& have, std::size_t want) {
  // have counts the valid bytes at the front of buf. A read may bring more than want; the surplus
  // stays for the next frame. Growing buf moves its storage, so no span into it may be kept across
  // this call.
  if (buf.size() < want) buf.resize(want);
  while (have < want) {
    auto [n, err] = co_await conn->Read(std::span<std::byte>(buf.data() + have, buf.size() - have));
    if (err || n == 0) co_return false;
    have += n;
  }
  co_return true;
}

void Consume(std::vector<std::byte>& buf, std::size_t& have, std::size_t n) {
  // Moves the unread rest to the front; n must not exceed have. The ranges may overlap, which
  // std::copy allows here because the target lies before the source.
  std::copy(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
  have -= n;
}

// Drops the next n bytes of the stream; false on a read error or the end.
Task<bool> Skip(const net::ConnPtr& conn, std::vector<std::byte>& buf, std::size_t& have, std::uint64_t n) {
  for (;;) {
    // Works in rounds through the buffer, so a large frame never has to fit in memory. With 4000
    // bytes buffered and 10000 to skip, the first round drops 4000 and 6000 remain.
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(n, have));
    Consume(buf, have, drop);
    n -= drop;
    if (n == 0) co_return true;
    const bool more = co_await ReadAtLeast(conn, buf, have, 1);
    if (!more) co_return false;
  }
}

// The client's side of a stream: pings get a pong, a close gets a close
// with its status code, data is dropped. A close, a read error or a frame
// no client may send ends the stream.
Task<void> WatchClient(std::shared_ptr<StreamSink::Watch> w) {
  std::vector<std::byte> buf(4096);
  std::size_t have = 0;
  for (;;) {
    transport::http::ws::FrameHeader h;
    // Negative means a malformed header, 0 an incomplete one, and a positive result is the
    // header's size.
    int used = transport::http::ws::ParseFrameHeader(std::span<const std::byte>(buf.data(), have), h);
    if (used < 0) break;
    if (used == 0) {
      // One more byte is the least that can help; the read takes whatever has arrived, up to the
      // room left.
      const bool more = co_await ReadAtLeast(w->conn, buf, have, have + 1);
      if (!more) break;
      continue;
    }
    Consume(buf, have, static_cast<std::size_t>(used));
    // The protocol requires client frames to be masked, so an unmasked one ends the stream.
    if (!h.masked) break;
    // Opcodes below close are data frames. Their payload is skipped unread, so its length needs no
    // limit.
    if (h.opcode < transport::http::ws::kClose) {
      const bool skipped = co_await Skip(w->conn, buf, have, h.length);
      if (!skipped) break;
      continue;
    }
    // Control frames may be neither fragmented nor longer than the protocol's limit, which also
    // bounds what is buffered below.
    if (!h.fin || h.length > transport::http::ws::kMaxControlPayload) break;
    const auto len = static_cast<std::size_t>(h.length);
    const bool whole = co_await ReadAtLeast(w->conn, buf, have, len);
    if (!whole) break;
    net::MaskWebSocket(h.key, std::span<std::byte>(buf.data(), len));
    std::string payload(reinterpret_cast<const char*>(buf.data()), len);
    Consume(buf, have, len);
    if (h.opcode == transport::http::ws::kPing) {
      Error sent = co_await w->Frame(transport::http::ws::kPong, payload);
      if (sent) break;
    } else if (h.opcode == transport::http::ws::kClose) {
      (void)co_await w->Frame(transport::http::ws::kClose, payload.substr(0, 2));
      break;
    }
  }
  // Every way out of the loop ends here, so a pending Wait wakes and the callback runs on errors
  // too.
  w->Leave();
}

// The client of a chunked stream sends nothing more that matters: whatever
// arrives is dropped, and its end or an error means it has left.
Task<void> WatchChunkedClient(std::shared_ptr<StreamSink::Watch> w) {
  std::vector<std::byte> buf(512);
  for (;;) {
    auto [n, err] = co_await w->conn->Read(std::span<std::byte>(buf.data(), buf.size()));
    if (err || n == 0) break;
  }
  w->Leave();
}

}  // namespace

// False means that the stream did not start and the handler should return without replying. c is
// kept by pointer, so it must outlive the sink.
Task<bool> StreamSink::Open(Ctx& c) {
  c_ = &c;
  if (IsWebSocket(c)) {
    net::ConnPtr conn = co_await wsUpgrade(c);
    if (!conn) co_return false;
    ws_ = std::make_shared<Watch>();
    ws_->conn = std::move(conn);
    // The reader gets its own shared pointer, so the Watch stays valid if the sink goes first. It
    // runs on this coroutine's executor, which is what lets gone and wait do without a lock.
    rt::Spawn(co_await asio::this_coro::executor, WatchClient(ws_), "stream client reader");
    co_return true;
  }
  c.w.Headers().Set("Content-Type", "application/json");
  Error e = co_await c.w.StartStream(200);
  if (e) co_return false;
  // On HTTP/2 the stream reads as ended once the request is in, so only a
  // connection of its own can be watched.
  if (!c.w.OnStream()) {
    ws_ = std::make_shared<Watch>();
    ws_->conn = c.w.Conn();
    ws_->chunked = true;
    rt::Spawn(co_await asio::this_coro::executor, WatchChunkedClient(ws_), "stream client watch");
  }
  co_return true;
}

// Sends one text frame on a WebSocket, otherwise one chunk of the HTTP reply; with a chunked Watch
// the connection is only read, so no frame lock is involved.
Task<Error> StreamSink::Send(std::string_view line) {
  if (ws_ && !ws_->chunked) co_return co_await ws_->Frame(transport::http::ws::kText, line);
  co_return co_await c_->w.Chunk(line);
}

// Sleeps for d and returns false as soon as the client has left, so a stream loop can use it as
// its condition. Without a Watch it sleeps the full time and returns true.
Task<bool> StreamSink::Wait(Duration d) {
  // Needed before arming: Leave has already run and would not cancel a timer set now.
  if (ws_ && ws_->gone) co_return false;
  Timer t(co_await asio::this_coro::executor, d);
  // The reader never sees the timer after this frame is gone.
  struct Armed {
    Watch* w;
    // A destructor does this so that the pointer is cleared even if the coroutine is destroyed
    // while it sleeps.
    ~Armed() {
      if (w) w->wait = nullptr;
    }
  } armed{ws_.get()};
  if (ws_) ws_->wait = &t;
  boost::system::error_code ec;
  // Cancelling from Leave arrives as an error code instead of an exception, and the code is
  // ignored because gone tells the two cases apart.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ws_ || !ws_->gone;
}

// If the client has already left, f runs at once, since Leave will not do its work again. Without
// a Watch f is dropped and never called.
void StreamSink::OnGone(std::function<void()> f) {
  if (!ws_) return;
  if (ws_->gone) f();
  else ws_->onGone = std::move(f);
}

void StreamSink::Close() {
  // Closing the connection also ends the reader, whose pending read fails and leads it to Leave.
  if (ws_) ws_->conn->Close();
  else if (c_) c_->w.Conn()->Close();
}

}  // namespace ostrel::hub::route
