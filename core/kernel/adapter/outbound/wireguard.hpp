// The WireGuard outbound: the kernel's streams and flows through a
// WireGuard tunnel run here in user space. Each outbound owns one IP stack
// (holding its tunnel addresses) and one WireGuard device (or AmneziaWG
// device) that carries the stack's packets to its peers over UDP. Nothing is
// sent before the first dial; later dials re-resolve the peers' names once
// the refresh interval has passed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/tunnel_dns.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/constant/prefix.hpp"

namespace ostrel::transport::netstack {
class Stack;
}
namespace ostrel::transport::wireguard {
class Device;
class PacketBind;
}  // namespace ostrel::transport::wireguard

namespace ostrel::outbound {

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  std::int64_t ITime = 0;
};
OSTREL_RECORD(AmneziaWGOption);

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<std::uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
};
OSTREL_RECORD(WireGuardPeerOption);

struct WireGuardOption : BasicOption, WireGuardPeerOption {
  std::string Name;
  std::string PrivateKey;
  std::string Ip;
  std::string Ipv6;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;

  // The local tunnel prefixes, the IPv4 one first.
  errors::Result<std::vector<constant::Prefix>> Prefixes() const;
};
OSTREL_RECORD(WireGuardOption);

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // The configuration text: the whole of it, or (update) only the peers
  // whose endpoint resolved to a new address.
  Task<errors::Result<std::string>> GenIpcConf(ContextPtr ctx, bool update);
  // The option record with every key in lowercase hexadecimal.
  const WireGuardOption& Option() const noexcept { return option_; }
  const std::vector<constant::Prefix>& LocalPrefixes() const noexcept { return localPrefixes_; }
  const std::shared_ptr<transport::wireguard::Device>& Device() const noexcept { return device_; }
  const std::shared_ptr<transport::netstack::Stack>& TunnelStack() const noexcept { return stack_; }

 private:
  friend errors::Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  Task<Error> Init(ContextPtr ctx);
  Task<void> UpdateServerAddr(ContextPtr ctx);
  // A TCP stream in the tunnel to ip:port.
  Task<constant::DialResult> DialTunnel(ContextPtr ctx, boost::asio::ip::address ip, std::uint16_t port);
  std::optional<boost::asio::ip::address> LocalFor(bool v6) const;

  std::shared_ptr<transport::wireguard::PacketBind> bind_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<transport::netstack::Stack> stack_;
  TunnelDns dns_;  // set once at construction
  std::atomic<bool> initOk_{false};
  queue::AsyncMutex initMutex_;
  Error initErr_;
  WireGuardOption option_;
  std::string connectAddr_;  // single-peer mode: "server:port" as written
  std::vector<constant::Prefix> localPrefixes_;
  std::map<std::string, net::Addr> serverAddrMap_;
  std::atomic<std::int64_t> serverAddrTime_{0};  // steady clock, nanoseconds
  std::atomic<bool> serverAddrBusy_{false};
  std::atomic<bool> closed_{false};
};

errors::Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace ostrel::outbound
