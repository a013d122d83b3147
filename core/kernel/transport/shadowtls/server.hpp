// The ShadowTLS server half: relays a client's TLS handshake to a real TLS
// server and, once the client has proved the password, switches the stream
// to the data server. A client that proves nothing stays with the TLS
// server to the end, so its bytes never reach the data server.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/shadowtls/shadowtls.hpp"

namespace ostrel::shadowtls {

struct ServerConfig {
  int Version = 3;
  std::string Password;
  // v3: a handshake server that does not choose TLS 1.3 is only relayed.
  bool Strict = true;
  // Restls on the v3 steps: the key "restls:" and the password, and its
  // data records (Version is then ignored).
  bool Restls = false;
  std::function<Task<net::DialResult>()> DialHandshake;
  std::function<Task<net::DialResult>()> DialData;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerConfig cfg) : cfg_(std::move(cfg)) {}
  // Serves one client connection to its end, then closes it.
  Task<void> Serve(net::ConnPtr client);

  // Connections switched to the data server, and those only relayed.
  std::atomic<int> switched{0}, relayed{0};

 private:
  Task<void> ServeV1(net::ConnPtr client);
  Task<void> ServeV2(net::ConnPtr client);
  Task<void> ServeV3(net::ConnPtr client);
  ServerConfig cfg_;
};

// Serves every connection ln accepts, each in a task of its own, until ln
// closes.
Task<void> ServeListener(net::ListenerPtr ln, std::shared_ptr<Server> srv);
// A dial step to a fixed address.
std::function<Task<net::DialResult>()> DialerTo(asio::ip::tcp::endpoint ep);

}  // namespace ostrel::shadowtls
