/*
 * Turns a proxy entry into an outbound whose streams and datagrams run over pooled QUIC
 * connections. NewTuic settles defaults and derived sizes once, builds the TLS and QUIC configs,
 * and picks protocol version 4 or 5 by whether a token is set. Requests go to client_, which calls
 * back into Dial for a connection; StartPool creates client_ and must run before the first
 * request. UDP uses the pool's packet relay or, with UDPOverStream, a stream opened through
 * DialContext. The callback holds the outbound weakly, as the outbound owns the pool.
 */
#include "core/kernel/adapter/outbound/tuic.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(TuicOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::tuic::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &TuicOption::Name, "proxy:name");
  f.Field("Server", &TuicOption::Server, "proxy:server");
  f.Field("Port", &TuicOption::Port, "proxy:port");
  f.Field("Token", &TuicOption::Token, "proxy:token,omitempty");
  f.Field("UUID", &TuicOption::UUID, "proxy:uuid,omitempty");
  f.Field("Password", &TuicOption::Password, "proxy:password,omitempty");
  f.Field("Ip", &TuicOption::Ip, "proxy:ip,omitempty");
  f.Field("HeartbeatInterval", &TuicOption::HeartbeatInterval, "proxy:heartbeat-interval,omitempty");
  f.Field("ALPN", &TuicOption::ALPN, "proxy:alpn,omitempty");
  f.Field("ReduceRtt", &TuicOption::ReduceRtt, "proxy:reduce-rtt,omitempty");
  f.Field("RequestTimeout", &TuicOption::RequestTimeout, "proxy:request-timeout,omitempty");
  f.Field("UdpRelayMode", &TuicOption::UdpRelayMode, "proxy:udp-relay-mode,omitempty");
  f.Field("DisableSni", &TuicOption::DisableSni, "proxy:disable-sni,omitempty");
  f.Field("FastOpen", &TuicOption::FastOpen, "proxy:fast-open,omitempty");
  f.Field("MaxOpenStreams", &TuicOption::MaxOpenStreams, "proxy:max-open-streams,omitempty");
  f.Field("SkipCertVerify", &TuicOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &TuicOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &TuicOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &TuicOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ReceiveWindowConn", &TuicOption::ReceiveWindowConn, "proxy:recv-window-conn,omitempty");
  f.Field("ReceiveWindow", &TuicOption::ReceiveWindow, "proxy:recv-window,omitempty");
  f.Field("DisableMTUDiscovery", &TuicOption::DisableMTUDiscovery, "proxy:disable-mtu-discovery,omitempty");
  f.Field("MaxDatagramFrameSize", &TuicOption::MaxDatagramFrameSize, "proxy:max-datagram-frame-size,omitempty");
  f.Field("SNI", &TuicOption::SNI, "proxy:sni,omitempty");
  f.Field("ECHOpts", &TuicOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("UDPOverStream", &TuicOption::UDPOverStream, "proxy:udp-over-stream,omitempty");
  f.Field("UDPOverStreamVersion", &TuicOption::UDPOverStreamVersion, "proxy:udp-over-stream-version,omitempty");
}

namespace {

// Both versions size their datagram frames by this header.
constexpr int kFrameOverhead = 27;
// Caps configured frame sizes as well as derived ones, which leaves at most 1400 - 27 = 1373 bytes
// for a relayed packet.
constexpr int kMaxFrame = 1400;

}  // namespace

Tuic::Tuic(BaseOption base, TuicOption option, tls::ConfigPtr tlsConfig, transport::quic::Config quicConfig,
           transport::tuic::ClientOptionPtr clientOption, ECHConfigPtr ech)
    : Base(std::move(base)),
      option_(std::move(option)),
      tlsConfig_(std::move(tlsConfig)),
      quicConfig_(quicConfig),
      clientOption_(std::move(clientOption)),
      ech_(std::move(ech)) {}

// Static with a weak pointer, so a dial requested after the outbound's end reports a closed client
// instead of touching freed members. Once locked, self keeps the outbound alive until the QUIC
// dial is over.
Task<errors::Result<transport::quic::QuicConnPtr>> Tuic::Dial(std::weak_ptr<Tuic> weak, ContextPtr ctx) {
  auto self = weak.lock();
  if (!self) co_return transport::tuic::ErrClientClosed();
  transport::quic::TlsClientConfig tls = quicdial::ClientTLS(self->tlsConfig_);
  // The ECH list is looked up for the configured name, SNI or not.
  if (self->ech_)
    tls.echConfigs = [get = self->ech_->GetEncryptedClientHelloConfigList, name = self->tlsConfig_->ServerName](
                         ContextPtr c, std::string) { return get(std::move(c), name); };
  // Without SNI the certificate is still checked against the configured name.
  if (self->option_.DisableSni) {
    tls.serverName.clear();
    // The name is read from tlsConfig_ because tls.serverName has just been cleared. The wrapper
    // takes over the former check and passes it this name, ignoring the one the handshake
    // supplies.
    std::string name = self->tlsConfig_->ServerName;
    tls.verifyPeer = [verify = std::move(tls.verifyPeer), name](const std::vector<std::string>& der, std::string_view) {
      return verify(der, name);
    };
  }
  auto [r, err] = co_await quicdial::DialQuic(ctx, self->addr_, self->DialOptions(),
                                              quicdial::PacketsOf(self->dialer_), std::move(tls),
                                              self->quicConfig_, self->option_.ReduceRtt, self->RouteTrail());
  if (err) co_return err;
  // The controller belongs to a single connection, so it is set again after each dial.
  quicdial::SetCongestionController(*r.conn, self->option_.CongestionController, self->option_.CWND,
                                    self->option_.BBRProfile);
  co_return errors::Result<transport::quic::QuicConnPtr>(r.conn, Error{});
}

Task<constant::DialResult> Tuic::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  constant::DialResult r = co_await client_->DialContext(ctx, *metadata);
  if (r.err()) co_return r;
  co_return constant::DialResult(NewConn(r.value(), *this), Error{});
}

Task<constant::ListenPacketResult> Tuic::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<Tuic>(shared_from_this());
  if (Error e = co_await ResolveUDP(ctx, metadata))
    co_return constant::ListenPacketResult{nullptr, Errorf("can't resolve ip: %w", e)};
  if (!option_.UDPOverStream) {
    constant::ListenPacketResult r = co_await client_->ListenPacket(ctx, *metadata);
    if (r.err()) co_return r;
    co_return constant::ListenPacketResult{NewPacketConn(std::move(r.value()), self), {}};
  }
  // The magic address tells the server that the stream carries packets. It is written to a copy,
  // because the caller's metadata must still yield the real destination below.
  auto m = std::make_shared<constant::Metadata>(*metadata);
  m->Host = std::string(option_.UDPOverStreamVersion == 2 ? transport::uot::kMagicAddressV2 : transport::uot::kMagicAddressV1);
  m->DstPort = 0;
  // Going through this outbound's own DialContext gives the flow a pooled stream, with the same
  // loop check as TCP.
  constant::DialResult s = co_await DialContext(ctx, m);
  if (s.err()) co_return constant::ListenPacketResult{nullptr, s.err()};
  // A flow without a known UDP address passes an empty one on to the packet layer.
  std::optional<net::Addr> dest = metadata->UDPAddr();
  net::PacketConnPtr pc = transport::uot::NewClientConn(s.value(), option_.UDPOverStreamVersion, dest ? *dest : net::Addr{});
  co_return constant::ListenPacketResult{NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), self), {}};
}

// Takes the owning pointer, so it can run only after make_shared. Capturing self strongly would
// make outbound and pool keep each other alive.
void Tuic::StartPool(const std::shared_ptr<Tuic>& self) {
  std::weak_ptr<Tuic> weak = self;
  client_ = std::make_shared<transport::tuic::PoolClient>(
      clientOption_, [weak](ContextPtr ctx) -> Task<errors::Result<transport::quic::QuicConnPtr>> { return Dial(weak, std::move(ctx)); });
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  constant::ProxyInfo i = Base::ProxyInfo();
  i.DialerProxy = option_.DialerProxy;
  return i;
}

errors::Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  TuicOption o = option;
  std::string addr = JoinServerPort(o.Server, o.Port);

  auto cfg = std::make_shared<tls::Config>();
  // The name to verify comes from SNI or Server. Ip, applied further down, changes only the
  // address that is dialled.
  cfg->ServerName = o.SNI.empty() ? o.Server : o.SNI;
  cfg->InsecureSkipVerify = o.SkipCertVerify;
  // An ALPN list that is present but empty counts as absent and also gives h3.
  cfg->NextProtos = o.ALPN && !o.ALPN->empty() ? *o.ALPN : std::vector<std::string>{"h3"};
  tls::Option topt;
  topt.TLSConfig = cfg;
  topt.Fingerprint = o.Fingerprint;
  topt.Certificate = o.Certificate;
  topt.PrivateKey = o.PrivateKey;
  auto [done, terr] = tls::GetTLSConfig(std::move(topt));
  if (terr) return {nullptr, terr};

  // Zero means unset, and both times are in milliseconds. A negative heartbeat is replaced too,
  // because it is later converted to an unsigned keep-alive, where it would become a huge value.
  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  // The frame size has the last word. With nothing set, 1252 + 27 gives 1279, which is under the
  // cap and leaves 1252 for the packet. A packet size of 1500 gives 1527, is cut to 1400 and comes
  // back as 1373. An explicit frame size of 1300 gives 1273, whatever packet size was configured.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = kFrameOverhead + o.MaxUdpRelayPacketSize;
  o.MaxDatagramFrameSize = std::min(o.MaxDatagramFrameSize, kMaxFrame);
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - kFrameOverhead;

  transport::quic::Config q;
  // Adds a tenth, rounded up, to the stream limit: 100 becomes 100 + 109 / 10 = 110, and 5 becomes
  // 6.
  const std::uint64_t streams = std::uint64_t(o.MaxOpenStreams) + (std::uint64_t(o.MaxOpenStreams) + 9) / 10;
  q.maxStreamsBidi = q.maxStreamsUni = streams;
  // A configured window is fixed; an absent one grows from the start size.
  q.initialMaxStreamData = o.ReceiveWindowConn > 0 ? std::uint64_t(o.ReceiveWindowConn) : 1'572'864;
  // ReceiveWindowConn governs the window of a stream, ReceiveWindow that of the whole connection.
  // Unset, they grow from 1.5 to 15 MiB and from about 6.4 to 64 MiB; when set, start and ceiling
  // are equal.
  q.maxStreamReceiveWindow = o.ReceiveWindowConn > 0 ? q.initialMaxStreamData : 15'728'640;
  q.initialMaxData = o.ReceiveWindow > 0 ? std::uint64_t(o.ReceiveWindow) : 6'710'886;
  q.maxConnectionReceiveWindow = o.ReceiveWindow > 0 ? q.initialMaxData : 67'108'864;
  q.keepAliveMs = std::uint64_t(o.HeartbeatInterval);
  q.maxDatagramFrameSize = std::uint64_t(o.MaxDatagramFrameSize);
  // With the ceiling equal to the starting size, there is no larger packet left to probe for.
  if (o.DisableMTUDiscovery) q.maxPacketSize = q.initialPacketSize;

  // Must follow the choice of ServerName and precede the base options, which take addr as the
  // address to dial.
  if (!o.Ip.empty()) addr = JoinServerPort(o.Ip, o.Port);
  auto [ech, eerr] = o.ECHOpts.Parse();
  if (eerr) return {nullptr, eerr};
  // An absent version means 1. The check applies even when UDPOverStream is off, so a bad version
  // still rejects the entry.
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2)
    return {nullptr, Errorf("tuic %s unknown udp over stream protocol version: %d", addr, o.UDPOverStreamVersion)};

  BaseOption b = o.Base(o.Name, addr, AdapterType::Tuic);
  b.UDP = true;
  b.TFO = o.FastOpen;
  b.MPTCP = false;

  auto co = std::make_shared<transport::tuic::ClientOption>();
  // Any text other than "quic", including an empty one, selects the native mode.
  co->relayMode = o.UdpRelayMode == "quic" ? transport::tuic::UdpRelayMode::Quic : transport::tuic::UdpRelayMode::Native;
  // Exactly 100, whether by default or configured, becomes 90; 99 and 101 stay as they are, and a
  // negative value becomes 1.
  co->maxOpenStreams = o.MaxOpenStreams == 100 ? 90 : o.MaxOpenStreams <= 0 ? 1 : o.MaxOpenStreams;
  // A token decides for version 4 even if a UUID and password are also present. The request
  // timeout and fast open are handed to the client only in this branch.
  if (!o.Token.empty()) {
    co->version = transport::tuic::kVer4;
    co->token = transport::tuic::GenTKN(o.Token);
    co->requestTimeout = std::chrono::milliseconds(o.RequestTimeout);
    co->maxUdpRelayPacketSize = std::size_t(o.MaxUdpRelayPacketSize);
    co->fastOpen = o.FastOpen;
  } else {
    co->version = transport::tuic::kVer5;
    if (auto u = utils::ParseUUID(o.UUID)) co->uuid = u->bytes;
    co->password = o.Password;
    // Version 5 has its own payload limit, so the smaller of that and the size derived above
    // applies.
    co->maxUdpRelayPacketSize = std::min<std::size_t>(transport::tuic::kMaxFragmentPayloadV5, std::size_t(o.MaxUdpRelayPacketSize));
  }

  // o is copied rather than moved, since the dialer is still built from it. The dialer must be in
  // place before the pool's first dial reads it.
  auto t = std::make_shared<Tuic>(std::move(b), o, std::move(done), q, co, std::move(ech));
  t->SetDialer(o.NewDialer(t->DialOptions()));
  t->StartPool(t);
  return {std::move(t), {}};
}

}  // namespace ostrel::outbound
