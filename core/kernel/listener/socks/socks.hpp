// The SOCKS listener: SOCKS4, SOCKS4a and SOCKS5 over TCP, and the SOCKS5 UDP
// relay on the same address.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"

namespace ostrel::listener::socks {

using inbound::Additions;

// The SOCKS port (default inbound name "DEFAULT-SOCKS").
errors::Result<inbound::AuthListenerPtr> NewWithConfig(const settings::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         Additions additions = {});

// Serve one connection whose first byte is 4 or 5; the mixed listener calls
// them too.
Task<void> HandleSocks4(net::ConnPtr conn, inbound::HandlerContext ctx);
Task<void> HandleSocks5(net::ConnPtr conn, inbound::HandlerContext ctx);
Task<void> handleSocks(net::ConnPtr conn, inbound::HandlerContext ctx);

// Who the relay serves. The relay filters senders as the TCP side filters
// peers, and while the store asks for credentials it serves only senders
// that hold an authenticated association on the TCP side.
struct UDPAccess {
  auth::AuthStorePtr store;
  auth::AssociationsPtr associations;
};

class UDPListener {
 public:
  // Opens the relay socket at address and starts its read task. Without
  // additions the datagrams are named "DEFAULT-SOCKS".
  static errors::Result<std::shared_ptr<UDPListener>> New(std::string_view address, constant::TunnelPtr tunnel,
                                                            UDPAccess access, Additions additions = {});
  ~UDPListener();
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  net::Addr LocalAddr() const;
  void Close();

 private:
  UDPListener() = default;
  static Task<void> ReadLoop(std::shared_ptr<UDPListener> self);

  packet::EnhancePacketConnPtr packetConn_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  bool isDefault_ = false;
  UDPAccess access_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

inline errors::Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, UDPAccess access,
                                               Additions additions = {}) {
  return UDPListener::New(address, std::move(tunnel), std::move(access), std::move(additions));
}

}  // namespace ostrel::listener::socks
