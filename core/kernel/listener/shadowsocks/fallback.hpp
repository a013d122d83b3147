// The Shadowsocks server for the methods the main server does not carry
// itself: the stream ciphers and the other names of the kernel's cipher
// registry (upper case, AEAD_ names, aliases). Streams go through the
// listener bridge, datagrams straight to the tunnel. It knows simple-obfs;
// ShadowTLS and kcptun settings are left unused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/shadowsocks/udp.hpp"
#include "core/kernel/transport/shadowsocks/replay.hpp"

namespace ostrel::listener::shadowsocks {

class FallbackListener : public std::enable_shared_from_this<FallbackListener> {
 public:
  // The additions are used as given.
  static errors::Result<std::shared_ptr<FallbackListener>> New(const ShadowsocksServer& config,
                                                                 constant::TunnelPtr tunnel, Additions additions);
  ~FallbackListener();
  // The TCP sockets, then the UDP ones.
  void Close();
  // The JSON text of the record.
  std::string Config() const { return config_.String(); }
  // The TCP addresses in order, then the UDP ones.
  std::vector<net::Addr> AddrList() const;
  // Serves one TCP connection.
  Task<void> HandleConn(net::ConnPtr conn);

 private:
  FallbackListener() = default;
  static Task<void> Serve(std::shared_ptr<FallbackListener> self, net::ConnPtr conn);
  ShadowsocksServer config_;
  transport::shadowsocks::MethodPtr cipher_;
  std::shared_ptr<transport::shadowsocks::SaltFilter> filter_;
  ObfsWrap simpleObfs_ = nullptr;
  inbound::ListenerHandlerPtr handler_;
  std::shared_ptr<inbound::StreamServer> server_;
  std::vector<std::shared_ptr<UDPListener>> udpListeners_;
};

}  // namespace ostrel::listener::shadowsocks
