// The logic kinds AND, OR and NOT over bracketed sub-rules
// ("((DOMAIN,a.com),(NETWORK,UDP))"), and SUB-RULE, which tests one
// bracketed condition and then walks a named list of the sub-rule map.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/rules/common/base.hpp"

namespace ostrel::rules::logic {

using common::ParseRuleFunc;
using common::SubRuleMap;
using common::SubRuleMapPtr;
using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

class Logic : public constant::Rule {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // AND: "((Domain,a.com) && (Network,udp))", OR the same with " || ", NOT
  // "(!(Domain,a.com))"; SUB-RULE the payload as written.
  std::string Payload() const override;
  // The sub-rules' provider names in order.
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  // The parsed sub-rules in payload order.
  const std::vector<RulePtr>& Rules() const noexcept { return rules_; }

 private:
  friend errors::Result<std::shared_ptr<Logic>> NewLogic(std::string_view, std::string, constant::RuleType,
                                                          const ParseRuleFunc&);
  friend errors::Result<std::shared_ptr<Logic>> NewSubRule(std::string_view, std::string, const SubRuleMapPtr&,
                                                            const ParseRuleFunc&);

  std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  // Not owned: the map holds SUB-RULE entries that point back at it, so a
  // strong reference would keep every configuration alive. Whoever installs
  // the rules (the tunnel) keeps the map while they are in use.
  std::weak_ptr<const SubRuleMap> subRules_;
  mutable std::once_flag payloadOnce_;
  mutable std::string canonical_;
};

errors::Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter,
                                                const ParseRuleFunc& parse);
errors::Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter,
                                               const ParseRuleFunc& parse);
// Exactly one sub-rule, else "not rule must contain one rule".
errors::Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter,
                                                const ParseRuleFunc& parse);
// payload is one condition, "(NETWORK,tcp)"; listName names the list of
// subRules walked when it matches (looked up at match time).
errors::Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string listName,
                                                    const SubRuleMapPtr& subRules, const ParseRuleFunc& parse);

// Walks the named list: the first matching rule whose target is not a
// pass-rule target gives the result; a missing list is an empty one.
RuleMatch MatchSubRules(Metadata& metadata, std::string_view name, const SubRuleMap& subRules,
                        const RuleMatchHelper& helper);

// Checks that every SUB-RULE of the list `name` names a list of the map and
// that no chain of lists leads back onto `path` (the lists walked so far,
// `name` last). Errors: "sub-rule[%d:%s] error: [%s] not found",
// "sub-rule error: circular references [%s]".
Error VerifySubRuleCircularReferences(std::string_view name, const SubRuleMap& subRules,
                                      std::vector<std::string> path);
// The check above for every list of the map, each starting its own path.
Error VerifySubRules(const SubRuleMap& subRules);

}  // namespace ostrel::rules::logic
