/*
 * Builds and asks rules that compare a connection's process name or path with a pattern, in exact,
 * regex or wildcard form. NewProcess prepares the pattern once, as a compiled expression or as
 * lower-cased text, and Match picks the comparison from the same rule kind, so both switches must
 * agree on which prepared field a kind uses.
 */
#include "core/kernel/rules/common/process.hpp"

#include "core/kernel/rules/common/domain.hpp"

namespace ostrel::rules::common {

namespace {

bool IsPathKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessPath || t == constant::RuleType::ProcessPathRegex ||
         t == constant::RuleType::ProcessPathWildcard;
}

}  // namespace

errors::Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter,
                                                      constant::RuleType kind) {
  auto p = std::make_shared<Process>();
  p->pattern_ = std::string(pattern);
  p->adapter_ = std::move(adapter);
  p->ruleType_ = kind;
  switch (kind) {
    case constant::RuleType::ProcessNameRegex:
    case constant::RuleType::ProcessPathRegex: {
      auto [re, err] = Regexp::Compile(pattern, true);
      if (err) return {nullptr, err};
      p->regexp_ = std::move(re);
      break;
    }
    case constant::RuleType::ProcessName:
    case constant::RuleType::ProcessPath:
    case constant::RuleType::ProcessNameWildcard:
    case constant::RuleType::ProcessPathWildcard:
      // The exact kinds use this field too. Match lower-cases the subject as well, so the pattern
      // "Curl" equals the process "curl".
      p->lowered_ = Lower(pattern);
      break;
    default:
      return {nullptr, Error::New("not a process rule type")};
  }
  return {std::move(p), Error()};
}

RuleMatch Process::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // Must come before subject is read, as the lookup may fill the metadata fields.
  if (helper.FindProcess) helper.FindProcess();
  const std::string& subject = IsPathKind(ruleType_) ? metadata.ProcessPath : metadata.Process;
  bool matched = false;
  switch (ruleType_) {
    case constant::RuleType::ProcessName:
    case constant::RuleType::ProcessPath:
      matched = Lower(subject) == lowered_;
      break;
    case constant::RuleType::ProcessNameRegex:
    case constant::RuleType::ProcessPathRegex:
      // regexp_ is set for both regex kinds, because NewProcess gives no rule when the compile
      // fails.
      matched = regexp_->MatchString(subject);
      break;
    default:
      matched = WildcardMatch(lowered_, Lower(subject));
      break;
  }
  return Result(matched, adapter_);
}

}  // namespace ostrel::rules::common
