// The realm rendezvous server: Hysteria2 servers behind NAT register a realm
// with their public addresses and keep it alive; a client's connect request
// reaches the realm's owner as a "punch" event, and the owner's fresh
// addresses go back to the client. No proxied traffic passes here.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/listener/inbound/tls_keys.hpp"
#include "core/kernel/component/geodata/strmatcher/strmatcher.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/transport/http/server.hpp"

namespace ostrel::listener::hysteria2_realm {

// What a rendezvous server reads from its option.
struct ServerSettings : inbound::OptionalTLSKeys {
  std::string Token;
  int MaxRealms = 0;
  int MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::vector<std::string> ALPN;
};
OSTREL_RECORD(ServerSettings);

struct Hysteria2RealmServer : ServerSettings {
  bool Enable = false;
  std::string Listen;
  std::string String() const;
};
OSTREL_RECORD(Hysteria2RealmServer);

// The timings, shortened by tests.
struct Timing {
  Duration ttl = std::chrono::seconds(60);
  Duration connectWait = std::chrono::seconds(10);
  Duration sweep = std::chrono::seconds(1);
};

struct Session;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string token, int maxRealms, int maxRealmsPerIP, std::string proxyHeader,
         std::shared_ptr<const strmatcher::Regex> pattern, Timing timing = {});
  Task<void> Handle(transport::http::ServerRequest& req, transport::http::ResponseWriter& w);
  // Removes the sessions whose expiry has passed; the number removed.
  std::size_t Sweep();
  std::size_t Realms() const;

 private:
  std::string ClientIP(const transport::http::ServerRequest& req) const;
  // The configured token is set and the request's bearer equals it.
  bool RealmTokenOK(const transport::http::ServerRequest& req) const;
  std::shared_ptr<Session> SessionByToken(const std::string& token, const std::string& realm);
  void RemoveSession(const std::shared_ptr<Session>& s);
  // Whether the request carries the realm token; false after a 401 (logged
  // as "<what> unauthorized").
  Task<bool> RealmTokenOr401(transport::http::ServerRequest& req, transport::http::ResponseWriter& w,
                             const std::string& id, const std::string& ip, std::string what);
  // The live session the bearer token names for realm id, or none after a
  // 401 (logged as "<what> unauthorized").
  Task<std::shared_ptr<Session>> SessionOr401(transport::http::ServerRequest& req,
                                              transport::http::ResponseWriter& w, const std::string& id,
                                              const std::string& ip, std::string what);
  bool SendEvent(const std::shared_ptr<Session>& s, std::string kind, nlohmann::json data);

  Task<void> Register(transport::http::ServerRequest& req, transport::http::ResponseWriter& w, std::string id,
                      std::string ip);
  Task<void> Deregister(transport::http::ServerRequest& req, transport::http::ResponseWriter& w, std::string id,
                        std::string ip);
  Task<void> Heartbeat(transport::http::ServerRequest& req, transport::http::ResponseWriter& w, std::string id,
                       std::string ip);
  Task<void> Events(transport::http::ServerRequest& req, transport::http::ResponseWriter& w, std::string id,
                    std::string ip);
  Task<void> Connect(transport::http::ServerRequest& req, transport::http::ResponseWriter& w, std::string id,
                     std::string ip);
  Task<void> ConnectResponse(transport::http::ServerRequest& req, transport::http::ResponseWriter& w,
                             std::string id, std::string nonce, std::string ip);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> realms_, sessions_;
  std::map<std::string, int> ipCounts_;
  std::string token_;
  int maxRealms_, maxRealmsPerIP_;
  std::string proxyHeader_;
  std::shared_ptr<const strmatcher::Regex> pattern_;
  Timing timing_;
};

// Validation texts of request fields; empty when valid.
std::string ValidateAddresses(const std::vector<std::string>& addrs);
std::string ValidateHexField(std::string_view name, std::string_view value, std::size_t length);

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  static errors::Result<std::shared_ptr<Listener>> New(Hysteria2RealmServer config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions, Timing timing = {});
  ~Listener() override;
  std::vector<net::Addr> AddrList() const override;
  void Close() override;
  std::string Config() const override { return config_.String(); }
  const std::shared_ptr<Server>& server() const { return server_; }
  bool SweeperRunning() const { return sweeping_->load(); }

 private:
  Listener() = default;
  Hysteria2RealmServer config_;
  std::atomic<bool> closed_{false};
  std::vector<net::ListenerPtr> listeners_;
  std::vector<std::shared_ptr<transport::http::Server>> servers_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sweeping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ostrel::listener::hysteria2_realm
