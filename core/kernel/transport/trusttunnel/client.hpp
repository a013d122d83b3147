// The TrustTunnel client: CONNECT requests with Basic proxy authorization
// over one HTTP/2 (TLS) or HTTP/3 (QUIC) carrier per client, and a pool that
// spreads tunnels over several clients. A tunnel is handed back at once; its
// request is answered in the background.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/transport/trusttunnel/conn.hpp"

namespace ostrel::transport::trusttunnel {

struct ClientOptions {
  // Opens a new carrier session to the server with these application
  // protocols (TLS and HTTP/2, or QUIC and HTTP/3).
  std::function<Task<errors::Result<h2::SessionPtr>>(std::vector<std::string> alpn)> dial;
  std::string server;  // "host:port"
  std::string username, password;
  std::vector<std::string> alpn;
  bool quic = false;
  bool healthCheck = false;
  int maxConnections = 0, minStreams = 0, maxStreams = 0;
  // How long a request may wait for its response head, and how long a
  // client stays without a successful request before it checks.
  Duration responseTimeout = std::chrono::seconds(5);
  Duration healthInterval = std::chrono::seconds(7);
  // An HTTP/2 connection without a tunnel for this long is closed (HTTP/3
  // has the QUIC idle time-out); zero keeps it.
  Duration idleTimeout = std::chrono::seconds(30);
};

// "Basic " and the padded standard Base64 of "user:password".
std::string BuildAuth(std::string_view user, std::string_view password);
// The application protocols a client offers: its carrier's one must be
// among them ("require alpn h3" / "require alpn h2"); none means only it.
errors::Result<std::vector<std::string>> CheckAlpn(bool quic, std::vector<std::string> alpn);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static errors::Result<std::shared_ptr<Client>> New(ClientOptions o);
  ~Client();

  // A stream tunnel to "host:port".
  net::ConnPtr Dial(std::string dest);
  // A UDP association over one tunnel to "_udp2".
  net::PacketConnPtr ListenPacket();
  // One CONNECT to "_check".
  Task<Error> HealthCheck();
  void Close();

  std::int64_t Count() const { return count_.load(); }
  std::uint64_t HealthChecks() const { return checks_.load(); }
  std::uint64_t Sessions() const { return sessions_.load(); }

 private:
  explicit Client(ClientOptions o);
  ClientConnPtr Tunnel(std::string authority, std::string userAgent);
  Task<errors::Result<h2::SessionPtr>> Session();
  static Task<void> RoundTrip(std::shared_ptr<Client> self, ClientConnPtr c, h2::HeaderList head);
  static Task<void> Watchdog(std::weak_ptr<ClientConn> weak, Duration d);
  static Task<void> HealthLoop(std::weak_ptr<Client> weak);
  static Task<void> IdleLoop(std::weak_ptr<Client> weak, std::weak_ptr<h2::Session> session);
  void StartOnce();
  void Touch() { lastOk_.store(Clock::now().time_since_epoch().count()); }

  ClientOptions o_;
  std::string auth_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::uint64_t> checks_{0}, sessions_{0};
  std::atomic<Clock::rep> lastOk_{0};
  std::once_flag started_;
  std::mutex mu_;
  bool closed_ = false;
  h2::SessionPtr session_;
  std::shared_ptr<net::detail::AsyncEvent> dialing_;
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  static errors::Result<std::shared_ptr<PoolClient>> New(ClientOptions o);
  errors::Result<net::ConnPtr> Dial(std::string dest);
  errors::Result<net::PacketConnPtr> ListenPacket();
  void Close();
  std::vector<ClientPtr> Clients() const;
  const ClientOptions& Options() const { return o_; }

 private:
  errors::Result<ClientPtr> Pick();
  ClientOptions o_;
  mutable std::mutex mu_;
  std::vector<ClientPtr> clients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace ostrel::transport::trusttunnel
