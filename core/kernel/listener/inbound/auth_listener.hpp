// The listening socket of the HTTP, SOCKS and mixed ports: one accept task
// that applies the peer checks and hands each connection, with the
// authenticator store to use, to the protocol's handler in a task of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/reality/reality.hpp"
#include "core/kernel/transport/quic/tls.hpp"

namespace ostrel::listener::inbound {

// The client-certificate policy of a TLS-serving listener, from its
// `client-auth-type` and `client-auth-cert`, onto its TLS settings: the
// mode, and for the two checking modes the CA pool (PEM text or a file),
// which must load.
Error ApplyClientAuth(const std::string& type, const std::string& cert, tls::ServerConfig& scfg);
// The same policy for a QUIC server, checked at the kernel clock.
Error ApplyClientAuth(const std::string& type, const std::string& cert, transport::quic::TlsServerConfig& qcfg);
// The Encrypted Client Hello keys of `ech-key` (PEM text or a file) onto the
// TLS settings; nothing when it is empty.
Error ApplyEchKey(const std::string& echKey, tls::ServerConfig& scfg);

// What a protocol handler gets with each connection.
struct HandlerContext {
  constant::TunnelPtr tunnel;
  auth::AuthStorePtr store;
  std::shared_ptr<const Additions> additions;
  auth::AssociationsPtr associations;  // null without a UDP relay
};
using ConnHandler = Task<void> (*)(net::ConnPtr conn, HandlerContext ctx);

class AuthListener {
 public:
  // Opens the socket (ListenContext) and starts the accept task. Without
  // additions the listener is a default one named defaultName.
  static errors::Result<std::shared_ptr<AuthListener>> New(const settings::AuthServer& cfg,
                                                             constant::TunnelPtr tunnel, Additions additions,
                                                             std::string_view defaultName, ConnHandler handler);
  ~AuthListener();

  // The bound address.
  std::string Address() const;
  // The configured address.
  const std::string& RawAddress() const { return addr_; }
  net::Addr LocalAddr() const;
  void Close();

 private:
  AuthListener() = default;
  static Task<void> AcceptLoop(std::shared_ptr<AuthListener> self, std::size_t shard);

  net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  bool isDefault_ = false;
  auth::AuthStorePtr store_;
  auth::AssociationsPtr associations_;
  constant::TunnelPtr tunnel_;
  std::shared_ptr<const Additions> additions_;
  ConnHandler handler_ = nullptr;
  tls::ServerContextPtr tls_;  // null: plain text
};
using AuthListenerPtr = std::shared_ptr<AuthListener>;

// What wraps a listener's connections: TLS, REALITY, or neither.
struct Security {
  tls::ServerContextPtr tls;
  std::shared_ptr<reality::Builder> reality;
};
// The TLS server (offering nextProtos) or REALITY server of a listener's
// settings; REALITY's decoy visits leave through tunnel.
errors::Result<Security> PrepareSecurity(const settings::AuthServer& c, const constant::TunnelPtr& tunnel,
                                         std::vector<std::string> nextProtos = {});

// The store for a connection from peer; null when the peer is refused. The
// LAN rules and skip-auth prefixes guard default ports and the kernel-wide
// users; a named listener's own users replace both, and an empty user list
// keeps the LAN rules.
auth::AuthStorePtr StoreForPeer(const net::Addr& peer, const auth::AuthStorePtr& store, bool isDefault);

}  // namespace ostrel::listener::inbound
