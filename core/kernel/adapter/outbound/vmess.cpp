/*
 * Turns the options of a VMess node into an outbound and opens its streams and datagram flows.
 * NewVmess checks the cipher, settles the UDP encoding and fills one client configuration that
 * later sessions share. TCP and UDP differ in the command and target they give to Open, which lays
 * a VMess session over the carrier and normally completes its handshake before returning. UDP then
 * wraps that session in one of three packet forms, and these must agree with the command and
 * target sent in the request.
 */
#include "core/kernel/adapter/outbound/vmess.hpp"

#include <algorithm>

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/global_id.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::outbound {

// The text after "proxy:" ties each configuration key to its member; name, server, port and cipher
// are the keys listed without omitempty.
OSTREL_DESCRIBE(VmessOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::vmess::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &VmessOption::Name, "proxy:name");
  f.Field("Server", &VmessOption::Server, "proxy:server");
  f.Field("Port", &VmessOption::Port, "proxy:port");
  f.Field("Cipher", &VmessOption::Cipher, "proxy:cipher");
  f.Field("UDP", &VmessOption::UDP, "proxy:udp,omitempty");
  f.Field("Network", &VmessOption::Network, "proxy:network,omitempty");
  f.Field("TLS", &VmessOption::TLS, "proxy:tls,omitempty");
  f.Field("ALPN", &VmessOption::ALPN, "proxy:alpn,omitempty");
  f.Field("SkipCertVerify", &VmessOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &VmessOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &VmessOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &VmessOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ServerName", &VmessOption::ServerName, "proxy:servername,omitempty");
  f.Field("ECHOpts", &VmessOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("RealityOpts", &VmessOption::RealityOpts, "proxy:reality-opts,omitempty");
  f.Field("HTTPOpts", &VmessOption::HTTPOpts, "proxy:http-opts,omitempty");
  f.Field("HTTP2Opts", &VmessOption::HTTP2Opts, "proxy:h2-opts,omitempty");
  f.Field("GrpcOpts", &VmessOption::GrpcOpts, "proxy:grpc-opts,omitempty");
  f.Field("WSOpts", &VmessOption::WSOpts, "proxy:ws-opts,omitempty");
  f.Field("PacketAddr", &VmessOption::PacketAddr, "proxy:packet-addr,omitempty");
  f.Field("XUDP", &VmessOption::XUDP, "proxy:xudp,omitempty");
  f.Field("PacketEncoding", &VmessOption::PacketEncoding, "proxy:packet-encoding,omitempty");
  f.Field("GlobalPadding", &VmessOption::GlobalPadding, "proxy:global-padding,omitempty");
  f.Field("AuthenticatedLength", &VmessOption::AuthenticatedLength, "proxy:authenticated-length,omitempty");
  f.Field("ClientFingerprint", &VmessOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
}

namespace {

// The datagrams of one VMess UDP session, all to the one peer.
class VmessPacketConn final : public net::PacketConnWrapper<VmessPacketConn> {
 public:
  VmessPacketConn(net::PacketConnPtr pc, net::Addr rAddr) : PacketConnWrapper(std::move(pc)), rAddr_(std::move(rAddr)) {}
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    // The session's target was fixed when it was opened, so a datagram for another address is
    // refused with zero bytes written instead of reaching the wrong peer. Addresses are compared
    // by their text form.
    if (to.String() != rAddr_.String()) co_return IoResult{0, Error::New("udp packet dropped due to mismatched remote address")};
    co_return co_await conn_->WriteTo(p, to);
  }

 private:
  net::Addr rAddr_;
};

}  // namespace

Vmess::Vmess(BaseOption base, VmessOption option, transport::vmess::ClientConfig client, CarrierOptions carrier, BrowserTLS browser)
    : V2rayOutbound(std::move(base), option, std::move(carrier), std::move(browser)),
      option_(std::move(option)),
      client_(std::move(client)) {}

Task<Vmess::StreamResult> Vmess::Open(ContextPtr ctx, net::ConnPtr c, std::uint8_t command, transport::socks5::Addr target) {
  StreamResult s = co_await Carrier(ctx, c);
  if (s.err()) co_return s;
  // The pointer looks into the carrier stream held by s and stays valid while s does; it is null
  // when the stream has no early handshake.
  auto* early = dynamic_cast<net::EarlyHandshake*>(s.value().get());
  auto conn = std::make_shared<transport::vmess::ClientConn>(s.value(), client_, command, std::move(target));
  // When the carrier still waits for its own handshake, the VMess handshake is not run here and
  // the connection is returned without it.
  if (!early || !early->NeedHandshake()) {
    // Ties the handshake to ctx for as long as it runs.
    auto done = ContextGuard(ctx, conn);
    Error e = co_await conn->Handshake();
    // Must run before e is tested: it ends the guard and receives a pointer to e, through which it
    // can change the outcome.
    done(&e);
    if (e) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, e)};
  }
  co_return StreamResult{conn, {}};
}

Task<Vmess::StreamResult> Vmess::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) {
  std::vector<std::uint8_t> a = serializesSocksAddr(metadata);
  // An empty SOCKS form means the metadata gives no usable destination; nothing has been written
  // to c yet.
  if (a.empty()) co_return StreamResult{nullptr, Errorf("%s connect error: %s", addr_, "invalid destination")};
  std::uint8_t cmd = metadata.NetWork == constant::NetWork::UDP ? transport::vmess::CommandUDP : transport::vmess::CommandTCP;
  co_return co_await Open(ctx, c, cmd, transport::socks5::Addr(std::move(a)));
}

Task<constant::ListenPacketResult> Vmess::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<Vmess>(shared_from_this());
  // Fills in the IP address from which the peer address and the plain UDP target are taken.
  if (Error e = co_await ResolveUDP(ctx, metadata))
    co_return constant::ListenPacketResult{nullptr, Errorf("can't resolve ip: %w", e)};
  net::Addr rAddr = metadata->UDPAddr().value_or(net::Addr());
  transport::socks5::Addr target;
  std::uint8_t cmd = transport::vmess::CommandUDP;
  if (option_.XUDP) {
    // The mux request names no destination, so target stays empty; the check below exempts this
    // command for that reason.
    cmd = transport::vmess::CommandMux;
  } else if (option_.PacketAddr) {
    // Packet-address mode asks for a fixed target in place of the real peer.
    target = transport::vless::PacketAddrTarget();
  } else {
    target = transport::socks5::ParseAddrToSocksAddr(rAddr);
  }
  if (cmd != transport::vmess::CommandMux && target.empty())
    co_return constant::ListenPacketResult{nullptr, Errorf("%s connect error: %s", addr_, "invalid destination")};
  constant::DialResult d = co_await DialCarrier(ctx);
  if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
  StreamResult s = co_await Open(ctx, d.value(), cmd, std::move(target));
  if (s.err()) {
    // Open does not close the connection it was given, so the one dialled here is released on
    // failure.
    d.value()->Close();
    co_return constant::ListenPacketResult{nullptr, s.err()};
  }
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    transport::vless::GlobalID id{};
    // Gives flows from the same source address their ID; with no source IP or port the initial
    // value stays.
    if (metadata->SrcPort != 0 && metadata->SrcIP) id = utils::GlobalID(metadata->SourceAddress());
    pc = packet::NewThreadSafePacketConn(std::make_shared<transport::vless::XudpConn>(s.value(), rAddr, id));
  } else if (option_.PacketAddr) {
    pc = packet::NewThreadSafePacketConn(
        std::make_shared<transport::vless::PacketAddrConn>(std::make_shared<transport::vmess::PacketConn>(s.value(), rAddr)));
  } else {
    // Plain VMess UDP serves a single peer, hence the wrapper that rejects other addresses. The
    // two other forms go through the thread-safe wrapper instead.
    pc = std::make_shared<VmessPacketConn>(std::make_shared<transport::vmess::PacketConn>(s.value(), rAddr), rAddr);
  }
  co_return constant::ListenPacketResult{NewPacketConn(pc, self), {}};
}

errors::Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  std::string cipher = o.Cipher;
  // Makes the cipher name case-insensitive: "AES-128-GCM" becomes "aes-128-gcm". The parameter is
  // an unsigned char because tolower is undefined for negative values.
  std::transform(cipher.begin(), cipher.end(), cipher.begin(), [](unsigned char c) { return std::tolower(c); });
  auto [security, serr] = transport::vmess::SecurityOf(cipher);
  if (serr) return {nullptr, serr};
  // Only a warning; the node is still created with this cipher.
  if (security == transport::vmess::SecurityAES128CFB)
    log::Warnln("[Vmess] %s uses aes-128-cfb: a legacy security whose payload is not authenticated", o.Name);
  transport::vmess::ClientConfig client;
  client.id = utils::UUIDMap(o.UUID).bytes;
  client.alterID = o.AlterID;
  client.security = security;
  client.globalPadding = o.GlobalPadding;
  client.authenticatedLength = o.AuthenticatedLength;
  // A function rather than a stored value, so each call reads the current time.
  client.now = [] { return clock::Now(); };
  // An encoding text can switch a mode on but never off.
  if (o.PacketEncoding == "xudp") o.XUDP = true;
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") o.PacketAddr = true;
  // XUDP wins when both are set: xudp true with the encoding "packetaddr" gives XUDP here, while
  // NewVless lets the encoding win. With nothing set, both stay false and plain VMess UDP is used.
  if (o.XUDP) o.PacketAddr = false;
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::Vmess);
  b.UDP = o.UDP;
  b.XUDP = o.XUDP;
  auto [browser, berr] = ParseBrowserTLS(o.ClientFingerprint, o.ECHOpts, o.RealityOpts);
  if (berr) return {nullptr, berr};
  CarrierOptions c = CarrierOf(o);
  // Keeps the stored options in line with the hosts the carrier uses; it has to happen before both
  // are moved below.
  o.HTTP2Opts.Host = c.H2Opts.Host;
  return {std::make_shared<Vmess>(std::move(b), std::move(o), std::move(client), std::move(c), std::move(browser)), {}};
}

}  // namespace ostrel::outbound
