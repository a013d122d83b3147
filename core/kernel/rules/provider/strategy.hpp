// The behaviour-specific stores of a rule set: domain patterns in a succinct
// domain set, address prefixes in a merged range set, or rule lines. A store
// is filled once (Reset, Insert..., FinishInsert, or FromQtb) and read-only
// from the moment it becomes a provider's active strategy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/rules/common/base.hpp"
#include "core/kernel/rules/provider/qtb.hpp"

namespace ostrel::rules::provider {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual std::int64_t Count() const = 0;
  virtual void FinishInsert() = 0;
  // A refused entry is logged as a warning and not counted.
  virtual void Insert(std::string_view entry) = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

class DomainStrategy final : public RuleStrategy, public QtbLoadable {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  std::int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  // The sniffed host when there is one, else the host.
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  void Reset() override;
  Error FromQtb(Reader& r, std::int64_t count) override;

  std::shared_ptr<const trie::DomainSet> Set() const { return domainSet_; }

 private:
  std::int64_t count_ = 0;
  std::unique_ptr<trie::DomainTrie<trie::Empty>> domainTrie_;  // only while filling
  std::shared_ptr<trie::DomainSet> domainSet_;
};

class IpcidrStrategy final : public RuleStrategy, public QtbLoadable {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  std::int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  // Resolves first when the helper can, then tests the destination address.
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  void Reset() override;
  Error FromQtb(Reader& r, std::int64_t count) override;

  // The address set (the TUN listener routes by it).
  std::shared_ptr<const cidr::IpCidrSet> ToIpCidr() const { return cidrSet_; }

 private:
  std::int64_t count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> cidrSet_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  std::int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  // MATCH, RULE-SET and SUB-RULE are refused.
  void Insert(std::string_view entry) override;
  // The first rule that matches decides.
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  void Reset() override;

 private:
  std::vector<constant::RulePtr> rules_;
  std::int64_t count_ = 0;
  common::ParseRuleFunc parse_;
};

// A new empty store for the behaviour; null for an unknown one.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

// Reset, Insert of every non-empty text unchanged, FinishInsert.
void LoadInline(RuleStrategy& strategy, const std::vector<std::string>& payload);

// Fills strategy (after Reset) from content in the format. Errors:
// "file must have a `payload` field", "invalid format", the qtb reader's.
Error ParseContent(std::string_view content, RuleFormat format, RuleStrategy& strategy);

// The address set of an ipcidr provider's active strategy (the provider's
// Strategy()); null for other behaviours.
std::shared_ptr<const cidr::IpCidrSet> ToIpCidr(const std::shared_ptr<void>& strategy);

}  // namespace ostrel::rules::provider
