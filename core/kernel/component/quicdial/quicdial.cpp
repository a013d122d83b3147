/*
 * Carries QUIC connections through an outbound dialer built for stream connections, and translates
 * the kernel's TLS settings into QUIC's. DialQuic installs a QuicNetDialer as the last dialer
 * option; that one gets a socket from the PacketDialer, runs the handshake and wraps both in a
 * QuicNetConn, which DialQuic unpacks again. The remaining functions prepare client or server
 * settings, or change a live connection's congestion controller. Dial failures come back as
 * errors, while misuse of QuicNetConn throws.
 */
#include "core/kernel/component/quicdial/quicdial.hpp"

#include <stdexcept>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/ech/ech.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/transport/quic/congestion/select.hpp"

namespace ostrel::quicdial {

Task<IoResult> QuicNetConn::Read(std::span<std::byte>) {
  throw std::logic_error("should not call Read on quicNetConn");
  // Never reached, but a co_return is what makes this function a coroutine, so the throw happens
  // inside the coroutine body.
  co_return IoResult{};
}
Task<IoResult> QuicNetConn::Write(std::span<const std::byte>) {
  throw std::logic_error("should not call Write on quicNetConn");
  co_return IoResult{};
}
Error QuicNetConn::SetDeadline(TimePoint) { throw std::logic_error("should not call SetDeadline on quicNetConn"); }
Error QuicNetConn::SetReadDeadline(TimePoint) {
  throw std::logic_error("should not call SetReadDeadline on quicNetConn");
}
Error QuicNetConn::SetWriteDeadline(TimePoint) {
  throw std::logic_error("should not call SetWriteDeadline on quicNetConn");
}

// The connection is closed while its socket is still open; the reverse order would take the socket
// away from under it.
void QuicNetConn::Close() {
  (void)conn_->CloseWithError(0, "");
  pc_->Close();
}

namespace {

struct QuicNetDialer final : dialer::NetDialer {
  PacketDialerPtr pd;
  transport::quic::TlsClientConfig tls;
  transport::quic::Config cfg;
  bool early = false;
  loopback::TrailPtr trail;

  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string, std::string address) override {
    // Splits at the last colon because an IPv6 host contains colons itself. Brackets around the
    // host are then removed, as make_address does not accept them.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return Error::New("address " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    // Only IP literals are accepted. A domain name is not resolved here and ends in the ParseAddr
    // error below.
    auto ip = boost::asio::ip::make_address(host, ec);
    int port = 0;
    try {
      port = std::stoi(address.substr(colon + 1));
    } catch (...) {
      // stoi throws on text without a number and on overflow; -1 sends both to the same range
      // check as a port such as 70000.
      port = -1;
    }
    if (ec || port < 0 || port > 65535) co_return Error::New("ParseAddr(\"" + address + "\"): invalid address");
    constant::AddrPort rap{ip, static_cast<std::uint16_t>(port)};
    net::Addr remote = net::Addr::Udp(ip, static_cast<std::uint16_t>(port));
    // A copy for this dial alone: the ECH list and retry callback set below must not leak into the
    // shared settings of other dials.
    transport::quic::TlsClientConfig t = tls;
    if (t.echConfigs) {
      // A configured source replaces any list already in the settings, and its failure ends the
      // dial rather than going on without ECH.
      auto [list, lerr] = co_await t.echConfigs(ctx, t.serverName);
      if (lerr) co_return Errorf("resolve ECH config error: %w", lerr);
      t.echConfigList = std::move(list);
    }
    // A server that refuses our ECH configuration offers its own: one more
    // dial with those.
    auto retry = std::make_shared<std::vector<std::uint8_t>>();
    // Without an ECH list no callback is set, so retry stays empty and the first failure is final.
    // The vector is shared so that the callback can hold it independently of this frame.
    if (!t.echConfigList.empty()) t.echRetry = [retry](std::vector<std::uint8_t> r) { *retry = std::move(r); };
    // At most two rounds: if attempt 0 fails and the server offered configurations, attempt 1 uses
    // them, and its failure is returned whatever the server offers then.
    for (int attempt = 0;; ++attempt) {
      auto [pc, err] = co_await pd->ListenPacket(ctx, "udp", "", rap);
      if (err) co_return err;
      // Every QUIC dial is an outbound's, towards its server.
      loopback::RememberServerSocket(loopback::ServerSockets(), pc, rap.Port, trail);
      // The dial ends with the context: closing the socket fails the handshake.
      auto id = ctx->AfterFunc([pc = pc] { pc->Close(); });
      auto [conn, derr] = co_await transport::quic::Dial(pc, remote, t, cfg, early);
      // The hook is removed once the handshake is over, so that a later end of ctx does not close
      // the socket of an established connection.
      ctx->Stop(id);
      if (!derr) co_return constant::DialResult(std::make_shared<QuicNetConn>(conn, pc), Error{});
      pc->Close();
      // The context's error goes first, since a handshake broken by the closed socket would
      // otherwise hide the cancellation as the cause.
      if (ctx->Err()) co_return ctx->Err();
      if (attempt > 0 || retry->empty()) co_return derr;
      t.echConfigList = std::move(*retry);
      // A moved-from vector has an unspecified value, so it is emptied explicitly before the next
      // attempt.
      retry->clear();
    }

  }
};

}  // namespace

Task<errors::Result<DialQuicResult>> DialQuic(ContextPtr ctx, std::string address, std::vector<dialer::Option> opts,
                                               PacketDialerPtr pd, transport::quic::TlsClientConfig tls, transport::quic::Config cfg,
                                               bool early, loopback::TrailPtr trail) {
  auto nd = std::make_shared<QuicNetDialer>();
  nd->trail = std::move(trail);
  nd->pd = std::move(pd);
  nd->tls = std::move(tls);
  nd->cfg = cfg;
  nd->early = early;
  // Added after the caller's options, and the same object is kept alive by the option while the
  // dial runs.
  opts.push_back(dialer::WithNetDialer(nd));
  dialer::Dialer d = dialer::NewDialer(std::move(opts));
  auto [c, err] = co_await d.DialContext(ctx, "udp", address);
  if (err) co_return err;
  // The outer dialer returns a general connection, so the concrete type is checked before its
  // parts are taken out.
  auto* qc = dynamic_cast<QuicNetConn*>(c.get());
  if (!qc) co_return Error::New("quic: the dialer returned another kind of connection");
  // Copies both shared pointers out. The wrapper has no closing destructor, so dropping it leaves
  // the connection and socket open for the caller.
  co_return errors::Result<DialQuicResult>(DialQuicResult{qc->pc(), qc->conn()}, Error{});
}

transport::quic::KeyPairSource KeyPairOf(tls::KeyPairLoaderPtr pair) {
  return [pair = std::move(pair)] {
    // Get is called once and both parts are read from that result, so a chain and key from
    // different pairs cannot be mixed if the loader changes in between.
    auto cur = pair->Get();
    return transport::quic::KeyPairDER{cur->ChainDER(), cur->PrivateKeyDER()};
  };
}

transport::quic::TlsClientConfig ClientTLS(tls::ConfigPtr cfg) {
  transport::quic::TlsClientConfig t;
  t.serverName = cfg->ServerName;
  t.alpn = cfg->NextProtos;
  t.skipVerify = cfg->InsecureSkipVerify;
  if (cfg->ClientCertificate) t.clientCertificate = KeyPairOf(cfg->ClientCertificate);
  // Captures the shared configuration, keeping it alive as long as the settings. For the
  // configured server name its rules apply as they stand, skip-verify included.
  t.verifyPeer = [cfg](const std::vector<std::string>& der, std::string_view name) {
    if (name == cfg->ServerName) return tls::VerifyPeerChain(der, *cfg);
    // Another name is the public name of a server that refused ECH: its
    // retry configurations are taken on its certificate, so that one is
    // checked even where skip-verify is set.
    tls::Config named = *cfg;
    named.ServerName = std::string(name);
    named.InsecureSkipVerify = false;
    return tls::VerifyPeerChain(der, named);
  };
  return t;
}

void SetClientAuth(transport::quic::TlsServerConfig& t, tls::ServerConfigPtr cfg) {
  using Mode = tls::ClientAuthType;
  // Read before cfg is moved into the callback below. For example, VerifyClientCertIfGiven
  // requests a certificate without requiring it, but checks one that arrives; RequireAnyClientCert
  // requires one and accepts any non-empty chain unchecked.
  Mode m = cfg->ClientAuth;
  if (m == Mode::NoClientCert) return;
  t.requestClientCertificate = true;
  t.requireClientCertificate = m == Mode::RequireAnyClientCert || m == Mode::RequireAndVerifyClientCert;
  bool checks = m == Mode::VerifyClientCertIfGiven || m == Mode::RequireAndVerifyClientCert;
  // Called with an empty chain only where one is demanded.
  t.verifyClient = [cfg = std::move(cfg), checks](const std::vector<std::string>& der, std::string_view) -> Error {
    if (der.empty()) return Error::New("tls: client didn't provide a certificate");
    return checks ? tls::VerifyClientChain(der, *cfg) : Error{};
  };
}

Error SetEchKey(transport::quic::TlsServerConfig& t, std::string_view text) {
  // Keys are loaded into a temporary configuration, so on an error t keeps the keys it had.
  transport::tls13::ServerConfig holder;
  if (Error e = ech::LoadECHKey(text, holder)) return e;
  t.echKeys = std::move(holder.getEchKeys);
  return {};
}

void SetCongestionController(transport::quic::QuicConn& conn, std::string_view name, std::int64_t w, std::string_view bbrProfile) {
  // The controller is built with this connection's own initial packet size, so one is made per
  // connection and handed over to it.
  auto cc = transport::quic::congestion::NewController(name, static_cast<std::int64_t>(conn.InitialPacketSize()), w, bbrProfile);
  if (cc) conn.SetCongestionController(std::move(cc));
}

namespace {

// Adapts an outbound dialer to the socket source that QuicNetDialer expects, sharing ownership of
// it and passing every argument through unchanged.
struct DialerPackets final : PacketDialer {
  constant::DialerPtr d;
  explicit DialerPackets(constant::DialerPtr dialer) : d(std::move(dialer)) {}
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rAddrPort) override {
    return d->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }
};

}  // namespace

PacketDialerPtr PacketsOf(constant::DialerPtr dialer) { return std::make_shared<DialerPackets>(std::move(dialer)); }

}  // namespace ostrel::quicdial
