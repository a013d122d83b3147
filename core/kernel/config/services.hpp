// What the configuration parser needs from the rest of the kernel: the
// constructors of outbounds, groups, providers, rules, listeners, GEO
// matchers and the fake-IP pool. The core host fills the slots of one
// Services record with the real constructors; a slot left empty makes any
// configuration that needs it fail with "<slot> is not available yet".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/adapter/outboundgroup/option.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/constant/rule.hpp"

namespace ostrel::config {

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProxyProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;
// Sub-rule lists by name. SUB-RULE rules refer to the map without keeping
// it alive; the holder of the configuration keeps it.
using SubRuleMap = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;
using SubRuleMapPtr = std::shared_ptr<const SubRuleMap>;
using ListenerMap = std::map<std::string, constant::InboundListenerPtr>;

// The options every proxy group shares (record family `group`), as the
// groups themselves read them. The configuration reads only Name and
// Proxies.
using GroupCommonOption = outboundgroup::GroupCommonOption;

// A health check as its maker returns it; only the provider maker reads it.
using HealthCheckPtr = std::shared_ptr<void>;

// The fake-IP pool of the DNS layer, as the configuration holds it.
class FakeIPPool {
 public:
  virtual ~FakeIPPool() = default;
  virtual constant::Prefix IPNet() const = 0;
};
using FakeIPPoolPtr = std::shared_ptr<FakeIPPool>;

// One rule line taken apart.
struct RulePayload {
  std::string Type;  // upper-cased
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};

// The rule engine's line splitter: splits at "," and trims every field.
// For AND, OR, NOT, SUB-RULE and the regex types the payload is every field
// between the type and the target (the last field); MATCH has only a
// target. With fewer fields the target is empty. Never fails.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

// The machine's interface addresses with their prefix lengths.
errors::Result<std::vector<constant::Prefix>> SystemInterfaceAddrs();

struct Services {
  // Outbounds, groups and proxy providers.
  std::function<Error(const structure::Value& mapping, constant::ProxyPtr& out)> ParseProxy;
  // A group's own provider (of its `proxies`) joins providers.
  std::function<Error(const structure::Value& mapping, const ProxyMap& proxies, ProxyProviderMap& providers,
                      const std::vector<std::string>& allProxies, const std::vector<std::string>& allProviders,
                      constant::ProxyAdapterPtr& out)>
      ParseProxyGroup;
  std::function<Error(const GroupCommonOption& option, constant::ProxyPtr fallback,
                      std::vector<constant::provider::ProxyProviderPtr> providers, constant::ProxyAdapterPtr& out)>
      NewSelector;
  std::function<Error(const std::string& name, const structure::Value& mapping,
                      constant::provider::ProxyProviderPtr& out)>
      ParseProxyProvider;
  // Proxies, test URL, time-out (ms), interval (s), lazy, expected status.
  std::function<Error(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
                      std::uint32_t intervalSec, bool lazy, std::string expectedStatus, HealthCheckPtr& out)>
      NewHealthCheck;
  std::function<Error(const std::string& name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc,
                      constant::provider::ProxyProviderPtr& out)>
      NewCompatibleProvider;
  // The built-in outbounds, each already a Proxy that starts alive.
  std::function<constant::ProxyPtr()> NewDirect;
  std::function<constant::ProxyPtr()> NewReject;
  std::function<constant::ProxyPtr()> NewRejectDrop;
  std::function<constant::ProxyPtr()> NewCompatible;
  std::function<constant::ProxyPtr()> NewPass;
  std::function<constant::ProxyPtr()> NewPassRule;
  // An adapter as a Proxy that starts alive.
  std::function<constant::ProxyPtr(constant::ProxyAdapterPtr)> NewProxy;

  // Rules and rule providers. The sub-rules may be null.
  std::function<RulePayload(std::string_view line, bool needTarget)> ParseRulePayload = config::ParseRulePayload;
  std::function<Error(const std::string& type, const std::string& payload, const std::string& target,
                      const std::vector<std::string>& params, const SubRuleMapPtr& subRules, constant::RulePtr& out)>
      ParseRule;
  // Hit counting around a rule of the main list.
  std::function<constant::RulePtr(constant::RulePtr)> NewRuleWrapper;
  // Points the rule-set machinery at the routing engine; runs before the
  // first rule provider is made.
  std::function<void()> SetRuleSetTunnel;
  std::function<Error(const std::string& name, const structure::Value& mapping,
                      constant::provider::RuleProviderPtr& out)>
      ParseRuleProvider;

  // Listeners.
  std::function<Error(const structure::Value& mapping, constant::InboundListenerPtr& out)> ParseListener;

  // Matchers: GEO codes and sites, and rule sets matched through the
  // routing engine's provider of that name.
  std::function<Error(const std::string& code, const std::string& nameText, bool isSrc, bool noResolve,
                      constant::IpMatcherPtr& out)>
      NewGEOIP;
  std::function<Error(const std::string& site, const std::string& nameText, constant::DomainMatcherPtr& out)>
      NewGEOSITE;
  // The GEOIP matcher as the DNS fallback filter reads it.
  std::function<constant::IpMatcherPtr(constant::IpMatcherPtr geoip)> NewDNSFallbackFilter;
  std::function<constant::IpMatcherPtr(const std::string& provider, const std::string& nameText, bool isSrc,
                                       bool noResolve)>
      NewIPRuleSet;
  std::function<constant::DomainMatcherPtr(const std::string& provider, const std::string& nameText)>
      NewDomainRuleSet;

  // The fake-IP pool over a prefix (size, persistence in the cache file).
  std::function<errors::Result<FakeIPPoolPtr>(const constant::Prefix& prefix, int size, bool persist)> NewFakeIPPool;

  // The machine's interface addresses as prefixes, in the system's order.
  std::function<errors::Result<std::vector<constant::Prefix>>()> InterfaceAddrs = config::SystemInterfaceAddrs;
};

// A record with every slot whose real constructor the kernel has already:
// outbounds (ParseProxy, the built-ins, NewProxy) and rules (ParseRule,
// ParseRulePayload, NewRuleWrapper). The tunnel is the routing engine the
// outbounds' control operations use. The other slots are left empty.
Services WiredServices(constant::TunnelPtr tunnel);

// "<slot> is not available yet".
Error NotAvailable(std::string_view slot);

// The record the parser uses when it is given none.
std::shared_ptr<const Services> CurrentServices();
void SetServices(Services services);

}  // namespace ostrel::config
