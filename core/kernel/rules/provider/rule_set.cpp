/*
 * Answers a rule by asking a named rule provider of the current tunnel. Match, MatchDomain and
 * MatchIp all go through matchProvider, which fetches the tunnel from one process-wide slot and
 * the provider from the tunnel on each call. Until SetTunnel has stored a tunnel, nothing matches.
 */
#include "core/kernel/rules/provider/rule_set.hpp"

#include "core/kernel/common/atomic/atomic.hpp"

namespace ostrel::rules::provider {

namespace {

atomic::TypedValue<constant::provider::TunnelPtr>& TunnelSlot() {
  static atomic::TypedValue<constant::provider::TunnelPtr> slot;
  return slot;
}

}  // namespace

void SetTunnel(constant::provider::TunnelPtr tunnel) { TunnelSlot().Store(std::move(tunnel)); }
constant::provider::TunnelPtr GetTunnel() { return TunnelSlot().Load(); }

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string adapter, bool isSrc,
                                    bool noResolveIP) {
  return std::make_shared<RuleSet>(std::string(ruleProviderName), std::move(adapter), isSrc, noResolveIP);
}

bool RuleSet::matchProvider(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Loaded once into a local, so the null test and the lookup use the same tunnel even if
  // SetTunnel runs in between.
  const constant::provider::TunnelPtr tunnel = GetTunnel();
  if (!tunnel) return false;
  const constant::provider::RuleProviderPtr provider = tunnel->RuleProvider(ruleProviderName_);
  if (!provider) return false;
  if (!noResolveIP_) return provider->Match(metadata, helper);
  // The caller's helper is const and may serve other rules, so resolving is switched off in a
  // copy.
  constant::RuleMatchHelper limited = helper;
  limited.ResolveIP = nullptr;
  // isSrc_ matters only past this point, since the constructor sets noResolveIP_ whenever isSrc_
  // is set.
  if (!isSrc_) return provider->Match(metadata, limited);
  // The metadata belongs to this connection's task; it is swapped back
  // before anyone else can look.
  metadata.SwapSrcDst();
  const bool matched = provider->Match(metadata, limited);
  metadata.SwapSrcDst();
  return matched;
}

constant::RuleMatch RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  if (!matchProvider(metadata, helper)) return {};
  return {true, adapter_};
}

bool RuleSet::MatchDomain(std::string_view host) const {
  constant::Metadata m;
  m.Host = std::string(host);
  return matchProvider(m, {});
}

bool RuleSet::MatchIp(const constant::IPAddr& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return matchProvider(m, {});
}

}  // namespace ostrel::rules::provider
