// The select group: every connection goes through the member the user chose,
// or through the first member while no member bears the chosen name.
#pragma once

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/outboundgroup/option.hpp"

namespace ostrel::outboundgroup {

class Selector final : public OneMemberGroup {
 public:
  explicit Selector(const GroupCommonOption& o, const GroupBaseOption& base);

  errors::Result<std::string> AsJSON() const override;

  std::string Now() const override;
  void ForceSet(std::string name) override;
  Task<Error> Set(std::string name) override;

  ProxyPtr selectedProxy(bool touch) const;

 protected:
  ProxyPtr Member(bool touch) const override { return selectedProxy(touch); }

 private:
  std::string testUrl_;
  mutable std::mutex mu_;
  std::string selected_;
};

errors::Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                        std::vector<ProxyProviderPtr> providers);

}  // namespace ostrel::outboundgroup
