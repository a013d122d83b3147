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
#include "core/kernel/transport/hysteria2/server.hpp"

namespace ostrel::listener::hysteria2 {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
};
OSTREL_RECORD(Hysteria2RealmOption);

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  inbound::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  std::string String() const;
};
OSTREL_RECORD(Hysteria2Server);

// A masquerade site served from a directory: paths that leave it, by ".."
// or by a symbolic link, are not found.
transport::http3::Server::Handler FileMasquerade(std::string root);
// A masquerade that forwards each request to url (http or https), its path
// and query joined to the URL's; 502 when the upstream fails.
ostrel::hysteria2::Masquerade ProxyMasquerade(std::string url);

class RealmClient;

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the listener is the default one, "DEFAULT-HYSTERIA2".
  static errors::Result<std::shared_ptr<Listener>> New(Hysteria2Server config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions);
  ~Listener() override;
  std::vector<net::Addr> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  Hysteria2Server config_;
  std::atomic<bool> closed_{false};
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<quic::QuicListener>> services_;
  std::shared_ptr<RealmClient> realm_;
  inbound::ListenerHandlerPtr handler_;
};

}  // namespace ostrel::listener::hysteria2
