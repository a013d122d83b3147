// The sockets of a stream protocol server: one TCP socket per listen
// address, each connection inside TLS or REALITY when the server has it,
// then inside WebSocket or a gRPC call when those are set, handed to the
// protocol.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/transport/http/server.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/xhttp/config.hpp"

namespace ostrel::listener::inbound {

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // Serves one connection after its carriers.
  using Handler = std::function<Task<void>(net::ConnPtr)>;
  // A gRPC service name (empty: none) serves HTTP/2 calls on its path; with
  // a WebSocket path too, connections that open with the HTTP/2 preface go
  // to gRPC and the rest to WebSocket.
  StreamServer(Security security, std::string wsPath, std::string grpcServiceName, Handler handler);
  // XHTTP serves every connection as HTTP/1.1 or HTTP/2 (prior knowledge
  // whatever ALPN chose); its handler hands each tunnel on. Requests outside
  // its path go to the gRPC call, then to the WebSocket upgrade, else 404.
  Error EnableXHTTP(transport::xhttp::Config cfg);
  // With TLS, XHTTP also answers HTTP/3 on the UDP port of each address.
  void EnableXHTTP3(transport::quic::TlsServerConfig tls);

  // Opens one socket and starts accepting on it.
  Error Open(const std::string& addr);
  // Opens every address of a comma-separated list; on a failure the
  // sockets opened so far are closed again.
  Error OpenAll(const std::string& list);
  std::vector<net::Addr> AddrList() const;
  // Closes the sockets; connections already handed on keep running.
  void Close();
  bool HasTLS() const noexcept { return security_.tls || security_.reality; }

 private:
  static Task<void> AcceptLoop(std::shared_ptr<StreamServer> self, net::ListenerPtr ln);
  static Task<void> Serve(std::shared_ptr<StreamServer> self, net::ConnPtr conn);

  Security security_;
  std::string wsPath_;
  std::string grpcPath_;
  Handler handler_;
  std::shared_ptr<transport::http::Server> xhttp_;
  std::shared_ptr<void> xhttpHandler_;
  std::optional<transport::quic::TlsServerConfig> h3_;
  std::vector<std::shared_ptr<transport::quic::QuicListener>> quicListeners_;
  std::atomic<bool> closed_{false};
  std::vector<net::ListenerPtr> listeners_;
};

// The carrier and security keys of the stream listeners (VLESS, VMess,
// Trojan): declared once for their options and their servers' records.
struct StreamOption {
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  settings::RealityConfig RealityConfig;
};
OSTREL_RECORD(StreamOption);

// The settings of a protocol server's sockets and carriers.
struct StreamServerSettings : StreamOption {
  std::string Listen;  // comma-separated
  std::optional<transport::xhttp::Config> XHTTP;
  // When set, a server without TLS or REALITY refuses to start with this
  // text (once the first socket could be opened).
  std::string plainRefusal;
};

// The settings of a server record with the shared field names.
template <class Server>
StreamServerSettings StreamSettingsOf(const Server& c) {
  StreamServerSettings s;
  static_cast<StreamOption&>(s) = c;
  s.Listen = c.Listen;
  return s;
}

// Prepares TLS or REALITY (decoy visits through tunnel) and opens every
// address; nothing stays bound on a failure.
errors::Result<std::shared_ptr<StreamServer>> NewStreamServer(const StreamServerSettings& s, constant::TunnelPtr tunnel,
                                                               StreamServer::Handler handler);

// A protocol listener whose sockets are one stream server's.
class StreamServedListener : public constant::MultiAddrListener {
 public:
  std::vector<net::Addr> AddrList() const override {
    return server_ ? server_->AddrList() : std::vector<net::Addr>{};
  }
  void Close() override {
    if (server_) server_->Close();
  }

 protected:
  // Opens the sockets; each accepted stream goes to serve.
  Error Open(const StreamServerSettings& s, constant::TunnelPtr tunnel, StreamServer::Handler serve) {
    auto [server, err] = NewStreamServer(s, std::move(tunnel), std::move(serve));
    if (err) return err;
    server_ = std::move(server);
    return {};
  }

  std::shared_ptr<StreamServer> server_;
};

// Serves one accepted stream with the listener's HandleConn while the
// listener lives; once it is gone the stream is closed.
template <class L>
Task<void> ServeWhileAlive(std::weak_ptr<L> weak, net::ConnPtr conn) {
  std::shared_ptr<L> self = weak.lock();
  if (!self) {
    conn->Close();
    co_return;
  }
  co_await self->HandleConn(std::move(conn));
}

// The stream handler of a listener: each stream to ServeWhileAlive, the
// listener held weakly so that its sockets do not keep it.
template <class L>
StreamServer::Handler ServingHandler(const std::shared_ptr<L>& l) {
  std::weak_ptr<L> weak = l;
  return [weak](net::ConnPtr c) { return ServeWhileAlive(weak, std::move(c)); };
}

// The ALPN list of the carriers: "h2" for gRPC, then "http/1.1" for
// WebSocket.
std::vector<std::string> CarrierProtos(const std::string& wsPath, const std::string& grpcServiceName,
                                       bool xhttp = false);

// The addresses of a comma-separated listen text.
std::vector<std::string> SplitListen(const std::string& list);

}  // namespace ostrel::listener::inbound
