// The transparent-proxy port (iptables TPROXY): TCP connections and UDP
// datagrams that keep the destination the client addressed, read back from
// the socket (IP_TRANSPARENT, IP_RECVORIGDSTADDR).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/port_listener.hpp"

namespace ostrel::listener::tproxy {

class Listener final : public inbound::PortListener {
 public:
  // Without additions: "DEFAULT-TPROXY".
  static errors::Result<std::shared_ptr<Listener>> New(std::string_view address, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions = {});

 private:
  Listener() = default;
  Task<void> Handle(net::ConnPtr conn) override;
};
using ListenerPtr = std::shared_ptr<Listener>;

class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  static errors::Result<std::shared_ptr<UDPListener>> New(std::string_view address, constant::TunnelPtr tunnel,
                                                            inbound::Additions additions = {});
  ~UDPListener();
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  net::Addr LocalAddr() const { return local_; }
  void Close();

  // Sends a reply to `to` from the address `from` (the destination the
  // client had addressed), through a transparent socket bound there.
  IoResult SendFrom(std::span<const std::byte> b, const net::Addr& from, const net::Addr& to);

 private:
  explicit UDPListener(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  static Task<void> ReadLoop(std::shared_ptr<UDPListener> self);

  asio::ip::udp::socket socket_;
  std::string addr_;
  net::Addr local_;
  std::atomic<bool> closed_{false};
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
  // Reply sockets by source address, with their last use.
  std::mutex mu_;
  struct ReplySocket {
    int fd;
    Clock::time_point used;
  };
  std::map<std::string, ReplySocket> replies_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

}  // namespace ostrel::listener::tproxy
