/*
 * Learns a UDP socket's public address through STUN, makes and recognises punch datagrams, and
 * sends requests to the rendezvous service over HTTP. The STUN and punch helpers keep no state:
 * the transaction id given to StunRequest comes back from StunMapped, so a caller can match answer
 * to request, and PunchPacket and IsPunch must be given the same nonce and key. A Service parses
 * its URL and builds its transport once, in the constructor; Call goes through Send, which uses
 * that transport. If the URL does not parse, the transport stays null and a request fails before
 * anything is dialed.
 */
#include "core/kernel/component/realm/realm.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/transport/hysteria/v2/salamander.hpp"

namespace ostrel::realm {

namespace {

namespace ip = boost::asio::ip;

// The STUN magic cookie. StunRequest writes the same four bytes at offset 4, IsStunResponse
// requires them there, and the upper half, 0x2112, masks the port in the XOR form.
constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint16_t kDefaultStunPort = 3478;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kReplyLimit = 1 << 16;

// Reads network byte order with no bounds check, so callers test the size first. Bytes 0x0D 0x96
// give 3478.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  // The upper bytes are widened to unsigned before the shift; as a promoted int, a first byte of
  // 0x80 or more would be shifted into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A MAPPED-ADDRESS value; xored with the cookie and transaction for the XOR form.
std::optional<net::Addr> MappedValue(std::span<const std::uint8_t> v, bool xored, std::span<const std::uint8_t> head) {
  // Byte 1 is the family, bytes 2 and 3 the port, and the address starts at byte 4.
  if (v.size() < 4) return std::nullopt;
  std::uint16_t port = Be16(v.data() + 2);
  // A port sent as 0x2C84 becomes 0x2C84 ^ 0x2112 = 0x0D96, which is 3478.
  if (xored) port ^= static_cast<std::uint16_t>(kCookie >> 16);
  if (v[1] == 1 && v.size() >= 8) {
    ip::address_v4::bytes_type b;
    // head is the whole message, so head[4] to head[7] is the cookie.
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v[4 + i] ^ (xored ? head[4 + i] : 0));
    return net::Addr::Udp(ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() >= 20) {
    ip::address_v6::bytes_type b;
    // The 16 mask bytes run over the cookie and on through the 12-byte transaction id, up to
    // head[19]; head must therefore hold the full 20-byte header, which StunMapped has checked.
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(v[4 + i] ^ (xored ? head[4 + i] : 0));
    return net::Addr::Udp(ip::address_v6(b), port);
  }
  return std::nullopt;
}

// Takes both letter cases and appends to out. After a bad digit the bytes decoded so far remain in
// out, so callers must drop it when this returns false.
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

// Takes charge of raw: each failure path closes it, and on success the TLS connection is returned
// in its place.
Task<errors::Result<net::ConnPtr>> ServiceTLS(ContextPtr ctx, net::ConnPtr raw, tls::Option o) {
  auto [cfg, err] = tls::GetTLSConfig(std::move(o));
  if (err) {
    raw->Close();
    co_return err;
  }
  // The ten seconds cover the handshake alone; the finished connection is not tied to hctx by this
  // function.
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  tls::ClientResult r = co_await tls::Client(hctx, raw, std::move(cfg));
  cancel();
  if (r.err()) {
    raw->Close();
    co_return r.err();
  }
  co_return errors::Result<net::ConnPtr>(r.value(), Error{});
}

// The protocols a service connection offers: the configured ones, or HTTP/2
// and HTTP/1.1; never HTTP/2 once the service has declined it.
std::vector<std::string> ServiceProtos(const std::vector<std::string>& alpn, bool h2) {
  std::vector<std::string> protos = alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : alpn;
  if (!h2) std::erase(protos, "h2");
  // A configured list of just "h2" is empty once HTTP/2 is removed, so HTTP/1.1 is put in to leave
  // something to offer.
  if (protos.empty()) protos = {"http/1.1"};
  return protos;
}

// HTTP/2 is offered on the first TLS connection and kept when the service
// takes it; otherwise requests go over a pool of HTTP/1.1 connections.
transport::xhttp::RoundTripperPtr ServiceTransport(const HttpSettings& opt, const convert::URL& url, DialFunc dialTo) {
  std::string scheme = url.Scheme;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool tls = scheme == "https";
  std::string address = url.Host;
  // A host that does not split has no port, so the scheme's default is added: "relay" over https
  // becomes "relay:443".
  if (net::SplitHostPort(address).err()) {
    address = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    address += tls ? ":443" : ":80";
  }
  // address and the dialer are captured by value because the transport calls this long after
  // ServiceTransport has returned.
  transport::xhttp::DialRawFunc dial = [address, dialTo = std::move(dialTo)](ContextPtr ctx) { return dialTo(ctx, address); };
  const transport::xhttp::H1Pool pool{100, std::chrono::seconds(90)};
  // Every scheme other than https takes this path, with no TLS wrapper and so no HTTP/2
  // negotiation.
  if (!tls) return transport::xhttp::NewH1Transport(std::move(dial), nullptr, pool);
  auto hp = net::SplitHostPort(address);
  std::string serverName = hp.err() ? url.Host : hp.value().host;
  // Builds a fresh option set for each connection, since the protocol list depends on the h2 flag
  // the transport passes in.
  transport::xhttp::WrapTLSFunc wrap = [opt, serverName](ContextPtr ctx, net::ConnPtr raw, bool h2) {
    tls::Option o;
    o.TLSConfig = std::make_shared<tls::Config>();
    // A configured SNI wins over the URL's host, which has had its port taken off.
    o.TLSConfig->ServerName = opt.SNI.empty() ? serverName : opt.SNI;
    o.TLSConfig->InsecureSkipVerify = opt.SkipCertVerify;
    o.TLSConfig->NextProtos = ServiceProtos(opt.ALPN, h2);
    o.Fingerprint = opt.Fingerprint;
    o.Certificate = opt.Certificate;
    o.PrivateKey = opt.PrivateKey;
    // ServiceTLS takes its arguments by value, so the suspended coroutine owns them and does not
    // rely on this lambda's captures.
    return ServiceTLS(std::move(ctx), std::move(raw), std::move(o));
  };
  return transport::xhttp::NewNegotiatingTransport(std::move(dial), std::move(wrap), pool);
}

}  // namespace

std::array<std::uint8_t, 20> StunRequest(const StunTxID& tx) {
  // Type 0x0001 is a binding request, the length is 0 because no attributes follow, and then comes
  // the cookie. The last 12 bytes are filled from tx.
  std::array<std::uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(tx.begin(), tx.end(), r.begin() + 8);
  return r;
}

bool IsStunResponse(std::span<const std::uint8_t> p) {
  // The size test must come first, as it makes the header reads below valid. STUN messages have
  // the top two bits of the first byte clear.
  if (p.size() < 20 || (p[0] & 0xC0) != 0 || Be32(p.data() + 4) != kCookie) return false;
  std::uint16_t type = Be16(p.data());
  // 0x0101 is success and 0x0111 is error. The length field excludes the header, so a length of 12
  // needs at least 32 bytes; extra bytes after the message are accepted.
  return (type == 0x0101 || type == 0x0111) && std::size_t{Be16(p.data() + 2)} + 20 <= p.size();
}

std::optional<std::pair<StunTxID, net::Addr>> StunMapped(std::span<const std::uint8_t> p) {
  if (!IsStunResponse(p) || Be16(p.data()) != 0x0101) return std::nullopt;
  StunTxID tx;
  std::copy(p.begin() + 8, p.begin() + 20, tx.begin());
  std::optional<net::Addr> plain, xored;
  // Attributes end where the length field says, not at the end of the datagram. IsStunResponse has
  // already made sure that end lies within p.
  std::size_t end = 20 + Be16(p.data() + 2);
  for (std::size_t at = 20; at + 4 <= end;) {
    std::uint16_t type = Be16(p.data() + at), len = Be16(p.data() + at + 2);
    // An attribute that claims more than is left stops the walk, and an address found before it
    // still counts.
    if (at + 4 + len > end) break;
    auto v = p.subspan(at + 4, len);
    if (type == 0x0020) xored = MappedValue(v, true, p);
    else if (type == 0x0001) plain = MappedValue(v, false, p);
    // A 5-byte value takes (5 + 3) & ~3 = 8 bytes, so at moves on by 12 with the attribute header.
    at += 4 + ((len + 3u) & ~3u);  // values are padded to four bytes
  }
  // The XOR form is preferred because some NATs rewrite plain addresses they find inside a
  // payload.
  if (xored) return std::pair{tx, *xored};
  if (plain) return std::pair{tx, *plain};
  return std::nullopt;
}

std::pair<std::string, std::uint16_t> SplitStunServer(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return {s, kDefaultStunPort};
    // "[::1]:5000" has its closing bracket at index 4, so substr(1, 3) gives "::1".
    std::string host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') return {host, static_cast<std::uint16_t>(std::atoi(s.c_str() + close + 2))};
    return {host, kDefaultStunPort};
  }
  auto colon = s.rfind(':');
  // First and last colon differ when there is more than one, which marks a bare IPv6 literal:
  // "::1" is returned whole with the default port instead of being cut at its last colon.
  if (colon == std::string::npos || s.find(':') != colon) return {s, kDefaultStunPort};
  return {s.substr(0, colon), static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1))};
}

Task<errors::Result<net::Addr>> StunServerAddr(ContextPtr ctx, const std::string& server, net::Addr local,
                                               resolver::ResolverPtr r) {
  auto [host, port] = SplitStunServer(server);
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  // A literal address needs no lookup and is returned whatever the family of local.
  if (!ec) co_return errors::Result<net::Addr>(net::Addr::Udp(a, port), Error{});
  bool want4 = true, want6 = true;
  if (local.IsIp()) {
    const ip::address l = local.IpAddr();
    // is_v4 is tested first because to_v6 throws on an IPv4 address. A v4-mapped local counts as
    // IPv4, while a socket bound to the IPv6 wildcard keeps both families open.
    if (l.is_v4() || l.to_v6().is_v4_mapped()) want6 = false;
    else if (!l.is_unspecified()) want4 = false;
  }
  // Not one ?: of co_awaits: g++ 12 miscompiles those.
  resolver::ResolveResult found;
  if (!want6) found = co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
  else if (!want4) found = co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
  else found = co_await resolver::ResolveIPWithResolver(ctx, host, r);
  if (found.err()) co_return found.err();
  co_return errors::Result<net::Addr>(net::Addr::Udp(found.value(), port), Error{});
}

std::vector<std::uint8_t> PunchPacket(std::string_view nonceHex, std::string_view obfsHex) {
  std::vector<std::uint8_t> nonce;
  if (!HexBytes(nonceHex, nonce)) return {};
  transport::hysteria2::Salamander s{std::string(obfsHex)};
  std::vector<std::uint8_t> out(nonce.size() + s.Overhead());
  out.resize(s.Obfuscate(nonce, out));
  return out;
}

bool IsPunch(std::span<const std::uint8_t> packet, std::string_view nonceHex, std::string_view obfsHex) {
  std::vector<std::uint8_t> nonce;
  if (!HexBytes(nonceHex, nonce)) return false;
  transport::hysteria2::Salamander s{std::string(obfsHex)};
  std::vector<std::uint8_t> plain(packet.size());
  plain.resize(s.Deobfuscate(packet, plain));
  // Comparing whole vectors checks length as well as content, so a datagram that merely begins
  // with the nonce does not match.
  return plain == nonce;
}

std::string RandomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The high half goes first, the order HexBytes reads: 0xA7 becomes "a7", and 16 bytes become 32
  // digits.
  for (std::uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<net::Addr> ParsePeerAddress(const std::string& s) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = s.substr(0, colon);
  // "[::1]:9" leaves "[::1]" as host, and dropping the first and last characters gives "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  ip::address addr = ip::make_address(host, ec);
  std::uint16_t port = 0;
  if (ec || !net::ParsePort(std::string_view(s).substr(colon + 1), port)) return std::nullopt;
  return net::Addr::Udp(addr, port);
}

Service::Service(std::string serverURL, const HttpSettings& settings, DialFunc dial)
    : serverURL_(std::move(serverURL)) {
  while (!serverURL_.empty() && serverURL_.back() == '/') serverURL_.pop_back();
  auto [u, err] = convert::ParseURL(serverURL_);
  // On a parse error http_ stays null; the constructor reports nothing itself, and Valid and Send
  // test the pointer.
  if (!err) {
    url_ = std::move(u);
    http_ = ServiceTransport(settings, url_, std::move(dial));
  }
}

Service::~Service() {
  if (http_) http_->Close();
}

Task<errors::Result<transport::xhttp::RoundTripResponse>> Service::Send(ContextPtr ctx, std::string method, std::string path,
                                                             std::string bearer, std::string body) {
  if (!http_) co_return Errorf("invalid server url %q", serverURL_);
  transport::xhttp::RoundTripRequest rr;
  rr.ctx = std::move(ctx);
  rr.req.method = std::move(method);
  rr.req.url = url_;
  // The path is added to the request's own copy, so url_ remains the base for later requests.
  rr.req.url.Path += path;
  rr.req.header.Set("Authorization", "Bearer " + bearer);
  rr.req.header.Set("User-Agent", ostrel::http::UA());
  // An events path asks for a server-sent event stream; other paths are marked as JSON even when
  // the body is empty.
  if (path.ends_with("/events")) {
    rr.req.header.Set("Accept", "text/event-stream");
  } else {
    rr.req.header.Set("Content-Type", "application/json");
  }
  if (!body.empty()) {
    rr.req.hasBody = true;
    // The length has to be taken before the body is moved away on the next line.
    rr.req.contentLength = static_cast<std::int64_t>(body.size());
    rr.req.body = std::move(body);
  }
  co_return co_await http_->RoundTrip(std::move(rr));
}

Task<Service::Reply> Service::Call(ContextPtr ctx, std::string method, std::string path, std::string bearer,
                                   std::string body) {
  auto [resp, err] = co_await Send(ctx, std::move(method), std::move(path), std::move(bearer), std::move(body));
  if (err) co_return Reply{-1, err.Text()};
  std::string all;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await resp.body->Read(buf);
    // Bytes are kept before the error is looked at, so data that arrives together with an error is
    // not lost. With 65000 bytes held, a full 4096-byte read adds just the 536 that fit, and the
    // loop ends.
    all.append(reinterpret_cast<const char*>(buf.data()), std::min(r.value(), kReplyLimit - all.size()));
    if (r.err() || all.size() >= kReplyLimit) break;
  }
  resp.body->Close();
  co_return Reply{resp.status, std::move(all)};
}

}  // namespace ostrel::realm
