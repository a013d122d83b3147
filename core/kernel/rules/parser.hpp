// Builds a rule object from the parts of a rule line (see
// common::ParseRulePayload). The only way rules come into being.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/rules/common/base.hpp"

namespace ostrel::rules {

using common::ParseRuleFunc;
using common::ParseRulePayload;
using common::RuleParts;
using common::SubRuleMap;
using common::SubRuleMapPtr;

// type must be upper case already. subRules may be null; only SUB-RULE
// keeps it (weakly: the caller keeps the map while the rules are used).
// Fails with "missing subsequent parameters: %s", "unsupported rule type:
// %s", "uid rule not support this platform", "rule type %s is not available
// yet" (kinds this build cannot match yet) or the kind's own error.
errors::Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                                              const std::vector<std::string>& params, const SubRuleMapPtr& subRules);

}  // namespace ostrel::rules
