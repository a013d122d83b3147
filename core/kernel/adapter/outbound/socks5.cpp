/*
 * Carries TCP and UDP flows through a SOCKS5 server, with optional TLS on the connection to it.
 * Both kinds pass through Secure and then Handshake: after a CONNECT the same connection is the
 * flow's stream, while a UDP association yields a relay address for a SocksPacketConn to exchange
 * datagrams with. The association's control connection stays open beside the datagram socket, and
 * a watcher closes both when it ends. NewSocks5 prepares the TLS settings once, and later
 * connections reuse them.
 */
#include "core/kernel/adapter/outbound/socks5.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(Socks5Option, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &Socks5Option::Name, "proxy:name");
  f.Field("Server", &Socks5Option::Server, "proxy:server");
  f.Field("Port", &Socks5Option::Port, "proxy:port");
  f.Field("UserName", &Socks5Option::UserName, "proxy:username,omitempty");
  f.Field("Password", &Socks5Option::Password, "proxy:password,omitempty");
  f.Field("TLS", &Socks5Option::TLS, "proxy:tls,omitempty");
  f.Field("UDP", &Socks5Option::UDP, "proxy:udp,omitempty");
  f.Field("SkipCertVerify", &Socks5Option::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &Socks5Option::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &Socks5Option::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &Socks5Option::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ClientFingerprint", &Socks5Option::ClientFingerprint, "proxy:client-fingerprint,omitempty");
  f.Field("ECHOpts", &Socks5Option::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("RealityOpts", &Socks5Option::RealityOpts, "proxy:reality-opts,omitempty");
}

// Expects a failure code: 0, which means success in SOCKS5, would fall through to the default
// text.
std::string_view SocksReplyText(std::uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unassigned reply code";
  }
}

namespace {

// Keeps the bytes read since the last write, so that the reply header of the
// request (its REP byte) can be checked after the handshake.
class ReplyTap final : public net::ConnWrapper<ReplyTap> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await conn_->Read(p);
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
    // Copies by the count returned, so a short read adds only what arrived. The bytes still reach
    // the caller, as nothing is held back.
    since_.insert(since_.end(), b, b + r.value());
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    // The handshake writes its request last, so clearing here drops the replies to the greeting
    // and to any login. What remains afterwards starts with the request's own reply.
    since_.clear();
    return conn_->Write(p);
  }

  // VER REP RSV and the bound address of the request's reply.
  const std::vector<std::uint8_t>& Since() const noexcept { return since_; }

 private:
  std::vector<std::uint8_t> since_;
};

// Takes a SOCKS address: a type byte, 4 or 16 address bytes and a big-endian port, hence sizes 7
// and 19. Port bytes 1F 90 give 0x1F90, which is 8080. A domain name or any other size gives
// nullopt.
std::optional<net::Addr> IpAddrOf(transport::socks5::AddrView a) {
  if (a.size() == 7 && a[0] == transport::socks5::AtypIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 4);
    return net::Addr::Udp(asio::ip::address_v4(b), static_cast<std::uint16_t>((a[5] << 8) | a[6]));
  }
  if (a.size() == 19 && a[0] == transport::socks5::AtypIPv6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 16);
    return net::Addr::Udp(constant::Unmap(asio::ip::address_v6(b)), static_cast<std::uint16_t>((a[17] << 8) | a[18]));
  }
  return std::nullopt;
}

// Both addresses are unmapped first, so an IPv4 relay still matches when the socket reports it in
// IPv4-mapped IPv6 form.
bool SameEndpoint(const net::Addr& a, const net::Addr& b) {
  return a.IsIp() && b.IsIp() && a.Port() == b.Port() && constant::Unmap(a.IpAddr()) == constant::Unmap(b.IpAddr());
}

// Datagrams through the server's UDP relay; lives as long as the control
// connection.
class SocksPacketConn final : public net::PacketConnWrapper<SocksPacketConn> {
 public:
  SocksPacketConn(net::PacketConnPtr pc, net::Addr rAddr, net::ConnPtr tcp)
      : PacketConnWrapper(std::move(pc)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcp)) {}

  // Sends to the relay whatever the destination is; the destination travels in the packet's
  // header.
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    transport::socks5::Addr a = transport::socks5::ParseAddrToSocksAddr(to);
    auto payload = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    auto [packet, err] = transport::socks5::EncodeUDPPacket(a, payload);
    if (err) co_return IoResult{0, err};
    IoResult w = co_await conn_->WriteTo(std::as_bytes(std::span(packet)), rAddr_);
    if (w.err()) co_return IoResult{0, w.err()};
    // Reports the payload size, not the encoded one: 100 bytes for an IPv4 destination leave as
    // 110, with 3 header bytes and 7 of address, yet the result is 100.
    co_return IoResult{p.size(), {}};
  }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      // The packet is read with its SOCKS header into the caller's buffer, so p needs room beyond
      // the payload: 10 bytes for an IPv4 source, 22 for IPv6.
      net::PacketReadResult r = co_await conn_->ReadFrom(p);
      if (r.err) co_return r;
      // Only the relay the server named may answer; anything else is noise
      // or a spoofing attempt.
      if (!SameEndpoint(r.addr, rAddr_)) continue;
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), r.n);
      transport::socks5::DecodedPacket d = transport::socks5::DecodeUDPPacket(bytes);
      if (d.err) co_return net::PacketReadResult{0, {}, d.err};
      // A source given as a domain name cannot become a numeric address, so the read fails instead
      // of naming no sender.
      std::optional<net::Addr> from = IpAddrOf(d.addr);
      if (!from) co_return net::PacketReadResult{0, {}, Error::New("parse udp addr error")};
      std::size_t n = d.payload.size();
      // Moves the payload over the header to the front of p; memmove stays correct if the payload
      // is a view into the same buffer.
      std::memmove(p.data(), d.payload.data(), n);
      co_return net::PacketReadResult{n, *from, {}};
    }
  }

  // Can run twice: closing the control connection ends the read in Watch, which then calls Close
  // again.
  void Close() override {
    tcpConn_->Close();
    conn_->Close();
  }

  // Reads the control connection until it ends, then ends the association.
  static Task<void> Watch(std::shared_ptr<SocksPacketConn> self) {
    // What arrives is thrown away; the reads serve only to notice the end. The shared pointer
    // keeps the object alive until then, so dropping the other references does not end the
    // association, but Close does.
    std::byte b[256];
    for (;;) {
      IoResult r = co_await self->tcpConn_->Read(b);
      if (r.err()) break;
    }
    self->Close();
  }

  const net::ConnPtr& Control() const noexcept { return tcpConn_; }

 private:
  net::Addr rAddr_;
  net::ConnPtr tcpConn_;
};

}  // namespace

Socks5::Socks5(BaseOption base, const Socks5Option& option, tls::ConfigPtr tlsConfig, BrowserTLS browser)
    : StreamOutbound(std::move(base), option),
      user_(option.UserName),
      pass_(option.Password),
      tls_(option.TLS),
      tlsConfig_(std::move(tlsConfig)),
      browser_(std::move(browser)) {
  // Secure dereferences certKeys_ when TLS and browser settings are both in use, so this condition
  // must keep covering that case.
  if (tlsConfig_ && browser_.Wanted()) certKeys_ = CertKeysOf(option);
}

// Without browser settings, WrapTLS handles both the plain and the TLS case through its flag.
// Otherwise a carrier configuration is built afresh for each connection and the browser settings
// are applied to it.
Task<Socks5::StreamResult> Socks5::Secure(ContextPtr ctx, net::ConnPtr c) {
  if (!TLS() || !browser_.Wanted()) co_return co_await WrapTLS(std::move(ctx), std::move(c), TLS());
  transport::vmess::TLSConfig tc = CarrierTLS(tlsConfig_->ServerName, *certKeys_);
  browser_.Apply(tc);
  co_return co_await WrapCarrierTLS(std::move(ctx), std::move(c), std::move(tc));
}

Task<Socks5::HandshakeResult> Socks5::Handshake(ContextPtr ctx, net::ConnPtr c, std::vector<std::uint8_t> target,
                                                std::uint8_t command) {
  // The tap serves only the handshake. Callers go on with c itself, which works because the tap
  // keeps copies and buffers nothing.
  auto tap = std::make_shared<ReplyTap>(c);
  transport::socks5::User user{user_, pass_};
  // An empty user name means no credentials are offered, even if a password is set.
  const transport::socks5::User* creds = user_.empty() ? nullptr : &user;
  auto done = ContextGuard(ctx, c);
  transport::socks5::ClientResult r = co_await transport::socks5::ClientHandshake(*tap, target, command, creds);
  Error err = r.err();
  if (!err) {
    // A refusing server answers with a non-zero REP; that is a failure.
    const auto& reply = tap->Since();
    // Byte 0 is the version and byte 1 the REP code, so two bytes are needed. A reply starting 05
    // 05 adds "(connection refused)" to the error.
    if (reply.size() < 2) err = Error::New("SOCKS reply too short");
    else if (reply[1] != 0)
      err = Errorf("%w (%s)", transport::socks5::SocksError(reply[1]), std::string(SocksReplyText(reply[1])));
  }
  done(&err);
  // On success this is the bound address from the reply, which the UDP path reads as the relay; on
  // failure it is empty.
  co_return HandshakeResult{err ? std::vector<std::uint8_t>{} : r.value().Bytes(), err};
}

Task<Socks5::StreamResult> Socks5::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) {
  StreamResult t = co_await Secure(ctx, std::move(c));
  if (t.err()) co_return t;
  std::vector<std::uint8_t> target = serializesSocksAddr(metadata);
  // SOCKS5 puts a one-byte length before a host name, so a name over 255 bytes cannot be written.
  if (target.empty()) co_return StreamResult{nullptr, Error::New("SOCKS destination host too long")};
  HandshakeResult h = co_await Handshake(ctx, t.value(), std::move(target), transport::socks5::CmdConnect);
  if (h.err()) co_return StreamResult{nullptr, h.err()};
  co_return StreamResult{t.value(), {}};
}

Task<constant::ListenPacketResult> Socks5::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = co_await Base::ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  constant::DialResult d = co_await DialServer(ctx);
  if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
  // Kept apart from the secured connection because a failed Secure may leave nothing else to
  // close; each failure below closes this one.
  net::ConnPtr raw = d.value();
  StreamResult t = co_await Secure(ctx, raw);
  if (t.err()) {
    raw->Close();
    co_return constant::ListenPacketResult{nullptr, t.err()};
  }
  // Address and port are zero because the datagram socket is opened only after the reply, so its
  // own address is not yet known.
  std::vector<std::uint8_t> any{transport::socks5::AtypIPv4, 0, 0, 0, 0, 0, 0};
  HandshakeResult h = co_await Handshake(ctx, t.value(), std::move(any), transport::socks5::CmdUDPAssociate);
  if (h.err()) {
    raw->Close();
    co_return constant::ListenPacketResult{nullptr, Errorf("client hanshake error: %w", h.err())};
  }
  std::optional<net::Addr> relay = IpAddrOf(h.value());
  if (!relay) {
    raw->Close();
    co_return constant::ListenPacketResult{nullptr, Error::New("invalid UDP bind address")};
  }
  if (relay->IpAddr().is_unspecified()) {
    UDPAddrResult server = co_await resolveUDPAddr(ctx, "udp", addr_, constant::DNSPrefer::IPv4Prefer);
    if (server.err()) {
      raw->Close();
      co_return constant::ListenPacketResult{nullptr, server.err()};
    }
    relay = net::Addr::Udp(server.value().IpAddr(), relay->Port());
  }
  constant::AddrPort ap;
  ap.Addr = relay->IpAddr();
  ap.Port = relay->Port();
  constant::ListenPacketResult pc = co_await dialer_->ListenPacket(ctx, "udp", "", ap);
  if (pc.err()) {
    raw->Close();
    co_return pc;
  }
  // Takes over the control connection, so from here its Close ends both that and the socket. The
  // relay is stored in its final form, because ReadFrom compares sources with it.
  auto spc = std::make_shared<SocksPacketConn>(pc.value(), *relay, t.value());
  rt::Spawn(t.value()->GetExecutor(), SocksPacketConn::Watch(spc), "socks5 udp control");
  co_return constant::ListenPacketResult{NewPacketConn(spc, self), {}};
}

errors::Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    auto [cfg, err] = tls::NewClientConfig(option.Server, option.SkipCertVerify, option.Fingerprint,
                                           option.Certificate, option.PrivateKey);
    if (err) return {nullptr, err};
    tlsConfig = std::move(cfg);
  }
  // Parsed even when TLS is off, so bad browser settings are refused either way.
  auto [browser, berr] = ParseBrowserTLS(option.ClientFingerprint, option.ECHOpts, option.RealityOpts);
  if (berr) return {nullptr, berr};
  BaseOption b = option.Base(option.Name, JoinServerPort(option.Server, option.Port), AdapterType::Socks5);
  b.UDP = option.UDP;
  return {std::make_shared<Socks5>(std::move(b), option, std::move(tlsConfig), std::move(browser)), {}};
}

}  // namespace ostrel::outbound
