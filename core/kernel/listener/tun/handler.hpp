// What the TUN device's stack hands over: DNS to the hijack addresses is
// answered by the kernel's resolver, echo requests are answered locally or
// forwarded directly, everything else goes to the routing engine through
// the listener bridge.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/transport/netstack/stack.hpp"

namespace ostrel::listener::tun {

struct AddrPort {
  boost::asio::ip::address addr;
  std::uint16_t port = 0;
};

class UdpSession;

class ListenerHandler final : public transport::netstack::Handler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  ListenerHandler(inbound::ListenerHandlerPtr bridge, constant::TunnelPtr tunnel, inbound::Additions additions,
                  std::vector<AddrPort> dnsAddrPorts, std::vector<constant::Prefix> inet4,
                  std::vector<constant::Prefix> inet6, bool disableICMPForwarding);

  // The mark that keeps the handler's own ping sockets out of the device.
  void SetBypassMark(std::uint32_t mark) { bypassMark_ = mark; }
  // UDP flows: keyed on the application's socket alone (endpoint-independent
  // NAT: one flow reaches any destination and takes answers from any
  // address) or on the socket and its destination (answers come as from
  // that destination). A flow idle for `timeout` ends.
  void SetUdpFlows(bool endpointIndependent, Duration timeout);
  std::size_t UdpSessions() const;
  // Ends every UDP flow; later datagrams start none.
  void CloseUdp();
  // Where the handler answers; set once the stack exists.
  void SetStack(std::weak_ptr<transport::netstack::Stack> stack) { stack_ = std::move(stack); }

  void NewTcp(std::shared_ptr<transport::netstack::TcpConn> conn) override;
  void NewUdp(transport::netstack::UdpDatagram d) override;
  bool EchoRequest(const transport::netstack::IpAddr& src, const transport::netstack::IpAddr& dst,
                   std::span<const std::uint8_t> message) override;

  // A stream the system stack accepted for the flow from src to dst.
  void NewSystemTcp(net::ConnPtr conn, const net::Addr& src, const net::Addr& dst);

  bool ShouldHijackDns(const boost::asio::ip::address& addr, std::uint16_t port) const;
  bool skipPingForwardingByAddr(const boost::asio::ip::address& addr) const;

  // Hijacked queries answered so far (UDP and TCP messages' connections).
  std::atomic<std::uint64_t> hijacked{0};

 private:
  static Task<void> ServeUdp(std::shared_ptr<ListenerHandler> self, std::string key,
                             std::shared_ptr<UdpSession> session);
  static Task<void> SweepUdp(std::weak_ptr<ListenerHandler> weak);
  static Task<void> ServeTcp(std::shared_ptr<ListenerHandler> self, net::ConnPtr conn, net::Addr dst);
  static Task<void> RelayDnsPacket(std::shared_ptr<ListenerHandler> self, transport::netstack::UdpDatagram d);
  static Task<void> ForwardPing(std::shared_ptr<ListenerHandler> self, transport::netstack::IpAddr src, transport::netstack::IpAddr dst,
                                std::vector<std::uint8_t> message);

  inbound::ListenerHandlerPtr bridge_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
  std::vector<AddrPort> dnsAddrPorts_;
  std::vector<constant::Prefix> inet4_, inet6_;
  bool disableICMPForwarding_;
  std::uint32_t bypassMark_ = 0;
  std::weak_ptr<transport::netstack::Stack> stack_;
  bool endpointIndependent_ = false;
  Duration udpTimeout_ = std::chrono::seconds(300);
  mutable std::mutex udpMu_;
  bool udpClosed_ = false, sweeping_ = false;
  std::unordered_map<std::string, std::shared_ptr<UdpSession>> udp_;
};

}  // namespace ostrel::listener::tun
