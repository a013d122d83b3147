// The TUIC listener: TUIC versions 4 and 5 over our QUIC on one UDP socket
// per listen address. Relayed streams and datagrams reach the tunnel with
// the listener's additions and, for version 5, the user.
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
#include "core/kernel/transport/tuic/settings.hpp"
#include "core/kernel/transport/tuic/server.hpp"

namespace ostrel::listener::tuic {

// What a server reads from its option besides the shared settings.
struct ServerSettings : transport::tuic::Settings, inbound::TLSKeys {
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID text to password
  int MaxIdleTime = 0;            // ms
  int AuthenticationTimeout = 0;  // ms
  std::vector<std::string> ALPN;
  inbound::MuxOption MuxOption;
};
OSTREL_RECORD(ServerSettings);

struct TuicServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // comma-separated
  int MaxDatagramFrameSize = 0;  // carried, not read: the frame size is computed
  // The JSON text.
  std::string String() const;
};
OSTREL_RECORD(TuicServer);

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-TUIC".
  static errors::Result<std::shared_ptr<Listener>> New(TuicServer config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions);
  ~Listener() override;
  std::vector<net::Addr> AddrList() const override;
  void Close() override;
  std::string Config() const override { return config_.String(); }
  // What the TUIC servers were given (tests).
  const transport::tuic::ServerOption& ServerOption() const { return *option_; }

 private:
  Listener() = default;
  static Task<void> ServeUDP(std::shared_ptr<Listener> self, net::PacketConnPtr pc, net::Addr peer,
                             inbound::Additions additions);

  TuicServer config_;
  std::atomic<bool> closed_{false};
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<transport::tuic::ServerPtr> servers_;
  std::shared_ptr<transport::tuic::ServerOption> option_;
  inbound::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
};

}  // namespace ostrel::listener::tuic
