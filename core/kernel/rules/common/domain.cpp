/*
 * Tests a connection's host name against one payload, by equality, by domain suffix, by substring,
 * by regular expression or by glob. Payloads are lower-cased once at construction, so the text
 * kinds only have to fold the host for each test, and the regular expression takes the host
 * unfolded because it is compiled to ignore case.
 */
#include "core/kernel/rules/common/domain.hpp"

#include "core/kernel/component/wildcard/wildcard.hpp"

namespace ostrel::rules::common {

Domain::Domain(std::string_view domain, std::string adapter) : domain_(Lower(domain)), adapter_(std::move(adapter)) {}

RuleMatch Domain::Match(Metadata& metadata, const RuleMatchHelper&) {
  std::string buf;
  const std::string_view host = FoldHost(metadata.RuleHost(), buf);
  return Result(host == domain_, adapter_);
}

DomainSuffix::DomainSuffix(std::string_view suffix, std::string adapter)
    : suffix_(Lower(suffix)), adapter_(std::move(adapter)) {}

RuleMatch DomainSuffix::Match(Metadata& metadata, const RuleMatchHelper&) {
  std::string buf;
  const std::string_view host = FoldHost(metadata.RuleHost(), buf);
  // The suffix must begin at a label boundary. For "example.com" (11 characters), "a.example.com"
  // (13) has '.' at index 13 - 11 - 1 = 1 and matches, while "myexample.com" has 'y' there and
  // does not. The strict size test keeps that index from wrapping below zero.
  const bool matched = host.size() == suffix_.size()
                           ? host == suffix_
                           : host.size() > suffix_.size() && host.ends_with(suffix_) &&
                                 host[host.size() - suffix_.size() - 1] == '.';
  return Result(matched, adapter_);
}

DomainKeyword::DomainKeyword(std::string_view keyword, std::string adapter)
    : keyword_(Lower(keyword)), adapter_(std::move(adapter)) {}

RuleMatch DomainKeyword::Match(Metadata& metadata, const RuleMatchHelper&) {
  std::string buf;
  const std::string_view host = FoldHost(metadata.RuleHost(), buf);
  return Result(host.find(keyword_) != std::string_view::npos, adapter_);
}

errors::Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string adapter) {
  auto [re, err] = Regexp::Compile(regex, true);
  // Stopping here keeps a null expression out of the rule, since Match and Payload dereference
  // regex_ without a test.
  if (err) return {nullptr, err};
  return {std::make_shared<DomainRegex>(std::move(re), std::move(adapter)), Error()};
}

RuleMatch DomainRegex::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Result(regex_->MatchString(metadata.RuleHost()), adapter_);
}

DomainWildcard::DomainWildcard(std::string_view pattern, std::string adapter)
    : pattern_(Lower(pattern)), adapter_(std::move(adapter)) {}

RuleMatch DomainWildcard::Match(Metadata& metadata, const RuleMatchHelper&) {
  std::string buf;
  return Result(WildcardMatch(pattern_, FoldHost(metadata.Host, buf)), adapter_);
}

// Folds nothing itself, so callers must pass both texts in the same letter case, as DomainWildcard
// does.
bool WildcardMatch(std::string_view pattern, std::string_view subject) {
  if (pattern.empty()) return subject.empty();
  if (pattern == "*" || pattern == subject) return true;
  return wildcard::Match(pattern, subject);
}

}  // namespace ostrel::rules::common
