// What every rule kind shares: the line splitter, the rule-parser function
// type, the sub-rule map and the small text helpers of the matchers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

// "payloadRule error": the payload cannot be read.
const Error& ErrPayload();

// The four parts of a rule line.
struct RuleParts {
  std::string Type;  // upper-cased
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};

// Splits "TYPE,payload,target,params..." at ",", trimming the space
// character from each piece. needTarget is false for lines that carry no
// target (inside logic rules, in classical rule sets). Never fails.
RuleParts ParseRulePayload(std::string_view line, bool needTarget);

// Named sub-rule lists of the configuration.
using SubRuleMap = std::map<std::string, std::vector<RulePtr>, std::less<>>;
using SubRuleMapPtr = std::shared_ptr<const SubRuleMap>;

// The signature of the rule parser, handed to the logic rules and the rule
// sets so they can build their nested rules.
using ParseRuleFunc = std::function<errors::Result<RulePtr>(
    std::string_view type, std::string_view payload, std::string_view target, const std::vector<std::string>& params,
    const SubRuleMapPtr& subRules)>;

// Embedded in every basic kind: they refer to no rule provider.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// A match result; the target is only copied when the rule matched, which
// callers read only then.
inline RuleMatch Result(bool matched, const std::string& adapter) {
  if (!matched) return {};
  return {true, adapter};
}

// Unicode simple lower-casing (payloads are stored this way).
std::string Lower(std::string_view s);
// ASCII upper-casing (keywords, inbound type names).
std::string Upper(std::string_view s);
// `host` lower-cased; a view of `host` itself when it is lower case already,
// else of `buf`.
std::string_view FoldHost(std::string_view host, std::string& buf);
// ASCII white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at every `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Go-style boolean flags of a params list.
bool HasParam(const std::vector<std::string>& params, std::string_view name);

}  // namespace ostrel::rules::common
