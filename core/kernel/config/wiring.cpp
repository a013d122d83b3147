// The real constructors the configuration parser can already call. Kept in
// this one file so the parser itself depends only on the Services record.
#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/config/group_slots.hpp"
#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/config/services.hpp"
#include "core/kernel/rules/common/geo.hpp"
#include "core/kernel/rules/bundle/bundle.hpp"
#include "core/kernel/rules/parser.hpp"
#include "core/kernel/rules/provider/provider.hpp"
#include "core/kernel/rules/provider/rule_set.hpp"
#include "core/kernel/rules/wrapper/wrapper.hpp"

namespace ostrel::config {

// Fills a table of functions and calls no constructor itself. The lambdas that need the tunnel
// capture the shared pointer by value, so it lives as long as a copy of these slots does. Slots
// not assigned here stay empty: ParseListener is one, and wiring_test.cpp expects that.
Services WiredServices(constant::TunnelPtr tunnel) {
  Services s;
  // Turns a value-or-error result into the slot's form, an Error plus an output argument. On
  // failure out is left untouched. The other parsing slots below follow the same pattern.
  s.ParseProxy = [tunnel](const structure::Value& mapping, constant::ProxyPtr& out) {
    auto [proxy, err] = adapter::ParseProxy(mapping, {adapter::WithTunnelForAPI(tunnel)});
    if (err) return err;
    out = std::move(proxy);
    return Error();
  };
  // These functions already have the slot's signature, so they are assigned without an adapter.
  s.ParseProxyGroup = outboundgroup::ParseProxyGroupSlot;
  s.NewSelector = outboundgroup::NewSelectorSlot;
  s.NewHealthCheck = outboundgroup::NewHealthCheckSlot;
  s.NewCompatibleProvider = outboundgroup::NewCompatibleProviderSlot;
  // Needs a lambda of its own because the slot has no tunnel parameter; the captured one is
  // slipped in before out.
  s.ParseProxyProvider = [tunnel](const std::string& name, const structure::Value& mapping,
                                  constant::provider::ProxyProviderPtr& out) {
    return outboundgroup::ParseProxyProviderSlot(name, mapping, tunnel, out);
  };
  // Each call builds a new outbound and wraps it with adapter::NewProxy, so two parses do not
  // share the built-in outbounds.
  s.NewDirect = [] { return adapter::NewProxy(outbound::NewDirect()); };
  s.NewReject = [] { return adapter::NewProxy(outbound::NewReject()); };
  s.NewRejectDrop = [] { return adapter::NewProxy(outbound::NewRejectDrop()); };
  s.NewCompatible = [] { return adapter::NewProxy(outbound::NewCompatible()); };
  s.NewPass = [] { return adapter::NewProxy(outbound::NewPass()); };
  s.NewPassRule = [] { return adapter::NewProxy(outbound::NewPassRule()); };
  s.NewProxy = [](constant::ProxyAdapterPtr a) -> constant::ProxyPtr { return adapter::NewProxy(std::move(a)); };

  s.ParseRule = [](const std::string& type, const std::string& payload, const std::string& target,
                   const std::vector<std::string>& params, const SubRuleMapPtr& subRules, constant::RulePtr& out) {
    // Passes the sub-rule map on to the real parser, which needs it for SUB-RULE lines.
    auto [rule, err] = rules::ParseRule(type, payload, target, params, subRules);
    if (err) return err;
    out = std::move(rule);
    return Error();
  };
  s.NewGEOIP = [](const std::string& code, const std::string& name, bool isSrc, bool noResolve,
                  constant::IpMatcherPtr& out) {
    auto [m, err] = rules::common::NewGEOIP(code, name, isSrc, noResolve);
    if (err) return err;
    out = std::move(m);
    return Error();
  };
  s.NewGEOSITE = [](const std::string& site, const std::string& name, constant::DomainMatcherPtr& out) {
    auto [m, err] = rules::common::NewGEOSITE(site, name);
    if (err) return err;
    out = std::move(m);
    return Error();
  };
  // This constructor has no error to report, so its result is returned directly.
  s.NewDNSFallbackFilter = [](constant::IpMatcherPtr geoip) { return rules::common::NewDNSFallbackFilter(geoip); };
  s.SetRuleSetTunnel = [tunnel] {
    // Runs when the parser calls the slot, not while the table is built. The cast gives null if
    // the tunnel is null or does not implement provider::Tunnel, and that null is handed on.
    rules::provider::SetTunnel(std::dynamic_pointer_cast<constant::provider::Tunnel>(tunnel));
  };
  s.ParseRuleProvider = [](const std::string& name, const structure::Value& mapping,
                           constant::provider::RuleProviderPtr& out) {
    // Hands over the same rules::ParseRule that backs the slot above, so rules inside a provider
    // are read by the same code as rules in the configuration.
    auto [p, err] = rules::provider::ParseRuleProvider(name, mapping, rules::ParseRule, rules::bundle::MakeBundleFile);
    if (err) return err;
    out = std::move(p);
    return Error();
  };
  s.NewIPRuleSet = [](const std::string& provider, const std::string& name, bool isSrc,
                      bool noResolve) -> constant::IpMatcherPtr {
    // Returned as an IP matcher here and as a domain matcher below; one rule-set type serves both
    // interfaces, which is why the return types are spelled out.
    return rules::provider::NewRuleSet(provider, name, isSrc, noResolve);
  };
  s.NewDomainRuleSet = [](const std::string& provider, const std::string& name) -> constant::DomainMatcherPtr {
    // The domain slot takes no source or resolve option, so both are fixed: not source, and no
    // resolving.
    return rules::provider::NewRuleSet(provider, name, false, true);
  };
  s.NewRuleWrapper = [](constant::RulePtr r) -> constant::RulePtr { return rules::wrapper::NewRuleWrapper(std::move(r)); };
  return s;
}

}  // namespace ostrel::config
