// The fallback group: the first member, in member order, that is alive for
// the group's test URL; a fixed member is used while it is alive.
#pragma once

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/outboundgroup/option.hpp"

namespace ostrel::outboundgroup {

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const GroupCommonOption& o, const GroupBaseOption& base);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  errors::Result<std::string> AsJSON() const override;

  std::string Now() const override;
  void ForceSet(std::string name) override;
  // Fixes the member; a member that is not alive is tested once at once.
  Task<Error> Set(std::string name) override;

  ProxyPtr findAliveProxy(bool touch) const;
  std::string Fixed() const;

 private:
  bool disableUDP_;
  std::string testUrl_;
  std::string expectedStatus_;
  mutable std::mutex mu_;
  mutable std::string selected_;
};

errors::Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                        std::vector<ProxyProviderPtr> providers);

}  // namespace ostrel::outboundgroup
