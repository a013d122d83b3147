// The AnyTLS server: connections (normally TLS) that open with the SHA-256
// of a user's password and then carry an AnyTLS server session, whose
// streams each name a destination for the tunnel. A connection that does
// not authenticate is closed without an answer.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/listener/inbound/keyed_users.hpp"
#include "core/kernel/listener/inbound/tls_keys.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/anytls/session.hpp"

namespace ostrel::listener::anytls {

// What a server reads from its option.
struct ServerSettings : inbound::OptionalTLSKeys {
  std::map<std::string, std::string> Users;
  bool AllowInsecure = false;
  std::string PaddingScheme;
};
OSTREL_RECORD(ServerSettings);

struct AnyTLSServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // comma-separated
  // The JSON text.
  std::string String() const;
};
OSTREL_RECORD(AnyTLSServer);

class Listener : public inbound::StreamServedListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-ANYTLS".
  static errors::Result<std::shared_ptr<Listener>> New(AnyTLSServer config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions);
  ~Listener() override;

  // Serves one accepted connection (after TLS) to its end.
  Task<void> HandleConn(net::ConnPtr conn);

  std::string Config() const override { return config_.String(); }

  // The user of a password digest, compared in constant time with every one.
  std::optional<std::string> UserOf(std::span<const std::uint8_t> digest) const;

 private:
  Listener() = default;
  static Task<void> ServeStream(std::shared_ptr<Listener> self, transport::anytls::StreamPtr s, std::string user);

  AnyTLSServer config_;
  inbound::KeyedUsers<std::array<std::uint8_t, 32>> users_;
  inbound::ListenerHandlerPtr handler_;
  transport::anytls::PaddingRefPtr padding_;
};

}  // namespace ostrel::listener::anytls
