// The VLESS server: streams (after TLS or REALITY, optionally inside
// WebSocket) that name a user by UUID and ask for a TCP connection, a UDP
// flow or a Mux.Cool session of UDP flows. A request that does not
// authenticate is closed without an answer and never reaches the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/keyed_users.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/vless/encryption/server.hpp"
#include "core/kernel/listener/inbound/xhttp_config.hpp"
#include "core/kernel/transport/vless/settings.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::listener::vless {

struct VlessUser : transport::vless::Settings {
  VlessUser() = default;
  VlessUser(std::string username, std::string uuid, std::string flow)
      : Settings{std::move(uuid), std::move(flow)}, Username(std::move(username)) {}
  std::string Username;
};
OSTREL_RECORD(VlessUser);

// What a server reads from its option.
struct ServerSettings : inbound::StreamOption {
  std::vector<VlessUser> Users;
  std::string Decryption;
  inbound::XHTTPConfig XHTTPConfig;
  bool AllowInsecure = false;
  inbound::MuxOption MuxOption;
};
OSTREL_RECORD(ServerSettings);

struct VlessServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // comma-separated
  std::string String() const;
};
OSTREL_RECORD(VlessServer);

// The users of one listener: UUID to name, name to flow.
class Service {
 public:
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);
  // The name of the user with id, compared in constant time with every id.
  std::optional<std::string> UserOf(const transport::vless::UUID& id) const;
  std::string FlowOf(const std::string& name) const;

 private:
  inbound::KeyedUsers<transport::vless::UUID> users_;
  std::vector<std::pair<std::string, std::string>> flows_;
};

class Listener : public inbound::StreamServedListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-VLESS".
  static errors::Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                         VlessServer config);
  ~Listener() override;

  // Serves one accepted stream (after TLS and the carrier) and closes it.
  Task<void> HandleConn(net::ConnPtr conn);
  // Reads and checks one request and hands the stream on; the error of a
  // refused request (the caller closes conn).
  Task<Error> NewConnection(net::ConnPtr conn);

  void Close() override;
  std::string Config() const override { return config_.String(); }

  const Service& Users() const noexcept { return service_; }

 private:
  Listener() = default;

  VlessServer config_;
  std::shared_ptr<transport::vless::encryption::ServerInstance> decryption_;
  Service service_;
  inbound::ListenerHandlerPtr handler_;
};

}  // namespace ostrel::listener::vless
