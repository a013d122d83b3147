/*
 * Runs an HTTP rendezvous service where hosts register named realms and clients ask to be
 * connected to them. Connect queues a punch event on the realm's session, the host's Events stream
 * delivers it, and ConnectResponse fills the slot that Connect waits on; after a timeout the
 * registered addresses are answered instead. One mutex, mu_, guards the maps and the changing
 * fields of each session, and waiters are woken after it is released. The listener binds the
 * addresses, adds TLS when a certificate and key are given, and starts a reaper that sweeps
 * expired sessions.
 */
#include "core/kernel/listener/hysteria2_realm/realm.hpp"

#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>

#include <sstream>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/alpn.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/component/realm/realm.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::hysteria2_realm {

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Token", &ServerSettings::Token, structure::KeyTags("token", structure::kInbound));
  f.Field("MaxRealms", &ServerSettings::MaxRealms, structure::KeyTags("max-realms", structure::kInboundOptional));
  f.Field("MaxRealmsPerIP", &ServerSettings::MaxRealmsPerIP,
          structure::KeyTags("max-realms-per-ip", structure::kInboundOptional));
  f.Field("TrustedProxyHeader", &ServerSettings::TrustedProxyHeader,
          structure::KeyTags("trusted-proxy-header", structure::kInboundOptional));
  f.Field("RealmNamePattern", &ServerSettings::RealmNamePattern,
          structure::KeyTags("realm-name-pattern", structure::kInboundOptional));
  f.Field("ALPN", &ServerSettings::ALPN, structure::KeyTags("alpn", structure::kInboundOptional));
  f.Base<inbound::OptionalTLSKeys>("TLSKeys", "inbound:,squash");
}

OSTREL_DESCRIBE(Hysteria2RealmServer, f) {
  f.Field("Enable", &Hysteria2RealmServer::Enable, "json:enable");
  f.Field("Listen", &Hysteria2RealmServer::Listen, "json:listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string Hysteria2RealmServer::String() const { return structure::AsJSON(*this).dump(); }

namespace {

using json = nlohmann::json;
using transport::http::ResponseWriter;
using transport::http::ServerRequest;

// Applies to each address list, whether from a registration, a heartbeat, a connect or its answer.
constexpr std::size_t kMaxAddresses = 8;
// Events waiting in one session. A full queue refuses the new event and keeps the old ones.
constexpr std::size_t kQueueSize = 16;
// Connect attempts that may wait on one session at a time.
constexpr std::size_t kMaxPending = 16;
// In bytes; given to the HTTP server as its limit and tested again in DecodeBody.
constexpr std::size_t kBodyLimit = 4096;

}  // namespace

// One connect attempt's meeting point, held both by the session's pending map and by the waiting
// Connect, which can thus read it after the map entry is erased. ConnectResponse sets filled,
// RemoveSession sets closed, both under the server's mu_.
struct PunchSlot {
  bool filled = false, closed = false;
  std::vector<std::string> addresses;
};

// One registration. The id is also the bearer token its host presents, and clientIP is the key
// under which it was counted. Handlers may hold a session after its removal, so they must test
// closed under mu_ before changing it.
struct Session {
  std::string id, realmID, clientIP;
  std::vector<std::string> addresses;
  // Moved forward by the ttl with each accepted heartbeat.
  TimePoint expires;
  std::deque<std::pair<std::string, json>> events;
  bool closed = false;
  // Keyed by the nonce the client chose.
  std::map<std::string, std::shared_ptr<PunchSlot>> pending;
  // Woken on a new event, a filled or closed slot, and the session's end.
  packet::EventCount ev;
};

namespace {

template <class... A>
void Debug(CheckedFormat<A...> format, const A&... args) {
  // The formatted text is passed as an argument, so a percent sign in a realm name is not read as
  // a format.
  log::Debugln("[RealmServer] %s", Sprintf(format, args...));
}

// One JSON object and a line feed, keys sorted, <, > and & escaped.
std::string Encode(const json& j) {
  std::string raw = j.dump(), out;
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

Task<void> WriteJSON(ResponseWriter& w, int status, const json& j) {
  w.Headers().Set("Content-Type", "application/json");
  co_await w.Reply(status, Encode(j) + "\n");
}

Task<void> WriteErr(ResponseWriter& w, int status, std::string code, std::string message) {
  json j = json::object();
  j["error"] = std::move(code);
  j["message"] = std::move(message);
  co_await WriteJSON(w, status, j);
}

// False, with the 400 answer written, unless the body gave a valid list.
Task<bool> AddressesOr400(ResponseWriter& w, const std::optional<std::vector<std::string>>& addrs) {
  // No list at all means unreadable input; an empty list gets its own message from
  // ValidateAddresses.
  if (!addrs) {
    co_await WriteErr(w, 400, "bad_request", "invalid json");
    co_return false;
  }
  if (std::string v = ValidateAddresses(*addrs); !v.empty()) {
    co_await WriteErr(w, 400, "bad_request", v);
    co_return false;
  }
  co_return true;
}

// The scheme must be spelled exactly "Bearer" with one blank, seven characters in all. Without it
// the result is empty, which RealmTokenOK refuses.
std::string Bearer(const ServerRequest& r) {
  std::string h = r.Header("Authorization");
  if (h.rfind("Bearer ", 0) != 0) return "";
  return h.substr(7);
}

// The first JSON value of the body, which must be an object.
std::optional<json> DecodeBody(const ServerRequest& r) {
  if (r.bodyTooLarge || r.bodyErr || r.body.size() > kBodyLimit) return std::nullopt;
  // Reading from a stream stops after the first value, so text behind it is ignored: "{} x" gives
  // an empty object. An empty body throws and gives nothing.
  std::istringstream in(r.body);
  json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  return j;
}

// The texts of a JSON list; nothing when it is not a list of texts.
std::optional<std::vector<std::string>> Strings(const json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    // One member of another type voids the whole list instead of being skipped.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An IPv4 address written in its IPv6-mapped form is turned back into plain IPv4, so that both
// forms share one per-address count.
std::string CanonicalIP(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Starts behind the leading slash: "/v1/r/events" gives "v1", "r" and "events". A trailing slash
// adds an empty last part, so "/v1/r/" has three parts and matches no route.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  std::size_t from = 1;
  while (from <= p.size()) {
    std::size_t slash = p.find('/', from);
    out.emplace_back(p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

// Wakes the session's waiters once d has passed.
Task<void> WakeAfter(std::weak_ptr<Session> weak, Duration d, std::shared_ptr<std::atomic<bool>> fired) {
  co_await rt::Sleep(d);
  *fired = true;
  // fired is set before the wake, so a waiter roused here finds it true. The timer is not stopped
  // when its Connect ends early; the late wake only makes the others look again.
  if (auto s = weak.lock()) s->ev.NotifyAll();
}

}  // namespace

// Returns an empty text for a valid list, otherwise the message sent to the client. Each entry
// needs a port and a host that parses as an IP address.
std::string ValidateAddresses(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return "at least one address required";
  if (addrs.size() > kMaxAddresses) return Sprintf("too many addresses (max %d)", kMaxAddresses);
  for (const auto& a : addrs) {
    auto [hp, err] = net::SplitHostPort(a);
    std::uint16_t port = 0;
    boost::asio::ip::address ip;
    if (err || !net::ParsePort(hp.port, port) || !net::ParseIp(hp.host, ip)) return Sprintf("invalid address: %s", a);
  }
  return "";
}

std::string ValidateHexField(std::string_view name, std::string_view value, std::size_t length) {
  if (value.size() != length) return Sprintf("%s must be %d hex characters", std::string(name), length);
  // The cast matters because isxdigit is undefined for negative char values.
  for (char c : value)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Sprintf("%s must be valid hex", std::string(name));
  return "";
}

// A limit of zero or less means no limit, a null pattern admits every realm name, and an empty
// header name makes ClientIP use the connection's address.
Server::Server(std::string token, int maxRealms, int maxRealmsPerIP, std::string proxyHeader,
               std::shared_ptr<const strmatcher::Regex> pattern, Timing timing)
    : token_(std::move(token)),
      maxRealms_(maxRealms),
      maxRealmsPerIP_(maxRealmsPerIP),
      proxyHeader_(std::move(proxyHeader)),
      pattern_(std::move(pattern)),
      timing_(timing) {}

// Counts expired realms too until Sweep removes them.
std::size_t Server::Realms() const {
  std::lock_guard lk(mu_);
  return realms_.size();
}

// An empty configured token refuses everyone. The lengths are compared first because CRYPTO_memcmp
// reads the same number of bytes from both sides; its running time does not depend on where they
// differ.
bool Server::RealmTokenOK(const ServerRequest& req) const {
  std::string token = Bearer(req);
  return !token_.empty() && token.size() == token_.size() &&
         CRYPTO_memcmp(token.data(), token_.data(), token.size()) == 0;
}

// Gives the text under which a client is counted and logged. The configured header comes first,
// and the connection's remote address serves when the header is missing or does not parse.
std::string Server::ClientIP(const ServerRequest& req) const {
  boost::asio::ip::address ip;
  if (!proxyHeader_.empty()) {
    std::string v = req.Header(proxyHeader_);
    if (!v.empty()) {
      // Only the first entry of a comma-separated list is used: "a, b" gives "a".
      std::string first = v.substr(0, v.find(','));
      auto b = first.find_first_not_of(" \t"), e = first.find_last_not_of(" \t");
      first = b == std::string::npos ? "" : first.substr(b, e - b + 1);
      // A port is cut off if there is one; when the split fails the text is tried as it stands.
      if (auto [hp, err] = net::SplitHostPort(first); !err) first = hp.host;
      if (net::ParseIp(first, ip)) return CanonicalIP(ip);
    }
  }
  std::string remote = req.remote.String();
  if (auto [hp, err] = net::SplitHostPort(remote); !err) remote = hp.host;
  if (net::ParseIp(remote, ip)) return CanonicalIP(ip);
  return remote;
}

// An unknown, closed or expired token and one issued for another realm all give null, so callers
// answer them alike. The lock is released on return, so the session may be closed before the
// caller uses it.
std::shared_ptr<Session> Server::SessionByToken(const std::string& token, const std::string& realm) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  auto& s = it->second;
  if (s->closed || Clock::now() > s->expires || s->realmID != realm) return nullptr;
  return s;
}

void Server::RemoveSession(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(mu_);
    // Makes a second removal harmless, for instance when a sweep and a deregistration meet: the
    // counts are lowered once.
    if (s->closed) return;
    s->closed = true;
    auto r = realms_.find(s->realmID);
    // The name is freed only if it still belongs to this session.
    if (r != realms_.end() && r->second == s) realms_.erase(r);
    if (sessions_.erase(s->id)) {
      auto c = ipCounts_.find(s->clientIP);
      // The entry goes when its count reaches zero, so the map keeps no addresses without
      // sessions.
      if (c != ipCounts_.end() && --c->second <= 0) ipCounts_.erase(c);
    }
    // The slots are marked before the map is emptied, because a waiting Connect looks at its own
    // slot and not at the map.
    for (auto& [nonce, slot] : s->pending) slot->closed = true;
    s->pending.clear();
  }
  s->ev.NotifyAll();
}

// Returns false when the session is closed or its queue is full. Punches and heartbeat
// acknowledgements share the 16 places, so without a stream to drain them new connects are
// refused.
bool Server::SendEvent(const std::shared_ptr<Session>& s, std::string kind, json data) {
  {
    std::lock_guard lk(mu_);
    if (s->closed || s->events.size() >= kQueueSize) return false;
    s->events.emplace_back(std::move(kind), std::move(data));
  }
  s->ev.NotifyAll();
  return true;
}

// Expired sessions are gathered first and removed after the lock is released, since RemoveSession
// takes mu_ itself and erases from the map walked here. Returns how many it removed.
std::size_t Server::Sweep() {
  TimePoint now = Clock::now();
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_)
      if (now > s->expires) expired.push_back(s);
  }
  std::size_t n = 0;
  for (auto& s : expired) {
    bool gone;
    {
      // A heartbeat may have renewed it since it was picked.
      std::lock_guard lk(mu_);
      gone = !s->closed && now > s->expires;
    }
    if (!gone) continue;
    RemoveSession(s);
    Debug("session expired realm=%s", s->realmID);
    ++n;
  }
  return n;
}

// Checks go from the general to the particular: unknown path 404, wrong method 405, refused realm
// name 400. Tokens are looked at only in the route's own handler.
Task<void> Server::Handle(ServerRequest& req, ResponseWriter& w) {
  // Keeps the server alive while the handler is suspended.
  auto self = shared_from_this();
  auto parts = SplitPath(req.path);
  const std::string& m = req.Method();
  if (parts.size() < 2 || parts.size() > 4 || parts[0] != "v1" || parts[1].empty()) {
    co_await WriteErr(w, 404, "not_found", "unknown path");
    co_return;
  }
  enum Route { Realm, HeartbeatR, EventsR, ConnectR, ConnectsR, None } route = None;
  std::string want;
  if (parts.size() == 2) route = Realm;
  else if (parts.size() == 3 && parts[2] == "heartbeat") route = HeartbeatR, want = "POST";
  else if (parts.size() == 3 && parts[2] == "events") route = EventsR, want = "GET";
  else if (parts.size() == 3 && parts[2] == "connect") route = ConnectR, want = "POST";
  else if (parts.size() == 4 && parts[2] == "connects" && !parts[3].empty()) route = ConnectsR, want = "POST";
  if (route == None) {
    co_await WriteErr(w, 404, "not_found", "unknown path");
    co_return;
  }
  // Only the bare realm path takes two methods, POST to register and DELETE to deregister; the
  // other routes have the single one in want.
  if ((route == Realm && m != "POST" && m != "DELETE") || (route != Realm && m != want)) {
    co_await WriteErr(w, 405, "bad_request", "method not allowed");
    co_return;
  }
  std::string id = parts[1];
  if (pattern_ && !pattern_->MatchString(id)) {
    co_await WriteErr(w, 400, "bad_request", "invalid realm name");
    co_return;
  }
  std::string ip = ClientIP(req);
  switch (route) {
    case Realm:
      if (m == "POST") co_await Register(req, w, id, ip);
      else co_await Deregister(req, w, id, ip);
      break;
    case HeartbeatR: co_await Heartbeat(req, w, id, ip); break;
    case EventsR: co_await Events(req, w, id, ip); break;
    case ConnectR: co_await Connect(req, w, id, ip); break;
    case ConnectsR: co_await ConnectResponse(req, w, id, parts[3], ip); break;
    case None: break;
  }
}

// The shared realm token opens register and connect, while the other routes ask for the session
// token handed out by register. The text in what goes only to the log.
Task<bool> Server::RealmTokenOr401(ServerRequest& req, ResponseWriter& w, const std::string& id,
                                   const std::string& ip, std::string what) {
  if (RealmTokenOK(req)) co_return true;
  Debug("%s unauthorized realm=%s remote=%s", what, id, ip);
  co_await WriteErr(w, 401, "invalid_token", "invalid realm token");
  co_return false;
}

// On null the 401 is already written, so the caller just returns.
Task<std::shared_ptr<Session>> Server::SessionOr401(ServerRequest& req, ResponseWriter& w, const std::string& id,
                                                    const std::string& ip, std::string what) {
  auto s = SessionByToken(Bearer(req), id);
  if (!s) {
    Debug("%s unauthorized realm=%s remote=%s", what, id, ip);
    co_await WriteErr(w, 401, "invalid_token", "invalid session token");
  }
  co_return s;
}

Task<void> Server::Register(ServerRequest& req, ResponseWriter& w, std::string id, std::string ip) {
  if (!co_await RealmTokenOr401(req, w, id, ip, "register")) co_return;
  auto body = DecodeBody(req);
  std::optional<std::vector<std::string>> addrs;
  // A missing list becomes an empty one and is answered with "at least one address required",
  // while a list of the wrong type stays unset and is answered with "invalid json".
  if (body && body->contains("addresses")) addrs = Strings((*body)["addresses"]);
  else if (body) addrs = std::vector<std::string>{};
  if (!co_await AddressesOr400(w, addrs)) co_return;
  int status = 0;
  std::string code, message;
  auto s = std::make_shared<Session>();
  {
    // The checks and the insertion share one lock; otherwise two requests for the same name could
    // both find it free.
    std::lock_guard lk(mu_);
    // Expiry is not considered here: an expired realm holds its name until it is swept.
    if (realms_.count(id)) {
      status = 409, code = "realm_taken", message = "realm already registered";
    } else if (maxRealms_ > 0 && static_cast<int>(realms_.size()) >= maxRealms_) {
      status = 429, code = "realm_limit_reached", message = "global realm limit reached";
    } else if (maxRealmsPerIP_ > 0 && ipCounts_[ip] >= maxRealmsPerIP_) {
      status = 429, code = "ip_limit_reached", message = "per-ip realm limit reached";
    } else {
      s->id = realm::RandomHex(16);
      s->realmID = id;
      s->addresses = *addrs;
      s->expires = Clock::now() + timing_.ttl;
      s->clientIP = ip;
      // The three entries belong together, and RemoveSession undoes them together.
      realms_[id] = s;
      sessions_[s->id] = s;
      ++ipCounts_[ip];
    }
    if (status && ipCounts_.count(ip) && ipCounts_[ip] <= 0) ipCounts_.erase(ip);
  }
  if (status == 409) Debug("register conflict realm=%s remote=%s", id, ip);
  else if (code == "realm_limit_reached") Debug("register rejected (global limit) realm=%s remote=%s", id, ip);
  else if (code == "ip_limit_reached") Debug("register rejected (per-ip limit) realm=%s remote=%s", id, ip);
  if (status) {
    co_await WriteErr(w, status, code, message);
    co_return;
  }
  Debug("registered realm=%s addresses=%d remote=%s", id, addrs->size(), ip);
  json j = json::object();
  j["session_id"] = s->id;
  // Whole seconds, rounded down: 1500 ms would be told as 1.
  j["ttl"] = std::chrono::duration_cast<std::chrono::seconds>(timing_.ttl).count();
  co_await WriteJSON(w, 200, j);
}

Task<void> Server::Deregister(ServerRequest& req, ResponseWriter& w, std::string id, std::string ip) {
  auto s = co_await SessionOr401(req, w, id, ip, "deregister");
  if (!s) co_return;
  // Ends the session's event stream and makes connects still waiting on it answer 404.
  RemoveSession(s);
  Debug("deregistered realm=%s remote=%s", id, ip);
  co_await w.Reply(204, "");
}

Task<void> Server::Heartbeat(ServerRequest& req, ResponseWriter& w, std::string id, std::string ip) {
  auto s = co_await SessionOr401(req, w, id, ip, "heartbeat");
  if (!s) co_return;
  std::optional<std::vector<std::string>> addrs;
  // A blank body renews the session and leaves its addresses alone. An oversized one must not pass
  // for blank, so it goes on to DecodeBody and gets a 400.
  bool empty = req.body.find_first_not_of(" \t\r\n") == std::string::npos && !req.bodyTooLarge;
  if (!empty) {
    auto body = DecodeBody(req);
    if (!body) {
      co_await WriteErr(w, 400, "bad_request", "invalid json");
      co_return;
    }
    // A null list counts as absent, so the stored addresses stay.
    if (body->contains("addresses") && !(*body)["addresses"].is_null()) {
      addrs = Strings((*body)["addresses"]);
      if (!co_await AddressesOr400(w, addrs)) co_return;
    }
  }
  bool closed;
  {
    std::lock_guard lk(mu_);
    // Asked again under the lock, because the session may have been removed since the lookup;
    // renewing it then would tell the host that a dead session lives.
    closed = s->closed;
    if (!closed) {
      s->expires = Clock::now() + timing_.ttl;
      if (addrs) s->addresses = *addrs;
    }
  }
  if (closed) {
    Debug("heartbeat closed realm=%s remote=%s", id, ip);
    co_await WriteErr(w, 401, "invalid_token", "invalid session token");
    co_return;
  }
  Debug("heartbeat realm=%s addressesUpdated=%t remote=%s", id, addrs.has_value(), ip);
  auto ttl = std::chrono::duration_cast<std::chrono::seconds>(timing_.ttl).count();
  json ack = json::object();
  ack["ttl"] = ttl;
  // A full queue does not fail the heartbeat, since the reply below carries the same ttl.
  if (!SendEvent(s, "heartbeat_ack", ack)) Debug("heartbeat ack dropped realm=%s remote=%s", id, ip);
  co_await WriteJSON(w, 200, ack);
}

Task<void> Server::Events(ServerRequest& req, ResponseWriter& w, std::string id, std::string ip) {
  auto s = co_await SessionOr401(req, w, id, ip, "events");
  if (!s) co_return;
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  if (Error e = co_await w.StartStream(200)) co_return;
  Debug("events connected realm=%s remote=%s", id, ip);
  for (;;) {
    // The key is taken before the state is read. An event queued between the check and the wait
    // then makes Wait return at once instead of being slept through.
    auto key = s->ev.Prepare();
    std::optional<std::pair<std::string, json>> ev;
    bool closed;
    {
      std::lock_guard lk(mu_);
      // Closing wins over queued events: what is still in the queue is not sent.
      closed = s->closed;
      if (!closed && !s->events.empty()) {
        // Taken out under the lock and written after it. Two streams on one session would share
        // the queue, each event going to one of them.
        ev = std::move(s->events.front());
        s->events.pop_front();
      }
    }
    if (closed) {
      Debug("events closed realm=%s remote=%s", id, ip);
      break;
    }
    if (!ev) {
      co_await s->ev.Wait(key);
      continue;
    }
    // Encode gives a single line, as JSON escapes line feeds in texts, so the empty line that ends
    // an event appears only at the end of the frame.
    std::string frame = "event: " + ev->first + "\ndata: " + Encode(ev->second) + "\n\n";
    // A failed write means the reader is gone. The session itself stays, and the host may open
    // another stream.
    if (Error e = co_await w.Chunk(frame)) {
      Debug("events disconnected realm=%s remote=%s", id, ip);
      co_return;
    }
  }
  co_await w.Finish();
}

// Takes a client's addresses and answers with the host's, fresh ones if the host replies within
// connectWait. The attempt passes through a slot in the session's pending map, which each way out
// below has to clear.
Task<void> Server::Connect(ServerRequest& req, ResponseWriter& w, std::string id, std::string ip) {
  if (!co_await RealmTokenOr401(req, w, id, ip, "connect")) co_return;
  auto body = DecodeBody(req);
  std::optional<std::vector<std::string>> addrs;
  std::string nonce, obfs;
  bool ok = body.has_value();
  if (ok) {
    addrs = body->contains("addresses") ? Strings((*body)["addresses"]) : std::vector<std::string>{};
    // A missing text passes here and stays empty, to be refused by the length check below; a value
    // of another type makes the body invalid.
    auto text = [&](const char* k, std::string& out) {
      if (!body->contains(k)) return true;
      if (!(*body)[k].is_string()) return false;
      out = (*body)[k].get<std::string>();
      return true;
    };
    ok = addrs && text("nonce", nonce) && text("obfs", obfs);
  }
  if (!ok) {
    co_await WriteErr(w, 400, "bad_request", "invalid json");
    co_return;
  }
  std::string v = ValidateAddresses(*addrs);
  // The first failed check gives the message, so a bad address is reported before a bad nonce.
  if (v.empty()) v = ValidateHexField("nonce", nonce, 32);
  if (v.empty()) v = ValidateHexField("obfs", obfs, 64);
  if (!v.empty()) {
    co_await WriteErr(w, 400, "bad_request", v);
    co_return;
  }
  std::shared_ptr<Session> s;
  std::vector<std::string> answer;
  std::shared_ptr<PunchSlot> slot;
  bool limited = false;
  {
    std::lock_guard lk(mu_);
    auto it = realms_.find(id);
    // An expired realm counts as not registered even before the sweep.
    if (it != realms_.end() && !it->second->closed && Clock::now() <= it->second->expires) {
      s = it->second;
      // The registered addresses are the fallback if the host does not answer in time.
      answer = s->addresses;
      // A nonce already waiting is refused too, since a second slot under it would displace the
      // first attempt's.
      if (s->closed || s->pending.size() >= kMaxPending || s->pending.count(nonce)) {
        limited = true;
      } else {
        slot = std::make_shared<PunchSlot>();
        // Entered before the event is sent, so that a quick answer from the host finds it.
        s->pending[nonce] = slot;
      }
    }
  }
  if (!s) {
    Debug("connect realm not found realm=%s remote=%s", id, ip);
    co_await WriteErr(w, 404, "realm_not_found", "realm not registered");
    co_return;
  }
  if (limited) {
    Debug("connect rate limited (pending) realm=%s remote=%s", id, ip);
    co_await WriteErr(w, 503, "rate_limited", "too many in-flight connect attempts");
    co_return;
  }
  // Looks the slot up anew, as ConnectResponse or RemoveSession may already have taken it out.
  auto cancel = [this, s, nonce]() {
    std::lock_guard lk(mu_);
    auto it = s->pending.find(nonce);
    if (it != s->pending.end()) s->pending.erase(it);
  };
  json punch = json::object();
  punch["addresses"] = *addrs;
  punch["nonce"] = nonce;
  punch["obfs"] = obfs;
  if (!SendEvent(s, "punch", punch)) {
    cancel();
    Debug("connect rate limited realm=%s remote=%s", id, ip);
    co_await WriteErr(w, 503, "rate_limited", "server event buffer full");
    co_return;
  }
  Debug("connect notified realm=%s clientAddresses=%d serverAddresses=%d remote=%s", id, addrs->size(), answer.size(),
        ip);
  // Shared with the timer task, which can outlive this request.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  rt::Spawn(rt::NewStrand(), WakeAfter(s, timing_.connectWait, fired), "realm connect timer");
  for (;;) {
    // Taken before the flags are read, for the same reason as in Events.
    auto key = s->ev.Prepare();
    bool closed, filled, slotClosed;
    {
      std::lock_guard lk(mu_);
      closed = s->closed;
      filled = slot->filled;
      slotClosed = slot->closed;
      if (filled && !slot->addresses.empty()) answer = slot->addresses;
    }
    // Tested before the closed flags, so an answer that was delivered is used even if the session
    // ended right after.
    if (filled) {
      Debug("connect fresh addresses realm=%s addresses=%d remote=%s", id, answer.size(), ip);
      break;
    }
    if (closed || slotClosed) {
      cancel();
      Debug("connect canceled realm=%s remote=%s", id, ip);
      co_await WriteErr(w, 404, "realm_not_found", "realm not registered");
      co_return;
    }
    // Running out of time is not an error: the client still gets 200, with the registered
    // addresses.
    if (*fired) {
      Debug("connect response timed out realm=%s remote=%s", id, ip);
      break;
    }
    co_await s->ev.Wait(key);
  }
  // After a timeout this withdraws the slot, and a late answer from the host gets 404.
  cancel();
  json out = json::object();
  out["addresses"] = answer;
  out["nonce"] = nonce;
  out["obfs"] = obfs;
  co_await WriteJSON(w, 200, out);
}

// The host's reply to a punch event, matched to the waiting Connect by the nonce in the path and
// allowed only with that realm's session token.
Task<void> Server::ConnectResponse(ServerRequest& req, ResponseWriter& w, std::string id, std::string nonce,
                                   std::string ip) {
  if (std::string v = ValidateHexField("nonce", nonce, 32); !v.empty()) {
    co_await WriteErr(w, 400, "bad_request", v);
    co_return;
  }
  auto s = co_await SessionOr401(req, w, id, ip, "connect-response");
  if (!s) co_return;
  auto body = DecodeBody(req);
  std::optional<std::vector<std::string>> addrs;
  if (body) addrs = body->contains("addresses") ? Strings((*body)["addresses"]) : std::vector<std::string>{};
  if (!addrs) {
    co_await WriteErr(w, 400, "bad_request", "invalid json");
    co_return;
  }
  if (std::string v = ValidateAddresses(*addrs); !v.empty()) {
    co_await WriteErr(w, 400, "bad_request", v);
    co_return;
  }
  bool delivered = false;
  {
    std::lock_guard lk(mu_);
    auto it = s->pending.find(nonce);
    if (!s->closed && it != s->pending.end()) {
      it->second->filled = true;
      it->second->addresses = *addrs;
      // Taking the slot out makes a second answer for the same nonce fail with 404. Connect still
      // reads the addresses through its own pointer.
      s->pending.erase(it);
      delivered = true;
    }
  }
  if (!delivered) {
    Debug("connect-response no pending realm=%s nonce=%s remote=%s", id, nonce, ip);
    co_await WriteErr(w, 404, "attempt_not_found", "no pending attempt for nonce");
    co_return;
  }
  // Wakes all waiters of the session; those whose slot is unchanged go back to waiting.
  s->ev.NotifyAll();
  Debug("connect-response delivered realm=%s addresses=%d remote=%s", id, addrs->size(), ip);
  co_await w.Reply(204, "");
}

// --- listener -------------------------------------------------------------------

namespace {

// Runs the server handshake on an accepted connection and closes that connection if it fails.
Task<errors::Result<net::ConnPtr>> TlsWrap(net::ConnPtr c, tls::ServerContextPtr sctx) {
  auto r = co_await tls::Server(Context::Background(), c, sctx);
  if (r.err) {
    c->Close();
    co_return r.err;
  }
  co_return errors::Result<net::ConnPtr>(r.conn, Error{});
}

// Holds the server weakly, so it does not prolong its life, and shares the flags because it can
// outlast the listener. A cancel is noticed only after the current sleep, up to one interval
// later.
Task<void> Reaper(std::weak_ptr<Server> weak, std::shared_ptr<std::atomic<bool>> cancel,
                  std::shared_ptr<std::atomic<bool>> running, Duration every) {
  *running = true;
  while (!*cancel) {
    co_await rt::Sleep(every);
    if (*cancel) break;
    auto s = weak.lock();
    if (!s) break;
    s->Sweep();
  }
  *running = false;
}

// Owning both pointers keeps the server and its socket alive until Serve returns.
Task<void> ServeHttp(std::shared_ptr<transport::http::Server> srv, net::ListenerPtr ln) { co_await srv->Serve(ln); }

}  // namespace

// Sets everything up in an order that fails early: the name pattern and the TLS keys are checked
// before the first address is bound.
errors::Result<std::shared_ptr<Listener>> Listener::New(Hysteria2RealmServer config, constant::TunnelPtr,
                                                          inbound::Additions, Timing timing) {
  std::shared_ptr<const strmatcher::Regex> pattern;
  if (!config.RealmNamePattern.empty()) {
    auto [re, err] = strmatcher::Regex::Compile(config.RealmNamePattern);
    if (err) return Errorf("invalid realm name pattern %q: %v", config.RealmNamePattern, err);
    pattern = re;
  }
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  l->server_ = std::make_shared<Server>(config.Token, config.MaxRealms, config.MaxRealmsPerIP,
                                        config.TrustedProxyHeader, pattern, timing);
  tls::ServerContextPtr sctx;
  // Both parts are needed; with either one missing sctx stays null and plain HTTP is served.
  if (!config.Certificate.empty() && !config.PrivateKey.empty()) {
    auto [security, serr] = inbound::PrepareSecurity(inbound::SecurityOf(config), nullptr, config.ALPN);
    if (serr) return serr;
    sctx = security.tls;
  }
  std::vector<std::string> addrs = inbound::SplitListenAddresses(config.Listen);
  // Handlers and the reaper get a weak pointer, so that open connections do not own the server.
  std::weak_ptr<Server> weak = l->server_;
  for (const auto& a : addrs) {
    auto [ln, err] = inbound::ListenContext(Context::Background(), "tcp", a);
    if (err) {
      // One failed address undoes the rest: if the second of three cannot be bound, the first is
      // closed again.
      l->Close();
      return err;
    }
    transport::http::ServerOptions so;
    so.maxBody = kBodyLimit;
    auto srv = std::make_shared<transport::http::Server>(
        [weak](transport::http::ServerRequest& req, transport::http::ResponseWriter& w) -> Task<void> {
          // The weak pointer is passed as a parameter because a lambda coroutine's captures live
          // in the lambda object, not in the coroutine; a parameter is copied into the coroutine
          // and lasts as long as it.
          return [](std::weak_ptr<Server> weak, transport::http::ServerRequest& req,
                    transport::http::ResponseWriter& w) -> Task<void> {
            auto s = weak.lock();
            if (!s) co_return;
            co_await s->Handle(req, w);
          }(weak, req, w);
        },
        so);
    if (sctx) {
      srv->wrap = [sctx](net::ConnPtr c) { return TlsWrap(std::move(c), sctx); };
      srv->isH2 = [](const net::ConnPtr& c) {
        // A connection that cannot report its negotiated protocol is not treated as HTTP/2.
        const auto* alpn = dynamic_cast<const net::AlpnReporter*>(c.get());
        return alpn && alpn->NegotiatedProtocol() == "h2";
      };
    }
    l->listeners_.push_back(ln);
    l->servers_.push_back(srv);
    rt::Spawn(rt::NewStrand(), ServeHttp(srv, ln), "realm http");
  }
  // Started last, so a listener that failed to bind leaves no reaper behind.
  rt::Spawn(rt::NewStrand(), Reaper(weak, l->cancel_, l->sweeping_, timing.sweep), "realm reaper");
  return {std::move(l), Error{}};
}

Listener::~Listener() { Close(); }

// Asks the bound sockets, in the order of the listen addresses.
std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& l : listeners_) out.push_back(l->LocalAddr());
  return out;
}

// Also called by the destructor and by New after a failed bind, so it must cope with a repeated
// call and with lists that are only partly filled.
void Listener::Close() {
  closed_ = true;
  *cancel_ = true;
  for (auto& s : servers_) s->Close();
  for (auto& l : listeners_) l->Close();
}

}  // namespace ostrel::listener::hysteria2_realm
