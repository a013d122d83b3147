// The Trojan server: streams (TLS or REALITY, over WebSocket or a gRPC call
// when set, under a Shadowsocks layer when set) that prove themselves with a
// user's key and ask for a TCP connection, a UDP association or a
// multiplexed session. Anything that does not authenticate is closed without
// an answer and never reaches the tunnel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/keyed_users.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/trojan/settings.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"

namespace ostrel::transport::shadowsocks {
class Method;
class SaltFilter;
}
namespace ostrel::listener::inbound {
class StreamServer;
}

namespace ostrel::listener::trojan {

struct TrojanUser : transport::trojan::Settings {
  TrojanUser() = default;
  TrojanUser(std::string username, std::string password)
      : Settings{std::move(password)}, Username(std::move(username)) {}
  std::string Username;
};
OSTREL_RECORD(TrojanUser);

// The Shadowsocks layer under the Trojan stream.
using TrojanSSOption = transport::trojan::SSLayer;

// What a server reads from its option.
struct ServerSettings : inbound::StreamOption {
  std::vector<TrojanUser> Users;
  bool AllowInsecure = false;
  inbound::MuxOption MuxOption;
  trojan::TrojanSSOption TrojanSSOption;
};
OSTREL_RECORD(ServerSettings);

struct TrojanServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // comma-separated
  // The JSON text.
  std::string String() const;
};
OSTREL_RECORD(TrojanServer);

class Listener : public inbound::StreamServedListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-TROJAN".
  static errors::Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                         TrojanServer config);
  ~Listener() override;

  // Serves one accepted stream (after TLS and the carriers) and closes it.
  Task<void> HandleConn(net::ConnPtr conn);

  std::string Config() const override { return config_.String(); }

  // The user of a 56-byte key, compared in constant time with every key;
  // nullopt for an unknown one.
  std::optional<std::string> UserOf(std::span<const std::uint8_t> key) const;

 private:
  Listener() = default;
  Task<void> ServeUDP(net::ConnPtr conn, inbound::Additions additions);
  // The command and address of a request (no key and separators inside a
  // multiplexed session), then its service.
  Task<void> HandleRequest(net::ConnPtr conn, inbound::Additions additions, bool inMux);
  Task<void> ServeMux(net::ConnPtr conn, inbound::Additions additions);
  static Task<void> ServeMuxStream(std::shared_ptr<Listener> self, net::ConnPtr stream,
                                   std::shared_ptr<const inbound::Additions> additions);

  TrojanServer config_;
  inbound::KeyedUsers<transport::trojan::Key> keys_;
  std::shared_ptr<const transport::shadowsocks::Method> cipher_;  // the Shadowsocks layer, when enabled
  std::shared_ptr<transport::shadowsocks::SaltFilter> salts_;
  inbound::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
};

}  // namespace ostrel::listener::trojan
