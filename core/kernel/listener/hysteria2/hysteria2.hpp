// The Hysteria 2 server: one QUIC listener per listen address, clients
// authenticated by password, their streams and UDP sessions handed to the
// bridge with the user's name. Unauthenticated visitors see the masquerade.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/tls_keys.hpp"
#include "core/kernel/transport/hysteria/v2/server.hpp"
#include "core/kernel/transport/hysteria/v2/settings.hpp"

namespace ostrel::listener::hysteria2 {

using Hysteria2RealmOption = transport::hysteria2::RealmSettings;

// What a server reads from its option besides the shared settings.
struct ServerSettings : transport::hysteria2::Settings, inbound::TLSKeys {
  std::map<std::string, std::string> Users;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  inbound::MuxOption MuxOption;
};
OSTREL_RECORD(ServerSettings);

struct Hysteria2Server : ServerSettings {
  bool Enable = false;
  std::string Listen;
  std::string String() const;
};
OSTREL_RECORD(Hysteria2Server);

// A masquerade site served from a directory: paths that leave it, by ".."
// or by a symbolic link, are not found.
transport::http3::Server::Handler FileMasquerade(std::string root);
// A masquerade that forwards each request to url (http or https), its path
// and query joined to the URL's; 502 when the upstream fails.
transport::hysteria2::Masquerade ProxyMasquerade(std::string url);

class RealmClient;

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-HYSTERIA2".
  static errors::Result<std::shared_ptr<Listener>> New(Hysteria2Server config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions);
  ~Listener() override;
  std::vector<net::Addr> AddrList() const override;
  void Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  Hysteria2Server config_;
  std::atomic<bool> closed_{false};
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<transport::quic::QuicListener>> services_;
  std::shared_ptr<RealmClient> realm_;
  inbound::ListenerHandlerPtr handler_;
};

}  // namespace ostrel::listener::hysteria2
