// Rules, user-defined proxy groups and the links that place a rule in a list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/models/enums.hpp"

namespace talvane {

struct Rule {
  int64_t id = -1;  // -1: not stored yet
  RuleAction ruleAction = RuleAction::kDomain;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;
  std::optional<std::string> order;

  static constexpr std::string_view kName = "Rule";
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &Rule::id), Field("ruleAction", &Rule::ruleAction),
                           Field("content", &Rule::content), Field("ruleTarget", &Rule::ruleTarget),
                           Field("ruleProvider", &Rule::ruleProvider), Field("subRule", &Rule::subRule),
                           Field("noResolve", &Rule::noResolve), Field("src", &Rule::src), Field("order", &Rule::order));
  }
  TALVANE_RECORD(Rule)

  // The line the core receives in its rules list.
  std::string RawValue() const;
  // One line of the kernel's rule syntax; the id is given or fresh. Fails
  // (ReadError) for a text with fewer than two fields.
  static Rule Parse(const std::string& text, std::optional<int64_t> id = std::nullopt);
};

// The rule itself when it has a non-empty order key, else a copy keyed before
// firstKey (or "a0" for an empty list).
Rule AutoOrder(const Rule& rule, const std::optional<std::string>& firstKey);
// A copy of rules with rule replacing the one of the same id, else in front.
std::vector<Rule> CopyAndPut(const std::vector<Rule>& rules, const Rule& rule);

struct ProxyGroup {
  std::optional<int64_t> profileId;
  int64_t id = 0;
  std::string name;
  GroupType type = GroupType::kSelector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<int64_t> interval;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<std::string> url;
  std::optional<int64_t> timeout;
  std::optional<int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::string> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> order;

  static constexpr std::string_view kName = "ProxyGroup";
  static constexpr auto Fields() {
    using G = ProxyGroup;
    return std::make_tuple(
        Field("profileId", &G::profileId), Field("id", &G::id), Field("name", &G::name, kRequired),
        Field("type", &G::type, kRequired), Field("proxies", &G::proxies), Field("use", &G::use),
        Field("interval", &G::interval), Field("lazy", &G::lazy), Field("disableUDP", "disable-udp", &G::disableUDP),
        Field("url", &G::url), Field("timeout", &G::timeout),
        Field("maxFailedTimes", "max-failed-times", &G::maxFailedTimes), Field("filter", &G::filter),
        Field("excludeFilter", "exclude-filter", &G::excludeFilter),
        Field("excludeType", "exclude-type", &G::excludeType),
        Field("expectedStatus", "expected-status", &G::expectedStatus),
        Field("includeAll", "include-all", &G::includeAll),
        Field("includeAllProxies", "include-all-proxies", &G::includeAllProxies),
        Field("includeAllProviders", "include-all-providers", &G::includeAllProviders),
        Field("hidden", &G::hidden), Field("icon", &G::icon), Field("order", &G::order));
  }
  // A group stored without an id gets a fresh one.
  static void AfterRead(ProxyGroup& g, const Json& j);
  TALVANE_RECORD(ProxyGroup)
};

struct ProfileRuleLink {
  std::optional<int64_t> profileId;
  int64_t ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<std::string> order;

  static constexpr std::string_view kName = "ProfileRuleLink";
  static constexpr auto Fields() {
    return std::make_tuple(Field("profileId", &ProfileRuleLink::profileId), Field("ruleId", &ProfileRuleLink::ruleId),
                           Field("scene", &ProfileRuleLink::scene), Field("order", &ProfileRuleLink::order));
  }
  TALVANE_RECORD(ProfileRuleLink)

  // "<profile>_<rule>_<scene>" with the absent parts left out.
  std::string Key() const;
};

}  // namespace talvane
