#include "core/kernel/listener/hysteria2/realm_client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/hysteria2/salamander.hpp"

namespace ostrel::listener::hysteria2 {

namespace {

using json = nlohmann::json;
namespace ip = boost::asio::ip;

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint16_t kDefaultStunPort = 3478;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kReplyLimit = 1 << 16;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A MAPPED-ADDRESS value; xored with the cookie and transaction for the XOR form.
std::optional<net::Addr> MappedValue(std::span<const std::uint8_t> v, bool xored, std::span<const std::uint8_t> head) {
  if (v.size() < 4) return std::nullopt;
  std::uint16_t port = Be16(v.data() + 2);
  if (xored) port ^= static_cast<std::uint16_t>(kCookie >> 16);
  if (v[1] == 1 && v.size() >= 8) {
    ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v[4 + i] ^ (xored ? head[4 + i] : 0));
    return net::Addr::Udp(ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() >= 20) {
    ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(v[4 + i] ^ (xored ? head[4 + i] : 0));
    return net::Addr::Udp(ip::address_v6(b), port);
  }
  return std::nullopt;
}

// "host", "host:port" or "[v6]:port".
std::pair<std::string, std::uint16_t> SplitStunServer(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return {s, kDefaultStunPort};
    std::string host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') return {host, static_cast<std::uint16_t>(std::atoi(s.c_str() + close + 2))};
    return {host, kDefaultStunPort};
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return {s, kDefaultStunPort};
  return {s.substr(0, colon), static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1))};
}

bool HexBytes(std::string_view hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

// An event-stream field's value: after the name and its colon, one blank
// at most is skipped.
std::string FieldValue(const std::string& line, std::size_t from) {
  if (from < line.size() && line[from] == ' ') ++from;
  return line.substr(std::min(from, line.size()));
}

// The server layer's view of the socket: STUN answers go to the realm client.
class StunFilterConn final : public net::PacketConnWrapper<StunFilterConn> {
 public:
  StunFilterConn(net::PacketConnPtr pc, std::weak_ptr<RealmClient> realm)
      : PacketConnWrapper(std::move(pc)), realm_(std::move(realm)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      net::PacketReadResult r = co_await conn_->ReadFrom(p);
      if (r.err) co_return r;
      std::span<const std::uint8_t> got(reinterpret_cast<const std::uint8_t*>(p.data()), r.n);
      if (!IsStunResponse(got)) co_return r;
      if (auto realm = realm_.lock()) realm->OnStun(got);
    }
  }

 private:
  std::weak_ptr<RealmClient> realm_;
};

Task<errors::Result<net::ConnPtr>> DialRealm(ContextPtr ctx, std::string address, std::string proxy) {
  auto [c, err] = co_await ostrel::http::DialConn(std::move(ctx), std::move(address), std::move(proxy));
  if (err) co_return err;
  co_return errors::Result<net::ConnPtr>(c, Error{});
}

Task<errors::Result<net::ConnPtr>> RealmTLS(ContextPtr ctx, net::ConnPtr raw, tls::Option o) {
  auto [cfg, err] = tls::GetTLSConfig(std::move(o));
  if (err) {
    (void)raw->Close();
    co_return err;
  }
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  tls::ClientResult r = co_await tls::Client(hctx, raw, std::move(cfg));
  cancel();
  if (r.err()) {
    (void)raw->Close();
    co_return r.err();
  }
  co_return errors::Result<net::ConnPtr>(r.value(), Error{});
}

// A STUN server's name looked up for the socket that asks it: one bound to
// an IPv4 address reaches only IPv4 servers, one bound to an IPv6 address
// only IPv6 ones; an unbound IPv6 socket takes either.
Task<resolver::ResolveResult> ResolveStun(ContextPtr ctx, std::string host, net::Addr local) {
  bool want4 = true, want6 = true;
  if (local.IsIp()) {
    const ip::address a = local.IpAddr();
    if (a.is_v4() || a.to_v6().is_v4_mapped()) want6 = false;
    else if (!a.is_unspecified()) want4 = false;
  }
  auto r = resolver::ConfiguredResolver.Load();
  if (!want6) co_return co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
  if (!want4) co_return co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
  co_return co_await resolver::ResolveIPWithResolver(ctx, host, r);
}

// The protocols a realm connection offers: the configured ones, or HTTP/2
// and HTTP/1.1; never HTTP/2 once the server has declined it.
std::vector<std::string> RealmProtos(const std::vector<std::string>& alpn, bool h2) {
  std::vector<std::string> protos = alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : alpn;
  if (!h2) std::erase(protos, "h2");
  if (protos.empty()) protos = {"http/1.1"};
  return protos;
}

// HTTP/2 is offered on the first TLS connection and kept when the server
// takes it; otherwise requests go over a pool of HTTP/1.1 connections.
xhttp::RoundTripperPtr RealmTransport(const Hysteria2RealmOption& opt, const convert::URL& url) {
  std::string scheme = url.Scheme;
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool tls = scheme == "https";
  std::string address = url.Host;
  if (net::SplitHostPort(address).err()) {
    address = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    address += tls ? ":443" : ":80";
  }
  xhttp::DialRawFunc dial = [address, proxy = opt.Proxy](ContextPtr ctx) { return DialRealm(ctx, address, proxy); };
  const xhttp::H1Pool pool{100, std::chrono::seconds(90)};
  if (!tls) return xhttp::NewH1Transport(std::move(dial), nullptr, pool);
  auto hp = net::SplitHostPort(address);
  std::string serverName = hp.err() ? url.Host : hp.value().host;
  xhttp::WrapTLSFunc wrap = [opt, serverName](ContextPtr ctx, net::ConnPtr raw, bool h2) {
    tls::Option o;
    o.TLSConfig = std::make_shared<tls::Config>();
    o.TLSConfig->ServerName = opt.SNI.empty() ? serverName : opt.SNI;
    o.TLSConfig->InsecureSkipVerify = opt.SkipCertVerify;
    o.TLSConfig->NextProtos = RealmProtos(opt.ALPN, h2);
    o.Fingerprint = opt.Fingerprint;
    o.Certificate = opt.Certificate;
    o.PrivateKey = opt.PrivateKey;
    return RealmTLS(std::move(ctx), std::move(raw), std::move(o));
  };
  return xhttp::NewNegotiatingTransport(std::move(dial), std::move(wrap), pool);
}

}  // namespace

std::array<std::uint8_t, 20> StunRequest(const StunTxID& tx) {
  std::array<std::uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(tx.begin(), tx.end(), r.begin() + 8);
  return r;
}

bool IsStunResponse(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] & 0xC0) != 0 || Be32(p.data() + 4) != kCookie) return false;
  std::uint16_t type = Be16(p.data());
  return (type == 0x0101 || type == 0x0111) && std::size_t{Be16(p.data() + 2)} + 20 <= p.size();
}

std::optional<std::pair<StunTxID, net::Addr>> StunMapped(std::span<const std::uint8_t> p) {
  if (!IsStunResponse(p) || Be16(p.data()) != 0x0101) return std::nullopt;
  StunTxID tx;
  std::copy(p.begin() + 8, p.begin() + 20, tx.begin());
  std::optional<net::Addr> plain, xored;
  std::size_t end = 20 + Be16(p.data() + 2);
  for (std::size_t at = 20; at + 4 <= end;) {
    std::uint16_t type = Be16(p.data() + at), len = Be16(p.data() + at + 2);
    if (at + 4 + len > end) break;
    auto v = p.subspan(at + 4, len);
    if (type == 0x0020) xored = MappedValue(v, true, p);
    else if (type == 0x0001) plain = MappedValue(v, false, p);
    at += 4 + ((len + 3u) & ~3u);  // values are padded to four bytes
  }
  if (xored) return std::pair{tx, *xored};
  if (plain) return std::pair{tx, *plain};
  return std::nullopt;
}

std::vector<std::uint8_t> PunchPacket(std::string_view nonceHex, std::string_view obfsHex) {
  std::vector<std::uint8_t> nonce;
  if (!HexBytes(nonceHex, nonce)) return {};
  ostrel::hysteria2::Salamander s{std::string(obfsHex)};
  std::vector<std::uint8_t> out(nonce.size() + s.Overhead());
  out.resize(s.Obfuscate(nonce, out));
  return out;
}

RealmClient::RealmClient(Hysteria2RealmOption opt, net::PacketConnPtr raw, RealmTiming timing)
    : opt_(std::move(opt)), raw_(std::move(raw)), timing_(timing) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  while (!opt_.ServerURL.empty() && opt_.ServerURL.back() == '/') opt_.ServerURL.pop_back();
  auto [u, err] = convert::ParseURL(opt_.ServerURL);
  if (!err) {
    url_ = std::move(u);
    http_ = RealmTransport(opt_, url_);
  }
}

RealmClient::~RealmClient() {
  if (http_) (void)http_->Close();
}

net::PacketConnPtr RealmClient::Socket() { return std::make_shared<StunFilterConn>(raw_, weak_from_this()); }

void RealmClient::Start() { rt::Spawn(rt::NewStrand(), Run(shared_from_this()), "hysteria2 realm"); }

void RealmClient::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  std::string session;
  {
    std::lock_guard lk(mu_);
    session = std::move(session_);
  }
  if (!session.empty()) rt::Spawn(rt::NewStrand(), Withdraw(shared_from_this(), std::move(session)), "realm withdraw");
}

std::vector<std::string> RealmClient::Addresses() const {
  std::lock_guard lk(mu_);
  return addresses_;
}

std::string RealmClient::AddressesJSON() const { return json{{"addresses", Addresses()}}.dump(); }

void RealmClient::OnStun(std::span<const std::uint8_t> packet) {
  auto m = StunMapped(packet);
  if (!m) return;
  std::lock_guard lk(mu_);
  if (auto it = stun_.find(m->first); it != stun_.end()) it->second = m->second;
}

Task<void> RealmClient::Discover() {
  std::vector<StunTxID> sent;
  for (const auto& server : opt_.STUNServers) {
    auto [host, port] = SplitStunServer(server);
    boost::system::error_code ec;
    ip::address a = ip::make_address(host, ec);
    if (ec) {
      auto [r, err] = co_await ResolveStun(ctx_, host, raw_->LocalAddr());
      if (err) {
        log::Warnln("[Hysteria2 realm] resolve STUN server %s: %s", host, err.Text());
        continue;
      }
      a = r;
    }
    StunTxID tx;
    RAND_bytes(tx.data(), static_cast<int>(tx.size()));
    {
      std::lock_guard lk(mu_);
      stun_[tx] = std::nullopt;
    }
    auto req = StunRequest(tx);
    net::Addr to = net::Addr::Udp(a, port);
    co_await raw_->WriteTo(std::as_bytes(std::span(req)), to);
    sent.push_back(tx);
  }
  std::vector<std::string> found;
  for (auto waited = Duration::zero(); !sent.empty() && waited < timing_.stunWait && !closed_;) {
    co_await rt::Sleep(std::chrono::milliseconds(20));
    waited += std::chrono::milliseconds(20);
    std::lock_guard lk(mu_);
    if (std::all_of(sent.begin(), sent.end(), [&](const StunTxID& t) { return stun_[t].has_value(); })) break;
  }
  {
    std::lock_guard lk(mu_);
    for (const auto& t : sent) {
      if (auto& a = stun_[t]; a && std::find(found.begin(), found.end(), a->String()) == found.end())
        found.push_back(a->String());
      stun_.erase(t);
    }
  }
  if (found.size() > 8) found.resize(8);
  net::Addr local = raw_->LocalAddr();
  std::lock_guard lk(mu_);
  // A round without answers keeps what was learnt; before any, a socket
  // bound to one address names itself.
  if (found.empty() && addresses_.empty() && local.IsIp() && !local.IpAddr().is_unspecified())
    found.push_back(local.String());
  if (!found.empty()) addresses_ = std::move(found);
}

Task<errors::Result<xhttp::RoundTripResponse>> RealmClient::Send(ContextPtr ctx, std::string method,
                                                                 std::string path, std::string bearer,
                                                                 std::string body) {
  if (!http_) co_return Errorf("invalid server url %q", opt_.ServerURL);
  xhttp::RoundTripRequest rr;
  rr.ctx = std::move(ctx);
  rr.req.method = std::move(method);
  rr.req.url = url_;
  rr.req.url.Path += path;
  rr.req.header.Set("Authorization", "Bearer " + bearer);
  rr.req.header.Set("User-Agent", ostrel::http::UA());
  if (path.ends_with("/events")) {
    rr.req.header.Set("Accept", "text/event-stream");
  } else {
    rr.req.header.Set("Content-Type", "application/json");
  }
  if (!body.empty()) {
    rr.req.hasBody = true;
    rr.req.contentLength = static_cast<std::int64_t>(body.size());
    rr.req.body = std::move(body);
  }
  co_return co_await http_->RoundTrip(std::move(rr));
}

Task<RealmClient::Reply> RealmClient::Call(ContextPtr ctx, std::string method, std::string path, std::string bearer,
                                          std::string body) {
  auto [resp, err] = co_await Send(ctx, std::move(method), std::move(path), std::move(bearer), std::move(body));
  if (err) co_return Reply{-1, err.Text()};
  std::string all;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await resp.body->Read(buf);
    all.append(reinterpret_cast<const char*>(buf.data()), std::min(r.value(), kReplyLimit - all.size()));
    if (r.err() || all.size() >= kReplyLimit) break;
  }
  (void)resp.body->Close();
  co_return Reply{resp.status, std::move(all)};
}

Task<bool> RealmClient::Register() {
  co_await Discover();
  if (Addresses().empty()) {
    log::Warnln("[Hysteria2 realm] %s: no public address known", opt_.RealmID);
    co_return false;
  }
  std::string path = "/v1/" + opt_.RealmID, body = AddressesJSON();
  Reply r = co_await Call(ctx_, "POST", path, opt_.Token, body);
  json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.contains("session_id") || !j["session_id"].is_string()) {
    log::Warnln("[Hysteria2 realm] register %s: %d %s", opt_.RealmID, r.status, r.body);
    co_return false;
  }
  std::string session = j["session_id"].get<std::string>();
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      session_ = std::move(session);
      co_return true;
    }
  }
  // Closed while registering: nobody else will withdraw it.
  rt::Spawn(rt::NewStrand(), Withdraw(shared_from_this(), std::move(session)), "realm withdraw");
  co_return false;
}

Task<void> RealmClient::Run(std::shared_ptr<RealmClient> self) {
  while (!self->closed_) {
    if (!co_await self->Register()) {
      co_await rt::Sleep(self->timing_.retry);
      continue;
    }
    std::string session;
    {
      std::lock_guard lk(self->mu_);
      session = self->session_;
    }
    log::Infoln("[Hysteria2 realm] registered %s at %s", self->opt_.RealmID, self->AddressesJSON());
    rt::Spawn(rt::NewStrand(), Heartbeats(self, session), "realm heartbeats");
    co_await self->Events(session);
    {
      std::lock_guard lk(self->mu_);
      if (self->session_ != session) break;  // Close took it
      self->session_.clear();
    }
    // Without its event stream the session cannot punch: it is withdrawn
    // and a new one registered.
    co_await Withdraw(self, session);
    if (!self->closed_) co_await rt::Sleep(self->timing_.retry);
  }
}

Task<void> RealmClient::Heartbeats(std::shared_ptr<RealmClient> self, std::string session) {
  for (;;) {
    co_await rt::Sleep(self->timing_.heartbeat);
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_ || self->session_ != session) co_return;
    }
    co_await self->Discover();
    std::string path = "/v1/" + self->opt_.RealmID + "/heartbeat", body = self->AddressesJSON();
    Reply r = co_await self->Call(self->ctx_, "POST", path, session, body);
    if (r.status == 401) co_return;
    if (r.status != 200) log::Warnln("[Hysteria2 realm] heartbeat %s: %d %s", self->opt_.RealmID, r.status, r.body);
  }
}

Task<void> RealmClient::Events(std::string session) {
  std::string path = "/v1/" + opt_.RealmID + "/events";
  auto [resp, err] = co_await Send(ctx_, "GET", path, session, "");
  if (err) co_return;
  if (resp.status != 200) {
    (void)resp.body->Close();
    co_return;
  }
  std::string pending, kind, data;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await resp.body->Read(buf);
    pending.append(reinterpret_cast<const char*>(buf.data()), r.value());
    // One event: "event:" and "data:" lines, ended by an empty line.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("event:", 0) == 0) kind = FieldValue(line, 6);
      else if (line.rfind("data:", 0) == 0) data = FieldValue(line, 5);
      else if (line.empty()) {
        if (kind == "punch") rt::Spawn(rt::NewStrand(), Punch(shared_from_this(), session, std::move(data)), "realm punch");
        kind.clear();
        data.clear();
      }
    }
    if (r.err() || pending.size() > kReplyLimit) break;
  }
  (void)resp.body->Close();
}

Task<void> RealmClient::Punch(std::shared_ptr<RealmClient> self, std::string session, std::string data) {
  json j = json::parse(data, nullptr, false);
  if (!j.is_object() || !j.contains("nonce") || !j["nonce"].is_string() || !j.contains("obfs") ||
      !j["obfs"].is_string() || !j.contains("addresses") || !j["addresses"].is_array())
    co_return;
  std::string nonce = j["nonce"].get<std::string>(), obfs = j["obfs"].get<std::string>();
  std::vector<net::Addr> peers;
  for (const auto& a : j["addresses"]) {
    if (!a.is_string() || peers.size() >= 8) continue;
    std::string s = a.get<std::string>();
    auto colon = s.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    ip::address addr = ip::make_address(host, ec);
    if (ec) continue;
    peers.push_back(net::Addr::Udp(addr, static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1))));
  }
  std::vector<std::uint8_t> packet = PunchPacket(nonce, obfs);
  if (packet.empty()) co_return;
  // Our answer first, so the client learns where to punch while we do.
  std::string path = "/v1/" + self->opt_.RealmID + "/connects/" + nonce, body = self->AddressesJSON();
  Reply r = co_await self->Call(self->ctx_, "POST", path, session, body);
  if (r.status != 204) log::Debugln("[Hysteria2 realm] punch answer %s: %d %s", self->opt_.RealmID, r.status, r.body);
  // A few datagrams open our side of the NAT towards each of its addresses.
  for (int round = 0; round < 3 && !self->closed_; ++round) {
    for (const auto& p : peers) co_await self->raw_->WriteTo(std::as_bytes(std::span(packet)), p);
    co_await rt::Sleep(std::chrono::milliseconds(50));
  }
}

Task<void> RealmClient::Withdraw(std::shared_ptr<RealmClient> self, std::string session) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  std::string path = "/v1/" + self->opt_.RealmID;
  co_await self->Call(ctx, "DELETE", path, session, "");
  cancel();
}

}  // namespace ostrel::listener::hysteria2
