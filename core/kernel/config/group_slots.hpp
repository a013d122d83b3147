// The group and provider constructors in the shapes of the configuration
// parser's Services slots.
#pragma once

#include "core/kernel/config/services.hpp"

namespace ostrel::outboundgroup {

// Services::ParseProxyGroup. The group's own provider is added to providers
// (the parser's own map, passed through the slot).
Error ParseProxyGroupSlot(const structure::Value& mapping, const config::ProxyMap& proxies,
                          config::ProxyProviderMap& providers, const std::vector<std::string>& allProxies,
                          const std::vector<std::string>& allProviders, constant::ProxyAdapterPtr& out);

// Services::NewSelector (the GLOBAL group).
Error NewSelectorSlot(const config::GroupCommonOption& option, constant::ProxyPtr fallback,
                      std::vector<constant::provider::ProxyProviderPtr> providers, constant::ProxyAdapterPtr& out);

// Services::ParseProxyProvider, given the routing engine for the proxies'
// dialer-proxy lookups.
Error ParseProxyProviderSlot(const std::string& name, const structure::Value& mapping, constant::TunnelPtr tunnel,
                             constant::provider::ProxyProviderPtr& out);

// Services::NewHealthCheck.
Error NewHealthCheckSlot(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t timeoutMs,
                         std::uint32_t intervalSec, bool lazy, std::string expectedStatus, config::HealthCheckPtr& out);

// Services::NewCompatibleProvider.
Error NewCompatibleProviderSlot(const std::string& name, std::vector<constant::ProxyPtr> proxies,
                                config::HealthCheckPtr hc, constant::provider::ProxyProviderPtr& out);

}  // namespace ostrel::outboundgroup
