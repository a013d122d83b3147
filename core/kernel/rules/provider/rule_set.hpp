// RULE-SET: matches through the rule provider of that name in the routing
// engine's current provider map, looked up at every match, so a reload or a
// provider update is seen at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::rules::provider {

// The routing engine whose provider map RULE-SET rules read and whose
// rule-update callbacks providers announce their loads on. Process-wide.
void SetTunnel(constant::provider::TunnelPtr tunnel);
constant::provider::TunnelPtr GetTunnel();

class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP)
      : ruleProviderName_(std::move(ruleProviderName)),
        adapter_(std::move(adapter)),
        isSrc_(isSrc),
        noResolveIP_(isSrc || noResolveIP) {}

  std::string Adapter() const override { return adapter_; }
  // No provider of that name: no match. With "src" the source and
  // destination trade places for the test; with "src" or "no-resolve" the
  // provider may not resolve.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  // A fresh metadata record with only the host (or only the destination
  // address), without helper.
  bool MatchDomain(std::string_view host) const override;
  bool MatchIp(const constant::IPAddr& ip) const override;

 private:
  bool matchProvider(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const;

  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string adapter, bool isSrc,
                                    bool noResolveIP);

}  // namespace ostrel::rules::provider
