/*
 * Runs a Hysteria2 server listener: it turns the inbound settings into one server configuration
 * and accepts QUIC connections with it on each listen address. Listener::New checks the settings
 * before it opens a socket, then builds the layers of an address from the UDP socket up to the
 * QUIC listener and starts a serving task for it. Streams and UDP sessions reach the inbound
 * handler through the onStream and onUdp callbacks, together with the user's name. HTTP requests
 * can be answered by a masquerade, either with files below a directory or by forwarding them to a
 * web server.
 */
#include "core/kernel/listener/hysteria2/hysteria2.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/utils/mbps.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/listener/hysteria2/realm_client.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::hysteria2 {

// Binds the key of a setting to its member, so a new setting can be configured only once it has an
// entry here. The bases are squashed: their keys stand beside the others and not under a name of
// their own.
OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Users", &ServerSettings::Users, structure::KeyTags("users", structure::kInboundOptional));
  f.Base<transport::hysteria2::Settings>("Settings", "inbound:,squash");
  f.Field("MaxIdleTime", &ServerSettings::MaxIdleTime,
          structure::KeyTags("max-idle-time", structure::kInboundOptional));
  f.Field("ALPN", &ServerSettings::ALPN, structure::KeyTags("alpn", structure::kInboundOptional));
  f.Field("IgnoreClientBandwidth", &ServerSettings::IgnoreClientBandwidth,
          structure::KeyTags("ignore-client-bandwidth", structure::kInboundOptional));
  f.Field("Masquerade", &ServerSettings::Masquerade, structure::KeyTags("masquerade", structure::kInboundOptional));
  f.Field("MuxOption", &ServerSettings::MuxOption,
          structure::KeyTags("mux-option", structure::kInboundOptionalAlwaysInJson));
  f.Base<inbound::TLSKeys>("TLSKeys", "inbound:,squash");
}

OSTREL_DESCRIBE(Hysteria2Server, f) {
  f.Field("Enable", &Hysteria2Server::Enable, "json:enable");
  f.Field("Listen", &Hysteria2Server::Listen, "json:listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string Hysteria2Server::String() const { return structure::AsJSON(*this).dump(); }

namespace {

namespace fs = std::filesystem;

// The extension is compared as it is written, so ".HTML" falls back to application/octet-stream
// like an unknown one.
std::string ContentType(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"}};
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// %XX escapes decoded; false for a malformed one or a NUL.
bool Unescape(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3, so the
    // escape is refused.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    char c = static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    if (c == '\0') return false;
    out += c;
    i += 2;
  }
  return true;
}

// 8 MiB, the limit for a served file as well as for a response body read from the server that
// requests are forwarded to.
constexpr std::uintmax_t kMaxMasqueradeFile = 8u << 20;

}  // namespace

transport::http3::Server::Handler FileMasquerade(std::string root) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::path(root), ec);
  return [base](const transport::http3::Request& r) -> transport::http3::Response {
    transport::http3::Response notFound{404, {{"content-type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
    if (r.method != "GET" && r.method != "HEAD") return {405, {}, ""};
    std::string_view path = r.path;
    // The query is cut off before decoding, so an escaped "%3F" stays part of the file name.
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    if (!Unescape(path, decoded)) return notFound;
    // Segments that climb are refused outright, before any lookup.
    for (std::size_t from = 0; from <= decoded.size();) {
      // The check runs on the decoded text, so "%2e%2e" is caught as well, and on whole segments,
      // so "a..b" is allowed.
      std::size_t slash = decoded.find('/', from);
      std::string_view seg = std::string_view(decoded).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (seg == "..") return notFound;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    std::error_code ec;
    // relative_path drops the leading slash; without that, joining an absolute path would replace
    // base. weakly_canonical accepts parts that do not exist, and those end as 404 at the file
    // test.
    fs::path target = fs::weakly_canonical(base / fs::path(decoded).relative_path(), ec);
    if (ec) return notFound;
    // After symbolic links are resolved the file must still be below the root.
    auto rel = target.lexically_relative(base);
    // With the root /srv/www a target /srv/www2/x gives "../www2/x" and is refused, which a
    // comparison of string prefixes would let through. The root itself gives "." and passes, to be
    // served by its index.html.
    if (rel.empty() || *rel.begin() == "..") return notFound;
    if (fs::is_directory(target, ec)) target /= "index.html";
    if (!fs::is_regular_file(target, ec)) return notFound;
    // The index.html just added was not seen by the first check and can be a link out of the root,
    // so the path is resolved and checked again.
    target = fs::canonical(target, ec);
    if (ec) return notFound;
    rel = target.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return notFound;
    if (fs::file_size(target, ec) > kMaxMasqueradeFile || ec) return notFound;
    std::ifstream in(target, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    transport::http3::Response resp{200, {{"content-type", ContentType(target)}}, body.str()};
    if (r.method == "HEAD") resp.body.clear();
    return resp;
  };
}

namespace {

// Headers that belong to one hop only, or that the HTTP/3 layer writes.
bool HopHeader(std::string_view n) {
  static const char* kHop[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
                               "te", "trailer", "content-length", "host"};
  std::string lower(n);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* h : kHop)
    if (lower == h) return true;
  return false;
}

// Takes its arguments by value because the coroutine can go on after the handler that called it
// has returned, when references would dangle. A failed request or a failed read of the body is
// answered with 502.
Task<transport::http3::Response> Forward(std::string base, transport::http3::Request r) {
  // The request's path joins the URL's; the two queries are joined.
  std::string path = r.path, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string url = base, baseQuery;
  if (auto q = url.find('?'); q != std::string::npos) {
    baseQuery = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // One of two meeting slashes is removed: a base ending in "/site/?a=1" and the request "/x?b=2"
  // give "/site/x?a=1&b=2".
  if (!url.empty() && url.back() == '/' && !path.empty() && path.front() == '/') url.pop_back();
  url += path;
  std::string joined = baseQuery.empty() ? query : query.empty() ? baseQuery : baseQuery + "&" + query;
  if (!joined.empty()) url += "?" + joined;
  ostrel::http::Header h;
  std::string host = r.authority;
  for (auto& [k, v] : r.headers) {
    if (k == "host" && host.empty()) host = v;
    if (!HopHeader(k)) h[ostrel::http::CanonicalHeaderKey(k)].push_back(v);
  }
  std::optional<std::string> body;
  if (!r.body.empty()) body = r.body;
  // The upstream sees the name the visitor asked for, and its redirects go
  // back to the visitor rather than being followed here.
  std::vector<ostrel::http::Option> options = {ostrel::http::WithHost(std::move(host)),
                                               ostrel::http::WithoutRedirects()};
  auto [resp, err] = co_await ostrel::http::HttpRequest(Context::Background(), url, r.method, &h, body, options);
  if (err) co_return transport::http3::Response{502, {}, ""};
  auto [all, rerr] = co_await ostrel::http::ReadAll(resp, static_cast<std::int64_t>(kMaxMasqueradeFile));
  if (rerr) co_return transport::http3::Response{502, {}, ""};
  transport::http3::Response out;
  out.status = resp->StatusCode;
  for (auto& [k, vs] : resp->Headers) {
    if (HopHeader(k)) continue;
    // HTTP/3 requires field names in lower case.
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& v : vs) out.headers.emplace_back(lower, v);
  }
  out.body = std::move(all);
  co_return out;
}

}  // namespace

transport::hysteria2::Masquerade ProxyMasquerade(std::string url) {
  return [url](transport::http3::Request r) { return Forward(url, std::move(r)); };
}

// Until the address loop no socket is open, so a bad setting just returns its error. From the
// first socket on, a failure calls Close, which takes down the addresses already opened.
errors::Result<std::shared_ptr<Listener>> Listener::New(Hysteria2Server config, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  auto [h, herr] =
      inbound::NewProtocolHandler(tunnel, constant::Type::HYSTERIA2, additions, "DEFAULT-HYSTERIA2", config.MuxOption);
  if (herr) return herr;
  l->handler_ = h;

  auto [pair, perr] = tls::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
  if (perr) return perr;
  transport::quic::ListenerOptions lo;
  if (Error e = inbound::ApplyClientAuth(config.ClientAuthType, config.ClientAuthCert, lo.tls)) return e;
  if (Error e = quicdial::SetEchKey(lo.tls, config.EchKey)) return e;

  auto [obfs, oerr] = transport::hysteria2::NewObfuscation(config);
  if (oerr) return oerr;

  if (config.RealmOpts.Enable) {
    const auto& r = config.RealmOpts;
    if (r.ServerURL.rfind("http://", 0) != 0 && r.ServerURL.rfind("https://", 0) != 0)
      return Errorf("create realm server: invalid server url %q", r.ServerURL);
    if (r.RealmID.empty()) return Error::New("create realm server: missing realm id");
  }

  auto sc = std::make_shared<transport::hysteria2::ServerConfig>();
  if (!config.Masquerade.empty()) {
    auto [u, uerr] = convert::ParseURL(config.Masquerade);
    if (uerr) return Errorf("parse masquerade URL: %w", uerr);
    if (u.Scheme == "file") {
      auto [root, rerr] = convert::Unescape(u.Path, false);
      if (rerr) return Errorf("parse masquerade URL: %w", rerr);
      sc->masquerade = transport::hysteria2::SyncMasquerade(FileMasquerade(root));
    } else if (u.Scheme == "http" || u.Scheme == "https") {
      sc->masquerade = ProxyMasquerade(config.Masquerade);
    } else {
      return Error::New("unknown masquerade URL scheme: " + u.Scheme);
    }
  }
  // password -> user
  std::map<std::string, std::string> byPassword;
  // The login brings only a password, so the map is turned round; if two users share a password,
  // the one later in Users replaces the earlier.
  for (const auto& [user, pw] : config.Users) byPassword[pw] = user;
  sc->authenticate = [byPassword](std::string_view pw) -> std::optional<std::string> {
    std::optional<std::string> found;
    // Every entry is compared, so the time does not tell which one matched.
    for (const auto& [p, user] : byPassword)
      if (transport::hysteria::SecretEqual(p, pw) && !found) found = user;
    return found;
  };
  sc->up = utils::StringToBps(config.Up);
  sc->down = utils::StringToBps(config.Down);
  sc->ignoreClientBandwidth = config.IgnoreClientBandwidth;
  sc->udpMtu = config.UdpMTU ? static_cast<std::size_t>(config.UdpMTU) : 1197;
  std::int64_t cwnd = config.CWND;
  std::string profile = config.BBRProfile;
  sc->bbr = [cwnd, profile](transport::quic::QuicConn& c) { quicdial::SetCongestionController(c, "bbr", cwnd, profile); };
  // The callbacks hold the handler weakly, because sc lives on in the serving tasks and should not
  // keep it alive after the listener is gone; once it has expired they close what they are given.
  std::weak_ptr<inbound::ListenerHandler> weak = h;
  sc->onStream = [weak](net::ConnPtr s, std::string addr, std::string user) {
    auto h = weak.lock();
    auto target = transport::socks5::ParseAddr(addr);
    if (!h || target.View().empty()) {
      s->Close();
      return;
    }
    inbound::Additions add = {inbound::WithInUser(std::move(user))};
    rt::Spawn(s->GetExecutor(), h->HandleSocket(target, s, std::move(add)), "hysteria2 stream");
  };
  sc->onUdp = [weak](net::PacketConnPtr pc, net::Addr peer, std::string user) {
    auto h = weak.lock();
    if (!h) {
      pc->Close();
      return;
    }
    inbound::Additions add = {inbound::WithInUser(std::move(user))};
    // The coroutine lambda takes its values as parameters, which are kept in its frame. Captures
    // would lie in the temporary lambda object, gone at the end of this statement while the task
    // still runs.
    rt::Spawn(rt::NewStrand(),
              [](inbound::ListenerHandlerPtr h, net::PacketConnPtr pc, net::Addr peer, inbound::Additions add) -> Task<void> {
                co_await h->NewPacketConnection(pc, std::move(peer), std::move(add));
              }(h, pc, std::move(peer), std::move(add)),
              "hysteria2 udp");
  };

  lo.cfg.maxIdleTimeoutMs = 30'000;
  lo.cfg.keepAliveMs = 10'000;
  lo.cfg.maxDatagramFrameSize = 65535;
  transport::hysteria2::ApplyReceiveWindows(config, lo.cfg);
  lo.tls.alpn = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;
  lo.tls.certificate = quicdial::KeyPairOf(pair);

  std::vector<std::string> addrs = inbound::SplitListenAddresses(config.Listen);
  for (const auto& addr : addrs) {
    auto [udp, uerr] = inbound::ListenPacketContext(Context::Background(), "udp", addr);
    if (uerr) {
      l->Close();
      return uerr;
    }
    if (Error e = sockopt::UDPReuseaddr(*udp)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    net::PacketConnPtr sock = udp;
    // The bare socket is stored, and before the steps that can fail: AddrList asks it for its
    // address, and Close must find it if Listen fails.
    l->sockets_.push_back(sock);
    // One realm name: the first socket registers it and answers its punches.
    if (config.RealmOpts.Enable && !l->realm_) {
      l->realm_ = std::make_shared<RealmClient>(config.RealmOpts, sock);
      sock = l->realm_->Socket();
    }
    sock = obfs.Wrap(sock);
    auto [ql, qerr] = transport::quic::QuicListener::Listen(sock, lo);
    if (qerr) {
      l->Close();
      return qerr;
    }
    l->services_.push_back(ql);
    rt::Spawn(rt::NewStrand(), transport::hysteria2::Serve(ql, sc), "hysteria2 serve");
  }
  // Started last, when the QUIC listener on its socket is already set up.
  if (l->realm_) l->realm_->Start();
  return {std::move(l), Error{}};
}

Listener::~Listener() { Close(); }

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& s : sockets_) out.push_back(s->LocalAddr());
  return out;
}

// The QUIC listeners are closed before the sockets they send through. The destructor calls this
// again after an explicit Close, so every step has to bear being repeated.
void Listener::Close() {
  closed_ = true;
  if (realm_) realm_->Close();
  for (auto& s : services_) s->Close();
  for (auto& s : sockets_) s->Close();
}

}  // namespace ostrel::listener::hysteria2
