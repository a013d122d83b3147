// The DNS outbound: streams and datagrams sent to it are answered by the
// kernel's own DNS service (a server-failure answer while none is running).
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"

namespace ostrel::outbound {

struct DnsOption : BasicOption {
  std::string Name;
};
OSTREL_RECORD(DnsOption);

// Longest query and answer carried in one datagram.
inline constexpr std::size_t kDnsPacketSize = 2048;
// Time to answer one datagram.
inline constexpr Duration kDnsAnswerTimeout = std::chrono::seconds(5);

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace ostrel::outbound
