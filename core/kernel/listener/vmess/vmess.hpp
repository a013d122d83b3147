// The VMess server: streams (after TLS or REALITY, optionally inside
// WebSocket) that authenticate with an AEAD or legacy request header and
// ask for a TCP connection, a UDP flow or a Mux.Cool session of UDP flows.
// A request that does not authenticate, is out of time or replayed is
// closed without an answer and never reaches the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/vmess/settings.hpp"
#include "core/kernel/transport/vmess/vmess.hpp"

namespace ostrel::listener::vmess {

struct VmessUser : transport::vmess::Settings {
  VmessUser() = default;
  VmessUser(std::string username, std::string uuid, int alterID)
      : Settings{std::move(uuid), alterID}, Username(std::move(username)) {}
  std::string Username;
};
OSTREL_RECORD(VmessUser);

// What a server reads from its option.
struct ServerSettings : inbound::StreamOption {
  std::vector<VmessUser> Users;
  inbound::MuxOption MuxOption;
};
OSTREL_RECORD(ServerSettings);

struct VmessServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // comma-separated
  std::string String() const;
};
OSTREL_RECORD(VmessServer);

// The classic port's setting "vmess://user:uuid@host:port": the host with
// its port, and the user information (both empty without one).
struct VmessURL {
  std::string host, username, password;
};
errors::Result<VmessURL> ParseVmessURL(std::string_view text);

class Listener : public inbound::StreamServedListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-VMESS".
  static errors::Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                         VmessServer config);
  ~Listener() override;

  // Serves one accepted stream (after TLS and the carrier) and closes it
  // when the request is refused.
  Task<void> HandleConn(net::ConnPtr conn);

  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;

  VmessServer config_;
  transport::vmess::ValidatorPtr validator_;
  inbound::ListenerHandlerPtr handler_;
};

}  // namespace ostrel::listener::vmess
