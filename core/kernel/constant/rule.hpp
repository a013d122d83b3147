// The rule side of the kernel's vocabulary (implemented by the routing
// engine): rules, logic rule groups, hit-counting wrappers and matchers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::constant {

struct RuleType {
  enum E : std::int32_t {
    Domain = 0,
    DomainSuffix,
    DomainKeyword,
    DomainRegex,
    DomainWildcard,
    GEOSITE,
    GEOIP,
    SrcGEOIP,
    IPASN,
    SrcIPASN,
    IPCIDR,
    SrcIPCIDR,
    IPSuffix,
    SrcIPSuffix,
    SrcPort,
    DstPort,
    InPort,
    DSCP,
    InUser,
    InName,
    InType,
    ProcessName,
    ProcessPath,
    ProcessNameRegex,
    ProcessPathRegex,
    ProcessNameWildcard,
    ProcessPathWildcard,
    RuleSet,
    Network,
    Uid,
    SubRules,
    MATCH,
    AND,
    OR,
    NOT,
  };
  OSTREL_ENUM_BODY(RuleType);
  // The domain-based kinds (Domain to GEOSITE).
  constexpr bool IsDomainBased() const { return v >= Domain && v <= GEOSITE; }
};

// Passed to every rule match: actions that fill the metadata on demand.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
  std::function<bool(std::string_view)> CheckPassRule;
};

struct RuleMatch {
  bool Matched = false;
  std::string Target;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target outbound name.
  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Payload() const = 0;
  // The rule-set names the rule uses.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// Logic rules that hold other rules.
class RuleGroup : public Rule {
 public:
  virtual std::int64_t GetRecodeSize() const = 0;
};

// A rule of the main list with hit counting and a disable switch.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual std::uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual std::uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<DomainMatcher>;

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IPAddr& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<IpMatcher>;

}  // namespace ostrel::constant
