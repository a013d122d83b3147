// The DHCP upstream: learns the DNS servers of a network interface with a
// DHCP discovery on it (no lease is taken), keeps plain clients for them,
// bound to the interface, and asks them all at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/dns/client/client.hpp"

namespace ostrel::dns {

using constant::IPAddr;

// The DHCPDISCOVER for a hardware address: broadcast flag, a parameter
// request list that asks for the name servers (option 6).
std::vector<std::uint8_t> BuildDHCPDiscover(std::uint32_t xid, std::span<const std::uint8_t> hwaddr);
// The name servers of an OFFER with that transaction id; false for any
// other datagram.
bool ParseDHCPOffer(std::span<const std::uint8_t> packet, std::uint32_t xid, std::vector<IPAddr>& dns);

// Sends a discovery on the interface and waits for the first offer within
// ctx: "DHCP not responding" when none comes, "DNS option not found" when
// it names no server.
Task<errors::Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName);

class DHCPClient final : public Client, public std::enable_shared_from_this<DHCPClient> {
 public:
  explicit DHCPClient(std::string ifaceName) : ifaceName_(std::move(ifaceName)) {}
  std::string Address() override;
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;

 private:
  struct Current {
    std::vector<ClientPtr> clients;
    Error err;
  };
  Task<Current> resolve(ContextPtr ctx);
  bool invalidate(Error& err);  // under lock_
  static Task<void> refresh(std::shared_ptr<DHCPClient> self, std::shared_ptr<net::detail::AsyncEvent> done);

  std::string ifaceName_;
  std::mutex lock_;
  TimePoint ifaceInvalidate_{}, dnsInvalidate_{};
  constant::Prefix ifaceAddr_;
  std::shared_ptr<net::detail::AsyncEvent> done_;
  std::vector<ClientPtr> clients_;
  Error err_;
};

}  // namespace ostrel::dns
