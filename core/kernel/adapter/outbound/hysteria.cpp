/*
 * Carries TCP and UDP over one Hysteria client running on QUIC. NewHysteria does nearly all the
 * work: it validates the options, creates the outbound, gives it a dialer and then builds the
 * client with functions for dialing and congestion control. DialContext and ListenPacketContext
 * afterwards just ask that client for a stream or a UDP session. The client's dial function goes
 * through DialQuicServer with shared arguments, among them HyPacketDialer, which supplies the
 * socket.
 */
#include "core/kernel/adapter/outbound/hysteria.hpp"

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/mbps.hpp"
#include "core/kernel/adapter/outbound/quic_server.hpp"
#include "core/kernel/transport/hysteria/obfs.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(HysteriaOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &HysteriaOption::Name, "proxy:name");
  f.Field("Server", &HysteriaOption::Server, "proxy:server");
  f.Field("Port", &HysteriaOption::Port, "proxy:port,omitempty");
  f.Field("Ports", &HysteriaOption::Ports, "proxy:ports,omitempty");
  f.Field("Protocol", &HysteriaOption::Protocol, "proxy:protocol,omitempty");
  f.Field("ObfsProtocol", &HysteriaOption::ObfsProtocol, "proxy:obfs-protocol,omitempty");
  f.Field("Up", &HysteriaOption::Up, "proxy:up");
  f.Field("UpSpeed", &HysteriaOption::UpSpeed, "proxy:up-speed,omitempty");
  f.Field("Down", &HysteriaOption::Down, "proxy:down");
  f.Field("DownSpeed", &HysteriaOption::DownSpeed, "proxy:down-speed,omitempty");
  f.Field("Auth", &HysteriaOption::Auth, "proxy:auth,omitempty");
  f.Field("AuthString", &HysteriaOption::AuthString, "proxy:auth-str,omitempty");
  f.Field("Obfs", &HysteriaOption::Obfs, "proxy:obfs,omitempty");
  f.Field("SNI", &HysteriaOption::SNI, "proxy:sni,omitempty");
  f.Field("ECHOpts", &HysteriaOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("SkipCertVerify", &HysteriaOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &HysteriaOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &HysteriaOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &HysteriaOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ALPN", &HysteriaOption::ALPN, "proxy:alpn,omitempty");
  f.Field("ReceiveWindowConn", &HysteriaOption::ReceiveWindowConn, "proxy:recv-window-conn,omitempty");
  f.Field("ReceiveWindow", &HysteriaOption::ReceiveWindow, "proxy:recv-window,omitempty");
  f.Field("DisableMTUDiscovery", &HysteriaOption::DisableMTUDiscovery, "proxy:disable-mtu-discovery,omitempty");
  f.Field("FastOpen", &HysteriaOption::FastOpen, "proxy:fast-open,omitempty");
  f.Field("HopInterval", &HysteriaOption::HopInterval, "proxy:hop-interval,omitempty");
}

// Returns upload, then download. A result of 0 from StringToBps is treated as unreadable, so both
// strings must hold a usable rate; upload is reported first if both fail.
errors::Result<std::pair<std::uint64_t, std::uint64_t>> HysteriaOption::Speed() const {
  std::uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Errorf("invaild upload speed: %s", Up);
  std::uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Errorf("invaild download speed: %s", Down);
  return {std::make_pair(up, down), Error{}};
}

namespace {

// The socket of one QUIC attempt for the configured carrier, through the
// outbound's dialer.
class HyPacketDialer final : public quicdial::PacketDialer {
 public:
  HyPacketDialer(constant::DialerPtr d, std::string protocol, std::string ports, transport::hysteria::ObfuscatorPtr obfs,
                 Duration hop)
      : dialer_(std::move(d)), protocol_(std::move(protocol)), ports_(std::move(ports)), obfs_(std::move(obfs)),
        hop_(hop) {}

  // Uses only rap; the context and the two strings are ignored.
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr, std::string, std::string,
                                                  constant::AddrPort rap) override {
    auto d = dialer_;
    // Captures the dialer and address by value, so the function does not depend on this object
    // when it is called.
    auto open = [d, rap]() { return OpenServerSocket(d, rap); };
    net::Addr server = rap.Addr ? net::Addr::Udp(*rap.Addr, rap.Port) : net::Addr{};
    // The port list applies to plain "udp" alone; other protocols get an empty list whatever was
    // configured.
    std::string ports = protocol_ == "udp" ? ports_ : "";
    auto [pc, err] = co_await transport::hysteria::QuicPacketConn(protocol_, server, ports, obfs_, hop_, open);
    if (err) co_return err;
    co_return constant::ListenPacketResult(pc, Error{});
  }

 private:
  constant::DialerPtr dialer_;
  std::string protocol_, ports_;
  transport::hysteria::ObfuscatorPtr obfs_;
  Duration hop_;
};

}  // namespace

// Leaves client_ unset. The dial methods use it without a test, so an instance has to come from
// NewHysteria.
Hysteria::Hysteria(BaseOption base, HysteriaOption option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria::~Hysteria() { (void)Close(); }

// The null test covers an outbound destroyed before its client was set. The destructor calls this
// too, so after an explicit Close the client is closed a second time.
Error Hysteria::Close() {
  if (client_) client_->Close();
  return {};
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.DialerProxy;
  return i;
}

Task<constant::DialResult> Hysteria::DialContext(ContextPtr, MetadataPtr metadata) {
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  // The host is passed on as text and is not resolved here, unlike the UDP path below.
  std::string host = metadata->String();
  auto [c, err] = co_await client_->DialTCP(host, metadata->DstPort);
  if (err) co_return err;
  co_return constant::DialResult(NewConn(c, *this), Error{});
}

Task<constant::ListenPacketResult> Hysteria::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Keeps the outbound alive over both awaits and is then handed to the packet connection.
  auto self = std::static_pointer_cast<Hysteria>(shared_from_this());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Errorf("can't resolve ip: %w", e);
  auto [u, err] = co_await client_->DialUDP();
  if (err) co_return err;
  co_return constant::ListenPacketResult(NewPacketConn(u, self), Error{});
}

// The steps that can fail come before the outbound is created, so an error leaves nothing to undo.
errors::Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  const HysteriaOption& o = option;
  std::string address = JoinServerPort(o.Server, o.Port);
  tls::Config tc;
  tc.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  tc.InsecureSkipVerify = o.SkipCertVerify;
  // A configured ALPN list replaces the default entirely rather than adding to it.
  tc.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN;
  if (Error e = tls::GetTLSConfig(tc, o.Fingerprint, o.Certificate, o.PrivateKey)) return e;
  auto [ech, eerr] = o.ECHOpts.Parse();
  if (eerr) return eerr;

  transport::quic::Config qc;
  // A configured window is fixed; an absent one grows from the start size.
  qc.initialMaxStreamData = o.ReceiveWindowConn ? static_cast<std::uint64_t>(o.ReceiveWindowConn) : 1'572'864;
  qc.maxStreamReceiveWindow = o.ReceiveWindowConn ? qc.initialMaxStreamData : 15'728'640;
  // recv-window limits the whole connection, while recv-window-conn above limits a single stream.
  qc.initialMaxData = o.ReceiveWindow ? static_cast<std::uint64_t>(o.ReceiveWindow) : 6'710'886;
  qc.maxConnectionReceiveWindow = o.ReceiveWindow ? qc.initialMaxData : 67'108'864;
  qc.keepAliveMs = 10'000;
  qc.maxDatagramFrameSize = 65535;
  // With the maximum equal to the starting size, packets have no room to grow.
  if (o.DisableMTUDiscovery) qc.maxPacketSize = qc.initialPacketSize;

  // obfs-protocol takes precedence over protocol, and "udp" is used when both are empty.
  std::string protocol = o.ObfsProtocol.empty() ? o.Protocol : o.ObfsProtocol;
  if (protocol.empty()) protocol = "udp";
  int hop = o.HopInterval ? o.HopInterval : 10;

  std::string auth;
  // auth is Base64 and wins over auth-str, which is taken as it stands. If auth does not decode,
  // that is an error and auth-str is not tried.
  if (!o.Auth.empty()) {
    if (Error e = convert::Base64Decode(o.Auth, true, auth)) return e;
  } else {
    auth = o.AuthString;
  }
  transport::hysteria::ObfuscatorPtr obfs;
  if (!o.Obfs.empty()) obfs = std::make_shared<transport::hysteria::XPlusObfuscator>(o.Obfs);
  // Up and Down must be readable even when up-speed and down-speed replace them below.
  auto [speed, serr] = o.Speed();
  if (serr) return serr;

  BaseOption b = o.Base(o.Name, address, AdapterType::Hysteria);
  // Fixed for this outbound, as are the disabled MPTCP below and TFO following fast-open; these
  // lines override what Base filled in.
  b.UDP = true;
  b.TFO = o.FastOpen;
  b.MPTCP = false;
  auto h = std::make_shared<Hysteria>(std::move(b), o);
  // The dialer needs the outbound's own dial options, so it can only be made once h exists. It
  // must be set before h->Dialer() is read for the packet dialer.
  h->SetDialer(o.NewDialer(h->DialOptions()));
  // A non-zero up-speed replaces the parsed rate: 100 becomes 12,500,000. down-speed works the
  // same way.
  h->send_ = o.UpSpeed ? static_cast<std::uint64_t>(o.UpSpeed) * 125'000 : speed.first;
  h->recv_ = o.DownSpeed ? static_cast<std::uint64_t>(o.DownSpeed) * 125'000 : speed.second;

  auto args = std::make_shared<QuicServerDial>();
  args->address = address;
  args->opts = h->DialOptions();
  args->pd = std::make_shared<HyPacketDialer>(h->Dialer(), protocol, o.Ports, obfs, std::chrono::seconds(hop));
  args->tls = quicdial::ClientTLS(std::make_shared<tls::Config>(tc));
  // Copies the list function, not a list, so the lookup happens when the TLS step calls it.
  if (ech) args->tls.echConfigs = ech->GetEncryptedClientHelloConfigList;
  args->cfg = qc;
  args->trail = h->RouteTrail();

  transport::hysteria::ClientConfig cc;
  cc.sendBps = h->send_;
  cc.recvBps = h->recv_;
  cc.auth = auth;
  cc.fastOpen = o.FastOpen;
  // Captures args rather than h. h owns the client, so a shared pointer back to h would keep both
  // alive and the destructor would never close it.
  cc.dial = [args]() { return DialQuicServer(args); };
  // Builds a new sender for each call, so no congestion state is shared between them.
  cc.congestion = [](std::uint64_t bps) -> transport::quic::congestion::ControllerPtr {
    auto s = std::make_unique<transport::quic::congestion::BrutalSender>(bps);
    s->SetMaxDatagramSize(1252);
    return s;
  };
  // Last step, since cc is moved away here; from now on h can dial.
  h->client_ = transport::hysteria::Client::New(std::move(cc));
  return {std::move(h), Error{}};
}

}  // namespace ostrel::outbound
