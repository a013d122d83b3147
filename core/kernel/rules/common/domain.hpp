// The domain kinds: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX and
// DOMAIN-WILDCARD. Host names are compared without regard to letter case:
// payloads are stored lower-cased and the host is folded before the test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/rules/common/base.hpp"
#include "core/kernel/rules/common/regexp.hpp"

namespace ostrel::rules::common {

class Domain : public Base {
 public:
  // The payload is lower-cased.
  Domain(std::string_view domain, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

class DomainSuffix : public Base {
 public:
  DomainSuffix(std::string_view suffix, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

class DomainKeyword : public Base {
 public:
  DomainKeyword(std::string_view keyword, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

class DomainRegex : public Base {
 public:
  DomainRegex(std::shared_ptr<const Regexp> regex, std::string adapter)
      : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return regex_->String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  std::shared_ptr<const Regexp> regex_;
  std::string adapter_;
};

// Compiled case-insensitively; the compiler's error is given unchanged.
errors::Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string adapter);

// Tests Host only: a sniffed name is not used.
class DomainWildcard : public Base {
 public:
  DomainWildcard(std::string_view pattern, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

// The wildcard test of the wildcard kinds: an empty pattern matches only
// the empty subject, "*" every subject, then "*" and "?" glob matching.
bool WildcardMatch(std::string_view pattern, std::string_view subject);

}  // namespace ostrel::rules::common
