// The fallback group: the first member, in member order, that is alive for
// the group's test URL; a fixed member is used while it is alive.
#pragma once

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/outboundgroup/option.hpp"

namespace ostrel::outboundgroup {

class Fallback final : public OneMemberGroup {
 public:
  Fallback(const GroupCommonOption& o, const GroupBaseOption& base);

  errors::Result<std::string> AsJSON() const override;

  std::string Now() const override;
  void ForceSet(std::string name) override;
  // Fixes the member; a member that is not alive is tested once at once.
  Task<Error> Set(std::string name) override;

  ProxyPtr findAliveProxy(bool touch) const;
  std::string Fixed() const;

 protected:
  ProxyPtr Member(bool touch) const override { return findAliveProxy(touch); }

 private:
  std::string testUrl_;
  std::string expectedStatus_;
  mutable std::mutex mu_;
  mutable std::string selected_;
};

errors::Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                        std::vector<ProxyProviderPtr> providers);

}  // namespace ostrel::outboundgroup
