// The process kinds: PROCESS-NAME and PROCESS-PATH, and their -REGEX and
// -WILDCARD forms. They ask the helper to look the owning process up first;
// with no process found both fields are empty.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/rules/common/base.hpp"
#include "core/kernel/rules/common/regexp.hpp"

namespace ostrel::rules::common {

class Process : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  friend errors::Result<std::shared_ptr<Process>> NewProcess(std::string_view, std::string, constant::RuleType);
  std::string pattern_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::shared_ptr<const Regexp> regexp_;  // the regex kinds only
  std::string lowered_;                   // the wildcard kinds' pattern, lower-cased
};

// kind is one of the six process kinds. The regex kinds compile the pattern
// case-insensitively; the compiler's error is given unchanged.
errors::Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter,
                                                      constant::RuleType kind);

}  // namespace ostrel::rules::common
