// The multiplexing client an outbound wrapper uses: underlying connections
// opened on demand through a dial function, each starting with a session
// header (version, protocol), streams placed by the connection settings,
// each stream starting with its request (flags, destination as a SOCKS
// address) and answered by a status byte. The server half accepts the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/mux/mux.hpp"

namespace ostrel::mux {

struct ClientOptions {
  std::string protocol;  // "smux", "yamux", "h2mux"; empty: h2mux
  int maxConnections = 0;
  int minStreams = 0;
  int maxStreams = 0;
  bool padding = false;
};

struct DialConnResult {
  net::ConnPtr conn;
  Error err;
};
using DialFunc = std::function<Task<DialConnResult>(ContextPtr)>;

// The protocol byte of the session header; -1 for an unknown name.
int ProtocolNumber(const std::string& name);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "unknown protocol: <name>".
  static errors::Result<std::shared_ptr<Client>> New(ClientOptions o, DialFunc dial);

  // A stream to the destination (SOCKS address bytes); the server's answer
  // is read at the first read.
  Task<DialConnResult> DialStream(ContextPtr ctx, std::vector<std::uint8_t> socksAddr);
  // Closes every connection and stream.
  void Reset();
  std::size_t Connections();

 private:
  struct Conn {
    SessionPtr session;
    net::ConnPtr conn;
  };
  // The session a new stream goes to, null when a new connection is due.
  SessionPtr pick();
  Task<errors::Result<SessionPtr>> openSession(ContextPtr ctx);

  ClientOptions o_;
  DialFunc dial_;
  int proto_ = 2;
  std::mutex mu_;
  std::vector<Conn> conns_;
  // Placing a stream and opening a connection for it happen one at a time,
  // so concurrent streams see each other's connections.
  std::unique_ptr<queue::AsyncMutex> placeMu_ = std::make_unique<queue::AsyncMutex>();
};

// The server half: reads the session header of conn, then hands every
// stream with its destination to handler; the handler answers with
// Accept(stream) / Refuse(stream, why) before relaying.
using StreamHandler = std::function<Task<void>(net::ConnPtr stream, std::vector<std::uint8_t> socksAddr)>;
Task<Error> ServeConn(net::ConnPtr conn, StreamHandler handler);
Task<Error> AcceptStream(net::Conn& stream);
Task<Error> RefuseStream(net::Conn& stream, std::string why);

}  // namespace ostrel::mux
