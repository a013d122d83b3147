// The direct outbound: connections leave from this machine. DIRECT and
// COMPATIBLE are its built-in instances.
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/component/loopback/detector.hpp"

namespace ostrel::outbound {

struct DirectOption : BasicOption {
  std::string Name;
};
OSTREL_RECORD(DirectOption);

class Direct final : public Base {
 public:
  // Every Direct has its own loopback detector unless the detector is
  // switched off for the process.
  explicit Direct(BaseOption opt);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

  const loopback::DetectorPtr& LoopBack() const noexcept { return loopBack_; }

 private:
  loopback::DetectorPtr loopBack_;
};

// dialer-proxy has no effect: direct connections never go through a proxy.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();

}  // namespace ostrel::outbound
