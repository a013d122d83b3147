/*
 * Turns the options of a VLESS node into an outbound and opens its streams and datagram flows.
 * NewVless settles the flow, the UDP encoding and the carrier options once, and later connections
 * reuse them. Both kinds of traffic pass through Open, which stacks the carrier, the optional
 * encryption and the VLESS framing on a raw connection. UDP resolves its destination first, dials
 * the carrier itself, and then wraps the opened stream as a packet connection in the encoding
 * chosen at construction.
 */
#include "core/kernel/adapter/outbound/vless.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/global_id.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/transport/vless/vision.hpp"
#include "core/kernel/transport/vless/xudp.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(VlessOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::vless::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &VlessOption::Name, "proxy:name");
  f.Field("Server", &VlessOption::Server, "proxy:server");
  f.Field("Port", &VlessOption::Port, "proxy:port");
  f.Field("TLS", &VlessOption::TLS, "proxy:tls,omitempty");
  f.Field("ALPN", &VlessOption::ALPN, "proxy:alpn,omitempty");
  f.Field("UDP", &VlessOption::UDP, "proxy:udp,omitempty");
  f.Field("PacketAddr", &VlessOption::PacketAddr, "proxy:packet-addr,omitempty");
  f.Field("XUDP", &VlessOption::XUDP, "proxy:xudp,omitempty");
  f.Field("PacketEncoding", &VlessOption::PacketEncoding, "proxy:packet-encoding,omitempty");
  f.Field("Encryption", &VlessOption::Encryption, "proxy:encryption,omitempty");
  f.Field("Network", &VlessOption::Network, "proxy:network,omitempty");
  f.Field("ECHOpts", &VlessOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("RealityOpts", &VlessOption::RealityOpts, "proxy:reality-opts,omitempty");
  f.Field("HTTPOpts", &VlessOption::HTTPOpts, "proxy:http-opts,omitempty");
  f.Field("HTTP2Opts", &VlessOption::HTTP2Opts, "proxy:h2-opts,omitempty");
  f.Field("GrpcOpts", &VlessOption::GrpcOpts, "proxy:grpc-opts,omitempty");
  f.Field("XHTTPOpts", &VlessOption::XHTTPOpts, "proxy:xhttp-opts,omitempty");
  f.Field("WSOpts", &VlessOption::WSOpts, "proxy:ws-opts,omitempty");
  f.Field("WSHeaders", &VlessOption::WSHeaders, "proxy:ws-headers,omitempty");
  f.Field("SkipCertVerify", &VlessOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &VlessOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &VlessOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &VlessOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ServerName", &VlessOption::ServerName, "proxy:servername,omitempty");
  f.Field("ClientFingerprint", &VlessOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
}

namespace {

// The VLESS destination of metadata: its host name when it has one, else
// its IP address.
std::optional<transport::vless::DstAddr> DstOf(const constant::Metadata& m, bool udp) {
  // The destination goes through its SOCKS address form; an empty result is what both callers
  // report as an invalid destination.
  std::vector<std::uint8_t> a = serializesSocksAddr(m);
  return transport::vless::DstFromSocks(a, udp);
}

}  // namespace

// The base class is initialised before the members, so it reads option while it is still whole;
// only afterwards is option moved into option_.
Vless::Vless(BaseOption base, VlessOption option, transport::vless::Client client, CarrierOptions carrier, BrowserTLS browser,
             std::shared_ptr<transport::vless::encryption::ClientInstance> encryption)
    : V2rayOutbound(std::move(base), option, std::move(carrier), std::move(browser)),
      option_(std::move(option)),
      client_(std::move(client)),
      encryption_(std::move(encryption)) {}

Task<Vless::StreamResult> Vless::Open(ContextPtr ctx, net::ConnPtr c, transport::vless::DstAddr dst) {
  StreamResult s = co_await Carrier(ctx, c);
  if (s.err()) co_return s;
  if (encryption_) {
    // The handshake runs over the carrier and its result replaces s, so the VLESS request and
    // everything after it travel inside the encrypted stream.
    auto h = co_await encryption_->Handshake(s.value());
    if (h.err()) co_return StreamResult{nullptr, Errorf("%s connect error: %s", addr_, h.err().Text())};
    s = StreamResult{h.value(), {}};
  }
  auto framed = std::make_shared<transport::vless::Conn>(s.value(), client_, std::move(dst));
  // Without the Vision flow the framed stream is already the final one.
  if (!client_.RequestAddons || client_.RequestAddons->Flow != transport::vless::FlowVision) co_return StreamResult{framed, {}};
  // Vision needs both layers: the framed stream and the one directly beneath it, along with the
  // client ID.
  auto [v, err] = transport::vision::Conn::New(framed, s.value(), client_.ID);
  if (err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, err)};
  co_return StreamResult{v, {}};
}

Task<Vless::StreamResult> Vless::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) {
  std::optional<transport::vless::DstAddr> dst = DstOf(metadata, metadata.NetWork == constant::NetWork::UDP);
  if (!dst) co_return StreamResult{nullptr, Errorf("%s connect error: %s", addr_, "invalid destination")};
  co_return co_await Open(ctx, c, std::move(*dst));
}

Task<constant::ListenPacketResult> Vless::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Needs an outbound already owned by a shared_ptr, as NewVless creates it; the packet connection
  // is handed this pointer at the end.
  auto self = std::static_pointer_cast<Vless>(shared_from_this());
  // Resolving comes first because the peer address, and the destination built with the host name
  // cleared, both need an IP address.
  if (Error e = co_await ResolveUDP(ctx, metadata))
    co_return constant::ListenPacketResult{nullptr, Errorf("can't resolve ip: %w", e)};
  std::optional<transport::vless::DstAddr> dst;
  if (option_.PacketAddr) {
    // In packet-address mode the request names one fixed target instead of the peer.
    dst = transport::vless::DstFromSocks(transport::vless::PacketAddrTarget(), true);
  } else {
    // The resolved address only: a host name is not sent.
    constant::Metadata m = *metadata;
    // Cleared on the copy m, so the caller's metadata keeps its host name while DstOf falls back
    // to the IP address.
    m.Host.clear();
    dst = DstOf(m, true);
    // XUDP runs in the mux framing, so the request has to carry this flag to match the XudpConn
    // built on the stream below.
    if (dst && option_.XUDP) dst->Mux = true;
  }
  // Checked before dialling, so a bad destination costs no connection.
  if (!dst) co_return constant::ListenPacketResult{nullptr, Errorf("%s connect error: %s", addr_, "invalid destination")};
  constant::DialResult d = co_await DialCarrier(ctx);
  if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
  StreamResult s = co_await Open(ctx, d.value(), std::move(*dst));
  if (s.err()) {
    // This method dialled the raw connection, so it also closes it when a layer above fails.
    d.value()->Close();
    co_return constant::ListenPacketResult{nullptr, s.err()};
  }
  net::Addr rAddr = metadata->UDPAddr().value_or(net::Addr());
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    transport::vless::GlobalID id{};
    // The ID is derived from the flow's source address; without a source IP or port it keeps its
    // initial value.
    if (metadata->SrcPort != 0 && metadata->SrcIP) id = utils::GlobalID(metadata->SourceAddress());
    pc = std::make_shared<transport::vless::XudpConn>(s.value(), rAddr, id);
  } else if (option_.PacketAddr) {
    pc = std::make_shared<transport::vless::PacketAddrConn>(std::make_shared<transport::vless::PacketConn>(s.value(), rAddr));
  } else {
    pc = std::make_shared<transport::vless::PacketConn>(s.value(), rAddr);
  }
  co_return constant::ListenPacketResult{NewPacketConn(packet::NewThreadSafePacketConn(pc), self), {}};
}

errors::Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  transport::vless::Client client;
  // The flow is cut to its first 16 characters before the comparison, so "xtls-rprx-vision-udp443"
  // counts as "xtls-rprx-vision". A shorter text, the empty one included, sets no addons.
  if (o.Flow.size() >= 16) {
    o.Flow = o.Flow.substr(0, 16);
    if (o.Flow != transport::vless::FlowVision) return {nullptr, Errorf("unsupported xtls flow type: %s", o.Flow)};
    client.RequestAddons = transport::vless::Addons{o.Flow, {}};
  }
  // An encoding of "packetaddr" or "packet" beats both flags. Otherwise XUDP is the default unless
  // packet-addr was set: with nothing configured, XUDP ends up true.
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  // At most one mode may stay on. ListenPacketContext tests PacketAddr first for the destination
  // but XUDP first for the wrapper, so both being true would pair the wrong two.
  if (o.XUDP) o.PacketAddr = false;
  client.ID = utils::UUIDMap(o.UUID).bytes;
  auto [encryption, eerr] = transport::vless::encryption::NewClient(o.Encryption);
  if (eerr) return {nullptr, eerr};
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::Vless);
  b.UDP = o.UDP;
  b.XUDP = o.XUDP;
  auto [browser, berr] = ParseBrowserTLS(o.ClientFingerprint, o.ECHOpts, o.RealityOpts);
  if (berr) return {nullptr, berr};
  CarrierOptions c = CarrierOf(o);
  c.DisguiseWebsocket = true;
  // Copies the carrier's host list back, so that Option() reports the hosts the carrier uses.
  o.HTTP2Opts.Host = c.H2Opts.Host;
  const bool xhttp = o.Network == "xhttp";
  // Taken out, like the xhttp flag, before o is moved into the constructor.
  const XHTTPOptions xo = o.XHTTPOpts;
  auto v = std::make_shared<Vless>(std::move(b), std::move(o), std::move(client), std::move(c), std::move(browser),
                                   std::move(encryption));
  if (xhttp) {
    // XHTTP is set up on the finished object; if that fails, the outbound is dropped and only the
    // error returned.
    if (Error e = v->EnableXHTTP(xo)) return {nullptr, e};
  }
  return {v, {}};
}

}  // namespace ostrel::outbound
