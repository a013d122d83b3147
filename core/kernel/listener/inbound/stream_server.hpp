// The sockets of a stream protocol server: one TCP socket per listen
// address, each connection inside TLS (or REALITY) when the server has it,
// then inside WebSocket when a path is set, handed to the protocol.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/component/tls/server.hpp"

namespace ostrel::listener::inbound {

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // Serves one connection after its carriers.
  using Handler = std::function<Task<void>(net::ConnPtr)>;
  StreamServer(tls::ServerContextPtr tls, std::string wsPath, Handler handler)
      : tls_(std::move(tls)), wsPath_(std::move(wsPath)), handler_(std::move(handler)) {}

  // Opens one socket and starts accepting on it.
  Error Open(const std::string& addr);
  // Opens every address of a comma-separated list; on a failure the
  // sockets opened so far are closed again.
  Error OpenAll(const std::string& list);
  std::vector<net::Addr> AddrList() const;
  // Closes the sockets; connections already handed on keep running.
  Error Close();
  bool HasTLS() const noexcept { return tls_ != nullptr; }

 private:
  static Task<void> AcceptLoop(std::shared_ptr<StreamServer> self, net::ListenerPtr ln);
  static Task<void> Serve(std::shared_ptr<StreamServer> self, net::ConnPtr conn);

  tls::ServerContextPtr tls_;
  std::string wsPath_;
  Handler handler_;
  std::atomic<bool> closed_{false};
  std::vector<net::ListenerPtr> listeners_;
};

// The addresses of a comma-separated listen text.
std::vector<std::string> SplitListen(const std::string& list);

}  // namespace ostrel::listener::inbound
