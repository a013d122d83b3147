// The system socket dialer and listen configuration: what a socket gets
// before it connects or binds (socket controls, keep-alive, a local
// address), and the connect itself, bounded by the caller's context.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::net {
class UdpConn;
}

namespace ostrel::dialer {

using IPAddr = boost::asio::ip::address;
using constant::DialResult;

// Runs on a new socket before it connects (the remote address) or binds
// (the local address). network is the socket's own: "tcp4", "tcp6", "udp4",
// "udp6". An error aborts the socket.
using ControlFunc = std::function<Error(const std::string& network, const std::string& address, int fd)>;
// first, then second; the first one's error stops the chain.
ControlFunc ChainControl(ControlFunc first, ControlFunc second);

struct KeepAliveConfig {
  bool Enable = false;
  Duration Idle{};      // negative: the system's value
  Duration Interval{};  // negative: the system's value
  int Count = -1;       // negative: the system's value
};
// Applied in whole seconds, rounded up, to a new socket: a probe count equal
// to the one the system starts sockets with is left to the system.
Error ApplyKeepAlive(int fd, const KeepAliveConfig& ka);

// A dialer for one address ("ip:port" or a name, as the dialer accepts).
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

using NetDialerFn = std::function<Task<DialResult>(ContextPtr ctx, std::string network, std::string address)>;
// A plain function as a NetDialer.
NetDialerPtr NetDialerFunc(NetDialerFn fn);

struct LocalAddress {
  IPAddr ip;
  std::uint16_t port = 0;
};

// The system socket dialer with its base settings. Dials literal "ip:port"
// addresses over "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; "udp" gives a
// connected datagram socket. Connections are bound to the calling
// coroutine's executor.
class SystemDialer final : public NetDialer {
 public:
  // The connect limit when the context carries no earlier deadline; zero
  // stands for kDefaultConnectTimeout.
  Duration Timeout{};
  std::optional<LocalAddress> LocalAddr;
  std::optional<KeepAliveConfig> KeepAlive;  // none: the system's defaults
  bool MultipathTCP = false;                 // Multipath TCP, or TCP where the kernel has none
  ControlFunc Control;

  static constexpr std::chrono::seconds kDefaultConnectTimeout{30};

  Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // A TCP connect with Fast Open that carries data as its initial bytes;
  // returns once the connection is established.
  Task<DialResult> DialFastOpen(ContextPtr ctx, std::string network, std::string address,
                                std::span<const std::byte> data) const;
};

struct ListenConfig {
  ControlFunc Control;
  std::optional<KeepAliveConfig> KeepAlive;

  // A datagram socket on ex bound to address ("" or ":0" for any port on
  // every address; "udp" listens dual-stack).
  errors::Result<std::shared_ptr<net::UdpConn>> ListenPacket(const Executor& ex, const std::string& network,
                                                               const std::string& address) const;
};

namespace detail {
// Splits a literal "ip:port"; an error names the address.
struct IpPort {
  IPAddr ip;
  std::uint16_t port = 0;
};
errors::Result<IpPort> ParseIpPort(const std::string& network, const std::string& address);
}  // namespace detail

}  // namespace ostrel::dialer
