// The UDP socket of a Shadowsocks server: each datagram is opened with the
// server's method, its SOCKS5 target read, and handed to the tunnel in its
// pooled buffer through the server callback bridge; datagrams that do not
// open are dropped silently.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"

namespace ostrel::listener::shadowsocks {

class UDPListener {
 public:
  static errors::Result<std::shared_ptr<UDPListener>> New(std::string_view address,
                                                            transport::shadowsocks::MethodPtr method,
                                                            inbound::ListenerHandlerPtr bridge);
  void Close();
  net::Addr LocalAddr() const { return conn_->LocalAddr(); }

 private:
  UDPListener() = default;
  static Task<void> ReadLoop(std::shared_ptr<UDPListener> self);

  std::shared_ptr<net::UdpConn> conn_;
  transport::shadowsocks::MethodPtr method_;
  std::shared_ptr<transport::shadowsocks::UDPServer2022> server2022_;
  inbound::ListenerHandlerPtr bridge_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::listener::shadowsocks
