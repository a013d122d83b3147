// The Hysteria v1 server side of one QUIC connection: the hello on the
// first stream decides, then requests on streams and UDP sessions in
// datagrams. Nothing is served before the hello has been accepted.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/kernel/transport/hysteria/protocol.hpp"
#include "core/kernel/transport/quic/congestion/controller.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::transport::hysteria {

struct ServerConfig {
  // The user for an auth value, or nothing; compares in constant time.
  std::function<std::optional<std::string>(std::string_view auth)> authenticate;
  std::uint64_t up = 0, down = 0;  // our rates; 0: the client's
  std::function<quic::congestion::ControllerPtr(std::uint64_t bps)> congestion;
  std::function<void(net::ConnPtr stream, std::string address, std::string user)> onStream;
  std::function<void(net::PacketConnPtr session, std::string user)> onUdp;
  Duration helloTimeout = std::chrono::seconds(10);
  std::size_t maxUdpSessions = 1024;
};

Task<void> ServeConn(quic::QuicConnPtr conn, std::shared_ptr<const ServerConfig> cfg);
Task<void> Serve(std::shared_ptr<quic::QuicListener> l, std::shared_ptr<const ServerConfig> cfg);

}  // namespace ostrel::transport::hysteria
