// The TrustTunnel server: HTTP/2 over TLS on TCP and HTTP/3 on QUIC, each
// CONNECT request authenticated by one of the users and handed to the
// tunnel as a stream or a UDP association.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/tls_keys.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/trusttunnel/settings.hpp"
#include "core/kernel/transport/trusttunnel/server.hpp"

namespace ostrel::listener::trusttunnel {

// What a server reads from its option besides the shared settings and the
// users, which the option spells as a list.
struct ServerSettings : transport::trusttunnel::Settings, inbound::TLSKeys {
  std::vector<std::string> Network;
};
OSTREL_RECORD(ServerSettings);

struct TrustTunnelServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // comma-separated
  std::map<std::string, std::string> Users;
  std::string String() const;
};
OSTREL_RECORD(TrustTunnelServer);

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-TRUSTTUNNEL".
  static errors::Result<std::shared_ptr<Listener>> New(TrustTunnelServer config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  void Close() override;
  std::string Config() const override { return config_.String(); }
  const transport::trusttunnel::ServicePtr& Service() const { return service_; }

 private:
  Listener() = default;
  static Task<void> AcceptQuic(std::weak_ptr<Listener> weak, std::shared_ptr<transport::quic::QuicListener> ql);

  TrustTunnelServer config_;
  std::atomic<bool> closed_{false};
  inbound::ListenerHandlerPtr handler_;
  transport::trusttunnel::ServicePtr service_;
  std::shared_ptr<inbound::StreamServer> tcp_;
  std::vector<net::PacketConnPtr> udp_;
  std::vector<std::shared_ptr<transport::quic::QuicListener>> quic_;
};

}  // namespace ostrel::listener::trusttunnel
