// Listeners, rule providers, sub-rule lists and the main rule list.
#include <algorithm>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/config/parse_internal.hpp"

namespace ostrel::config {

using constant::RulePtr;
using constant::RuleType;

// Builds the map in a local and moves it into out at the end, so a failing entry leaves the
// caller's map as it was. Positions in the errors count from 0.
Error parseListeners(const RawConfig& raw, const Services& services, ListenerMap& out) {
  ListenerMap listeners;
  for (std::size_t i = 0; i < raw.Listeners.size(); ++i) {
    // Tested inside the loop, so a configuration with no listeners loads even when the service is
    // not set.
    if (!services.ParseListener) return Errorf("proxy %d: %w", i, NotAvailable("ParseListener"));
    constant::InboundListenerPtr listener;
    if (Error e = services.ParseListener(raw.Listeners[i], listener)) return Errorf("proxy %d: %w", i, e);
    std::string name = listener->Name();
    // The map is keyed by name, and emplace would silently drop a second listener of the same
    // name, so a duplicate is refused first.
    if (listeners.contains(name)) return Errorf("listener %s is the duplicate name", name);
    listeners.emplace(std::move(name), std::move(listener));
  }
  out = std::move(listeners);
  return {};
}

Error parseRuleProviders(const RawConfig& raw, const Services& services, RuleProviderMap& out) {
  // Runs before the first provider is parsed, and also when the configuration has none.
  if (services.SetRuleSetTunnel) services.SetRuleSetTunnel();
  RuleProviderMap providers;
  for (const auto& [name, mapping] : raw.RuleProvider) {
    if (!services.ParseRuleProvider) return NotAvailable("ParseRuleProvider");
    constant::provider::RuleProviderPtr provider;
    if (Error e = services.ParseRuleProvider(name, mapping, provider)) return e;
    providers.emplace(name, std::move(provider));
  }
  out = std::move(providers);
  return {};
}

// Works in three passes: create all lists empty, parse each one into its slot, then look for
// cycles. out is set only when all three succeed.
Error parseSubRules(const RawConfig& raw, const Services& services, const ProxyMap& proxies,
                    const RuleProviderMap& ruleProviders, SubRuleMapPtr& out) {
  // The rules made here see the map through this pointer, so every list
  // is in place before the first one is parsed and filled in afterwards.
  auto shared = std::make_shared<SubRuleMap>();
  SubRuleMap& subRules = *shared;
  // parseRules looks targets up in this map, so a rule in list a may name list b even when b is
  // parsed later.
  for (const auto& [name, lines] : raw.SubRules) subRules.emplace(name, std::vector<RulePtr>{});
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    std::vector<RulePtr> rules;
    if (Error e = parseRules(lines, services, proxies, ruleProviders, shared, Sprintf("sub-rules[%s]", name), rules))
      return e;
    // Fills the slot made above; rules that already hold the shared map see the new content
    // through it.
    subRules.find(name)->second = std::move(rules);
  }
  // Has to wait until every list is filled: a list that is still empty has no references to
  // follow, and a cycle through it would be missed.
  for (const auto& [name, rules] : subRules) {
    if (Error e = verifySubRuleCircularReferences(name, subRules, {})) return e;
  }
  out = std::move(shared);
  return {};
}

// Depth-first walk along sub-rule references, with path holding the names from the start down to
// here. If a refers to b and b back to a, the walk reaches b with path [a, b], finds a in it and
// reports "a->b->a".
Error verifySubRuleCircularReferences(const std::string& name, const SubRuleMap& subRules,
                                      std::vector<std::string> path) {
  path.push_back(name);
  auto list = subRules.find(name);
  if (list == subRules.end()) return {};
  for (std::size_t i = 0; i < list->second.size(); ++i) {
    const RulePtr& rule = list->second[i];
    if (rule->RuleType() != RuleType::SubRules) continue;
    const std::string target = rule->Adapter();
    if (!subRules.contains(target)) return Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target);
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      std::string joined;
      for (std::size_t k = 0; k < path.size(); ++k) {
        if (k) joined += "->";
        joined += path[k];
      }
      return Errorf("sub-rule error: circular references [%s]", joined);
    }
    // path is passed by value, so each branch has its own copy; two rules that lead to the same
    // list are not taken for a cycle.
    if (Error e = verifySubRuleCircularReferences(target, subRules, path)) return e;
  }
  return {};
}

// Serves the main list and the sub-rule lists. listName is the prefix of each error and also
// selects the main-list treatment, so the main caller must pass exactly "rules".
Error parseRules(const std::vector<std::string>& lines, const Services& services, const ProxyMap& proxies,
                 const RuleProviderMap& ruleProviders, const SubRuleMapPtr& subRules, std::string_view listName,
                 std::vector<RulePtr>& out) {
  const bool isMain = listName == "rules";
  if (!services.ParseRulePayload) return NotAvailable("ParseRulePayload");
  std::vector<RulePtr> rules;
  rules.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    RulePayload p = services.ParseRulePayload(line, true);
    if (p.Target.empty()) return Errorf("%s[%d] [%s] error: format invalid", listName, i, line);
    // Proxies are looked up first; a target that is no proxy is accepted only for type SUB-RULE
    // and only if the list exists. A null subRules counts as having no lists.
    if (!proxies.contains(p.Target)) {
      if (p.Type != "SUB-RULE") return Errorf("%s[%d] [%s] error: proxy [%s] not found", listName, i, line, p.Target);
      if (!subRules || !subRules->contains(p.Target))
        return Errorf("%s[%d] [%s] error: sub-rule [%s] not found", listName, i, line, p.Target);
    }
    RulePtr rule;
    // An unset service becomes an ordinary error here, so it is reported with the list, index and
    // line like a parse failure.
    Error e = services.ParseRule ? services.ParseRule(p.Type, p.Payload, p.Target, p.Params, subRules, rule)
                                 : NotAvailable("ParseRule");
    if (e) return Errorf("%s[%d] [%s] error: %s", listName, i, line, e.Text());
    for (const auto& name : rule->ProviderNames()) {
      if (!ruleProviders.contains(name))
        return Errorf("%s[%d] [%s] error: rule set [%s] not found", listName, i, line, name);
    }
    // Wrapping comes after the provider check, which reads the bare rule. Rules in sub-rule lists
    // stay unwrapped.
    if (isMain) {
      if (!services.NewRuleWrapper) return Errorf("%s[%d] [%s] error: %s", listName, i, line,
                                                  NotAvailable("NewRuleWrapper").Text());
      rule = services.NewRuleWrapper(std::move(rule));
    }
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return {};
}

}  // namespace ostrel::config
