// The Hysteria 2 server side of one QUIC connection: the HTTP/3
// authentication (everything else over HTTP/3 is the masquerade site's),
// then TCP requests on streams and UDP sessions in datagrams. Nothing is
// served before the client has authenticated.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/hysteria/common.hpp"
#include "core/kernel/transport/hysteria/v2/protocol.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"

namespace ostrel::transport::hysteria2 {

// What unauthenticated HTTP/3 requests get; it may wait (a reverse proxy).
using Masquerade = transport::http3::Server::AsyncHandler;
// A masquerade that answers at once.
Masquerade SyncMasquerade(transport::http3::Server::Handler h);

struct ServerConfig {
  // The user name for a password, or nothing; compares in constant time.
  std::function<std::optional<std::string>(std::string_view password)> authenticate;
  std::uint64_t up = 0;    // our send rate cap (0: none)
  std::uint64_t down = 0;  // our receive rate, told to clients (0: "auto")
  bool ignoreClientBandwidth = false;
  bool udp = true;
  std::size_t udpMtu = 1197;
  // Unauthenticated requests; none answers 404.
  Masquerade masquerade;
  std::function<void(quic::QuicConn&)> bbr;
  // Authenticated streams and UDP sessions; they own what they are given.
  std::function<void(net::ConnPtr stream, std::string address, std::string user)> onStream;
  // peer: the client's address, the source of the session's datagrams.
  std::function<void(net::PacketConnPtr session, net::Addr peer, std::string user)> onUdp;
  Duration authTimeout = std::chrono::seconds(10);
  Duration requestTimeout = std::chrono::seconds(10);
  std::size_t maxUdpSessions = 1024;
  std::size_t maxRequestBody = 16 * 1024;  // HTTP/3 request bodies (the masquerade's)
};

// Serves conn until it ends.
Task<void> ServeConn(quic::QuicConnPtr conn, std::shared_ptr<const ServerConfig> cfg);

// Accepts connections from l until it closes, serving each.
Task<void> Serve(std::shared_ptr<quic::QuicListener> l, std::shared_ptr<const ServerConfig> cfg);

using hysteria::SecretEqual;

}  // namespace ostrel::transport::hysteria2
