// Fixed-target tunnels: whatever arrives on a local TCP or UDP port goes to
// one configured destination, routed by the rules or through one proxy.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/port_listener.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::tunnel {

class Listener final : public inbound::PortListener {
 public:
  static errors::Result<std::shared_ptr<Listener>> New(std::string_view addr, std::string_view target,
                                                         std::string_view proxy, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions = {});

 private:
  Listener() = default;
  Task<void> Handle(net::ConnPtr conn) override;

  transport::socks5::Addr target_;
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn {
 public:
  static errors::Result<std::shared_ptr<PacketConn>> NewUDP(std::string_view addr, std::string_view target,
                                                              std::string_view proxy, constant::TunnelPtr tunnel,
                                                              inbound::Additions additions = {});
  ~PacketConn();
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  void Close();

 private:
  PacketConn() = default;
  static Task<void> ReadLoop(std::shared_ptr<PacketConn> self);

  packet::EnhancePacketConnPtr conn_;
  std::string addr_;
  transport::socks5::Addr target_;
  std::string proxy_;
  std::atomic<bool> closed_{false};
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

inline errors::Result<ListenerPtr> New(std::string_view addr, std::string_view target, std::string_view proxy,
                                         constant::TunnelPtr tunnel, inbound::Additions additions = {}) {
  return Listener::New(addr, target, proxy, std::move(tunnel), std::move(additions));
}
inline errors::Result<PacketConnPtr> NewUDP(std::string_view addr, std::string_view target, std::string_view proxy,
                                              constant::TunnelPtr tunnel, inbound::Additions additions = {}) {
  return PacketConn::NewUDP(addr, target, proxy, std::move(tunnel), std::move(additions));
}

}  // namespace ostrel::listener::tunnel
