// The rejecting outbounds: REJECT ends a connection at once, REJECT-DROP holds
// it for a while first; PASS and PASS-RULE behave as REJECT when dialled.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/kernel/adapter/outbound/base.hpp"

namespace ostrel::outbound {

// How long REJECT-DROP holds a connection before it ends.
inline constexpr Duration kDefaultDropTime = std::chrono::seconds(60);

struct RejectOption : BasicOption {
  std::string Name;
};
OSTREL_RECORD(RejectOption);

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop, Duration dropTime = kDefaultDropTime)
      : Base(std::move(opt)), drop_(drop), dropTime_(dropTime) {}

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

  bool Drop() const noexcept { return drop_; }

 private:
  bool drop_;
  Duration dropTime_;
};

// REJECT, REJECT-DROP, PASS and PASS-RULE as the loader registers them.
std::shared_ptr<Reject> NewReject(Duration dropTime = kDefaultDropTime);
std::shared_ptr<Reject> NewRejectDrop(Duration dropTime = kDefaultDropTime);
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();

// The stream connections behind REJECT and REJECT-DROP, and the packet
// connection behind both.
net::ConnPtr NewNopConn();
net::ConnPtr NewDropConn(Duration dropTime);
net::PacketConnPtr NewNopPacketConn();

// Buffer reads of REJECT-DROP connections now waiting out their drop time (tests).
std::size_t DropReadsWaiting();

}  // namespace ostrel::outbound
