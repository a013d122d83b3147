// The ShadowTLS server half: relays a client's TLS handshake to a real TLS
// server and, once the client has proved the password, switches the stream
// to the data server. A client that proves nothing stays with the TLS
// server to the end, so its bytes never reach the data server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/shadowtls/shadowtls.hpp"

namespace ostrel::transport::shadowtls {

struct User {
  std::string Name;
  std::string Password;
};

// The TLS server whose handshake a client gets, chosen by the client's first
// record (its ClientHello); authed: the hello proved a v3 user.
using HandshakeDialer = std::function<Task<net::DialResult>(ByteView hello, bool authed)>;
// Where a proved client's bytes go; client is the accepted stream.
using DataDialer = std::function<Task<net::DialResult>(const net::ConnPtr& client)>;

struct ServerConfig {
  int Version = 3;
  // v2's password, and Restls'.
  std::string Password;
  // v3: a hello signed with any one of these passes; none: Password alone.
  std::vector<User> Users;
  // v3: a handshake server that does not choose TLS 1.3 is only relayed.
  bool Strict = true;
  // Restls on the v3 steps: the key "restls:" and the password, and its
  // data records (Version is then ignored).
  bool Restls = false;
  HandshakeDialer DialHandshake;
  DataDialer DialData;
  // The longest a client may take to send its ClientHello; after it the
  // handshake server's own time-outs apply. Zero: no limit.
  Duration HelloTimeout{};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerConfig cfg);
  // Serves one client connection to its end, then closes it. The
  // connection keeps the server alive, whoever else lets it go.
  Task<void> Serve(net::ConnPtr client);

  // Connections switched to the data server, and those only relayed.
  std::atomic<int> switched{0}, relayed{0};

 private:
  static Task<void> ServeOn(std::shared_ptr<Server> self, net::ConnPtr client);
  Task<void> ServeV1(net::ConnPtr client);
  Task<void> ServeV2(net::ConnPtr client);
  Task<void> ServeV3(net::ConnPtr client);
  ServerConfig cfg_;
};

// A server for version 1 to 3 (any with Restls): "unknown protocol version:
// N" otherwise, and "missing users" for v3 without users.
errors::Result<std::shared_ptr<Server>> NewServer(ServerConfig cfg);

// Serves every connection ln accepts, each in a task of its own, until ln
// closes.
Task<void> ServeListener(net::ListenerPtr ln, std::shared_ptr<Server> srv);
// A dial step to a fixed address, for the handshake or the data server.
class DialerTo {
 public:
  explicit DialerTo(asio::ip::tcp::endpoint ep) : ep_(ep) {}
  Task<net::DialResult> operator()(ByteView, bool) const;
  Task<net::DialResult> operator()(const net::ConnPtr&) const;

 private:
  asio::ip::tcp::endpoint ep_;
};

}  // namespace ostrel::transport::shadowtls
