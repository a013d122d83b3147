/*
 * Turns TrustTunnel settings into a running inbound in which one protocol service answers for both
 * transports. New builds the inbound handler, then the service whose callbacks feed that handler,
 * then opens the stream server and the QUIC listeners on the configured addresses. TCP connections
 * enter the service from the stream server's callback and QUIC ones from AcceptQuic; both leave it
 * as streams or packet connections tagged with the user. Callbacks and accept loops hold the
 * listener, handler and service weakly, so waiting for work does not keep those alive. Close also
 * runs on a half-built listener, which is how New undoes a failure.
 */
#include "core/kernel/listener/trusttunnel/trusttunnel.hpp"

#include <algorithm>

#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::trusttunnel {

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Network", &ServerSettings::Network, structure::KeyTags("network", structure::kInboundOptional));
  f.Base<transport::trusttunnel::Settings>("Settings", "inbound:,squash");
  f.Base<inbound::TLSKeys>("TLSKeys", "inbound:,squash");
}

OSTREL_DESCRIBE(TrustTunnelServer, f) {
  f.Field("Enable", &TrustTunnelServer::Enable, "json:enable");
  f.Field("Listen", &TrustTunnelServer::Listen, "json:listen");
  f.Field("Users", &TrustTunnelServer::Users, "json:users,omitempty");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string TrustTunnelServer::String() const { return structure::AsJSON(*this).dump(); }

namespace tt = transport::trusttunnel;

errors::Result<std::shared_ptr<Listener>> Listener::New(TrustTunnelServer config, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TRUSTTUNNEL"), inbound::WithSpecialRules("")};
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  inbound::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TRUSTTUNNEL;
  hc.Additions = std::move(additions);
  auto [h, herr] = inbound::ListenerHandler::New(std::move(hc));
  if (herr) return {nullptr, herr};
  l->handler_ = h;
  // Both halves are needed, even for TCP alone. No socket is open yet, so a plain return is
  // enough.
  if (config.Certificate.empty() || config.PrivateKey.empty())
    return {nullptr, Error::New("disallow using TrustTunnel without certificates config")};

  // An empty list means TCP alone. Otherwise each entry is lower-cased and matched by prefix:
  // "TCP4" turns on TCP, and a list holding just "udp" leaves TCP off.
  bool tcp = config.Network.empty(), udp = false;
  for (std::string n : config.Network) {
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n.starts_with("tcp")) tcp = true;
    else if (n.starts_with("udp")) udp = true;
  }

  std::weak_ptr<inbound::ListenerHandler> weak = h;
  tt::ServiceHandler sh;
  sh.onStream = [weak](net::ConnPtr c, std::string dest, std::string user) -> Task<void> {
    // The coroutine is a captureless lambda that takes its state as arguments: arguments are kept
    // in the coroutine frame, while captures would stay in the closure, which may be gone when the
    // coroutine resumes.
    return [](std::weak_ptr<inbound::ListenerHandler> w, net::ConnPtr c, std::string dest,
              std::string user) -> Task<void> {
      auto h = w.lock();
      auto target = transport::socks5::ParseAddr(dest);
      // A destination that does not parse yields an empty view and ends the stream just as a
      // vanished handler does.
      if (!h || target.View().empty()) {
        c->Close();
        co_return;
      }
      inbound::Additions add = {inbound::WithInUser(std::move(user))};
      co_await h->HandleSocket(target.View(), c, std::move(add));
    }(weak, std::move(c), std::move(dest), std::move(user));
  };
  sh.onPacket = [weak](net::PacketConnPtr pc, net::Addr, net::Addr source, std::string user) -> Task<void> {
    return [](std::weak_ptr<inbound::ListenerHandler> w, net::PacketConnPtr pc, net::Addr source,
              std::string user) -> Task<void> {
      auto h = w.lock();
      if (!h) {
        pc->Close();
        co_return;
      }
      inbound::Additions add = {inbound::WithInUser(std::move(user))};
      (void)co_await h->NewPacketConnection(pc, source, std::move(add));
    }(weak, std::move(pc), std::move(source), std::move(user));
  };
  l->service_ = tt::Service::New(config.Users, std::move(sh));

  settings::AuthServer sec = inbound::SecurityOf(config);
  if (tcp) {
    auto [security, serr] = inbound::PrepareSecurity(sec, tunnel, {"h2", "http/1.1"});
    if (serr) return {nullptr, serr};
    std::weak_ptr<tt::Service> ws = l->service_;
    l->tcp_ = std::make_shared<inbound::StreamServer>(std::move(security), "", "", [ws](net::ConnPtr c) -> Task<void> {
      return [](std::weak_ptr<tt::Service> ws, net::ConnPtr c) -> Task<void> {
        auto s = ws.lock();
        if (!s) {
          c->Close();
          co_return;
        }
        co_await tt::Service::ServeConn(std::move(s), std::move(c));
      }(ws, std::move(c));
    });
  }
  // Filled once and reused for every address, so a bad key or certificate fails before any socket
  // opens.
  transport::quic::ListenerOptions lo;
  if (udp) {
    if (Error e = inbound::ApplyClientAuth(config.ClientAuthType, config.ClientAuthCert, lo.tls)) {
      l->Close();
      return {nullptr, e};
    }
    if (Error e = quicdial::SetEchKey(lo.tls, config.EchKey)) {
      l->Close();
      return {nullptr, e};
    }
    auto [pair, perr] = tls::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
    if (perr) {
      l->Close();
      return {nullptr, perr};
    }
    lo.cfg.maxIdleTimeoutMs = 74'000;
    // 2^60 is the highest stream count QUIC allows, so the transport sets no practical limit on
    // requests per connection.
    lo.cfg.maxStreamsBidi = std::uint64_t(1) << 60;
    lo.tls.alpn = {"h3"};
    lo.tls.certificate = quicdial::KeyPairOf(pair);
  }
  for (const auto& addr : inbound::SplitListen(config.Listen)) {
    if (tcp) {
      if (Error e = l->tcp_->Open(addr)) {
        l->Close();
        return {nullptr, e};
      }
    }
    if (!udp) continue;
    auto [sock, uerr] = inbound::ListenPacketContext(Context::Background(), "udp", addr);
    if (uerr) {
      l->Close();
      return {nullptr, uerr};
    }
    if (Error e = sockopt::UDPReuseaddr(*sock)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    // Recorded before the QUIC listener is created, so that Close releases the socket if Listen
    // fails.
    l->udp_.push_back(sock);
    auto [ql, qerr] = transport::quic::QuicListener::Listen(sock, lo);
    if (qerr) {
      l->Close();
      return {nullptr, qerr};
    }
    l->quic_.push_back(ql);
    rt::Spawn(rt::NewStrand(), AcceptQuic(l, ql), "trusttunnel quic accept");
  }
  return {l, {}};
}

// Accepts until the first error. self lives only within one turn of the loop, so no strong
// reference is held while Accept waits.
Task<void> Listener::AcceptQuic(std::weak_ptr<Listener> weak, std::shared_ptr<transport::quic::QuicListener> ql) {
  for (;;) {
    auto [conn, err] = co_await ql->Accept();
    if (err) co_return;
    auto self = weak.lock();
    // A connection that arrives while the listener is closing is refused, and the loop ends with
    // it.
    if (!self || self->closed_) {
      (void)conn->CloseWithError(0x100, "");
      co_return;
    }
    quicdial::SetCongestionController(*conn, self->config_.CongestionController, self->config_.CWND,
                                      self->config_.BBRProfile);
    rt::Spawn(conn->strand(), tt::Service::ServeQuic(self->service_, conn), "trusttunnel h3");
  }
}

Listener::~Listener() { Close(); }

// TCP addresses come first; with both networks on, a listen address appears once for each.
std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out = tcp_ ? tcp_->AddrList() : std::vector<net::Addr>{};
  for (const auto& u : udp_) out.push_back(u->LocalAddr());
  return out;
}

void Listener::Close() {
  // Set before anything is closed, so an AcceptQuic that has just received a connection sees it
  // and refuses. The QUIC listeners go before the sockets they run on.
  closed_ = true;
  if (service_) service_->Close();
  if (tcp_) tcp_->Close();
  for (auto& q : quic_) q->Close();
  for (auto& u : udp_) u->Close();
}

}  // namespace ostrel::listener::trusttunnel
